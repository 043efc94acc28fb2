// The account files: parsing one line of each, reading and joining the four
// files into a SysAuth, selecting the backup accounts, and the lock file
// that serialises readers and writers of the files between processes.
//
// Parsers and readers are pure functions of their input and may run on any
// thread. lock()/unlock() are for the main thread; the lock's refresh thread
// is internal.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/qv_roradere/conf/sysauth_types.hpp"
#include "cmd/qv_roradere/conf/types.hpp"
#include "errs/errs.hpp"
#include "logging/logger.hpp"

namespace conf {

// Line parsers: one line of each file into a new half, or the format's
// error (wrong field count), or the conversion error of an id or day count.
// The gshadow line is taken untrimmed, the others are trimmed first. The
// half's text fields view `line`, which must outlive it.
[[nodiscard]] errs::Result<publicNixUser> publicUserFromString(std::string_view line);
[[nodiscard]] errs::Result<privateNixUser> privateUserFromString(std::string_view line);
[[nodiscard]] errs::Result<publicNixGroup> publicGroupFromString(std::string_view line);
[[nodiscard]] errs::Result<privateNixGroup> privateGroupFromString(std::string_view line);
// A day count (decimal, optional sign, -106751 to 106751) as nanoseconds.
[[nodiscard]] errs::Result<int64_t> nixStrToDuration(std::string_view s);

// The four files of one set and the lock; the defaults are the real paths.
struct AuthPaths {
  std::string passwd = "/etc/passwd";
  std::string shadow = "/etc/shadow";
  std::string group = "/etc/group";
  std::string gshadow = "/etc/gshadow";
  std::string lock = "/run/qv_roradere.lck";
};

// A whole file with the modification time of what the path leads to.
// `content` views bytes kept alive by `owner`.
struct LocalFile {
  Instant modified;
  std::string_view content;
  std::shared_ptr<const void> owner;
  bool mapped = false;  // content is a read-only mapping of the file
};
// Reads `path` (made absolute, "~" expanded). Errors name the path.
[[nodiscard]] errs::Result<LocalFile> getLocalFile(std::string path);

// Parse a whole file into its halves in line order; they view `content`.
// Empty content: ErrEmptyFile; otherwise the error of the first line that
// fails.
[[nodiscard]] errs::Result<std::vector<publicNixUser>> getPasswd(std::string_view content);
[[nodiscard]] errs::Result<std::vector<privateNixUser>> getShadow(std::string_view content);
[[nodiscard]] errs::Result<std::vector<publicNixGroup>> getGroup(std::string_view content);
[[nodiscard]] errs::Result<std::vector<privateNixGroup>> getGshadow(std::string_view content);

// Parses the four contents in parallel and joins them into a set with lists,
// tables and links (file times left zero); the set keeps a copy of the
// contents. Every file's error is gathered into one aggregate (line feed
// between texts); then nothing is returned. A name on several lines gives a
// record per line, each with the halves of the last line of that name. A
// passwd or group line without its shadow or gshadow line is left out, with
// a warning on `log` when given.
[[nodiscard]] errs::Result<SysAuth> getUsersGroups(std::string_view passwd, std::string_view shadow,
                                                   std::string_view group, std::string_view gshadow,
                                                   logging::Logger* log = nullptr);

// How much a reader builds besides the lists, and what its caller reads
// afterwards. Linked: the four tables and every link between records.
// Records: the name tables only; no id tables and no links (primary and
// secondary groups, members), which is all that printing the set's records
// needs, for far less memory. Names: as Records, for a caller that then
// reads only the public halves; the private halves are still joined (a
// user without a shadow line is still left out), but the shadow and
// gshadow files are not kept in memory once read. Their text stays
// readable: touched again, it comes back from the file cache.
enum class Detail { Linked, Records, Names };

// The complete local set: the four files read in order (the first failure is
// the result), their times, then getUsersGroups (with only what `detail`
// asks for).
[[nodiscard]] errs::Result<SysAuth> getLocalSysAuth(const AuthPaths& p = {}, logging::Logger* log = nullptr,
                                                    Detail detail = Detail::Linked);

// Narrows `s` to the backup accounts of `c` when `filtered` is set: the
// groups named in Groups or AdminGroups and the users named in their member
// lists or having one of them as primary group. With all three group lists
// of `c` empty the set stays whole. Tables and times are kept.
void filterSysAuth(SysAuth& s, const Config& c);

// The local set under the lock, narrowed when `filtered` is set. The lock is
// released on every way out; lock failures end the process (status 2).
// A set read with Detail::Records or Names is narrowed by the same rule, a
// user's primary group found by its GID; only the backup groups are read
// into it (and its group table), and the group files are not kept in
// memory once read.
[[nodiscard]] errs::Result<SysAuth> Export(const Config& c, bool filtered, const AuthPaths& p = {},
                                           Detail detail = Detail::Linked);
// The same without taking the lock, for a caller that holds it.
[[nodiscard]] errs::Result<SysAuth> exportLocked(const Config& c, bool filtered, const AuthPaths& p = {},
                                                 Detail detail = Detail::Linked);

// Keeps `s` alive until the process ends. A command that is done with a
// large set and about to exit spares the freeing of every record; the
// system takes the memory back at exit in one go.
void KeepUntilExit(SysAuth&& s);

// The lock file: exists while a process of the tool reads or changes the
// account files. A file older than `stale`, or dated in the future, is left
// over and taken over; the holder refreshes its time every `refresh` so a
// live holder never looks left over. Removals are serialised through a
// private guard file beside the lock ("<path>.guard"), and each removes only
// the file it judged, so a take-over never removes a lock another waiter has
// just taken.
struct LockTimings {
  std::chrono::milliseconds wait{50};
  std::chrono::milliseconds stale{10000};
  std::chrono::milliseconds refresh{2000};
  // A pause between judging a file left over and removing it: none in the
  // tool; tests widen the window in which other waiters act with it.
  std::chrono::milliseconds judgedPause{0};
};

class LockFile {
 public:
  explicit LockFile(std::string path = AuthPaths{}.lock, LockTimings t = {});
  ~LockFile();  // unlocks when still held
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

  // Returns once this process holds the lock. Any error other than waiting
  // for a live holder ends the process with status 2.
  void lock();
  // Stops the refresh and removes the lock file this process created, if it
  // is still at the path. Does nothing when the lock is not held. A failure
  // to remove is ignored.
  void unlock();

 private:
  struct Refresher;
  std::string path_;
  LockTimings t_;
  int fd_ = -1;          // the created file while held
  struct stat held_ {};  // its identity
  std::unique_ptr<Refresher> refresher_;
};

}  // namespace conf
