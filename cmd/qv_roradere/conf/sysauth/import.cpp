/*
 * Brings a peer's account set onto this host. Import takes the account lock, reads the local set,
 * plans and applies, and releases the lock on every path. PlanImport drops peer records that
 * refusedUser or refusedGroup reject and reconciles the rest against the local set. It also sets
 * aside changed records the options do not allow rewriting and drops changes to local accounts
 * below UID_MIN; each dropped record is logged and listed. ApplyImport then creates groups,
 * applies users, finishes groups and enforces home directories, in that order.
 */
#include "cmd/qv_roradere/conf/sysauth/import.hpp"

#include <memory>
#include <string_view>

#include "cmd/qv_roradere/conf/sysauth/apply.hpp"
#include "cmd/qv_roradere/conf/sysauth/dirs.hpp"
#include "cmd/qv_roradere/conf/sysauth/lock.hpp"
#include "cmd/qv_roradere/conf/sysauth/reconcile.hpp"
#include "logging/nulllogger.hpp"
#include "multierr/multierr.hpp"

namespace conf {
namespace {

logging::Logger& logOf(const Config& c) {
  // A shared do-nothing logger, so callers without a logger need no null checks at each log call.
  static logging::NullLogger none;
  return c.log != nullptr ? *c.log : none;
}

// A name as it may be shown in one log line: control characters escaped.
std::string shown(std::string_view s) {
  std::string out;
  for (char ch : s) {
    if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(ch));
    } else {
      out += ch;
    }
  }
  return out;
}

// These characters would split a colon-separated account line, or the line itself, that is fed to
// the tools.
bool breaksLine(std::string_view s) { return s.find_first_of(":\n\r") != std::string_view::npos; }

std::optional<std::string> badField(std::string_view field, std::string_view value) {
  if (breaksLine(value)) return fmt::format("its {} holds \":\", a line feed or a carriage return", field);
  return std::nullopt;
}

std::optional<std::string> badNames(std::string_view field, const Names& names) {
  if (!names) return std::nullopt;
  for (std::string_view n : *names) {
    // Names are also refused when they hold a comma, since member lists are joined with commas.
    if (breaksLine(n) || n.find(',') != std::string_view::npos) {
      return fmt::format("a name in its {} holds \":\", \",\", a line feed or a carriage return", field);
    }
  }
  return std::nullopt;
}

// A name that a tool would not take for an option.
bool usableName(std::string_view n) { return !n.empty() && n.front() != '-'; }

}  // namespace

std::optional<std::string> refusedUser(const NixUser& u) {
  if (!u.Public) return "it has no passwd half";
  if (!u.Private) return "it has no shadow half";
  const publicNixUser& p = *u.Public;
  const privateNixUser& s = *u.Private;
  // The checks run in a fixed order and the first failing one gives the reason. A passwd half and
  // a shadow half with different names are refused before any field is looked at.
  if (s.Username != p.Username) return fmt::format("its shadow half is named '{}'", shown(s.Username));
  for (auto r :
       {badField("name", p.Username), badField("passwd password field", p.SaltedHash), badField("GECOS", p.GECOS),
        badField("home", p.HomeDir), badField("shell", p.Shell), badField("hash", s.SaltedHash)}) {
    if (r) return r;
  }
  if (!usableName(p.Username)) return "its name is empty or begins with \"-\"";
  // Root is refused by name as well as by ID, so a "root" entry with another UID is still skipped.
  if (p.UID == 0 || p.GID == 0 || p.Username == "root") return "it is root's or has UID 0 or GID 0";
  return std::nullopt;
}

std::optional<std::string> refusedGroup(const NixGroup& g) {
  if (!g.Public) return "it has no group half";
  if (!g.Private) return "it has no gshadow half";
  const publicNixGroup& p = *g.Public;
  const privateNixGroup& s = *g.Private;
  if (s.Groupname != p.Groupname) return fmt::format("its gshadow half is named '{}'", shown(s.Groupname));
  for (auto r :
       {badField("name", p.Groupname), badField("group password field", p.SaltedHash), badField("hash", s.SaltedHash),
        badNames("members", p.Members), badNames("gshadow members", s.Members), badNames("administrators", s.Admins)}) {
    if (r) return r;
  }
  if (!usableName(p.Groupname)) return "its name is empty or begins with \"-\"";
  // Only GID 0 and the name "root" are refused here; the local UID_MIN rule is applied to users
  // only, later in PlanImport.
  if (p.GID == 0 || p.Groupname == "root") return "it is root's or has GID 0";
  return std::nullopt;
}

errs::Result<SysAuth> ReadLocalLocked(const Config& c, const ImportOptions& o) {
  LockFile lk(o.paths.lock);
  // The lock is held only while the files are read. The read's result, success or failure, is
  // returned once the lock is released, unless releasing fails, in which case that error is
  // returned instead.
  if (auto st = lk.lock(); !st) return std::unexpected(st.error());
  auto local = getLocalSysAuth(o.paths, c.log);
  if (auto u = lk.unlock(); !u) return std::unexpected(u.error());
  return local;
}

errs::Result<ImportPlan> PlanImport(const Config& c, const SysAuth& peer, SysAuth local, const ImportOptions& o) {
  logging::Logger& log = logOf(c);
  ImportPlan plan;
  plan.local = std::move(local);

  // The peer's records that may be imported at all.
  SysAuth& src = plan.src;
  // src points at the peer's records instead of copying them, so it takes the peer's store, and
  // the stores the peer shares, into its own shared list.
  src.Share(peer);
  for (NixUser* u : peer.Users) {
    if (auto why = refusedUser(*u)) {
      // A record without a passwd half is named by its shadow half, or shown with an empty name
      // when it has neither.
      std::string_view name = u->Public ? u->Public->Username : (u->Private ? u->Private->Username : "");
      (void)log.Err("conf.Config.Import: Skipping user '{}' from '{}': {}.", shown(name), o.usersFrom, *why);
      plan.refused.push_back(RefusedRecord{false, shown(name), *why});
      continue;
    }
    src.Users.push_back(u);
  }
  for (NixGroup* g : peer.Groups) {
    if (auto why = refusedGroup(*g)) {
      std::string_view name = g->Public ? g->Public->Groupname : (g->Private ? g->Private->Groupname : "");
      (void)log.Err("conf.Config.Import: Skipping group '{}' from '{}': {}.", shown(name), o.groupsFrom, *why);
      plan.refused.push_back(RefusedRecord{true, shown(name), *why});
      continue;
    }
    src.Groups.push_back(g);
  }

  (void)log.Debug("conf.Config.Import: Building reconciliation slices.");
  Reconciliation& r = plan.r;
  // Compares src against the local set; the resulting missing and changed lists drive ApplyImport.
  r = reconcile(&src, &plan.local);
  if (r.err) {
    (void)log.Err("conf.Config.Import: Received error when reconciling auths: {}", r.err->Text());
    return std::unexpected(*r.err);
  }
  if (!o.rewriteUsers && !r.changedUsers.empty()) {
    (void)log.Debug("conf.Config.Import: Keeping {} local users that differ: the users of '{}' are not newer.",
                    r.changedUsers.size(), o.usersFrom);
    // The moved-from vector is cleared explicitly because a move leaves it valid but in an
    // unspecified state.
    plan.keptUsers = std::move(r.changedUsers);
    r.changedUsers.clear();
  }
  if (!o.rewriteGroups && !r.changedGroups.empty()) {
    (void)log.Debug("conf.Config.Import: Keeping {} local groups that differ: the groups of '{}' are not newer.",
                    r.changedGroups.size(), o.groupsFrom);
    plan.keptGroups = std::move(r.changedGroups);
    r.changedGroups.clear();
  }
  // The host's own system accounts are never rewritten from a peer.
  const uint64_t uidMin = ReadUidMin(o.loginDefs);
  std::erase_if(r.changedUsers, [&](const NixUser* u) {
    // Example: with UID_MIN 1000, a changed peer user whose local account has UID 999 is removed
    // from changedUsers and listed as refused. With no local account, or a local UID of 1000 or
    // more, it stays.
    const NixUser* mine = plan.local.userMap->find(u->Public->Username);
    if (mine == nullptr || mine->Public->UID >= uidMin) return false;
    (void)log.Err("conf.Config.Import: Skipping user '{}' from '{}': the local account has UID {}, below UID_MIN {}.",
                  u->Public->Username, o.usersFrom, mine->Public->UID, uidMin);
    plan.refused.push_back(
        RefusedRecord{false, shown(u->Public->Username),
                      fmt::format("the local account has UID {}, below UID_MIN {}", mine->Public->UID, uidMin)});
    return true;
  });
  return plan;
}

errs::Status ApplyImport(const Config& c, const ImportPlan& plan, const ImportOptions& o) {
  logging::Logger& log = logOf(c);
  const Reconciliation& r = plan.r;
  // Groups first, without members, so that newusers finds every new user's
  // primary group; the member lists once the users exist.
  GroupResolver groups(c, r.missingGroups, r.changedGroups, plan.local);
  (void)log.Debug("conf.Config.Import: Creating missing groups.");
  groups.createMissing();

  // Per-user failures are gathered here instead of stopping the import; only an error returned by
  // applyUsers itself aborts.
  auto perUser = multierr::NewMultiError();
  (void)log.Debug("conf.Config.Import: Applying users.");
  if (auto st = applyUsers(c, r.missingUsers, r.changedUsers, plan.local, perUser); !st) {
    (void)log.Err("conf.Config.Import: Received error when applying user modifications: {}", st.error().Text());
    return st;
  }

  (void)log.Debug("conf.Config.Import: Resolving groups.");
  // A failure here returns before any home directory is touched.
  if (auto st = groups.finish(); !st) {
    (void)log.Err("conf.Config.Import: Received error when applying group modifications: {}", st.error().Text());
    return st;
  }

  (void)log.Debug("conf.Config.Import: Applying directory structure.");
  // With nothing applied the set read under this lock is still the host's:
  // the homes are enforced from it, not from a second reading of the files.
  const bool nothingApplied =
      r.missingGroups.empty() && r.changedGroups.empty() && r.missingUsers.empty() && r.changedUsers.empty();
  // When o.dirs is set, it replaces applyDirs entirely. Otherwise the local set is passed only
  // when no group or user was created or changed; after any change, that pointer is null.
  errs::Status dirs = o.dirs ? o.dirs(c)
                             : applyDirs(c, DirsEnv{.paths = o.paths,
                                                    .loginDefs = o.loginDefs,
                                                    .local = nothingApplied ? &plan.local : nullptr});
  if (!dirs) {
    (void)log.Err("conf.Config.Import: Received error when applying dir existence/modes/ownership: {}",
                  dirs.error().Text());
    return dirs;
  }
  // Per-user errors are reported only after the directories are enforced, so one failing user does
  // not stop the later steps; they are merged into a single error.
  if (!perUser->IsEmpty()) {
    (void)log.Err("conf.Config.Import: Received error when applying user modifications: {}", perUser->Error());
    return std::unexpected(multierr::AsError(perUser));
  }
  return {};
}

errs::Status Import(const Config& c, const SysAuth& peer, const ImportOptions& o) {
  logging::Logger& log = logOf(c);
  (void)log.Debug("conf.Config.Import: Starting import.");
  LockFile lk(o.paths.lock);
  // A failed lock returns at once, since there is nothing to release yet.
  if (auto st = lk.lock(); !st) return st;
  (void)log.Debug("conf.Config.Import: Opened lockfile.");
  // Every way out from here releases the lock; a failure to release it is
  // a lock error and wins.
  auto done = [&lk](errs::Status st) -> errs::Status {
    if (auto u = lk.unlock(); !u) return u;
    return st;
  };

  (void)log.Debug("conf.Config.Import: Getting local SysAuth.");
  auto local = getLocalSysAuth(o.paths, c.log);
  if (!local) {
    (void)log.Err("conf.Config.Import: Received error when getting local auth: {}", local.error().Text());
    return done(std::unexpected(local.error()));
  }
  // The local set is moved into the plan, which owns it from here.
  auto plan = PlanImport(c, peer, std::move(*local), o);
  if (!plan) return done(std::unexpected(plan.error()));
  if (auto st = ApplyImport(c, *plan, o); !st) return done(st);
  (void)log.Debug("conf.Config.Import: Finished import.");
  return done({});
}

}  // namespace conf
