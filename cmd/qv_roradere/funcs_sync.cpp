// The sync command: asks every peer for its account set, one after another,
// picks the newest users and the newest groups, and imports them.
#include <optional>
#include <string>

#include "cmd/qv_roradere/conf/remote/funcs_remote.hpp"
#include "cmd/qv_roradere/conf/sysauth/import.hpp"
#include "cmd/qv_roradere/conf/sysauth/lock.hpp"
#include "cmd/qv_roradere/conf/sysauth/read.hpp"
#include "cmd/qv_roradere/conf/sysauth/select.hpp"
#include "cmd/qv_roradere/funcs.hpp"
#include "cmd/qv_roradere/retcodes.hpp"
#include "logging/fatal.hpp"

namespace roradere {
namespace {

// A set's users change with its passwd or its shadow file (a password
// change rewrites only the shadow file), its groups with its group or
// gshadow file. An absent time is no time: never earlier or later.
conf::OptInstant later(const conf::OptInstant& a, const conf::OptInstant& b) {
  if (!a) return b;
  if (!b) return a;
  return *a < *b ? b : a;
}
// Times are compared in whole seconds: a peer read over SFTP gives its file
// times in whole seconds only, and a local file's fraction of a second must
// not make it look newer than a peer's change made later in the same second.
conf::OptInstant wholeSeconds(conf::OptInstant t) {
  if (t) t = conf::Instant{t->sec, 0, t->offset};
  return t;
}
conf::OptInstant usersTime(const conf::SysAuth& s) { return wholeSeconds(later(s.PasswdUpdated, s.ShadowUpdated)); }
conf::OptInstant groupsTime(const conf::SysAuth& s) { return wholeSeconds(later(s.GroupUpdated, s.GshadowUpdated)); }
bool before(const conf::OptInstant& a, const conf::OptInstant& b) { return a && b && *a < *b; }

struct Choice {
  std::optional<conf::SysAuth> set;
  std::string from;
  conf::OptInstant time;
};

}  // namespace

CmdResult opSync(const runtimeUser& u, bool authd, const conf::Config& cfg, logging::Logger& log) {
  if (!authd) return std::unexpected(refuse(u, log, "opSync: User '{}' does not have sync permissions."));
  (void)log.Debug("opSync: Starting user/group sync.");

  // Only the file times of the local set are used.
  auto local = conf::Export(cfg, true, {}, conf::ReadOptions{.link = false, .keepPrivateText = false});
  if (!local) {
    if (conf::IsLockError(local.error())) logging::FatalStop(local.error().Text());
    (void)log.Err("opSync: Received error getting filtered users/groups: {}", local.error().Text());
    return std::unexpected(CmdFailure{RetFailed, local.error()});
  }
  const conf::OptInstant localUsers = usersTime(*local);
  const conf::OptInstant localGroups = groupsTime(*local);

  Choice users, groups;
  if (cfg.Hosts) {
    for (const conf::Remote& r : *cfg.Hosts) {
      auto s = conf::GetSysAuth(r);
      if (!s) {
        (void)log.Err("opSync: Received error getting SysAuth for remote '{}': {}", r.GetConnStr(), s.error().Text());
        continue;
      }
      // Over SFTP a peer hands over all its accounts, its system accounts
      // among them: only the backup accounts as this host selects them go
      // on.
      if (!r.SshOnly) conf::filterSysAuth(*s, cfg);
      const conf::OptInstant ut = usersTime(*s);
      const conf::OptInstant gt = groupsTime(*s);
      if (!users.set || (before(localUsers, ut) && before(users.time, ut))) {
        users = Choice{*s, r.GetConnStr(), ut};
      }
      if (!groups.set || (before(localGroups, gt) && before(groups.time, gt))) {
        groups = Choice{*s, r.GetConnStr(), gt};
      }
    }
  }

  if (users.set && groups.set) {
    conf::SysAuth newest;
    newest.Share(*users.set);
    newest.Share(*groups.set);
    newest.Users = users.set->Users;
    newest.Groups = groups.set->Groups;
    conf::ImportOptions opts;
    // Local records that differ are rewritten only from a newer side.
    opts.rewriteUsers = before(localUsers, users.time);
    opts.rewriteGroups = before(localGroups, groups.time);
    opts.usersFrom = users.from;
    opts.groupsFrom = groups.from;
    if (auto st = conf::Import(cfg, newest, opts); !st) {
      if (conf::IsLockError(st.error())) logging::FatalStop(st.error().Text());
      (void)log.Err("opSync: Received error importing new users/groups: {}", st.error().Text());
      return std::unexpected(CmdFailure{RetFailed, st.error()});
    }
  }

  (void)log.Debug("opSync: Finished user/group sync.");
  (void)log.Info("User '{}' synchronized.", u.uname);
  return {};
}

}  // namespace roradere
