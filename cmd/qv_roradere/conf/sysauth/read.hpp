// Reading the account files: each whole file into its halves, the four
// files joined into one set (in parallel; see read.cpp), and Export, the
// backup accounts read under the lock file.
//
// Readers are pure functions of their input (files or texts) and may run on
// any thread; Export takes the lock for the process, so one thread at a
// time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmd/qv_roradere/conf/sysauth/lock.hpp"
#include "cmd/qv_roradere/conf/sysauth/types.hpp"
#include "cmd/qv_roradere/conf/types.hpp"
#include "errs/errs.hpp"
#include "logging/logger.hpp"

namespace conf {

// The four files of one set and the lock; the defaults are the real paths.
struct AuthPaths {
  std::string passwd = "/etc/passwd";
  std::string shadow = "/etc/shadow";
  std::string group = "/etc/group";
  std::string gshadow = "/etc/gshadow";
  std::string lock = std::string(kLockPath);
};

// What a caller of the file readers needs of the set. The defaults give
// everything.
struct ReadOptions {
  // The id tables (uidMap, gidMap) and every link between records (primary
  // and secondary groups, implicit and mapped members). Without, the set
  // has its lists and name tables, which is all that printing or encoding
  // the records needs, for far less memory.
  bool link = true;
  // The text of the private halves (hashes, names, gshadow lists). Without,
  // the shadow and gshadow text is released once the halves are joined:
  // the private halves are still there (a user without a shadow line is
  // still left out) with their ageing fields, but their text fields are
  // empty and their lists absent.
  bool keepPrivateText = true;
  // The caller ends the process soon after it is done with the set: the
  // records and the files' text are not freed when the set goes, but by
  // the exit, in one go.
  bool untilExit = false;
};

// A whole file into its halves in line order (blank lines around the
// content are trimmed); they view `content`. Empty content: ErrEmptyFile;
// otherwise the error of the first line that fails.
[[nodiscard]] errs::Result<std::vector<publicNixUser>> getPasswd(std::string_view content);
[[nodiscard]] errs::Result<std::vector<privateNixUser>> getShadow(std::string_view content);
[[nodiscard]] errs::Result<std::vector<publicNixGroup>> getGroup(std::string_view content);
[[nodiscard]] errs::Result<std::vector<privateNixGroup>> getGshadow(std::string_view content);

// Parses the four contents in parallel and joins them into a set with lists,
// tables and links (file times absent); the set keeps a copy of the
// contents. Every file's error is gathered into one aggregate (line feed
// between texts); then nothing is returned. A name on several lines gives a
// record per line, each with the halves of the last line of that name. A
// passwd or group line without its shadow or gshadow line is left out, with
// a warning on `log` when given.
[[nodiscard]] errs::Result<SysAuth> getUsersGroups(std::string_view passwd, std::string_view shadow,
                                                   std::string_view group, std::string_view gshadow,
                                                   logging::Logger* log = nullptr);

// The complete local set: the four files read in order (the first failure
// is the result; see local_file.hpp for files that change while read),
// their modification times, then joined as getUsersGroups does, with what
// `opts` asks for.
[[nodiscard]] errs::Result<SysAuth> getLocalSysAuth(const AuthPaths& p = {}, logging::Logger* log = nullptr,
                                                    ReadOptions opts = {});

// The local set under the lock, narrowed to the backup accounts of `c`
// (filterSysAuth) when `filtered` is set. The lock is released on every way
// out. A failure of the lock file itself is returned as a lock error
// (IsLockError), on which the front end ends the run. A narrowed set read
// without links has only the backup groups in it (and in its group table):
// the other groups are checked but not made.
[[nodiscard]] errs::Result<SysAuth> Export(const Config& c, bool filtered, const AuthPaths& p = {},
                                           ReadOptions opts = {});
// The same without taking the lock, for a caller that holds it.
[[nodiscard]] errs::Result<SysAuth> exportLocked(const Config& c, bool filtered, const AuthPaths& p = {},
                                                 ReadOptions opts = {});

}  // namespace conf
