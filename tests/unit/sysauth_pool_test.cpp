// The worker pool: every index once, nested and concurrent calls, a task's
// exception, a forked child without the pool's threads, and calls that
// allocate nothing once the pool runs.
#include "cmd/qv_roradere/conf/sysauth/pool.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

// Every allocation of the test program, counted (the pool test below
// compares the count around calls).
namespace {
std::atomic<size_t> g_allocations{0};
}  // namespace

void* operator new(size_t n) {
  g_allocations.fetch_add(1);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace conf {
namespace {

TEST(PoolTest, EveryIndexOnceWithWorkerNumbersInRange) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{7}, size_t{10000}}) {
    for (size_t workers : {size_t{1}, size_t{2}, size_t{64}}) {
      SCOPED_TRACE(testing::Message() << "n=" << n << " workers=" << workers);
      std::vector<std::atomic<int>> seen(n);
      std::atomic<bool> badWorker{false};
      ParallelForWorkers(
          n,
          [&](size_t i, size_t w) {
            seen[i].fetch_add(1);
            if (w >= workers) badWorker = true;
          },
          workers);
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(seen[i].load(), 1) << i;
      EXPECT_FALSE(badWorker.load());
    }
  }
}

// Tasks that call the pool again, from several threads at once, all end:
// no call waits for a helper busy with an outer task.
TEST(PoolTest, NestedAndConcurrentCallsEnd) {
  std::atomic<size_t> total{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < 4; ++c) {
    callers.emplace_back([&] {
      for (int round = 0; round < 50; ++round) {
        ParallelFor(8, [&](size_t) { ParallelFor(16, [&](size_t) { total.fetch_add(1); }); });
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(total.load(), size_t{4 * 50 * 8 * 16});
}

// Per-worker scratch needs one thread per worker number at a time.
TEST(PoolTest, AWorkerNumberIsNeverUsedByTwoThreadsAtOnce) {
  const size_t workers = 4;
  std::vector<std::atomic<int>> busy(workers);
  std::atomic<bool> clash{false};
  ParallelForWorkers(
      2000,
      [&](size_t, size_t w) {
        if (busy[w].fetch_add(1) != 0) clash = true;
        std::this_thread::yield();
        busy[w].fetch_sub(1);
      },
      workers);
  EXPECT_FALSE(clash.load());
}

TEST(PoolTest, ATaskExceptionReachesTheCallerAfterAllTasks) {
  std::atomic<int> ran{0};
  EXPECT_THROW(ParallelFor(100,
                           [&](size_t i) {
                             ran.fetch_add(1);
                             if (i == 3) throw std::runtime_error("task 3");
                           }),
               std::runtime_error);
  EXPECT_EQ(ran.load(), 100);
}

TEST(PoolTest, AForkedChildGetsThroughWithoutThePoolThreads) {
  ParallelFor(4, [](size_t) {});  // the pool's threads exist in the parent
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::atomic<size_t> sum{0};
    ParallelFor(1000, [&](size_t i) { sum.fetch_add(i); });
    _exit(sum.load() == 999 * 1000 / 2 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Once the helpers run, a call (nested ones too) allocates nothing in any
// thread, and nothing of it outlives the call: a fuzzing run sees as many
// frees as allocations.
TEST(PoolTest, WarmCallsAllocateNothing) {
  std::atomic<size_t> sum{0};
  auto calls = [&] {
    for (int round = 0; round < 200; ++round) {
      ParallelFor(64, [&](size_t i) { ParallelFor(4, [&](size_t j) { sum.fetch_add(i + j); }); });
    }
  };
  calls();  // starts the helpers, grows the queue
  const size_t before = g_allocations.load();
  calls();
  EXPECT_EQ(g_allocations.load(), before);
  EXPECT_EQ(sum.load(), size_t{2 * 200 * (4 * (63 * 64 / 2) + 64 * 6)});
}

}  // namespace
}  // namespace conf
