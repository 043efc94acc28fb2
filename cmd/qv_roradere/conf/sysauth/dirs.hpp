// Directory enforcement: every backup user's home, and its home inside the
// chroot root when one is configured, must exist, belong to the user and
// the admin group (or the user's own primary group) and carry the
// configured modes throughout. Owners and modes are changed only where
// they differ, so a tree that is right is only read.
//
// A backup user owns its home and may plant symbolic links or swap a
// directory for one while the walk runs, so no path is ever resolved
// through a symbolic link: directories are opened one component at a time
// from "/" and below the home relative to their parent's descriptor, a
// link's own owner is changed, and a mode is set only on a descriptor of
// the very file whose status was read.
//
// applyDirs of a Config runs one task per user on a bounded pool and may
// be called from any thread; the trees of distinct users are independent.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/qv_roradere/conf/sysauth/home_guard.hpp"
#include "cmd/qv_roradere/conf/sysauth/pool.hpp"
#include "cmd/qv_roradere/conf/sysauth/read.hpp"
#include "cmd/qv_roradere/conf/sysauth/types.hpp"
#include "cmd/qv_roradere/conf/types.hpp"
#include "errs/errs.hpp"

namespace conf {

// What applyDirs of a Config reads, and how it finds a group; the defaults
// are the system's own.
struct DirsEnv {
  AuthPaths paths;
  std::string loginDefs = std::string(kLoginDefsPath);
  // The GID of a group name as text; null: the system's group database.
  std::function<errs::Result<std::string>(const std::string&)> groupGid;
  size_t workers = defaultWorkers();
  // This host's complete set as the caller read it under the lock it still
  // holds, with nothing changed since (an import that applied nothing): it
  // is narrowed instead of reading the files again. Null: the files are
  // read.
  const SysAuth* local = nullptr;
};

// Enforces the directories of every backup user of the host (the narrowed
// local set, read without taking the lock: the caller, an import, holds
// it). The directories are group-owned by the first admin group when
// AdminGroups is not empty, else by each user's primary group. A home that
// fails the home guard is skipped with an error. When Groups, AdminGroups
// and ExportGroups are all empty nothing is done (a warning is logged).
// Failing to read the set or to find the admin group ends the call before
// anything is touched; a user's failure stops that user only, and the
// result is then the aggregate of all users' errors (one per line, in the
// order of the users). Each distinct directory that holds homes (such as
// /home) is opened from "/" once per call and shared by the users' tasks,
// which make and open the homes relative to it. Logs on c.log when it is
// set.
[[nodiscard]] errs::Status applyDirs(const Config& c, const DirsEnv& env = {});

// The modes of a chroot home: `chrootModes`, each absent mode taken from
// `modes`; `modes` when there are none.
[[nodiscard]] Perms effectiveChrootModes(const Perms& modes, const std::optional<Perms>& chrootModes);
// A user's home inside the chroot root `root` (absolute): the two joined
// by one separator, cleaned (/srv/chroot and /home/alice give
// /srv/chroot/home/alice).
[[nodiscard]] std::string chrootHomeOf(const std::string& root, std::string_view home);

// Enforces one user's home (and its chroot home when `chroot` is given) for
// the user's UID and `gid`, with `modes` for the home and `chrootModes`
// (each absent mode taken from `modes`) for the chroot home. Missing modes
// fail with ErrMissingMode, ErrMissingFmode or ErrMissingDmode before
// anything is touched. The first failure ends the call and is its result.
[[nodiscard]] errs::Status applyDirs(const NixUser& u, uint64_t gid, const std::optional<Perms>& modes,
                                     const std::optional<std::string>& chroot, const std::optional<Perms>& chrootModes);

// The tree at `path` (absolute and clean): created with its missing parents
// (mode `dirMode` less the umask; no existing component may be a symbolic
// link), then walked, the directory itself first, then depth first with
// the entries of a directory in byte order. Every entry is given the owner
// uid:gid (a symbolic link itself, never its target), directories
// `dirMode` and regular files `fileMode` (all 12 mode bits); other entries
// keep their mode. An entry that vanishes during the walk is passed over;
// any other failure stops the walk and is the result. Deep trees use a
// bounded number of descriptors and no recursion.
[[nodiscard]] errs::Status enforceTree(const std::string& path, uid_t uid, gid_t gid, uint32_t fileMode,
                                       uint32_t dirMode);

}  // namespace conf
