// The peer choice of a sync, shared by the sync itself, its dry run and the
// drift report: every peer is asked for its set, one after another, and the
// newest users and the newest groups are picked by the files' times in
// whole seconds.
//
// Runs on the calling thread; peers are contacted one at a time.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/qv_roradere/conf/sysauth/import.hpp"
#include "cmd/qv_roradere/conf/sysauth/types.hpp"
#include "cmd/qv_roradere/conf/types.hpp"
#include "cmd/qv_roradere/funcs.hpp"
#include "errs/errs.hpp"
#include "logging/logger.hpp"

namespace roradere {

// The time of a set's users: the later of its passwd and shadow times (a
// password change rewrites only the shadow file); of its groups: the later
// of its group and gshadow times. Whole seconds, since a peer read over
// SFTP gives no fraction. Absent when the set's times are unknown.
[[nodiscard]] conf::OptInstant usersTime(const conf::SysAuth& s);
[[nodiscard]] conf::OptInstant groupsTime(const conf::SysAuth& s);
// `a` strictly earlier than `b`; false when either is absent.
[[nodiscard]] bool before(const conf::OptInstant& a, const conf::OptInstant& b);

// One peer as the sync met it.
struct PeerAnswer {
  std::string conn;                    // its connection string
  std::optional<errs::Error> err;      // it could not be asked
  conf::OptInstant users, groups;      // its times, when it answered
  std::shared_ptr<conf::SysAuth> set;  // kept when chosen (or all kept)
};

struct PeerChoice {
  conf::OptInstant localUsers, localGroups;
  std::vector<PeerAnswer> peers;  // configured order
  int usersFrom = -1;             // index into peers; -1: no peer answered
  int groupsFrom = -1;
  // Existing local records that differ are rewritten only from a strictly
  // newer side.
  [[nodiscard]] bool rewriteUsers() const {
    return usersFrom >= 0 && before(localUsers, peers[static_cast<size_t>(usersFrom)].users);
  }
  [[nodiscard]] bool rewriteGroups() const {
    return groupsFrom >= 0 && before(localGroups, peers[static_cast<size_t>(groupsFrom)].groups);
  }
  // Both choices are made: at least one peer answered.
  [[nodiscard]] bool made() const { return usersFrom >= 0 && groupsFrom >= 0; }
  // What an import gets once made(): the chosen peer's users and the chosen
  // peer's groups (possibly two peers) in one set sharing their storage, and
  // the options saying which sides may rewrite local records and where they
  // came from.
  [[nodiscard]] conf::SysAuth newest() const;
  [[nodiscard]] conf::ImportOptions importOptions() const;
};

// Asks every configured peer in order (a set read over SFTP is narrowed to
// the backup accounts as this host selects them) and applies the sync rule:
// the first peer that answers is chosen; a later one replaces it only when
// its time is strictly later than both this host's and the chosen one's.
// A peer that fails is logged at error level and passed over. Sets of
// peers not chosen are dropped unless `keepAll`.
[[nodiscard]] PeerChoice choosePeers(const conf::Config& cfg, logging::Logger& log, conf::OptInstant localUsers,
                                     conf::OptInstant localGroups, bool keepAll);

// The choice of a sync (and of its dry run): this host's file times, read
// under the lock as opSync reads them (a failure is the command's failure,
// logged with opSync's text), then choosePeers with them.
[[nodiscard]] std::expected<PeerChoice, CmdFailure> choosePeersForSync(const conf::Config& cfg, logging::Logger& log);

}  // namespace roradere
