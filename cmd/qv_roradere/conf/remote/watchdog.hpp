// The time limit of a peer's connection. Every blocking step on the
// connection (handshake, authentication, opening a channel, waiting for a
// command's output, each SFTP request) runs under the watchdog: when a step
// waits longer than the limit without progress, the watchdog shuts the
// socket down, so the library call that waits returns with an error instead
// of hanging. The watchdog runs one thread of its own; begin, progress and
// end are called from the thread that uses the connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "errs/errs.hpp"

namespace conf {

class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;

  // Watches the socket `fd` with `limit` per step. The watchdog keeps a
  // duplicate of the descriptor (closed by the destructor), so it never
  // touches a descriptor number that the connection has closed and the
  // process reused. A failure to duplicate leaves the watchdog unable to
  // cut the connection; ok() tells.
  Watchdog(int fd, std::chrono::nanoseconds limit);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  [[nodiscard]] bool ok() const { return fd_ >= 0; }
  // Whether `fd` is (still) the socket this watchdog watches.
  [[nodiscard]] bool watches(int fd) const;
  [[nodiscard]] std::chrono::nanoseconds limit() const { return limit_; }

  // Starts the step `what` ("the SSH handshake"): the socket is shut down
  // unless progress() or end() comes within the limit. `what` must outlive
  // the step (a literal).
  void begin(const char* what);
  // The step moved on (data arrived): its limit starts again.
  void progress();
  // The step is over; nothing is watched until the next begin().
  void end();

  // Whether the watchdog shut the socket down, and the step it cut.
  [[nodiscard]] bool fired() const;
  // "no answer from the peer within 5s during the SSH handshake", naming
  // the step that was cut; meaningful once fired() is true.
  [[nodiscard]] errs::Error timeoutError() const;

 private:
  void run();

  int fd_ = -1;
  std::chrono::nanoseconds limit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Clock::time_point> deadline_;
  const char* step_ = "";
  const char* firedStep_ = nullptr;
  bool stop_ = false;
  std::thread thread_;
};

// Runs one step under the watchdog: begin() now, end() when it goes out of
// scope.
class WatchedStep {
 public:
  WatchedStep(Watchdog& w, const char* what) : w_(w) { w_.begin(what); }
  ~WatchedStep() { w_.end(); }
  WatchedStep(const WatchedStep&) = delete;
  WatchedStep& operator=(const WatchedStep&) = delete;

 private:
  Watchdog& w_;
};

// The text of a duration for messages: "5s", "1.5s", "250ms".
[[nodiscard]] std::string limitText(std::chrono::nanoseconds d);

}  // namespace conf
