// The dry run of sync and the drift report: both ask the peers as sync
// does and apply its rule, and both only read.
#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "cmd/qv_roradere/args.hpp"
#include "cmd/qv_roradere/conf/sysauth/dirs.hpp"
#include "cmd/qv_roradere/conf/sysauth/dirs_plan.hpp"
#include "cmd/qv_roradere/conf/sysauth/home_guard.hpp"
#include "cmd/qv_roradere/conf/sysauth/import.hpp"
#include "cmd/qv_roradere/conf/sysauth/lock.hpp"
#include "cmd/qv_roradere/conf/sysauth/read.hpp"
#include "cmd/qv_roradere/conf/sysauth/reconcile.hpp"
#include "cmd/qv_roradere/conf/sysauth/select.hpp"
#include "cmd/qv_roradere/conf/sysauth/time_text.hpp"
#include "cmd/qv_roradere/drift.hpp"
#include "cmd/qv_roradere/funcs.hpp"
#include "cmd/qv_roradere/retcodes.hpp"
#include "cmd/qv_roradere/sync_choice.hpp"
#include "logging/fatal.hpp"
#include "paths/paths.hpp"

namespace roradere {
namespace {

// These are the 64 per-round constants: entry i is added in round i of the compression loop in
// Sha256Hex.
constexpr std::array<uint32_t, 64> kSha256K = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// This is a 32-bit right rotation. Callers only pass n between 2 and 25, so the shift by 32 - n
// never reaches 32.
constexpr uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// A shown text: control characters escaped, quoted.
std::string q(std::string_view s) { return fmt::format("{:?}", s); }

// A missing instant prints "unknown". RFC 3339 text is used when formatting succeeds, and
// FormatLocal otherwise.
std::string timeText(const conf::OptInstant& t) {
  if (!t) return "unknown";
  auto r = conf::FormatRFC3339(*t);
  return r ? *r : conf::FormatLocal(*t);
}

std::string days(const conf::OptDuration& d) {
  if (!d) return "-";
  // OptDuration counts nanoseconds here. Dividing by one day's worth truncates, so 1.5 days prints
  // "1". An unset value prints "-".
  return std::to_string(*d / (int64_t{86400} * 1000000000));
}
std::string dateDays(const conf::OptInstant& t) {
  if (!t) return "-";
  // Whole days since the epoch, as in the shadow file's expire field: sec = 3 * 86400 + 100 prints
  // "3".
  return std::to_string(t->sec / 86400);
}

std::string joinNames(const std::vector<std::string>& v) {
  std::string out;
  // Names are joined by commas with no spaces: {"a","b"} gives "a,b", and an empty list gives "".
  for (const auto& n : v) out += (out.empty() ? "" : ",") + n;
  return out;
}
std::set<std::string> namesOf(const conf::Names& n) {
  std::set<std::string> out;
  // Unset names yield an empty set. The set sorts and de-duplicates, so comparisons of these sets
  // ignore member order and repeats.
  if (n) {
    for (auto s : *n) out.emplace(s);
  }
  return out;
}

// The fields of a user that an import sets, as shown: name, then text.
std::vector<std::pair<std::string, std::string>> userFields(const conf::NixUser& u) {
  // The public fields always come first and the private ones follow only when present, giving 5 or
  // 11 pairs. The dry-run diff pairs fields by index and relies on this fixed order.
  const conf::publicNixUser& p = *u.Public;
  std::vector<std::pair<std::string, std::string>> f = {
      {"UID", std::to_string(p.UID)}, {"GID", std::to_string(p.GID)}, {"comment", q(p.GECOS)},
      {"home", q(p.HomeDir)},         {"shell", q(p.Shell)},
  };
  if (u.Private) {
    const conf::privateNixUser& s = *u.Private;
    // The password hash is never shown as text, only as its fingerprint.
    f.emplace_back("hash", HashFingerprint(s.SaltedHash));
    f.emplace_back("min", days(s.Minimum));
    f.emplace_back("max", days(s.Maximum));
    f.emplace_back("warn", days(s.Warning));
    f.emplace_back("inactive", days(s.GracePeriod));
    f.emplace_back("expire", dateDays(s.Expiration));
  }
  return f;
}

const conf::NixUser* localUser(const conf::SysAuth& s, std::string_view name) { return s.GetUser(name); }

// The gid that owns a backup user's directories: the first admin group's
// (from the planned set: local, or about to be added), else the user's own.
std::optional<uint64_t> adminGid(const conf::Config& cfg, const conf::ImportPlan& plan) {
  // With no admin groups configured this returns nullopt. Otherwise the first group is looked up
  // in the local set, then among the groups the import would add.
  if (cfg.AdminGroups.empty()) return std::nullopt;
  const std::string& name = cfg.AdminGroups.front();
  if (const conf::NixGroup* g = plan.local.GetGroup(name); g != nullptr && g->Public) return g->Public->GID;
  for (const conf::NixGroup* g : plan.r.missingGroups) {
    if (g->Public && g->Public->Groupname == name) return g->Public->GID;
  }
  return std::nullopt;
}

// The directory part of the dry run: for every backup user as it would be
// after the import, the home (and the chroot home) with the number of
// entries whose owner or mode would be corrected. Returns how many homes
// would change.
size_t printDirs(const conf::Config& cfg, const conf::ImportPlan& plan, std::ostream& out) {
  // When namesNoGroup holds, nothing is listed and no change is counted.
  if (conf::namesNoGroup(cfg)) {
    out << "Directories: not enforced (no groups configured).\n";
    return 0;
  }
  // The backup users after the import: the local ones with the peer's
  // changes, then the new ones.
  conf::SysAuth backup = plan.local;
  // The copy is filtered so that only backup users are considered, leaving plan.local untouched.
  conf::filterSysAuth(backup, cfg);
  std::map<std::string, const conf::NixUser*, std::less<>> after;
  for (const conf::NixUser* u : backup.Users) {
    if (u->Public) after.emplace(std::string(u->Public->Username), u);
  }
  // Changed users replace local records by name. A changed user who is not in the filtered local
  // set is ignored here.
  for (const conf::NixUser* u : plan.r.changedUsers) {
    if (auto it = after.find(u->Public->Username); it != after.end()) it->second = u;
  }
  // The output order is the local users in their file order, with the changes applied, followed by
  // the new users.
  std::vector<const conf::NixUser*> order;
  for (const conf::NixUser* u : backup.Users) {
    if (u->Public) order.push_back(after[std::string(u->Public->Username)]);
  }
  for (const conf::NixUser* u : plan.r.missingUsers) order.push_back(u);

  const std::optional<uint64_t> common = adminGid(cfg, plan);
  // The guard judges homes against all local accounts and the system's minimum UID, as CheckHome
  // does for delete.
  const conf::HomeGuard guard(plan.local, conf::ReadUidMin());
  const conf::Perms& modes = cfg.Modes;
  const conf::Perms chrootModes = conf::effectiveChrootModes(modes, cfg.ChrootModes);
  std::vector<std::string> lines;
  size_t changes = 0;
  for (const conf::NixUser* u : order) {
    const conf::publicNixUser& p = *u->Public;
    const std::string name(p.Username);
    // If admin groups are configured but the first one cannot be found, every user gets a note
    // instead of counts.
    if (!cfg.AdminGroups.empty() && !common) {
      lines.push_back(
          fmt::format("  {}: admin group '{}' not found; nothing would be enforced", name, cfg.AdminGroups.front()));
      continue;
    }
    if (auto st = guard.Check(name, p.HomeDir); !st) {
      lines.push_back(fmt::format("  {}: skipped: {}", name, st.error().Text()));
      continue;
    }
    if (!modes.FileMode || !modes.DirMode) {
      lines.push_back(fmt::format("  {}: no file or directory mode configured", name));
      continue;
    }
    // The admin group's GID is used when one was found. Otherwise the user's own primary GID is
    // used.
    const uint64_t gid = common ? *common : p.GID;
    std::vector<std::pair<std::string, conf::Perms>> trees;
    std::string home(p.HomeDir);
    // RealPath resolves the home in place, and a failure is reported without counting a change.
    // The chroot home is derived from the unresolved HomeDir.
    if (auto st = paths::RealPath(home); !st) {
      lines.push_back(fmt::format("  {}: {}", name, st.error().Text()));
      continue;
    }
    trees.emplace_back(home, modes);
    if (cfg.Chroot) {
      std::string root = *cfg.Chroot;
      // The chroot tree is only added when the chroot root itself resolves. Otherwise it is left
      // out without a line.
      if (paths::RealPath(root)) trees.emplace_back(conf::chrootHomeOf(root, p.HomeDir), chrootModes);
    }
    for (const auto& [path, m] : trees) {
      auto n = conf::CountTreeFixes(path, static_cast<uid_t>(p.UID), static_cast<gid_t>(gid), *m.FileMode, *m.DirMode);
      // There are three outcomes. An error means the tree is unreadable and is not counted. An
      // empty result means the tree is missing, which counts as a change. A count above zero is a
      // change. A count of zero adds no line.
      if (!n) {
        lines.push_back(fmt::format("  {} {}: cannot be read: {}", name, path, n.error().Text()));
      } else if (!*n) {
        lines.push_back(fmt::format("  {} {}: does not exist yet; would be created", name, path));
        ++changes;
      } else if (**n > 0) {
        lines.push_back(fmt::format("  {} {}: {} entries to correct", name, path, **n));
        ++changes;
      }
    }
  }
  // "nothing to correct" appears only when there are no lines at all. Skipped or unreadable homes
  // produce lines while adding no changes.
  out << "Directories:" << (lines.empty() ? " nothing to correct.\n" : "\n");
  for (const auto& l : lines) out << l << "\n";
  return changes;
}

}  // namespace

std::string Sha256Hex(std::string_view data) {
  std::array<uint32_t, 8> h = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  // The padding appends 0x80, zero-fills to 56 mod 64, then adds the bit length as 8 big-endian
  // bytes. For example, "abc" becomes 3 + 1 + 52 + 8 = 64 bytes, a single block.
  std::string msg(data);
  const uint64_t bits = static_cast<uint64_t>(data.size()) * 8;
  msg += static_cast<char>(0x80);
  while (msg.size() % 64 != 56) msg += '\0';
  for (int i = 7; i >= 0; --i) msg += static_cast<char>((bits >> (i * 8)) & 0xff);
  for (size_t off = 0; off < msg.size(); off += 64) {
    std::array<uint32_t, 64> w{};
    // The first 16 schedule words are read big-endian from the 64-byte block. The remaining 48 are
    // derived from earlier words.
    for (size_t i = 0; i < 16; ++i) {
      w[i] = (uint32_t{static_cast<unsigned char>(msg[off + i * 4])} << 24) |
             (uint32_t{static_cast<unsigned char>(msg[off + i * 4 + 1])} << 16) |
             (uint32_t{static_cast<unsigned char>(msg[off + i * 4 + 2])} << 8) |
             uint32_t{static_cast<unsigned char>(msg[off + i * 4 + 3])};
    }
    for (size_t i = 16; i < 64; ++i) {
      const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    // Working copies of the state go through 64 rounds, and each result is then added back into h,
    // wrapping mod 2^32.
    auto [a, b, c, d, e, f, g, hh] = h;
    for (size_t i = 0; i < 64; ++i) {
      const uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kSha256K[i] + w[i];
      const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      hh = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    const std::array<uint32_t, 8> add = {a, b, c, d, e, f, g, hh};
    for (size_t i = 0; i < 8; ++i) h[i] += add[i];
  }
  std::string out;
  // Eight words at 8 hex digits each give 64 lowercase hex characters.
  for (uint32_t v : h) out += fmt::format("{:08x}", v);
  return out;
}

std::string HashFingerprint(std::string_view hash) {
  size_t i = 0;
  while (i < hash.size() && hash[i] == '!') ++i;
  const std::string_view rest = hash.substr(i);
  // A rest that is empty, "*" or "x" is shown whole in brackets, as in "!*" giving "[!*]".
  if (rest.empty() || rest == "*" || rest == "x") return fmt::format("[{}]", hash);
  std::string prefix(hash.substr(0, i));
  if (rest.front() == '$') {
    const size_t end = rest.find('$', 1);
    // A "$id$" scheme is kept only if its closing '$' is within the first 9 characters.
    // "$6$salt$..." keeps "$6$", and "!$y$j9T$..." keeps "!$y$".
    if (end != std::string_view::npos && end <= 8) prefix += rest.substr(0, end + 1);
  }
  // The digest covers the whole text including any '!', so locking an account changes the 12 hex
  // digits as well.
  return prefix + Sha256Hex(hash).substr(0, 12);
}

std::string Abbrev(std::string_view s, size_t width) {
  // Width counts bytes. Longer text is cut to width - 1 and ends in "~": Abbrev("abcdefghij", 8)
  // gives "abcdefg~".
  if (s.size() <= width) return std::string(s);
  if (width == 0) return "";
  return std::string(s.substr(0, width - 1)) + "~";
}

// The dry run mirrors sync's choice and plan but writes nothing. It succeeds only when no change
// would be made, and otherwise fails with RetWouldChange so the exit status tells callers whether
// a sync is needed.
CmdResult opSyncDryRun(const runtimeUser& u, bool authd, const conf::Config& cfg, logging::Logger& log) {
  if (!authd) return std::unexpected(refuse(u, log, "opSync: User '{}' does not have sync permissions."));
  (void)log.Info("opSync: Dry run: nothing is changed.");

  auto chosen = choosePeersForSync(cfg, log);
  if (!chosen) return std::unexpected(chosen.error());
  const PeerChoice& choice = *chosen;

  std::ostream& out = std::cout;
  out << "Sync dry run: nothing was changed.\n";
  out << fmt::format("This host: users {}, groups {}\n", timeText(choice.localUsers), timeText(choice.localGroups));
  out << "Peers:\n";
  // i is the peer's index, which is the form usersFrom and groupsFrom use. Failed peers are
  // printed and never marked.
  for (size_t i = 0; i < choice.peers.size(); ++i) {
    const PeerAnswer& p = choice.peers[i];
    if (p.err) {
      out << fmt::format("  {}: failed: {}\n", p.conn, p.err->Text());
      continue;
    }
    std::string mark;
    if (static_cast<int>(i) == choice.usersFrom) mark += " [chosen for users]";
    if (static_cast<int>(i) == choice.groupsFrom) mark += " [chosen for groups]";
    out << fmt::format("  {}: users {}, groups {}{}\n", p.conn, timeText(p.users), timeText(p.groups), mark);
  }
  // When no peer was chosen, the command succeeds without reading the local files.
  if (!choice.made()) {
    out << "No peer answered: nothing would be imported.\nIn sync: nothing would change.\n";
    return {};
  }

  const conf::SysAuth newest = choice.newest();
  const conf::ImportOptions opts = choice.importOptions();
  out << fmt::format(
      "Users from {} ({}), groups from {} ({}).\n", opts.usersFrom,
      opts.rewriteUsers ? "newer: differing users are rewritten" : "not newer: only missing users are added",
      opts.groupsFrom,
      opts.rewriteGroups ? "newer: differing groups are rewritten" : "not newer: only missing groups are added");

  // The lock is held only while the local files are read.
  auto all = conf::ReadLocalLocked(cfg, opts);
  if (!all) {
    // A lock error stops the process through FatalStop instead of being returned as a CmdFailure.
    if (conf::IsLockError(all.error())) logging::FatalStop(all.error().Text());
    (void)log.Err("conf.Config.Import: Received error when getting local auth: {}", all.error().Text());
    return std::unexpected(CmdFailure{RetFailed, all.error()});
  }
  auto plan = conf::PlanImport(cfg, newest, std::move(*all), opts);
  if (!plan) return std::unexpected(CmdFailure{RetFailed, plan.error()});

  size_t changes = 0;
  auto section = [&](std::string_view title, size_t n) {
    // A count of zero prints "none".
    out << fmt::format("{}: {}\n", title, n == 0 ? std::string("none") : std::to_string(n));
  };
  section("Users to add", plan->r.missingUsers.size());
  for (const conf::NixUser* nu : plan->r.missingUsers) {
    std::string line = fmt::format("  + {}", nu->Public->Username);
    for (const auto& [k, v] : userFields(*nu)) line += fmt::format(" {}={}", k, v);
    out << line << "\n";
  }
  section("Users to change", plan->r.changedUsers.size());
  for (const conf::NixUser* nu : plan->r.changedUsers) {
    const conf::NixUser* mine = localUser(plan->local, nu->Public->Username);
    std::string line = fmt::format("  ~ {}", nu->Public->Username);
    // With no local record, now is empty, so every field of the changed user shows "-" as its old
    // value.
    const auto now = mine != nullptr ? userFields(*mine) : decltype(userFields(*nu)){};
    const auto then = userFields(*nu);
    for (size_t i = 0; i < then.size(); ++i) {
      const std::string was = i < now.size() ? now[i].second : "-";
      // Only fields whose text differs are shown, for example ` shell: "/bin/sh" -> "/bin/bash";`.
      if (was != then[i].second) line += fmt::format(" {}: {} -> {};", then[i].first, was, then[i].second);
    }
    out << line << "\n";
  }
  // Kept users are listed but are not counted as changes.
  changes += plan->r.missingUsers.size() + plan->r.changedUsers.size();
  if (!plan->keptUsers.empty()) {
    out << fmt::format("Users that differ but are kept (the peer is not newer): {}\n", plan->keptUsers.size());
    for (const conf::NixUser* nu : plan->keptUsers) out << fmt::format("  = {}\n", nu->Public->Username);
  }

  // "+" marks a new group and "~" a changed one. The GID shows as "GID=5" for a new group, or
  // "GID: 5 -> 6;" when it differs. Admin lists and hashes are compared only when both sides have
  // private records, and admin names are never printed.
  auto groupLine = [](const conf::NixGroup& g, const conf::NixGroup* mine) {
    std::string line = fmt::format("  {} {}", mine != nullptr ? "~" : "+", g.Public->Groupname);
    if (mine == nullptr || mine->Public->GID != g.Public->GID) {
      line += mine != nullptr ? fmt::format(" GID: {} -> {};", mine->Public->GID, g.Public->GID)
                              : fmt::format(" GID={}", g.Public->GID);
    }
    const std::set<std::string> want = namesOf(g.Public->Members);
    const std::set<std::string> have = mine != nullptr ? namesOf(mine->Public->Members) : std::set<std::string>{};
    std::vector<std::string> added, removed;
    for (const auto& n : want) {
      if (!have.contains(n)) added.push_back(n);
    }
    for (const auto& n : have) {
      if (!want.contains(n)) removed.push_back(n);
    }
    if (!added.empty()) line += fmt::format(" members added: {};", joinNames(added));
    if (!removed.empty()) line += fmt::format(" members removed: {};", joinNames(removed));
    if (mine != nullptr && g.Private && mine->Private) {
      if (namesOf(g.Private->Admins) != namesOf(mine->Private->Admins)) line += " administrators differ;";
      if (g.Private->SaltedHash != mine->Private->SaltedHash) {
        line += fmt::format(" hash: {} -> {};", HashFingerprint(mine->Private->SaltedHash),
                            HashFingerprint(g.Private->SaltedHash));
      }
    }
    return line;
  };
  section("Groups to add", plan->r.missingGroups.size());
  for (const conf::NixGroup* g : plan->r.missingGroups) out << groupLine(*g, nullptr) << "\n";
  section("Groups to change", plan->r.changedGroups.size());
  for (const conf::NixGroup* g : plan->r.changedGroups) {
    out << groupLine(*g, plan->local.GetGroup(g->Public->Groupname)) << "\n";
  }
  changes += plan->r.missingGroups.size() + plan->r.changedGroups.size();
  if (!plan->keptGroups.empty()) {
    out << fmt::format("Groups that differ but are kept (the peer is not newer): {}\n", plan->keptGroups.size());
    for (const conf::NixGroup* g : plan->keptGroups) out << fmt::format("  = {}\n", g->Public->Groupname);
  }

  // Directories that would be corrected count toward the same total as the account changes.
  changes += printDirs(cfg, *plan, out);

  // Refused entries are printed but do not add to the change count.
  section("Refused", plan->refused.size());
  for (const auto& r : plan->refused) {
    out << fmt::format("  ! {} '{}': {}\n", r.isGroup ? "group" : "user", r.name, r.reason);
  }

  if (changes == 0) {
    out << "In sync: nothing would change.\n";
    return {};
  }
  out << fmt::format("Would change: {} item(s).\n", changes);
  return std::unexpected(CmdFailure{RetWouldChange, errs::Error("the sync would change this host"), true});
}

namespace {

// There is one entry per host: H1 is this host, and H2 onward follow the peers in order. set is
// null for a peer that failed, and such a host gets no column.
struct HostSet {
  std::string label;  // H1, H2, ...
  std::string name;   // "local" or the connection string
  std::optional<errs::Error> err;
  conf::OptInstant users, groups;
  std::shared_ptr<conf::SysAuth> set;
};

// Whether two records of one account differ as reconciliation sees it.
template <class Rec, class Cmp>
bool differs(const Rec* a, const Rec* b, Cmp cmp) {
  // Two nulls are equal, and one null against a record differs. A comparison with no result counts
  // as differing, as does any nonzero result.
  if (a == nullptr || b == nullptr) return a != b;
  auto r = cmp(*a, b);
  return !r || *r != 0;
}

// The host whose record this host ends up with under the sync rule: the
// chosen peer's when it is missing here, or differs and the peer is newer;
// this host's own when it has one; none when neither has it.
template <class Rec, class Cmp>
std::optional<size_t> winner(const std::vector<const Rec*>& recs, int chosen, bool rewrite, Cmp cmp) {
  // recs[0] is this host and the chosen peer sits at chosen + 1. A negative chosen means no peer
  // was picked. For example, with chosen = 1 and both records present but different, the result is
  // 2 (H3) when rewrite holds, and 0 otherwise.
  const Rec* mine = recs[0];
  if (chosen < 0) return mine != nullptr ? std::optional<size_t>{0} : std::nullopt;
  const auto c = static_cast<size_t>(chosen) + 1;
  const Rec* theirs = recs[c];
  if (theirs == nullptr) return mine != nullptr ? std::optional<size_t>{0} : std::nullopt;
  if (mine == nullptr) return c;
  if (differs(theirs, mine, cmp) && rewrite) return c;
  return 0;
}

}  // namespace

CmdResult opDrift(const runtimeUser& u, bool authd, const DriftOpts& o, const conf::Config& cfg, logging::Logger& log) {
  if (!authd) return std::unexpected(refuse(u, log, "opDrift: User '{}' does not have sync permissions."));
  // The private text is kept so hash fingerprints can be shown. Nothing is written by this
  // command.
  auto local = readAccounts(cfg, log, true, conf::ReadOptions{.link = false, .keepPrivateText = true},
                            "opDrift: Received error getting filtered users/groups: {}");
  if (!local) return std::unexpected(local.error());
  // The local timestamps are handed to choosePeers so it can decide, as sync would, whether a peer
  // is newer.
  const PeerChoice choice = choosePeers(cfg, log, usersTime(*local), groupsTime(*local), true);

  std::vector<HostSet> hosts;
  hosts.push_back(HostSet{"H1", "local", std::nullopt, choice.localUsers, choice.localGroups,
                          std::make_shared<conf::SysAuth>(std::move(*local))});
  for (const PeerAnswer& p : choice.peers) {
    hosts.push_back(HostSet{fmt::format("H{}", hosts.size() + 1), p.conn, p.err, p.users, p.groups, p.set});
  }

  // Every account name across the hosts that answered, in name order.
  std::map<std::string, std::vector<const conf::NixUser*>> users;
  std::map<std::string, std::vector<const conf::NixGroup*>> groups;
  for (size_t h = 0; h < hosts.size(); ++h) {
    if (!hosts[h].set) continue;
    for (const conf::NixUser* nu : hosts[h].set->Users) {
      if (!nu->Public) continue;
      auto& v = users[std::string(nu->Public->Username)];
      // Each vector is sized to the full host count, so any index is valid. A host lacking the
      // account holds nullptr there.
      v.resize(hosts.size(), nullptr);
      v[h] = nu;
    }
    for (const conf::NixGroup* g : hosts[h].set->Groups) {
      if (!g->Public) continue;
      auto& v = groups[std::string(g->Public->Groupname)];
      v.resize(hosts.size(), nullptr);
      v[h] = g;
    }
  }
  auto cmpU = [](const conf::NixUser& a, const conf::NixUser* b) { return conf::compareUser(a, b); };
  auto cmpG = [](const conf::NixGroup& a, const conf::NixGroup* b) { return conf::compareGroup(a, b); };
  // Each answering host's record is compared with the first answering host's. Failed hosts are
  // skipped, so they never count as missing the account.
  auto disagree = [&](const auto& recs, auto cmp) {
    std::remove_cvref_t<decltype(recs[0])> first = nullptr;
    bool seen = false;
    for (size_t h = 0; h < hosts.size(); ++h) {
      if (!hosts[h].set) continue;
      if (!seen) {
        first = recs[h];
        seen = true;
      } else if (differs(recs[h], first, cmp)) {
        return true;
      }
    }
    return false;
  };

  if (o.Json) {
    nlohmann::ordered_json doc;
    doc["hosts"] = nlohmann::ordered_json::array();
    for (size_t h = 0; h < hosts.size(); ++h) {
      const HostSet& hs = hosts[h];
      nlohmann::ordered_json j;
      j["label"] = hs.label;
      j["name"] = hs.name;
      j["local"] = h == 0;
      j["error"] = hs.err ? nlohmann::ordered_json(hs.err->Text()) : nlohmann::ordered_json(nullptr);
      j["usersTime"] = hs.users ? nlohmann::ordered_json(timeText(hs.users)) : nlohmann::ordered_json(nullptr);
      j["groupsTime"] = hs.groups ? nlohmann::ordered_json(timeText(hs.groups)) : nlohmann::ordered_json(nullptr);
      // Host h corresponds to peer h - 1, and H1 is never chosen.
      j["chosenForUsers"] = h > 0 && static_cast<int>(h - 1) == choice.usersFrom;
      j["chosenForGroups"] = h > 0 && static_cast<int>(h - 1) == choice.groupsFrom;
      doc["hosts"].push_back(std::move(j));
    }
    // One entry per name: whether the hosts disagree, the winner, and each
    // host's record as `fill` describes it.
    auto records = [&](const auto& table, const auto& cmp, int from, bool rewrite, auto fill) {
      nlohmann::ordered_json list = nlohmann::ordered_json::array();
      for (const auto& [name, recs] : table) {
        nlohmann::ordered_json j;
        j["name"] = name;
        j["disagree"] = disagree(recs, cmp);
        auto w = winner(recs, from, rewrite, cmp);
        j["winner"] = w ? nlohmann::ordered_json(hosts[*w].label) : nlohmann::ordered_json(nullptr);
        nlohmann::ordered_json per = nlohmann::ordered_json::object();
        for (size_t h = 0; h < hosts.size(); ++h) {
          if (!hosts[h].set) continue;
          nlohmann::ordered_json c;
          c["present"] = recs[h] != nullptr;
          if (recs[h] != nullptr) fill(*recs[h], c);
          per[hosts[h].label] = std::move(c);
        }
        j["hosts"] = std::move(per);
        list.push_back(std::move(j));
      }
      return list;
    };
    doc["users"] = records(users, cmpU, choice.usersFrom, choice.rewriteUsers(),
                           [](const conf::NixUser& u, nlohmann::ordered_json& c) {
                             // A user with no private record gets an empty fingerprint.
                             c["fingerprint"] = u.Private ? HashFingerprint(u.Private->SaltedHash) : "";
                             c["uid"] = u.Public->UID;
                             c["gid"] = u.Public->GID;
                           });
    doc["groups"] = records(groups, cmpG, choice.groupsFrom, choice.rewriteGroups(),
                            [](const conf::NixGroup& g, nlohmann::ordered_json& c) {
                              c["gid"] = g.Public->GID;
                              std::vector<std::string> m;
                              for (const auto& n : namesOf(g.Public->Members)) m.push_back(n);
                              c["members"] = m;
                            });
    std::cout << doc.dump(2) << "\n";
    return {};
  }

  // The table: 12 columns for the name, 3 for the mark, 6 for the field,
  // 9 for each host, then the winner: 8 hosts fit in 100 columns.
  std::ostream& out = std::cout;
  out << "Hosts:\n";
  for (size_t h = 0; h < hosts.size(); ++h) {
    const HostSet& hs = hosts[h];
    if (hs.err) {
      // The whole error is in the log and in the JSON form.
      out << fmt::format("  {:<3} {:<24} FAILED: {}\n", hs.label, Abbrev(hs.name, 24), Abbrev(hs.err->Text(), 62));
      continue;
    }
    std::string mark;
    if (h > 0 && static_cast<int>(h - 1) == choice.usersFrom) mark += " U";
    if (h > 0 && static_cast<int>(h - 1) == choice.groupsFrom) mark += " G";
    out << fmt::format("  {:<3} {:<24} users {:<25} groups {}{}\n", hs.label, Abbrev(hs.name, 24), timeText(hs.users),
                       timeText(hs.groups), mark);
  }
  out << "(U/G: the peer a sync here takes users/groups from; * marks an account the hosts disagree on;\n"
         " win: the host whose record this host keeps after a sync; - missing)\n";
  // The 12 + 3 + 6 prefix matches row's "name, mark, field" layout of 21 columns. Only answering
  // hosts get a column, as in row.
  auto header = [&](std::string_view kind) {
    std::string line = fmt::format("{:<12}   {:<6}", kind, "");
    for (const HostSet& hs : hosts) {
      if (hs.set) line += fmt::format("{:<9}", hs.label);
    }
    out << line << "win\n";
  };
  // Each cell is cut to 8 characters and padded to 9, which keeps at least one space between host
  // columns.
  auto cell = [](const std::string& s) { return fmt::format("{:<9}", Abbrev(s, 8)); };
  auto row = [&](std::string_view name, bool mark, std::string_view field, auto value, std::string_view win) {
    std::string line = fmt::format("{:<12} {:1} {:<6}", Abbrev(name, 12), mark ? "*" : "", field);
    for (size_t h = 0; h < hosts.size(); ++h) {
      if (hosts[h].set) line += cell(value(h));
    }
    line += win;
    while (line.ends_with(' ')) line.pop_back();
    out << line << "\n";
  };
  auto fpShort = [](std::string_view hash) {
    // The scheme letters and 6 hex digits: 8 columns.
    std::string fp = HashFingerprint(hash);
    // Bracketed forms are returned whole and may be wider than 8 characters.
    if (fp.starts_with('[')) return fp;
    const size_t hex = fp.size() - 12;
    std::string scheme;
    for (char ch : fp.substr(0, hex)) {
      if (ch != '$') scheme += ch;
    }
    // For "$6$" plus 12 hex digits, scheme is "6", giving "6:" and 6 hex digits. For "!$y$", it
    // gives "!y:" and 5 digits. With no scheme, it gives ":" and 7 digits. Each result is 8
    // characters.
    return Abbrev(scheme, 2) + ":" + fp.substr(hex, 8 - std::min<size_t>(scheme.size(), 2) - 1);
  };
  header("USER");
  for (const auto& [name, recs] : users) {
    const bool d = disagree(recs, cmpU);
    auto w = winner(recs, choice.usersFrom, choice.rewriteUsers(), cmpU);
    const std::string win = w ? hosts[*w].label : "-";
    row(
        name, d, "hash",
        [&](size_t h) {
          // "-" means the host lacks the user, and "?" means it has the user but no private
          // record.
          return recs[h] == nullptr ? std::string("-") : recs[h]->Private ? fpShort(recs[h]->Private->SaltedHash) : "?";
        },
        win);
    row(
        "", false, "uid",
        [&](size_t h) { return recs[h] == nullptr ? std::string("-") : std::to_string(recs[h]->Public->UID); }, "");
    row(
        "", false, "gid",
        [&](size_t h) { return recs[h] == nullptr ? std::string("-") : std::to_string(recs[h]->Public->GID); }, "");
  }
  header("GROUP");
  for (const auto& [name, recs] : groups) {
    const bool d = disagree(recs, cmpG);
    auto w = winner(recs, choice.groupsFrom, choice.rewriteGroups(), cmpG);
    row(
        name, d, "gid",
        [&](size_t h) { return recs[h] == nullptr ? std::string("-") : std::to_string(recs[h]->Public->GID); },
        w ? hosts[*w].label : "-");
    row(
        "", false, "membs",
        [&](size_t h) {
          // The column shows the number of distinct member names, not the names themselves.
          return recs[h] == nullptr ? std::string("-") : std::to_string(namesOf(recs[h]->Public->Members).size());
        },
        "");
  }
  return {};
}

}  // namespace roradere
