#include "cmd/qv_roradere/conf/sysauth/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "cmd/qv_roradere/conf/sysauth/time_text.hpp"
#include "paths/paths.hpp"

namespace conf {
namespace {

class SystemClock : public LockClock {
 public:
  struct timespec Now() override {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now;
  }
  void Sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

// The error of the lock file itself, told apart by its node.
class LockErrorNode : public errs::ErrorNode {
 public:
  explicit LockErrorNode(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

std::unexpected<errs::Error> lockFail(std::string text) {
  return errs::Fail(errs::Error(std::make_shared<const LockErrorNode>(std::move(text))));
}

std::unexpected<errs::Error> lockFail(std::string_view what, int errnum) {
  return lockFail(errs::FromErrno(what, errnum).Text());
}

// The status of whatever is at `path` (a symbolic link's own), or nothing
// when the path is free.
errs::Result<std::optional<struct stat>> statAt(const std::string& path) {
  struct stat sb {};
  if (::lstat(path.c_str(), &sb) != 0) {
    const int e = errno;
    if (e == ENOENT) return std::optional<struct stat>();
    return lockFail("lstat " + path, e);
  }
  return std::optional<struct stat>(sb);
}

// Left over: older than `stale`, or dated in the future (a clock stepped
// back, or a forged time), which would otherwise never go stale.
bool isStale(const struct stat& sb, std::chrono::milliseconds stale, const struct timespec& now) {
  auto age =
      std::chrono::seconds(now.tv_sec - sb.st_mtim.tv_sec) + std::chrono::nanoseconds(now.tv_nsec - sb.st_mtim.tv_nsec);
  return age < std::chrono::nanoseconds(0) || age > stale;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool sameVersion(const struct stat& a, const struct stat& b) {
  return sameFile(a, b) && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Every removal of a lock file happens while holding an exclusive lock on
// this file beside it, and removes only the file its remover looked at:
// between the look and the removal no one else can remove it, so no one can
// put a fresh lock in its place. Without this, two waiters that both judged
// one left-over file stale could remove it and the other's new lock.
// The guard is root's and 0600, so no caller can hold it.
class RemovalGuard {
 public:
  explicit RemovalGuard(const std::string& lockPath) : path_(lockPath + ".guard") {}
  ~RemovalGuard() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the flock
  }
  RemovalGuard(const RemovalGuard&) = delete;
  RemovalGuard& operator=(const RemovalGuard&) = delete;

  errs::Status hold() {
    do {
      fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) return lockFail("open " + path_, errno);
    struct stat sb {};
    if (::fstat(fd_, &sb) != 0) return lockFail("fstat " + path_, errno);
    if (!S_ISREG(sb.st_mode) || sb.st_uid != ::geteuid() || (sb.st_mode & 077) != 0) {
      return lockFail("open " + path_ + ": not a private regular file of uid " + std::to_string(::geteuid()));
    }
    int rc;
    do {
      rc = ::flock(fd_, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return lockFail("flock " + path_, errno);
    return {};
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// Removes the file at `path` if it is still `judged` (same file, and with
// `sameTime` the same time). A failure of the removal itself is ignored:
// the creation that follows reports it.
errs::Status removeIfStill(const std::string& path, const struct stat& judged, bool sameTime) {
  RemovalGuard g(path);
  if (auto st = g.hold(); !st) return st;
  auto now = statAt(path);
  if (!now) return std::unexpected(now.error());
  if (!*now) return {};
  if (sameTime ? !sameVersion(**now, judged) : !sameFile(**now, judged)) return {};
  (void)::unlink(path.c_str());
  return {};
}

// Writes all of `text` to `fd`.
bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

LockClock& SystemLockClock() {
  static SystemClock clock;
  return clock;
}

bool IsLockError(const errs::Error& err) { return err.As<LockErrorNode>() != nullptr; }

struct LockFile::Refresher {
  std::mutex m;
  std::condition_variable cv;
  bool stop = false;
  std::thread th;
};

LockFile::LockFile(std::string path, LockTimings t, LockClock& clock) : path_(std::move(path)), t_(t), clock_(&clock) {}

LockFile::~LockFile() {
  if (fd_ >= 0) (void)unlock();
}

errs::Status LockFile::lock() {
  if (fd_ >= 0) return {};
  std::string p = path_;
  if (auto st = paths::RealPath(p); !st) return lockFail(st.error().Text());
  int fd = -1;
  for (;;) {
    auto first = statAt(p);
    if (!first) return std::unexpected(first.error());
    if (*first) {
      for (;;) {
        clock_->Sleep(t_.wait);
        auto there = statAt(p);
        if (!there) return std::unexpected(there.error());
        if (!*there) break;
        if (isStale(**there, t_.stale, clock_->Now())) {
          if (t_.judgedPause.count() > 0) clock_->Sleep(t_.judgedPause);
          if (auto st = removeIfStill(p, **there, true); !st) return st;
          break;
        }
      }
    }
    fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) break;
    const int e = errno;
    if (e == EEXIST) {
      // Someone took it between the look and the creation: wait for them.
      // A left-over file is still there only when removing it failed.
      auto again = statAt(p);
      if (!again) return std::unexpected(again.error());
      if (!*again || !isStale(**again, t_.stale, clock_->Now())) continue;
    }
    return lockFail("open " + p, e);
  }

  // The file is this call's own and fresh, so no one else removes it: on a
  // failure from here on it goes again.
  auto undo = [&](std::string_view what, int e) {
    ::close(fd);
    (void)::unlink(p.c_str());
    return lockFail(std::string(what) + " " + p, e);
  };
  const struct timespec now = clock_->Now();
  if (!writeAll(fd, FormatLocal(LocalInstant(now.tv_sec, static_cast<int32_t>(now.tv_nsec))))) {
    return undo("write", errno);
  }
  if (::fstat(fd, &held_) != 0) return undo("fstat", errno);
  fd_ = fd;
  heldPath_ = std::move(p);

  // Keep the file fresh while this process holds it, so only the lock of a
  // dead holder goes stale. The time is set through the descriptor: never on
  // a file that another process put at the path.
  refresher_ = std::make_unique<Refresher>();
  Refresher* r = refresher_.get();
  r->th = std::thread([r, fd = fd_, every = t_.refresh] {
    std::unique_lock<std::mutex> g(r->m);
    while (!r->cv.wait_for(g, every, [r] { return r->stop; })) {
      (void)::futimens(fd, nullptr);
    }
  });
  return {};
}

void LockFile::stopRefresh() {
  if (!refresher_) return;
  {
    std::lock_guard<std::mutex> g(refresher_->m);
    refresher_->stop = true;
  }
  refresher_->cv.notify_all();
  refresher_->th.join();
  refresher_.reset();
}

errs::Status LockFile::unlock() {
  stopRefresh();
  if (fd_ < 0) return {};
  // Only this process's own file goes; one that replaced it after a
  // take-over belongs to its new holder.
  errs::Status result;
  auto there = statAt(heldPath_);
  if (!there) {
    result = std::unexpected(there.error());
  } else if (*there) {
    result = removeIfStill(heldPath_, held_, false);
  }
  if (::close(fd_) != 0 && errno != EINTR && result) result = lockFail("close " + heldPath_, errno);
  fd_ = -1;
  return result;
}

}  // namespace conf
