/*
 * Brings the local account files in line with wanted users and groups by running the shadow tools
 * through Tools(). applyUsers writes passwd lines with newusers under throwaway passwords. It then
 * sets the real hashes with chpasswd --encrypted, and fixes the ids and ageing of existing users
 * with usermod and chage. Groups go through GroupResolver in two phases: createMissing adds groups
 * and moves changed GIDs, then finish sets members, administrators and hashes and runs grpconv. A
 * failure for one item is collected or flagged so the rest still runs; a failed batch run ends the
 * call.
 */
#include "cmd/qv_roradere/conf/sysauth/apply.hpp"

#include <errno.h>
#include <sys/random.h>

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <unordered_set>

#include "cmd/qv_roradere/conf/sysauth/funcs_nixgroup.hpp"
#include "cmd/qv_roradere/conf/sysauth/funcs_nixuser.hpp"
#include "cmd/qv_roradere/conf/sysauth/tools.hpp"
#include "logging/nulllogger.hpp"

namespace conf {
namespace {

// One shared discarding logger serves every Config whose log is null.
logging::Logger& logOf(const Config& c) {
  static logging::NullLogger none;
  return c.log != nullptr ? *c.log : none;
}

std::string_view trimSpace(std::string_view s) {
  const auto ws = [](char ch) {
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f';
  };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

bool blank(std::string_view s) { return trimSpace(s).empty(); }

// Gives empty text when the run failed without an error attached.
std::string errText(const ToolOutcome& o) { return o.error ? o.error->Text() : std::string(); }

// newusers on Debian 12 gives every new user subordinate UID and GID ranges
// (/etc/subuid, /etc/subgid); with the default sizes they run out after
// about 9 150 users, and then it fails as a whole.
bool subIdsExhausted(const ToolOutcome& o) {
  // Recognised only by these phrases in the tool's standard error; any other failure keeps its
  // plain error.
  return o.err.find("subordinate UID range") != std::string::npos ||
         o.err.find("subordinate GID range") != std::string::npos ||
         o.err.find("subordinate user range") != std::string::npos ||
         o.err.find("subordinate group range") != std::string::npos;
}

// A failure with no error of its own reads "newusers failed"; the sub-id case appends a hint to
// that text.
errs::Error newusersError(const ToolOutcome& o) {
  errs::Error e = o.error.value_or(errs::Error("newusers failed"));
  if (!subIdsExhausted(o)) return e;
  return errs::Error(fmt::format(
      "{}: newusers found no free subordinate UID/GID ranges (/etc/subuid, /etc/subgid) for the new users; on a "
      "host without containers, SUB_UID_COUNT 0 and SUB_GID_COUNT 0 in /etc/login.defs make it give none",
      e.Text()));
}

// A day count for chage: -1 for an absent value.
std::string days(const OptDuration& d) {
  if (!d) return "-1";
  int64_t v = *d / nanosPerDay;
  // Floors toward minus infinity: 36 hours gives 1, and minus 36 hours gives -2 rather than the -1
  // of plain division.
  if (*d % nanosPerDay != 0 && *d < 0) --v;
  return std::to_string(v);
}
std::string days(const OptInstant& i) {
  if (!i) return "-1";
  int64_t v = i->sec / 86400;
  // Days since the epoch, floored the same way: 3 days and 5 seconds gives 3, and -172805 seconds
  // gives -3.
  if (i->sec % 86400 != 0 && i->sec < 0) --v;
  return std::to_string(v);
}

// Only the five fields that chage sets are compared; a difference in any of them runs chage with
// all five.
bool ageingDiffers(const privateNixUser& a, const privateNixUser& b) {
  return !(a.Minimum == b.Minimum && a.Maximum == b.Maximum && a.Warning == b.Warning &&
           a.GracePeriod == b.GracePeriod && a.Expiration == b.Expiration);
}

// The fields newusers writes; SaltedHash is among them, so a changed hash alone sends the user
// through newusers.
bool passwdHalfEqual(const publicNixUser& a, const publicNixUser& b) {
  return a.Username == b.Username && a.SaltedHash == b.SaltedHash && a.UID == b.UID && a.GID == b.GID &&
         a.GECOS == b.GECOS && a.HomeDir == b.HomeDir && a.Shell == b.Shell;
}

// The newusers line of `u` with `password` in place of its password field.
std::string newusersLine(const NixUser& u, std::string_view password) {
  const publicNixUser& p = *u.Public;
  // Fields in passwd order, the form newusers reads on standard input.
  return fmt::format("{}:{}:{}:{}:{}:{}:{}", p.Username, password, p.UID, p.GID, p.GECOS, p.HomeDir, p.Shell);
}

std::string joined(const Names& names) {
  std::string out;
  // An absent list and an empty one both give the empty string, so callers comparing joined text
  // treat them alike.
  if (!names) return out;
  for (size_t i = 0; i < names->size(); ++i) {
    if (i > 0) out += ',';
    out += (*names)[i];
  }
  return out;
}

// One user that passed the UID check: u is the wanted record, local is the local record with the
// same name, and viaNewusers tells whether its passwd line must be written.
struct UserPlan {
  const NixUser* u;
  const NixUser* local;  // null for a missing user
  bool viaNewusers;
};

}  // namespace

// Draws forty characters by rejection sampling from getrandom bytes: bytes 0 to 185 map twice onto
// the 93 characters, and bytes 186 to 255 are skipped and more are read.
errs::Result<std::string> transientPassword() {
  // Printable ASCII without ":" (the field separator of newusers' input).
  static constexpr std::string_view kChars =
      "!\"#$%&'()*+,-./0123456789;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~";
  static_assert(kChars.size() == 93);
  std::string out;
  unsigned char buf[64];
  while (out.size() < 40) {
    ssize_t n = ::getrandom(buf, sizeof buf, 0);
    if (n < 0) {
      // An interrupted call is retried; any other failure ends the draw.
      if (errno == EINTR) continue;
      return std::unexpected(errs::FromErrno("getrandom", errno));
    }
    for (ssize_t i = 0; i < n && out.size() < 40; ++i) {
      if (buf[i] >= 186) continue;  // 186 = 2 * 93: no bias
      out += kChars[buf[i] % kChars.size()];
    }
  }
  return out;
}

errs::Status applyUsers(const Config& c, std::span<const NixUser* const> missing,
                        std::span<const NixUser* const> changed, const SysAuth& local,
                        const std::shared_ptr<multierr::MultiError>& perUser) {
  logging::Logger& log = logOf(c);
  // Without a collector from the caller, a local one gathers per-user errors and they are returned
  // at the end. With one, they go to the caller and this call still succeeds.
  auto problems = perUser ? perUser : multierr::NewMultiError();
  (void)log.Debug("conf.Config.applyUsers: Applying {} missing/new users and {} changed users.", missing.size(),
                  changed.size());
  if (missing.empty() && changed.empty()) {
    (void)log.Debug("conf.Config.applyUsers: No users specified; skipping.");
    return {};
  }

  // An id that another local account holds is never taken: such a user is
  // left as it is.
  auto uidHolder = [&](const NixUser& u) -> const NixUser* {
    // A UID that is free locally, or held by an account of the same name, is no conflict; only
    // another account holding it counts.
    if (!local.uidMap) return nullptr;
    const NixUser* h = local.uidMap->find(u.Public->UID);
    if (h == nullptr || h->Public->Username == u.Public->Username) return nullptr;
    return h;
  };
  auto refuseUid = [&](const NixUser& u, const NixUser& holder) {
    auto e = errs::Error(fmt::format("user '{}': UID {} is held by local user '{}'; the user is left unchanged",
                                     u.Public->Username, u.Public->UID, holder.Public->Username));
    (void)log.Err("conf.Config.applyUsers: Not applying user '{}': UID {} is held by local user '{}'.",
                  u.Public->Username, u.Public->UID, holder.Public->Username);
    problems->AddError(e);
  };

  std::vector<UserPlan> plan;
  plan.reserve(missing.size() + changed.size());
  // Every admitted missing user goes through newusers; one whose UID another account holds is
  // dropped with an error.
  for (const NixUser* u : missing) {
    (void)log.Debug("conf.Config.applyUsers: Adding new/missing user '{}'.", u->Public->Username);
    if (const NixUser* h = uidHolder(*u)) {
      refuseUid(*u, *h);
      continue;
    }
    plan.push_back({u, nullptr, true});
  }
  // newCount counts the admitted missing users before any changed user is added to the plan.
  const size_t newCount = plan.size();
  for (const NixUser* u : changed) {
    (void)log.Debug("conf.Config.applyUsers: Adding changed user '{}'.", u->Public->Username);
    const NixUser* mine = local.userMap ? local.userMap->find(u->Public->Username) : nullptr;
    // The UID is checked only when it would change. A user with no local record by name compares
    // its UID with itself and passes.
    if (u->Public->UID != (mine ? mine->Public->UID : u->Public->UID)) {
      if (const NixUser* h = uidHolder(*u)) {
        refuseUid(*u, *h);
        continue;
      }
    }
    // A user whose passwd half is already right needs no newusers run.
    const bool same = mine != nullptr && mine->Public && passwdHalfEqual(*u->Public, *mine->Public);
    // A changed user with no local record by name is treated as differing and goes through
    // newusers too.
    plan.push_back({u, mine, !same});
  }
  const size_t changedCount = plan.size() - newCount;

  // The newusers input lists only users that need a line. The chpasswd input lists every planned
  // user, because newusers was given throwaway passwords.
  std::string userInput, passwordInput;
  for (const UserPlan& p : plan) {
    if (p.viaNewusers) {
      // Each user gets a fresh throwaway password; the real hash replaces it at the chpasswd step
      // below.
      auto pw = transientPassword();
      if (!pw) return std::unexpected(pw.error());
      userInput += trimSpace(newusersLine(*p.u, *pw));
      userInput += '\n';
    }
  }
  for (const UserPlan& p : plan) {
    passwordInput += trimSpace(toChpasswdString(*p.u));
    passwordInput += '\n';
  }

  // newusers must run first, since chpasswd needs the accounts it creates; a failure here ends the
  // call before any hash is set.
  if (!userInput.empty()) {
    ToolCall call{"newusers", {}, userInput};
    (void)log.Debug("conf.Config.applyUsers: Running command '{}'.", Tools().CommandLine(call));
    ToolOutcome o = Tools().Run(call);
    if (!o.ok()) {
      errs::Error e = newusersError(o);
      (void)log.Err(
          "conf.Config.applyUsers: Received error creating/modifying users with exit {}: {}\nSTDOUT:\n{}\nSTDERR:\n{}",
          o.exitCode, e.Text(), o.out, o.err);
      return std::unexpected(e);
    }
    (void)log.Debug("conf.Config.applyUsers: Successfully created users.\nSTDOUT:\n{}", o.out);
  }

  if (!passwordInput.empty()) {
    // --encrypted: the input lines carry salted hashes, which are stored as given.
    ToolCall call{"chpasswd", {"--encrypted"}, passwordInput};
    (void)log.Debug("conf.Config.applyUsers: Running command '{}'.", Tools().CommandLine(call));
    ToolOutcome o = Tools().Run(call);
    if (!o.ok()) {
      (void)log.Err(
          "conf.Config.applyUsers: Received error setting salted password hashes for users with exit {}: "
          "{}\nSTDOUT:\n{}\nSTDERR:\n{}",
          o.exitCode, errText(o), o.out, o.err);
      (void)log.Debug("conf.Config.applyUsers: STDIN to chpasswd:\n{}", passwordInput);
      // A chpasswd failure ends the call for all users, and the usermod and chage steps below are
      // skipped.
      return std::unexpected(*o.error);
    }
    (void)log.Debug("conf.Config.applyUsers: Successfully set salted hashes.\nSTDOUT:\n{}", o.out);
  }

  // What newusers leaves alone: the ids and the ageing fields of users that
  // exist already.
  for (const UserPlan& p : plan) {
    // Only users with a local record by name take this step; newly created users already got their
    // ids from their newusers line.
    if (p.local == nullptr || !p.local->Public) continue;
    const publicNixUser& want = *p.u->Public;
    const publicNixUser& have = *p.local->Public;
    if (want.UID != have.UID || want.GID != have.GID) {
      ToolCall call{"usermod", {}, std::nullopt};
      // Only the differing ids are passed; e.g. a new UID with the same GID gives usermod --uid
      // 1005 name.
      if (want.UID != have.UID) call.args.insert(call.args.end(), {"--uid", std::to_string(want.UID)});
      if (want.GID != have.GID) call.args.insert(call.args.end(), {"--gid", std::to_string(want.GID)});
      call.args.emplace_back(want.Username);
      (void)log.Debug("conf.Config.applyUsers: Running command '{}'.", Tools().CommandLine(call));
      ToolOutcome o = Tools().Run(call);
      if (!o.ok()) {
        (void)log.Err(
            "conf.Config.applyUsers: Received error changing the ids of user '{}' with exit {}: {}\nSTDOUT:\n{}\n"
            "STDERR:\n{}",
            want.Username, o.exitCode, errText(o), o.out, o.err);
        problems->AddError(errs::Error(fmt::format("changing the ids of user '{}': {}", want.Username, errText(o))));
      }
    }
    // Ageing is set only when both sides have a private half and at least one of the five fields
    // differs.
    if (p.u->Private && p.local->Private && ageingDiffers(*p.u->Private, *p.local->Private)) {
      const privateNixUser& a = *p.u->Private;
      ToolCall call{"chage",
                    {"-m", days(a.Minimum), "-M", days(a.Maximum), "-W", days(a.Warning), "-I", days(a.GracePeriod),
                     "-E", days(a.Expiration), std::string(want.Username)},
                    std::nullopt};
      (void)log.Debug("conf.Config.applyUsers: Running command '{}'.", Tools().CommandLine(call));
      ToolOutcome o = Tools().Run(call);
      if (!o.ok()) {
        (void)log.Err(
            "conf.Config.applyUsers: Received error setting the password ageing of user '{}' with exit {}: "
            "{}\nSTDOUT:\n{}\nSTDERR:\n{}",
            want.Username, o.exitCode, errText(o), o.out, o.err);
        problems->AddError(
            errs::Error(fmt::format("setting the password ageing of user '{}': {}", want.Username, errText(o))));
      }
    }
  }

  (void)log.Debug("conf.Config.applyUsers: Created {} users and modified {} users. Now enforcing home and chroot dirs.",
                  newCount, changedCount);
  // A local collector turns any gathered per-user errors into the call's error; a caller's
  // collector is left for the caller to read.
  if (!perUser && !problems->IsEmpty()) return std::unexpected(multierr::AsError(problems));
  return {};
}

// Splits a comma list into pieces within maxBytes, cutting only at commas; a longer single name
// forms a piece alone. E.g. "ab,cd,ef" with 5 gives "ab,cd" and "ef". An empty list gives one
// empty piece, so callers still make one run.
std::vector<std::string> memberChunks(const std::string& members, size_t maxBytes) {
  std::vector<std::string> out;
  std::string cur;
  size_t start = 0;
  while (start <= members.size()) {
    size_t end = members.find(',', start);
    if (end == std::string::npos) end = members.size();
    std::string_view name(members.data() + start, end - start);
    if (!cur.empty() && cur.size() + 1 + name.size() > maxBytes) {
      out.push_back(std::move(cur));
      cur.clear();
    } else if (!cur.empty()) {
      cur += ',';
    }
    cur += name;
    // After the last name start is one past the size, which ends the loop.
    start = end + 1;
  }
  out.push_back(std::move(cur));
  return out;
}

// Every group starts flagged as good. A failed tool run clears its flag, and later steps skip
// flagged groups.
GroupResolver::GroupResolver(const Config& c, std::span<const NixGroup* const> missing,
                             std::span<const NixGroup* const> changed, const SysAuth& local)
    : c_(c),
      missing_(missing.begin(), missing.end()),
      changed_(changed.begin(), changed.end()),
      local_(local),
      missingOk_(missing.size(), true),
      changedOk_(changed.size(), true) {}

void GroupResolver::createMissing() {
  // The flag makes repeat calls do nothing, so finish can call it again after resolveGroups
  // without running the tools twice.
  if (created_) return;
  created_ = true;
  logging::Logger& log = logOf(c_);
  (void)log.Debug("conf.Config.resolveGroups: Applying {} missing/new groups and {} changed groups.", missing_.size(),
                  changed_.size());
  if (missing_.empty() && changed_.empty()) {
    (void)log.Debug("conf.Config.resolveGroups: No groups specified; skipping.");
    return;
  }
  for (size_t i = 0; i < missing_.size(); ++i) {
    const publicNixGroup& p = *missing_[i]->Public;
    (void)log.Debug("conf.Config.resolveGroups: Creating group '{}'.", p.Groupname);
    // Without members: the users may not exist yet.
    ToolCall call{"groupadd", {"--gid", std::to_string(p.GID), std::string(p.Groupname)}, std::nullopt};
    (void)log.Debug("conf.Config.resolveGroups: Running command '{}'.", Tools().CommandLine(call));
    ToolOutcome o = Tools().Run(call);
    if (!o.ok()) {
      (void)log.Err(
          "conf.Config.resolveGroups: Received error creating group '{}' with exit {}: {}\nSTDOUT:\n{}\nSTDERR:\n{}",
          p.Groupname, o.exitCode, errText(o), o.out, o.err);
      // A failed groupadd marks the group, so finish skips its members, administrators and
      // password.
      missingOk_[i] = false;
      continue;
    }
    if (!blank(o.out))
      (void)log.Debug("conf.Config.resolveGroups: Created group '{}'.\nSTDOUT:\n{}", p.Groupname, o.out);
  }
  // A changed GID before the users, which may have it as primary group.
  for (size_t i = 0; i < changed_.size(); ++i) {
    const publicNixGroup& p = *changed_[i]->Public;
    const NixGroup* mine = local_.groupMap ? local_.groupMap->find(p.Groupname) : nullptr;
    // Only a locally known group whose GID differs is touched here; members and administrators
    // wait for finish.
    if (mine == nullptr || !mine->Public || mine->Public->GID == p.GID) continue;
    (void)log.Debug("conf.Config.resolveGroups: Modifying group '{}'.", p.Groupname);
    ToolCall call{"groupmod", {"--gid", std::to_string(p.GID), std::string(p.Groupname)}, std::nullopt};
    (void)log.Debug("conf.Config.resolveGroups: Running command '{}'.", Tools().CommandLine(call));
    ToolOutcome o = Tools().Run(call);
    if (!o.ok()) {
      (void)log.Err(
          "conf.Config.resolveGroups: Received error modifying group '{}' with exit {}: {}\nSTDOUT:\n{}\nSTDERR:\n{}",
          p.Groupname, o.exitCode, errText(o), o.out, o.err);
      changedOk_[i] = false;
      continue;
    }
    if (!blank(o.out)) {
      (void)log.Debug("conf.Config.resolveGroups: Modified group '{}'.\nSTDOUT:\n{}", p.Groupname, o.out);
    }
  }
}

namespace {

// The names `want` has after `local`, joined with ",", when `want` is the
// non-empty `local` followed by names that are neither in `local` nor
// repeated (empty when the lists are equal); nothing otherwise.
std::optional<std::string> appendedNames(const Names& local, const Names& want) {
  // E.g. local a,b and want a,b,c give "c"; want a,b gives ""; want b,a,c or a,b,a give nothing,
  // which sends the caller to a full rewrite.
  if (!local || local->empty()) return std::nullopt;
  const size_t n = local->size();
  if (!want || want->size() < n || !std::equal(local->begin(), local->end(), want->begin())) return std::nullopt;
  std::unordered_set<std::string_view> seen(local->begin(), local->end());
  std::string tail;
  for (size_t i = n; i < want->size(); ++i) {
    const std::string_view name = (*want)[i];
    // An empty name, or one already in the list, also sends the caller to a full rewrite.
    if (name.empty() || !seen.insert(name).second) return std::nullopt;
    if (!tail.empty()) tail += ',';
    tail += name;
  }
  return tail;
}

}  // namespace

// Sets the member list of `g` in pieces that fit one tool run. When the
// wanted list is the local one followed by new names, only those are
// appended (rewriting a list of many thousand names takes minutes).
// Otherwise the first piece replaces the list: with groupmod when the group
// has no members yet, else with gpasswd -M, as Debian 12's groupmod
// --users crashes replacing a list of three or more members; later pieces
// are appended.
bool GroupResolver::setMembers(const NixGroup& g, const Names& localMembers) {
  logging::Logger& log = logOf(c_);
  const std::vector<std::string> args = toGroupaddArgs(g);  // --gid G --users list name
  const std::string& gid = args[1];
  const std::string& name = args[4];
  const std::optional<std::string> added = appendedNames(localMembers, g.Public->Members);
  // The lists already match, so no tool runs.
  if (added && added->empty()) return true;
  const bool localEmpty = !localMembers || localMembers->empty();
  // When appending, only the new names are split; otherwise the whole wanted list is.
  const std::vector<std::string> chunks = memberChunks(added ? *added : args[3], kMaxToolArgBytes);
  for (size_t k = 0; k < chunks.size(); ++k) {
    ToolCall call;
    // Only the first piece of a full rewrite replaces the list; appends keep what came before.
    // E.g. two pieces on a group with members give gpasswd -M first, then groupmod --append.
    if (k > 0 || added) {
      call = {"groupmod", {"--gid", gid, "--append", "--users", chunks[k], name}, std::nullopt};
    } else if (localEmpty) {
      call = {"groupmod", {"--gid", gid, "--users", chunks[k], name}, std::nullopt};
    } else {
      call = {"gpasswd", {"-M", chunks[k], name}, std::nullopt};
    }
    (void)log.Debug("conf.Config.resolveGroups: Running command '{}'.", Tools().CommandLine(call));
    ToolOutcome o = Tools().Run(call);
    if (!o.ok()) {
      (void)log.Err(
          "conf.Config.resolveGroups: Received error modifying group '{}' with exit {}: {}\nSTDOUT:\n{}\nSTDERR:\n{}",
          name, o.exitCode, errText(o), o.out, o.err);
      // A failed piece stops the remaining pieces; the caller then marks the group as failed.
      return false;
    }
    if (!blank(o.out)) (void)log.Debug("conf.Config.resolveGroups: Modified group '{}'.\nSTDOUT:\n{}", name, o.out);
  }
  return true;
}

// The gshadow administrators of `g`, which no other step sets, when they
// differ from `localAdmins`.
bool GroupResolver::setAdmins(const NixGroup& g, const Names& localAdmins) {
  const std::string want = g.Private ? joined(g.Private->Admins) : std::string();
  // Compared as joined text, so an absent list equals an empty one and no run is made.
  if (want == joined(localAdmins)) return true;
  logging::Logger& log = logOf(c_);
  const std::string name(g.Public->Groupname);
  ToolCall call{"gpasswd", {"-A", want, name}, std::nullopt};
  (void)log.Debug("conf.Config.resolveGroups: Running command '{}'.", Tools().CommandLine(call));
  ToolOutcome o = Tools().Run(call);
  if (!o.ok()) {
    (void)log.Err(
        "conf.Config.resolveGroups: Received error modifying group '{}' with exit {}: {}\nSTDOUT:\n{}\nSTDERR:\n{}",
        name, o.exitCode, errText(o), o.out, o.err);
    return false;
  }
  if (!blank(o.out)) (void)log.Debug("conf.Config.resolveGroups: Modified group '{}'.\nSTDOUT:\n{}", name, o.out);
  return true;
}

errs::Status GroupResolver::finish() {
  createMissing();
  // With no groups at all, chgpasswd and grpconv are skipped as well.
  if (missing_.empty() && changed_.empty()) return {};
  logging::Logger& log = logOf(c_);
  auto hasMembers = [](const Names& m) { return m.has_value() && !m->empty(); };
  for (size_t i = 0; i < missing_.size(); ++i) {
    const NixGroup& g = *missing_[i];
    if (!missingOk_[i]) continue;
    const bool admins = g.Private && hasMembers(g.Private->Admins);
    // A new group with neither members nor administrators needs no further run.
    if (!hasMembers(g.Public->Members) && !admins) continue;
    (void)log.Debug("conf.Config.resolveGroups: Modifying group '{}'.", g.Public->Groupname);
    // Administrators are set only after the members step succeeds. Either failure marks the group
    // and keeps its password out of chgpasswd.
    missingOk_[i] = (!hasMembers(g.Public->Members) || setMembers(g, std::nullopt)) && setAdmins(g, std::nullopt);
  }
  for (size_t i = 0; i < changed_.size(); ++i) {
    const NixGroup& g = *changed_[i];
    if (!changedOk_[i]) continue;
    const NixGroup* mine = local_.groupMap ? local_.groupMap->find(g.Public->Groupname) : nullptr;
    const Names localMembers = mine != nullptr && mine->Public ? mine->Public->Members : std::nullopt;
    const bool localEmpty = !hasMembers(localMembers);
    const Names localAdmins = mine != nullptr && mine->Private ? mine->Private->Admins : std::nullopt;
    // The member step is skipped only when both lists are empty; otherwise setMembers itself finds
    // an unchanged list and runs nothing.
    const bool members = !(localEmpty && !hasMembers(g.Public->Members));
    const bool admins = joined(g.Private ? g.Private->Admins : std::nullopt) != joined(localAdmins);
    if (!members && !admins) continue;
    (void)log.Debug("conf.Config.resolveGroups: Modifying group '{}'.", g.Public->Groupname);
    changedOk_[i] = (!members || setMembers(g, localMembers)) && setAdmins(g, localAdmins);
  }

  // Hashes are added only for groups whose earlier steps all succeeded, new groups before changed
  // ones.
  std::string passwords;
  for (size_t i = 0; i < missing_.size(); ++i) {
    if (!missingOk_[i]) continue;
    passwords += trimSpace(toChgpasswdString(*missing_[i]));
    passwords += '\n';
  }
  for (size_t i = 0; i < changed_.size(); ++i) {
    if (!changedOk_[i]) continue;
    passwords += trimSpace(toChgpasswdString(*changed_[i]));
    passwords += '\n';
  }

  (void)log.Debug("conf.Config.resolveGroups: Setting gshadow salted password hashes (if any).");
  {
    // chgpasswd runs even when no group made it into the input.
    ToolCall call{"chgpasswd", {"--encrypted"}, passwords};
    (void)log.Debug("conf.Config.resolveGroups: Running command '{}'.", Tools().CommandLine(call));
    ToolOutcome o = Tools().Run(call);
    if (!o.ok()) {
      (void)log.Err(
          "conf.Config.resolveGroups: Received error setting gshadow salted password hashes with exit {}: "
          "{}\nSTDOUT:\n{}\nSTDERR:\n{}",
          o.exitCode, errText(o), o.out, o.err);
      (void)log.Debug("conf.Config.resolveGroups: STDIN to chgpasswd:\n{}", passwords);
      return std::unexpected(*o.error);
    }
    if (!blank(o.out)) {
      (void)log.Debug("conf.Config.resolveGroups: Set gshadow salted password hashes.\nSTDOUT:\n{}", o.out);
    }
  }

  (void)log.Debug("conf.Config.resolveGroups: Reconciling /etc/gshadow to /etc/group via grpconv.");
  // grpconv runs last, after every change to the group files above.
  ToolCall call{"grpconv", {}, std::nullopt};
  (void)log.Debug("conf.Config.resolveGroups: Running command '{}'.", Tools().CommandLine(call));
  ToolOutcome o = Tools().Run(call);
  if (!o.ok()) {
    (void)log.Err(
        "conf.Config.resolveGroups: Received error running grpconv with exit code {}: {}\nSTDOUT:\n{}\nSTDERR:\n{}",
        o.exitCode, errText(o), o.out, o.err);
    return std::unexpected(*o.error);
  }
  if (!blank(o.out)) (void)log.Debug("conf.Config.resolveGroups: grpconv executed.\nSTDOUT:\n{}", o.out);
  return {};
}

errs::Status resolveGroups(const Config& c, std::span<const NixGroup* const> missing,
                           std::span<const NixGroup* const> changed, const SysAuth& local) {
  GroupResolver r(c, missing, changed, local);
  // Callers may run createMissing early, before users are applied, and finish later; here the two
  // run back to back.
  r.createMissing();
  return r.finish();
}

}  // namespace conf
