// The lock file: free, held, left over, symbolic links at its path, the
// holder's refresh, many waiters at once, and the failures of the file
// itself. Waits run on a clock of the test's own, which takes no time and
// lets the test act between two looks at the path.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "cmd/qv_roradere/conf/sysauth/lock.hpp"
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

// A clock that starts at the real time of its making and moves on only by
// the waits it is asked for, at once. Before each wait returns, `step` (when
// set) runs with the number of waits so far: what other processes do while
// the lock waits.
class StepClock : public conf::LockClock {
 public:
  StepClock() { ::clock_gettime(CLOCK_REALTIME, &start_); }
  struct timespec Now() override {
    const auto ns = std::chrono::nanoseconds(elapsed_).count() + start_.tv_nsec;
    return timespec{start_.tv_sec + ns / 1000000000, ns % 1000000000};
  }
  void Sleep(std::chrono::milliseconds d) override {
    elapsed_ += d;
    ++waits;
    if (step) step(waits);
  }

  int waits = 0;
  std::function<void(int)> step;

 private:
  struct timespec start_ {};
  std::chrono::milliseconds elapsed_{0};
};

TEST(LockFile, FreePathIsTakenAtOnce) {
  TempDir d;
  const std::string path = d / "qv.lck";
  StepClock clock;
  conf::LockFile lk(path, {}, clock);
  mode_t old = ::umask(022);
  ASSERT_TRUE(lk.lock());
  ::umask(old);
  EXPECT_EQ(clock.waits, 0);
  struct stat sb {};
  ASSERT_EQ(::lstat(path.c_str(), &sb), 0);
  EXPECT_TRUE(S_ISREG(sb.st_mode));
  EXPECT_EQ(sb.st_mode & 07777, 0644u);
  // The content is the local time of locking, without a line break.
  const std::string text = ReadFile(path);
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.substr(0, 2), "20");
  // Taking it again while held changes nothing.
  ASSERT_TRUE(lk.lock());
  EXPECT_EQ(clock.waits, 0);
  EXPECT_EQ(ReadFile(path), text);
  ASSERT_TRUE(lk.unlock());
  EXPECT_FALSE(std::filesystem::exists(path));
  // Releasing a free lock does nothing.
  ASSERT_TRUE(lk.unlock());
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(LockFile, WaitsForAFreshHolder) {
  TempDir d;
  const std::string path = d / "qv.lck";
  WriteFile(path, "held");
  StepClock clock;
  clock.step = [&](int waits) {
    ASSERT_EQ(ReadFile(path), "held") << "taken while held, before look " << waits;
    if (waits == 4) std::filesystem::remove(path);  // the holder is done
  };
  conf::LockFile lk(path, {}, clock);
  ASSERT_TRUE(lk.lock());
  EXPECT_EQ(clock.waits, 4);
  EXPECT_NE(ReadFile(path), "held");
  ASSERT_TRUE(lk.unlock());
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(LockFile, LeftOverFileIsTakenOver) {
  struct Case {
    std::string name;
    double age;  // seconds
  };
  const Case cases[] = {
      {"older than 10 s", 11},
      {"dated in the future", -3600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const std::string path = d / "qv.lck";
    WriteFile(path, "left over");
    SetAge(path, c.age);
    StepClock clock;
    conf::LockFile lk(path, {}, clock);
    ASSERT_TRUE(lk.lock());
    EXPECT_EQ(clock.waits, 1);  // judged at the first look
    EXPECT_TRUE(isRegular(path));
    EXPECT_NE(ReadFile(path), "left over");
    EXPECT_LT(AgeOf(path), 5);
    ASSERT_TRUE(lk.unlock());
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

TEST(LockFile, FileAtTheLimitIsStillHeld) {
  // A file 9 s old turns stale 1 s later: the waiter, looking every 50 ms,
  // leaves it alone for 20 looks and takes it over at the 21st.
  TempDir d;
  const std::string path = d / "qv.lck";
  WriteFile(path, "held");
  StepClock clock;
  SetAge(path, 9);
  clock.step = [&](int waits) { ASSERT_EQ(ReadFile(path), "held") << "taken over before look " << waits; };
  conf::LockFile lk(path, {}, clock);
  ASSERT_TRUE(lk.lock());
  EXPECT_EQ(clock.waits, 21);
  EXPECT_NE(ReadFile(path), "held");
  ASSERT_TRUE(lk.unlock());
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
    StepClock clock;
    conf::LockFile lk(path, {}, clock);
    ASSERT_TRUE(lk.lock());
    // The link was removed, not followed: a new regular file took its place
    // and the target is as it was.
    EXPECT_TRUE(isRegular(path));
    if (c.dangling) {
      EXPECT_FALSE(std::filesystem::exists(target));
    } else {
      EXPECT_EQ(ReadFile(target), "precious");
    }
    ASSERT_TRUE(lk.unlock());
    EXPECT_FALSE(std::filesystem::exists(path));
    if (!c.dangling) {
      EXPECT_EQ(ReadFile(target), "precious");
    }
  }
}

TEST(LockFile, FreshLinkToAnOldFileCountsAsHeld) {
  // The link's own time counts, not its target's.
  TempDir d;
  const std::string path = d / "qv.lck";
  const std::string target = d / "target";
  WriteFile(target, "precious");
  SetAge(target, 60);
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  StepClock clock;
  clock.step = [&](int waits) {
    if (waits == 5) {
      ASSERT_EQ(::unlink(path.c_str()), 0);
    }
  };
  conf::LockFile lk(path, {}, clock);
  ASSERT_TRUE(lk.lock());
  EXPECT_EQ(clock.waits, 5);
  ASSERT_TRUE(lk.unlock());
  EXPECT_EQ(ReadFile(target), "precious");
}

TEST(LockFile, HolderKeepsTheFileFresh) {
  TempDir d;
  const std::string path = d / "qv.lck";
  conf::LockFile lk(path, conf::LockTimings{50ms, 10000ms, 5ms});
  ASSERT_TRUE(lk.lock());
  SetAge(path, 60);
  ASSERT_GT(AgeOf(path), 59);
  // The refresh runs on real time; a few of its periods are enough.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (AgeOf(path) > 5 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_LT(AgeOf(path), 5);
  ASSERT_TRUE(lk.unlock());
  EXPECT_FALSE(std::filesystem::exists(path));
  // The refresh stopped with the release: nothing comes back.
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(LockFile, DestructorReleases) {
  TempDir d;
  const std::string path = d / "qv.lck";
  {
    conf::LockFile lk(path);
    ASSERT_TRUE(lk.lock());
    EXPECT_TRUE(isRegular(path));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(LockFile, FailuresOfTheFileAreLockErrors) {
  // Each failure is returned (the front end ends the run on it) with the
  // text of the system's error, and leaves no file of this lock behind.
  const std::string uid = std::to_string(::geteuid());
  struct Case {
    std::string name;
    std::function<void(const std::string& dir, const std::string& path)> prepare;
    std::string lockPath;  // relative to the directory
    std::string text;      // "<path>" stands for the lock's path
  };
  auto leftOver = [](const std::string& path) {
    WriteFile(path, "left over");
    SetAge(path, 30);
  };
  const Case cases[] = {
      {"missing directory", [](const std::string&, const std::string&) {}, "missing/qv.lck",
       "open <path>: No such file or directory"},
      {"a file in the way", [](const std::string& dir, const std::string&) { WriteFile(dir + "/file", ""); },
       "file/qv.lck", "lstat <path>: Not a directory"},
      {"guard is a directory",
       [&](const std::string&, const std::string& path) {
         leftOver(path);
         std::filesystem::create_directory(path + ".guard");
       },
       "qv.lck", "open <path>.guard: Is a directory"},
      {"guard readable by others",
       [&](const std::string&, const std::string& path) {
         leftOver(path);
         WriteFile(path + ".guard", "");
         ::chmod((path + ".guard").c_str(), 0644);
       },
       "qv.lck", "open <path>.guard: not a private regular file of uid " + uid},
      {"left-over directory that cannot go",
       [](const std::string&, const std::string& path) {
         std::filesystem::create_directory(path);
         SetAge(path, 30);
       },
       "qv.lck", "open <path>: File exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d("qvsysauth");
    const std::string path = d / c.lockPath;
    c.prepare(d.path(), path);
    StepClock clock;
    conf::LockFile lk(path, {}, clock);
    auto st = lk.lock();
    ASSERT_FALSE(st);
    EXPECT_TRUE(conf::IsLockError(st.error()));
    std::string want = c.text;
    want.replace(want.find("<path>"), 6, path);
    EXPECT_EQ(st.error().Text(), want);
    EXPECT_LE(clock.waits, 1);  // no waiting on a fault
    ASSERT_TRUE(lk.unlock());   // not held: nothing to do
  }
  // An error of another kind is none of the lock's.
  EXPECT_FALSE(conf::IsLockError(errs::Error("open /etc/shadow: No such file or directory")));
}

TEST(LockFile, ReleaseThatCannotRemoveIsAnError) {
  TempDir d;
  const std::string path = d / "qv.lck";
  conf::LockFile lk(path);
  ASSERT_TRUE(lk.lock());
  std::filesystem::create_directory(path + ".guard");
  auto st = lk.unlock();
  ASSERT_FALSE(st);
  EXPECT_TRUE(conf::IsLockError(st.error()));
  EXPECT_EQ(st.error().Text(), "open " + path + ".guard: Is a directory");
  // The lock is no longer held; its file stays for a later take-over.
  EXPECT_TRUE(isRegular(path));
  ASSERT_TRUE(lk.unlock());
}

TEST(LockFile, ReleaseAfterATakeOverLeavesTheNewHoldersFile) {
  TempDir d;
  const std::string path = d / "qv.lck";
  // A holder that stalled: no refresh, and its file looks left over.
  conf::LockFile stalled(path, conf::LockTimings{50ms, 10000ms, 3600000ms});
  ASSERT_TRUE(stalled.lock());
  SetAge(path, 30);
  StepClock clock;
  conf::LockFile next(path, {}, clock);
  ASSERT_TRUE(next.lock());
  const std::string mine = ReadFile(path);
  ASSERT_TRUE(stalled.unlock());
  ASSERT_TRUE(isRegular(path));
  EXPECT_EQ(ReadFile(path), mine);
  ASSERT_TRUE(next.unlock());
  EXPECT_FALSE(std::filesystem::exists(path));
}

// Many processes wait on one left-over lock file at once: all judge it stale
// together, and still only one at a time may hold the lock. Each holder
// notes its entry and exit in a shared file; the notes must pair up.
TEST(LockFile, ManyWaitersOnALeftOverFileHoldOneAtATime) {
  // A take-over that removed another waiter's fresh lock (a plain unlink
  // of the judged path) shows in most rounds; eight rounds find it all but
  // always.
  constexpr int kWaiters = 6, kRounds = 8;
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
        conf::LockFile lk(path, conf::LockTimings{1ms, 10000ms, 2000ms, std::chrono::milliseconds(i % 3)});
        if (!lk.lock()) _exit(3);
        int fd = ::open(notes.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        const std::string in = "+" + std::to_string(::getpid()) + "\n";
        const std::string out = "-" + std::to_string(::getpid()) + "\n";
        (void)!::write(fd, in.data(), in.size());
        std::this_thread::sleep_for(2ms);
        (void)!::write(fd, out.data(), out.size());
        ::close(fd);
        if (!lk.unlock()) _exit(4);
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
