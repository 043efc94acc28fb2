/*
 * The connection thread arms a deadline with begin, renews it with progress and disarms it with
 * end. A private thread sleeps on the condition variable until that deadline passes, then shuts
 * the duplicated socket down. Every shared field is read and written under mu_.
 */
#include "cmd/qv_roradere/conf/remote/watchdog.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cmd/qv_roradere/conf/parse.hpp"

namespace conf {

Watchdog::Watchdog(int fd, std::chrono::nanoseconds limit) : limit_(limit) {
  fd_ = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  // The thread starts last, after fd_ and limit_ are set, because run reads them at once.
  thread_ = std::thread([this] { run(); });
}

Watchdog::~Watchdog() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
  // The duplicate is closed only after the thread is joined, so run can never shut down a
  // descriptor that is already closed.
  if (fd_ >= 0) close(fd_);
}

bool Watchdog::watches(int fd) const {
  struct stat a {};
  struct stat b {};
  if (fd_ < 0 || fstat(fd_, &a) != 0 || fstat(fd, &b) != 0) return false;
  // The same device and inode mean the same open socket, even under another descriptor number.
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void Watchdog::begin(const char* what) {
  {
    std::lock_guard<std::mutex> g(mu_);
    step_ = what;
    deadline_ = Clock::now() + limit_;
  }
  cv_.notify_all();
}

void Watchdog::progress() {
  std::lock_guard<std::mutex> g(mu_);
  // The thread wakes at the old deadline and finds the new one later.
  if (deadline_) deadline_ = Clock::now() + limit_;
}

void Watchdog::end() {
  std::lock_guard<std::mutex> g(mu_);
  deadline_.reset();
}

bool Watchdog::fired() const {
  std::lock_guard<std::mutex> g(mu_);
  return firedStep_ != nullptr;
}

errs::Error Watchdog::timeoutError() const {
  std::lock_guard<std::mutex> g(mu_);
  return errs::Error("no answer from the peer within " + limitText(limit_) + " during " +
                     (firedStep_ != nullptr ? firedStep_ : step_));
}

void Watchdog::run() {
  // Each wake-up, spurious or not, goes round the loop again and checks stop_ and the deadline
  // afresh.
  std::unique_lock<std::mutex> lk(mu_);
  while (!stop_) {
    if (!deadline_) {
      cv_.wait(lk);
      continue;
    }
    if (Clock::now() < *deadline_) {
      cv_.wait_until(lk, *deadline_);
      continue;
    }
    // Nothing moved within the limit: the waiting call sees the connection
    // end. Once cut, the connection stays cut.
    firedStep_ = step_;
    deadline_.reset();
    if (fd_ >= 0) (void)shutdown(fd_, SHUT_RDWR);
  }
}

std::string limitText(std::chrono::nanoseconds d) { return formatDuration(d.count()); }

}  // namespace conf
