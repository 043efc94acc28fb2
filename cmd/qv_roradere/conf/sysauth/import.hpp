// Import: brings this host's users and groups up to date with a peer's set
// under the lock file, then enforces the directories of every backup user.
// Missing users and groups are always added; existing ones that differ are
// rewritten only when the caller says the peer's side is newer. Nothing is
// ever deleted.
//
// Records a peer could use to inject lines into the account tools' input,
// or to take over privileged accounts, are refused one by one before
// anything is compared; the rest goes on.
//
// One import at a time per process, on the calling thread (the lock file
// keeps other processes out).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cmd/qv_roradere/conf/sysauth/home_guard.hpp"
#include "cmd/qv_roradere/conf/sysauth/read.hpp"
#include "cmd/qv_roradere/conf/sysauth/reconcile.hpp"
#include "cmd/qv_roradere/conf/sysauth/types.hpp"
#include "cmd/qv_roradere/conf/types.hpp"
#include "errs/errs.hpp"

namespace conf {

struct ImportOptions {
  // Rewrite existing local users (groups) that differ from the peer's: set
  // when the peer's user (group) files are strictly newer than this host's.
  bool rewriteUsers = true;
  bool rewriteGroups = true;
  // The peers the users and the groups come from, for messages.
  std::string usersFrom;
  std::string groupsFrom;
  // The files, the lock and login.defs; the defaults are the system's.
  AuthPaths paths;
  std::string loginDefs = std::string(kLoginDefsPath);
  // Directory enforcement; empty: applyDirs (dirs.hpp) with the paths
  // above.
  std::function<errs::Status(const Config&)> dirs;
};

// Why a peer's record may not be imported, or nothing when it may: a field
// that goes into a tool's input holding ":", a line feed or a carriage
// return (or "," in a member name), a missing half, halves of different
// names, a name a tool would take for an option, or an account of UID 0,
// GID 0 or named root.
[[nodiscard]] std::optional<std::string> refusedUser(const NixUser& u);
[[nodiscard]] std::optional<std::string> refusedGroup(const NixGroup& g);

// A record of the peer's that an import leaves alone, and why.
struct RefusedRecord {
  bool isGroup = false;
  std::string name;  // control characters escaped
  std::string reason;
};

// What an import would do, decided from the peer's set and this host's
// complete set and nothing else: the records that pass the guards, the
// reconciliation after the rewrite decision and the protection of the
// host's system accounts. The lists point into `src` and `local`, which
// the plan keeps alive (moving a plan keeps them valid).
struct ImportPlan {
  SysAuth src;    // the peer's records that may be imported
  SysAuth local;  // this host's complete set, as read
  Reconciliation r;
  // Local records that differ from the peer's but stay as they are: the
  // peer's side is not newer.
  std::vector<const NixUser*> keptUsers;
  std::vector<const NixGroup*> keptGroups;
  std::vector<RefusedRecord> refused;
};

// The local set as an import reads it (complete, every link), read under
// the lock, which is released before the call returns. A lock failure is a
// lock error (IsLockError).
[[nodiscard]] errs::Result<SysAuth> ReadLocalLocked(const Config& c, const ImportOptions& o = {});

// Plans the import of `peer` into the host whose complete set is `local`:
// the guards (refused records are logged at error level, as the import
// logs them), reconciliation and the rewrite decision. Changes nothing and
// takes no lock. Fails only when reconciling fails.
[[nodiscard]] errs::Result<ImportPlan> PlanImport(const Config& c, const SysAuth& peer, SysAuth local,
                                                  const ImportOptions& o = {});

// Carries out a plan: missing groups, the user tools, member lists and
// directory enforcement. The caller holds the lock; the result is as for
// Import.
[[nodiscard]] errs::Status ApplyImport(const Config& c, const ImportPlan& plan, const ImportOptions& o = {});

// Imports `peer` (its Users and Groups lists) into this host. The lock is
// held from the start to the end, directory enforcement included. Refused
// records and users whose rewrite would touch a local account below
// UID_MIN are logged at error level and skipped. Result: a lock error
// (IsLockError), or the first step that failed (reading the local set,
// reconciling, newusers, chpasswd, chgpasswd, grpconv, directories); when
// every step ran, the aggregate of the users that could not be changed
// (usermod, chage, an id held by another account), if any.
[[nodiscard]] errs::Status Import(const Config& c, const SysAuth& peer, const ImportOptions& o = {});

}  // namespace conf
