// The lock file that serialises the processes of the tool that read or
// change the account files: it exists while one of them works on them.
//
// Taking it: the file is created exclusively; while another process holds
// it, the path is looked at again every `wait`. A file older than `stale`,
// or dated in the future, is left over (its holder died) and is taken
// over. The holder refreshes its file's time every `refresh`, so a live
// holder never looks left over. Removals are serialised through a private
// guard file beside the lock ("<path>.guard", root's, mode 0600), and each
// removes only the file it judged (same device, inode and time), so a
// take-over never removes a lock that another waiter has just taken.
// Releasing removes only the holder's own file.
//
// lock() and unlock() are for one thread at a time; the refresh runs on a
// thread of its own between them.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "errs/errs.hpp"

namespace conf {

// Where the lock lives; /run is root's and emptied at boot.
inline constexpr std::string_view kLockPath = "/run/qv_roradere.lck";

struct LockTimings {
  std::chrono::milliseconds wait{50};
  std::chrono::milliseconds stale{10000};
  std::chrono::milliseconds refresh{2000};
  // A pause between judging a file left over and removing it: none in the
  // tool; tests widen the window in which other waiters act with it.
  std::chrono::milliseconds judgedPause{0};
};

// The time and the waiting of a lock: the system's clock in the tool.
// Tests give their own, which runs the waits without sleeping. The refresh
// thread always uses real time.
class LockClock {
 public:
  virtual ~LockClock() = default;
  // The current time on the clock that file times are set by.
  [[nodiscard]] virtual struct timespec Now() = 0;
  // Returns after `d`.
  virtual void Sleep(std::chrono::milliseconds d) = 0;
};
// CLOCK_REALTIME and a real sleep; shared by every lock.
[[nodiscard]] LockClock& SystemLockClock();

// Whether `err` is (or wraps) a failure of the lock file itself: a path
// that cannot be looked at, created, written or removed, or a guard that is
// not private. The front end ends the run on one (a fatal stop, status 2)
// with the error's text.
[[nodiscard]] bool IsLockError(const errs::Error& err);

class LockFile {
 public:
  // `clock` must outlive the lock.
  explicit LockFile(std::string path = std::string(kLockPath), LockTimings t = {},
                    LockClock& clock = SystemLockClock());
  ~LockFile();  // releases the lock when still held; a failure is ignored then
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

  // Returns once this process holds the lock (at once when it does
  // already), or with a lock error; waiting for a live holder is no error.
  // After an error the lock is not held and no file of this call is left.
  [[nodiscard]] errs::Status lock();
  // Stops the refresh and removes the lock file this process created, if
  // it is still at the path (made absolute when it was taken). Does nothing
  // when the lock is not held. A lock error when the path cannot be looked
  // at or the file not removed or closed; the lock is not held afterwards
  // either way.
  [[nodiscard]] errs::Status unlock();

 private:
  struct Refresher;
  void stopRefresh();

  std::string path_;
  LockTimings t_;
  LockClock* clock_;
  std::string heldPath_;  // the absolute path while held
  int fd_ = -1;           // the created file while held
  struct stat held_ {};   // its identity
  std::unique_ptr<Refresher> refresher_;
};

}  // namespace conf
