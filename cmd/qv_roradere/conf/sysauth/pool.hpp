// A bounded set of worker threads for the short parallel steps of one call:
// ParallelFor runs a task per index on at most about as many threads as the
// machine has cores (the caller's thread among them) and returns when every
// task has finished. Tasks must not block on each other.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace conf {

// About one worker per core, at least one.
[[nodiscard]] inline size_t defaultWorkers() { return std::max<size_t>(1, std::thread::hardware_concurrency()); }

// Calls fn(i, w) once for every i in [0, n), spread over at most `workers`
// threads, and waits for all; w (below `workers`) tells which thread runs
// the task, so tasks may use per-thread scratch without locks. Indices are
// taken in increasing order; the order in which they finish is not defined.
// An exception thrown by a task is rethrown here after every task ended.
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
  size_t threads = std::min(std::max<size_t>(1, workers), n);
  std::vector<std::thread> helpers;
  helpers.reserve(threads - 1);
  for (size_t t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(run, t);
    } catch (const std::system_error&) {
      break;  // fewer threads; the ones running (and this one) do the rest
    }
  }
  run(0);
  for (auto& h : helpers) h.join();
  if (failure) std::rethrow_exception(failure);
}

// Calls fn(i) once for every i in [0, n), as ParallelForWorkers does.
template <class F>
void ParallelFor(size_t n, F&& fn, size_t workers = defaultWorkers()) {
  ParallelForWorkers(
      n, [&fn](size_t i, size_t) { fn(i); }, workers);
}

}  // namespace conf
