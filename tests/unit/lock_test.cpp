// The lock file: free, held, left over, symbolic links at its path, the
// holder's refresh, and the fatal stop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include "cmd/qv_roradere/conf/funcs.hpp"
#include "tests/unit/sysauth_test_util.hpp"

namespace {

using namespace std::chrono_literals;
using sysauthtest::AgeOf;
using sysauthtest::ReadFile;
using sysauthtest::SetAge;
using sysauthtest::TempDir;
using sysauthtest::WriteFile;

bool isRegular(const std::string& p) {
  struct stat sb {};
  return ::lstat(p.c_str(), &sb) == 0 && S_ISREG(sb.st_mode);
}

TEST(LockFile, FreePathIsTakenAtOnce) {
  TempDir d;
  const std::string path = d / "qv.lck";
  // A wait far longer than the test: a lock that polled would hang here.
  conf::LockFile lk(path, conf::LockTimings{std::chrono::milliseconds(60000)});
  mode_t old = ::umask(022);
  lk.lock();
  ::umask(old);
  struct stat sb {};
  ASSERT_EQ(::lstat(path.c_str(), &sb), 0);
  EXPECT_TRUE(S_ISREG(sb.st_mode));
  EXPECT_EQ(sb.st_mode & 07777, 0644u);
  // The content is the local time of locking, without a line break.
  const std::string text = ReadFile(path);
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.substr(0, 2), "20");
  lk.unlock();
  EXPECT_FALSE(std::filesystem::exists(path));
  // Releasing a free lock does nothing.
  lk.unlock();
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(LockFile, WaitsForAFreshHolder) {
  TempDir d;
  const std::string path = d / "qv.lck";
  WriteFile(path, "held");
  std::atomic<bool> removed{false};
  std::atomic<bool> tookBeforeRemoval{false};
  std::thread waiter([&] {
    conf::LockFile lk(path);
    lk.lock();
    tookBeforeRemoval = !removed.load();
    lk.unlock();
  });
  std::this_thread::sleep_for(200ms);
  removed = true;
  std::filesystem::remove(path);
  waiter.join();
  EXPECT_FALSE(tookBeforeRemoval);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(LockFile, LeftOverFileIsTakenOver) {
  TempDir d;
  const std::string path = d / "qv.lck";
  WriteFile(path, "left over");
  SetAge(path, 11);
  conf::LockFile lk(path);
  lk.lock();
  EXPECT_TRUE(isRegular(path));
  EXPECT_NE(ReadFile(path), "left over");
  EXPECT_LT(AgeOf(path), 5);
  lk.unlock();
}

TEST(LockFile, FileAtTheLimitIsStillHeld) {
  TempDir d;
  const std::string path = d / "qv.lck";
  WriteFile(path, "held");
  SetAge(path, 9);
  std::atomic<bool> took{false};
  std::thread waiter([&] {
    conf::LockFile lk(path);
    lk.lock();
    took = true;
    lk.unlock();
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(took.load());
  EXPECT_EQ(ReadFile(path), "held");
  std::filesystem::remove(path);
  waiter.join();
  EXPECT_TRUE(took.load());
}

TEST(LockFile, SymbolicLinks) {
  struct Case {
    std::string name;
    bool dangling;
    double linkAge;  // seconds; the target is always fresh
  };
  const Case cases[] = {
      {"dangling, left over", true, 11},
      {"to a file, left over", false, 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const std::string path = d / "qv.lck";
    const std::string target = d / "target";
    if (!c.dangling) WriteFile(target, "precious");
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    SetAge(path, c.linkAge);
    conf::LockFile lk(path);
    lk.lock();
    // The link was removed, not followed: a new regular file took its place
    // and the target is as it was.
    EXPECT_TRUE(isRegular(path));
    if (c.dangling) {
      EXPECT_FALSE(std::filesystem::exists(target));
    } else {
      EXPECT_EQ(ReadFile(target), "precious");
    }
    lk.unlock();
    EXPECT_FALSE(std::filesystem::exists(path));
    if (!c.dangling) {
      EXPECT_EQ(ReadFile(target), "precious");
    }
  }
}

TEST(LockFile, FreshLinkToAnOldFileCountsAsHeld) {
  TempDir d;
  const std::string path = d / "qv.lck";
  const std::string target = d / "target";
  WriteFile(target, "precious");
  SetAge(target, 60);
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  std::atomic<bool> took{false};
  std::thread waiter([&] {
    conf::LockFile lk(path);
    lk.lock();
    took = true;
    lk.unlock();
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(took.load());
  ASSERT_EQ(::unlink(path.c_str()), 0);
  waiter.join();
  EXPECT_TRUE(took.load());
  EXPECT_EQ(ReadFile(target), "precious");
}

TEST(LockFile, HolderKeepsTheFileFresh) {
  TempDir d;
  const std::string path = d / "qv.lck";
  conf::LockFile lk(path, conf::LockTimings{50ms, 10000ms, 50ms});
  lk.lock();
  SetAge(path, 60);
  ASSERT_GT(AgeOf(path), 59);
  std::this_thread::sleep_for(400ms);
  EXPECT_LT(AgeOf(path), 5);
  lk.unlock();
  EXPECT_FALSE(std::filesystem::exists(path));
  // The refresh stopped with the release: nothing comes back.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(LockFile, DestructorReleases) {
  TempDir d;
  const std::string path = d / "qv.lck";
  {
    conf::LockFile lk(path);
    lk.lock();
    EXPECT_TRUE(isRegular(path));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(LockFileDeathTest, CreationFailureStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir d("qvsysauth");
  const std::string path = d / "missing/qv.lck";
  EXPECT_EXIT(
      {
        conf::LockFile lk(path);
        lk.lock();
      },
      testing::ExitedWithCode(2), "open /tmp/qvsysauth\\.[^/]+/missing/qv\\.lck: No such file or directory");
}

TEST(LockFile, FileDatedInTheFutureIsTakenOver) {
  TempDir d;
  const std::string path = d / "qv.lck";
  WriteFile(path, "from the future");
  SetAge(path, -3600);
  conf::LockFile lk(path);
  lk.lock();
  EXPECT_NE(ReadFile(path), "from the future");
  lk.unlock();
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(LockFile, ReleaseAfterATakeOverLeavesTheNewHoldersFile) {
  TempDir d;
  const std::string path = d / "qv.lck";
  // A holder that stalled: no refresh, and its file looks left over.
  conf::LockFile stalled(path, conf::LockTimings{50ms, 10000ms, 3600000ms});
  stalled.lock();
  SetAge(path, 30);
  conf::LockFile next(path);
  next.lock();
  const std::string mine = ReadFile(path);
  stalled.unlock();
  ASSERT_TRUE(isRegular(path));
  EXPECT_EQ(ReadFile(path), mine);
  next.unlock();
  EXPECT_FALSE(std::filesystem::exists(path));
}

// Many processes wait on one left-over lock file at once: all judge it stale
// together, and still only one at a time may hold the lock. Each holder
// notes its entry and exit in a shared file; the notes must pair up.
TEST(LockFile, ManyWaitersOnALeftOverFileHoldOneAtATime) {
  constexpr int kWaiters = 8, kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir d;
    const std::string path = d / "qv.lck";
    const std::string notes = d / "notes";
    WriteFile(path, "left over");
    SetAge(path, 30);
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> kids;
    for (int i = 0; i < kWaiters; ++i) {
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(go[1]);
        char c;
        (void)!::read(go[0], &c, 1);  // every waiter starts when the pipe closes
        // Each waiter pauses between judging the file left over and
        // removing it, so the others act in between.
        conf::LockFile lk(path, conf::LockTimings{5ms, 10000ms, 2000ms, std::chrono::milliseconds(i % 3 * 4)});
        lk.lock();
        int fd = ::open(notes.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        const std::string in = "+" + std::to_string(::getpid()) + "\n";
        const std::string out = "-" + std::to_string(::getpid()) + "\n";
        (void)!::write(fd, in.data(), in.size());
        std::this_thread::sleep_for(3ms);
        (void)!::write(fd, out.data(), out.size());
        ::close(fd);
        lk.unlock();
        _exit(0);
      }
      kids.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);
    for (pid_t k : kids) {
      int status = 0;
      ASSERT_EQ(::waitpid(k, &status, 0), k);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::istringstream lines(ReadFile(notes));
    std::string enter, leave;
    int held = 0;
    while (std::getline(lines, enter)) {
      ASSERT_TRUE(std::getline(lines, leave)) << enter;
      ASSERT_EQ(enter[0], '+') << "two holders at once: " << enter;
      ASSERT_EQ(leave, "-" + enter.substr(1)) << "two holders at once";
      ++held;
    }
    EXPECT_EQ(held, kWaiters);
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

}  // namespace
