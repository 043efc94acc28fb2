// A bounded set of worker threads for the short parallel steps of one call:
// ParallelFor runs a task per index on at most about as many threads as the
// machine has cores (the caller's thread among them) and returns when every
// task has finished. Tasks must not block on each other.
//
// The helper threads belong to one process-wide pool, started on first use
// and kept until the exit, so a call costs no thread start. A call never
// waits for a helper that has not started: the caller works through the
// indices itself and, when done, withdraws the requests no helper has taken
// yet. Calls may therefore nest (a task may call ParallelFor) and run from
// several threads at once, and a forked child (which has no pool threads)
// still gets through on its own thread. No request outlives its call, and a
// call allocates nothing (the queue keeps its capacity), so memory in use
// is the same before and after a call.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace conf {

// About one worker per core, at least one.
[[nodiscard]] inline size_t defaultWorkers() { return std::max<size_t>(1, std::thread::hardware_concurrency()); }

namespace pooldetail {

// What the caller of one ParallelFor shares with the helpers that took one
// of its requests; it lives on the caller's stack until all of them are done.
struct Call {
  void (*work)(void* ctx, size_t worker) = nullptr;
  void* ctx = nullptr;
  std::mutex m;
  std::condition_variable idle;
  size_t taken = 0;  // requests a helper took (guarded by the pool's lock)
  size_t done = 0;   // of those, finished (guarded by m)
};

// A request for one helper to join a call as worker `worker`; `call` is
// cleared when the caller withdraws it.
struct Request {
  Call* call;
  size_t worker;
};

// The process-wide helper threads: they take requests in order and run them.
// Never destroyed (threads may still wait on it while the process exits).
class Helpers {
 public:
  static Helpers& Get() {
    static Helpers* h = new Helpers(defaultWorkers() - 1);
    return *h;
  }
  [[nodiscard]] size_t size() const { return size_; }

  void post(Call& call, size_t worker) {
    {
      std::lock_guard<std::mutex> g(m_);
      if (head_ == queue_.size()) {
        queue_.clear();
        head_ = 0;
      }
      queue_.push_back(Request{&call, worker});
    }
    cv_.notify_one();
  }

  // Withdraws the call's requests still queued and returns how many of its
  // requests helpers took.
  size_t withdraw(Call& call) {
    std::lock_guard<std::mutex> g(m_);
    for (size_t i = head_; i < queue_.size(); ++i) {
      if (queue_[i].call == &call) queue_[i].call = nullptr;
    }
    // Withdrawn requests at the tail go at once (without helpers, as in a
    // forked child, nothing else would ever drop them).
    while (queue_.size() > head_ && queue_.back().call == nullptr) queue_.pop_back();
    return call.taken;
  }

 private:
  explicit Helpers(size_t n) {
    queue_.reserve(64);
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
      Request r{};
      {
        std::unique_lock<std::mutex> g(m_);
        cv_.wait(g, [this] { return head_ < queue_.size(); });
        r = queue_[head_++];
        if (r.call == nullptr) continue;  // withdrawn
        ++r.call->taken;
      }
      r.call->work(r.call->ctx, r.worker);
      // Notified under the lock: the caller cannot see the last `done` and
      // leave (destroying the call) before notify_all has returned.
      std::lock_guard<std::mutex> g(r.call->m);
      ++r.call->done;
      r.call->idle.notify_all();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Request> queue_;  // requests from head_ on are waiting
  size_t head_ = 0;
  size_t size_ = 0;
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
    pooldetail::Call call;
    call.ctx = &run;
    call.work = [](void* ctx, size_t w) { (*static_cast<decltype(run)*>(ctx))(w); };
    const size_t asked = std::min(threads - 1, helpers.size());
    for (size_t t = 1; t <= asked; ++t) helpers.post(call, t);
    run(0);
    const size_t taken = helpers.withdraw(call);
    std::unique_lock<std::mutex> g(call.m);
    call.idle.wait(g, [&] { return call.done == taken; });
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
