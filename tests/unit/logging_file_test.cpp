// Opening log files and making their directories: only a file root would
// have made itself is used, whatever else sits at the path.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "logging/logfile.hpp"
#include "logging_test_util.hpp"

using logtest::TempDir;

namespace {

// One row of the table below: a name for the trace, an action that lays out something at or around
// the log path before the open, and the expected error text.
struct PlantCase {
  std::string name;
  std::function<void(const TempDir&, const std::string& path)> plant;
  std::string error;  // after "open <path>: "; empty: accepted
};

TEST(OpenLogFile, AcceptsOnlyWhatRootWouldHaveMade) {
  // Skipped unless the effective uid is 0, because giving a file or directory to another owner
  // with chown needs it, as does the "not owned by uid 0" rule being tested.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (files of other owners)";
  const PlantCase cases[] = {
      {"missing: created", [](const TempDir&, const std::string&) {}, ""},
      {"own regular file", [](const TempDir&, const std::string& p) { ::close(::creat(p.c_str(), 0600)); }, ""},
      {"link to a file",
       [](const TempDir& d, const std::string& p) {
         ::close(::creat((d / "target").c_str(), 0600));
         // The log path is a symlink to a real file; the open must refuse it, and the check after
         // the open confirms that nothing reached "target".
         ASSERT_EQ(::symlink((d / "target").c_str(), p.c_str()), 0);
       },
       "Too many levels of symbolic links"},
      {"dangling link",
       [](const TempDir& d, const std::string& p) { ASSERT_EQ(::symlink((d / "nologin").c_str(), p.c_str()), 0); },
       "Too many levels of symbolic links"},
      {"FIFO without a reader", [](const TempDir&, const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "No such device or address"},
      {"directory", [](const TempDir&, const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); },
       "Is a directory"},
      {"another user's file",
       [](const TempDir&, const std::string& p) {
         ::close(::creat(p.c_str(), 0600));
         // The file is handed to another owner while its mode stays 0600 and it keeps a single
         // link, so only the ownership rule can reject it.
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       },
       "not owned by uid 0"},
      {"second name of another file",
       [](const TempDir& d, const std::string& p) {
         ::close(::creat((d / "precious").c_str(), 0600));
         // A hard link makes x.log a second name for "precious"; the link count of 2 is what
         // rejects it, and the later check shows "precious" stayed empty.
         ASSERT_EQ(::link((d / "precious").c_str(), p.c_str()), 0);
       },
       "more than one link"},
      {"writable by others",
       [](const TempDir&, const std::string& p) {
         ::close(::creat(p.c_str(), 0600));
         // chmod is not affected by the umask, so the file really ends up at 0666 here.
         ASSERT_EQ(::chmod(p.c_str(), 0666), 0);
       },
       "writable by others"},
      {"in a directory others can write",
       [](const TempDir& d, const std::string&) { ASSERT_EQ(::chmod(d.path().c_str(), 0777), 0); },
       "directory writable by others"},
      {"in a directory of another user",
       [](const TempDir& d, const std::string&) { ASSERT_EQ(::chown(d.path().c_str(), 65534, 65534), 0); },
       "directory owned by another user"},
  };
  // Each case gets a fresh TempDir, so a layout never leaks into the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const std::string p = d / "x.log";
    c.plant(d, p);
    auto fd = logging::OpenLogFile(p);
    if (c.error.empty()) {
      ASSERT_TRUE(fd) << fd.error().Text();
      struct stat sb {};
      ASSERT_EQ(::fstat(*fd, &sb), 0);
      EXPECT_TRUE(S_ISREG(sb.st_mode));
      // Both accepted cases must end at 0600: the missing file is created with that mode and the
      // planted own file was made with it.
      EXPECT_EQ(sb.st_mode & 07777, 0600u);
      EXPECT_EQ(::fcntl(*fd, F_GETFL) & O_NONBLOCK, 0) << "writes must block";
      EXPECT_EQ(::write(*fd, "x", 1), 1);
      ::close(*fd);
    } else {
      ASSERT_FALSE(fd);
      // The error text has the form "open <path>: <reason>", with the path exactly as passed.
      EXPECT_EQ(fd.error().Text(), "open " + p + ": " + c.error);
    }
    // Nothing was written through a link.
    for (const char* other : {"target", "precious"}) {
      // Files named "target" and "precious" exist only in the link cases; they must still be
      // empty, which shows no write went through a link.
      if (std::filesystem::exists(d / other)) {
        EXPECT_EQ(std::filesystem::file_size(d / other), 0u) << other;
      }
    }
    // The dangling link points at "nologin"; following it would create that file, so its absence
    // shows the open never followed the link.
    EXPECT_FALSE(std::filesystem::exists(d / "nologin"));
  }
}

TEST(OpenLogFile, StickyDirectoryIsFine) {
  TempDir d;
  // 01777 is world-writable plus the sticky bit; unlike 0777 in the table above, such a directory
  // is accepted.
  ASSERT_EQ(::chmod(d.path().c_str(), 01777), 0);
  auto fd = logging::OpenLogFile(d / "x.log");
  ASSERT_TRUE(fd) << fd.error().Text();
  ::close(*fd);
}

TEST(MakeLogDir, NewDirectoriesAre0755WhateverTheMask) {
  TempDir d;
  const mode_t old = ::umask(0);
  auto st = logging::MakeLogDir(d / "a/b/c");
  ::umask(077);
  auto again = logging::MakeLogDir(d / "a/b/c");
  ::umask(old);
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_TRUE(again);
  for (const char* sub : {"a", "a/b", "a/b/c"}) {
    SCOPED_TRACE(sub);
    struct stat sb {};
    ASSERT_EQ(::stat((d / sub).c_str(), &sb), 0);
    EXPECT_TRUE(S_ISDIR(sb.st_mode));
    EXPECT_EQ(sb.st_mode & 07777, 0755u);
    EXPECT_EQ(sb.st_uid, ::geteuid());
  }
}

TEST(MakeLogDir, Errors) {
  TempDir d;
  ::close(::creat((d / "file").c_str(), 0600));
  auto st = logging::MakeLogDir(d / "file/sub");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "path " + (d / "file") + " exists but is not a directory");
  auto rel = logging::MakeLogDir("logs");
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().Text(), "mkdir logs: not an absolute path");
}

}  // namespace
