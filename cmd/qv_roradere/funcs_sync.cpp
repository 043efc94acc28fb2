// The sync command: asks every peer for its account set, one after another,
// picks the newest users and the newest groups, and imports them.
#include <memory>
#include <optional>
#include <string>

#include "cmd/qv_roradere/conf/remote/funcs_remote.hpp"
#include "cmd/qv_roradere/conf/sysauth/import.hpp"
#include "cmd/qv_roradere/conf/sysauth/lock.hpp"
#include "cmd/qv_roradere/conf/sysauth/read.hpp"
#include "cmd/qv_roradere/conf/sysauth/select.hpp"
#include "cmd/qv_roradere/funcs.hpp"
#include "cmd/qv_roradere/retcodes.hpp"
#include "cmd/qv_roradere/sync_choice.hpp"
#include "logging/fatal.hpp"

namespace roradere {
namespace {

// An absent time is no time: never earlier or later.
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

}  // namespace

conf::OptInstant usersTime(const conf::SysAuth& s) { return wholeSeconds(later(s.PasswdUpdated, s.ShadowUpdated)); }
conf::OptInstant groupsTime(const conf::SysAuth& s) { return wholeSeconds(later(s.GroupUpdated, s.GshadowUpdated)); }
bool before(const conf::OptInstant& a, const conf::OptInstant& b) { return a && b && *a < *b; }

conf::SysAuth PeerChoice::newest() const {
  const PeerAnswer& users = peers[static_cast<size_t>(usersFrom)];
  const PeerAnswer& groups = peers[static_cast<size_t>(groupsFrom)];
  conf::SysAuth s;
  s.Share(*users.set);
  s.Share(*groups.set);
  s.Users = users.set->Users;
  s.Groups = groups.set->Groups;
  return s;
}

conf::ImportOptions PeerChoice::importOptions() const {
  conf::ImportOptions opts;
  // Local records that differ are rewritten only from a newer side.
  opts.rewriteUsers = rewriteUsers();
  opts.rewriteGroups = rewriteGroups();
  opts.usersFrom = peers[static_cast<size_t>(usersFrom)].conn;
  opts.groupsFrom = peers[static_cast<size_t>(groupsFrom)].conn;
  return opts;
}

PeerChoice choosePeers(const conf::Config& cfg, logging::Logger& log, conf::OptInstant localUsers,
                       conf::OptInstant localGroups, bool keepAll) {
  PeerChoice c;
  c.localUsers = localUsers;
  c.localGroups = localGroups;
  if (!cfg.Hosts) return c;
  for (const conf::Remote& r : *cfg.Hosts) {
    PeerAnswer& p = c.peers.emplace_back();
    p.conn = r.GetConnStr();
    auto s = conf::GetSysAuth(r);
    if (!s) {
      (void)log.Err("opSync: Received error getting SysAuth for remote '{}': {}", p.conn, s.error().Text());
      p.err = s.error();
      continue;
    }
    // Over SFTP a peer hands over all its accounts, its system accounts
    // among them: only the backup accounts as this host selects them go
    // on.
    if (!r.SshOnly) conf::filterSysAuth(*s, cfg);
    p.users = usersTime(*s);
    p.groups = groupsTime(*s);
    p.set = std::make_shared<conf::SysAuth>(std::move(*s));
    const int i = static_cast<int>(c.peers.size() - 1);
    auto pick = [&](int& from, const conf::OptInstant& local, conf::OptInstant PeerAnswer::*time) {
      if (from < 0 || (before(local, p.*time) && before(c.peers[static_cast<size_t>(from)].*time, p.*time))) {
        const int old = from;
        from = i;
        return old;
      }
      return i;  // this one is not chosen
    };
    const int droppedU = pick(c.usersFrom, localUsers, &PeerAnswer::users);
    const int droppedG = pick(c.groupsFrom, localGroups, &PeerAnswer::groups);
    if (!keepAll) {
      // Only the chosen sets stay in memory.
      for (int d : {droppedU, droppedG}) {
        if (d >= 0 && d != c.usersFrom && d != c.groupsFrom) c.peers[static_cast<size_t>(d)].set.reset();
      }
    }
  }
  return c;
}

std::expected<PeerChoice, CmdFailure> choosePeersForSync(const conf::Config& cfg, logging::Logger& log) {
  // Only the file times of the local set are used.
  auto local = readAccounts(cfg, log, true, conf::ReadOptions{.link = false, .keepPrivateText = false},
                            "opSync: Received error getting filtered users/groups: {}");
  if (!local) return std::unexpected(local.error());
  return choosePeers(cfg, log, usersTime(*local), groupsTime(*local), false);
}

CmdResult opSync(const runtimeUser& u, bool authd, const conf::Config& cfg, logging::Logger& log) {
  if (!authd) return std::unexpected(refuse(u, log, "opSync: User '{}' does not have sync permissions."));
  (void)log.Debug("opSync: Starting user/group sync.");

  auto chosen = choosePeersForSync(cfg, log);
  if (!chosen) return std::unexpected(chosen.error());
  const PeerChoice& choice = *chosen;
  if (choice.made()) {
    if (auto st = conf::Import(cfg, choice.newest(), choice.importOptions()); !st) {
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
