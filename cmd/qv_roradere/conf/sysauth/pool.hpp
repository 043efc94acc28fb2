// A bounded set of worker threads for the short parallel steps of one call:
// ParallelFor runs a task per index on at most about as many threads as the
// machine has cores (the caller's thread among them) and returns when every
// task has finished. Tasks must not block on each other.
//
// The helper threads belong to one process-wide pool, started on first use
// and kept until the exit, so a call costs no thread start. A call never
// waits for a helper that has not started: the caller works through the
// indices itself, and a helper that gets to a call after the caller is done
// does nothing. Calls may therefore nest (a task may call ParallelFor) and
// run from several threads at once, and a forked child (which has no pool
// threads) still gets through on its own thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace conf {

// About one worker per core, at least one.
[[nodiscard]] inline size_t defaultWorkers() { return std::max<size_t>(1, std::thread::hardware_concurrency()); }

namespace pooldetail {

// The process-wide helper threads: they take jobs in order and run them.
// Never destroyed (threads may still wait on it while the process exits).
class Helpers {
 public:
  static Helpers& Get() {
    static Helpers* h = new Helpers(defaultWorkers() - 1);
    return *h;
  }
  [[nodiscard]] size_t size() const { return size_; }
  void post(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> g(m_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

 private:
  explicit Helpers(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      try {
        std::thread([this] { loop(); }).detach();
        ++size_;
      } catch (const std::system_error&) {
        break;  // fewer helpers; callers do the rest themselves
      }
    }
  }
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> g(m_);
        cv_.wait(g, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  size_t size_ = 0;
};

// What the caller of one ParallelFor shares with the helpers it asked for.
// Owned jointly, so a helper that starts after the call returned finds it
// closed and touches nothing else.
struct Call {
  std::mutex m;
  std::condition_variable idle;
  size_t active = 0;
  bool closed = false;
};

}  // namespace pooldetail

// Calls fn(i, w) once for every i in [0, n), spread over at most `workers`
// threads (the caller's and the pool's helpers), and waits for all; w
// (below `workers`) tells which thread runs the task, so tasks may use
// per-thread scratch without locks. Indices are taken in increasing order;
// the order in which they finish is not defined. An exception thrown by a
// task is rethrown here after every task ended.
template <class F>
void ParallelForWorkers(size_t n, F&& fn, size_t workers = defaultWorkers()) {
  if (n == 0) return;
  std::atomic<size_t> next{0};
  std::exception_ptr failure;
  std::mutex failureLock;
  auto run = [&](size_t w) {
    for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) {
      try {
        fn(i, w);
      } catch (...) {
        std::lock_guard<std::mutex> g(failureLock);
        if (!failure) failure = std::current_exception();
      }
    }
  };
  const size_t threads = std::min(std::max<size_t>(1, workers), n);
  if (threads > 1) {
    auto& helpers = pooldetail::Helpers::Get();
    auto call = std::make_shared<pooldetail::Call>();
    const size_t asked = std::min(threads - 1, helpers.size());
    for (size_t t = 1; t <= asked; ++t) {
      helpers.post([call, &run, t] {
        {
          std::lock_guard<std::mutex> g(call->m);
          if (call->closed) return;  // the caller is done without us
          ++call->active;
        }
        run(t);
        std::lock_guard<std::mutex> g(call->m);
        if (--call->active == 0) call->idle.notify_all();
      });
    }
    run(0);
    std::unique_lock<std::mutex> g(call->m);
    call->closed = true;
    call->idle.wait(g, [&] { return call->active == 0; });
  } else {
    run(0);
  }
  if (failure) std::rethrow_exception(failure);
}

// Calls fn(i) once for every i in [0, n), as ParallelForWorkers does.
template <class F>
void ParallelFor(size_t n, F&& fn, size_t workers = defaultWorkers()) {
  ParallelForWorkers(
      n, [&fn](size_t i, size_t) { fn(i); }, workers);
}

}  // namespace conf
