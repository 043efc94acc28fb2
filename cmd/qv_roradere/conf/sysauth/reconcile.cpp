/*
 * Sorts each source user or group into missing or changed by looking up the destination record of
 * the same name and comparing the two export encodings byte for byte. Before encoding, both user
 * copies get one shared last-change instant, so that date cannot make them differ. sortOut runs
 * the comparisons on the worker pool and keeps each result in the slot of its own index. It then
 * builds the lists and the joined error serially, in source order. reconcile runs the user pass,
 * then the group pass.
 */
#include "cmd/qv_roradere/conf/sysauth/reconcile.hpp"

#include <time.h>

#include <cstdint>
#include <string>

#include "cmd/qv_roradere/conf/sysauth/export_writer.hpp"
#include "cmd/qv_roradere/conf/sysauth/pool.hpp"
#include "cmd/qv_roradere/conf/sysauth/time_text.hpp"
#include "multierr/multierr.hpp"

namespace conf {
namespace {

// Per-thread room for two encodings, reused from record to record.
struct Scratch {
  // Emptied before each encoding; their capacity stays, so a worker's buffers are reused across
  // its records.
  std::string a, b;
};

Instant nowLocal() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return LocalInstant(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec));
}

// Both users' encodings with one last-change date put in, so that date never
// counts. The copies share the text of the records.
errs::Result<int> compareUsersAt(const NixUser& src, const NixUser& dst, const Instant& now, Scratch& s) {
  NixUser a, b;
  a.Public = src.Public;
  a.Private = src.Private;
  b.Public = dst.Public;
  b.Private = dst.Private;
  // With the same instant on both sides, users that differ only in last-change date compare equal.
  if (a.Private) a.Private->LastChange = now;
  if (b.Private) b.Private->LastChange = now;
  s.a.clear();
  s.b.clear();
  // An encoding failure becomes this record's error, which sortOut files as failed.
  if (auto st = EncodeUser(a, s.a); !st) return std::unexpected(st.error());
  if (auto st = EncodeUser(b, s.b); !st) return std::unexpected(st.error());
  return s.a == s.b ? 0 : 1;
}

errs::Result<int> compareGroupsWith(const NixGroup& src, const NixGroup& dst, Scratch& s) {
  s.a.clear();
  s.b.clear();
  if (auto st = EncodeGroup(src, s.a); !st) return std::unexpected(st.error());
  if (auto st = EncodeGroup(dst, s.b); !st) return std::unexpected(st.error());
  return s.a == s.b ? 0 : 1;
}

// One outcome per source record, filled by the workers and read after all
// have finished.
enum class Outcome : int8_t { none, missing, changed, failed };

// Runs `compare(i, scratch)` for every index on the pool and sorts the
// records into the two lists in source order.
template <class Rec, class Compare>
void sortOut(const std::vector<Rec*>& recs, Compare&& compare, std::vector<const Rec*>& missing,
             std::vector<const Rec*>& changed, std::optional<errs::Error>& err) {
  // The callback's w selects the worker's own scratch, so two threads never write one buffer.
  const size_t workers = defaultWorkers();
  std::vector<Scratch> scratch(workers);
  // Each index writes only its own entries of out and errors, so no lock is needed; collecting
  // them afterwards keeps source order.
  std::vector<Outcome> out(recs.size(), Outcome::none);
  std::vector<std::optional<errs::Error>> errors(recs.size());
  ParallelForWorkers(
      recs.size(),
      [&](size_t i, size_t w) {
        auto r = compare(*recs[i], scratch[w]);
        if (!r) {
          out[i] = Outcome::failed;
          errors[i] = r.error();
        } else if (*r < 0) {
          out[i] = Outcome::missing;
        } else if (*r > 0) {
          out[i] = Outcome::changed;
        }
      },
      workers);
  auto agg = multierr::NewMultiError();
  for (size_t i = 0; i < recs.size(); ++i) {
    switch (out[i]) {
      case Outcome::missing:
        missing.push_back(recs[i]);
        break;
      case Outcome::changed:
        changed.push_back(recs[i]);
        break;
      case Outcome::failed:
        agg->AddError(errors[i]);
        break;
      case Outcome::none:
        break;
    }
  }
  // err stays unset when every record compared; failed records are in neither list.
  if (!agg->IsEmpty()) err = multierr::AsError(agg);
}

}  // namespace

// A null destination means missing (-1) without encoding anything.
errs::Result<int> compareUser(const NixUser& src, const NixUser* dst) {
  if (dst == nullptr) return -1;
  Scratch s;
  return compareUsersAt(src, *dst, nowLocal(), s);
}

errs::Result<int> compareGroup(const NixGroup& src, const NixGroup* dst) {
  if (dst == nullptr) return -1;
  Scratch s;
  return compareGroupsWith(src, *dst, s);
}

UserDiff reconcileUsers(const SysAuth& src, const SysAuth& dst) {
  UserDiff d;
  if (src.Users.empty() || !dst.userMap) return d;
  // Taken once so every pair in the pass gets the same last-change instant.
  const Instant now = nowLocal();
  const UserMap& names = *dst.userMap;
  sortOut(
      src.Users,
      [&](const NixUser& u, Scratch& s) -> errs::Result<int> {
        // Without the passwd half there is no name to look up, so the record counts as failed.
        if (!u.Public) return errs::Fail("a user record without its passwd half");
        const NixUser* local = names.find(u.Public->Username);
        if (local == nullptr) return -1;
        return compareUsersAt(u, *local, now, s);
      },
      d.missing, d.changed, d.err);
  return d;
}

GroupDiff reconcileGroups(const SysAuth& src, const SysAuth& dst) {
  GroupDiff d;
  if (src.Groups.empty() || !dst.groupMap) return d;
  const GroupMap& names = *dst.groupMap;
  sortOut(
      src.Groups,
      [&](const NixGroup& g, Scratch& s) -> errs::Result<int> {
        if (!g.Public) return errs::Fail("a group record without its group half");
        const NixGroup* local = names.find(g.Public->Groupname);
        if (local == nullptr) return -1;
        return compareGroupsWith(g, *local, s);
      },
      d.missing, d.changed, d.err);
  return d;
}

Reconciliation reconcile(const SysAuth* src, const SysAuth* dst) {
  Reconciliation r;
  // Any such input gives every list empty and err unset, even where one pass alone could report.
  if (src == nullptr || dst == nullptr || src->Users.empty() || src->Groups.empty() || !dst->userMap ||
      !dst->groupMap) {
    return r;
  }
  // The two passes one after the other, each spread over the pool.
  UserDiff users = reconcileUsers(*src, *dst);
  GroupDiff groups = reconcileGroups(*src, *dst);
  r.missingUsers = std::move(users.missing);
  r.changedUsers = std::move(users.changed);
  r.missingGroups = std::move(groups.missing);
  r.changedGroups = std::move(groups.changed);
  // Errors are joined users first; the lists are kept even then.
  if (users.err || groups.err) {
    auto agg = multierr::NewMultiError({users.err, groups.err});
    r.err = multierr::AsError(agg);
  }
  return r;
}

}  // namespace conf
