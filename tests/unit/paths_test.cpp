/*
 * Checks the path helpers against fixed inputs: home expansion for `~` and `~user`, lexical
 * normalisation by RealPath, existence checks that follow symlinks, and directory creation.
 * Expected home-relative values come from the effective user's password entry and are passed
 * through paths::Clean, so they match Clean's layout rather than a hand-written string.
 */
#include "paths/paths.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/unit/test_util.hpp"

namespace fs = std::filesystem;

namespace {

// Returns an empty string when getpwuid finds no entry; the `~` cases then expect paths::Clean of
// that empty or short path.
std::string effectiveHome() {
  struct passwd* pw = getpwuid(geteuid());
  return pw ? pw->pw_dir : "";
}

using testutil::TempDir;

}  // namespace

// Paths without a leading `~` come back unchanged, even with a `~` inside ("a~b"). The `~root/x`
// case assumes root's home is /root.
TEST(Paths, ExpandHomeCases) {
  const std::string home = effectiveHome();
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/etc/passwd", "/etc/passwd"},
      {"relative/x", "relative/x"},
      {"a~b", "a~b"},
      {"~", paths::Clean(home)},
      {"~/", paths::Clean(home)},
      {"~/logs/x.log", paths::Clean(home + "/logs/x.log")},
      {"~//a/./b/../c/", paths::Clean(home + "/a/c")},
      {"~root/x", "/root/x"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string p = c.in;
    // ASSERT ends the loop at the first failed expansion; SCOPED_TRACE names the input that
    // failed.
    ASSERT_TRUE(paths::ExpandHome(p).has_value());
    EXPECT_EQ(p, c.out);
  }
}

// Each failure must return an error and leave the caller's string exactly as given, so a partial
// expansion is never written back.
TEST(Paths, ExpandHomeFailuresLeavePathUnchanged) {
  for (std::string in : {"~nosuchqvuser/x", "~~x"}) {
    SCOPED_TRACE(in);
    std::string p = in;
    EXPECT_FALSE(paths::ExpandHome(p).has_value());
    EXPECT_EQ(p, in);
  }
  // The empty path is rejected with its own message rather than being treated as relative.
  std::string empty;
  auto st = paths::ExpandHome(empty);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "empty path");
}

// Normalisation is lexical: `..` above the root stays at "/", and duplicate slashes, `.` segments
// and trailing slashes are dropped.
TEST(Paths, RealPathNormalisesLexically) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/var//log/./a/../b", "/var/log/b"},
      {"/..", "/"},
      {"/../x/", "/x"},
      {"/", "/"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string p = c.in;
    ASSERT_TRUE(paths::RealPath(p).has_value());
    EXPECT_EQ(p, c.out);
  }
  // A relative path is first joined to the process's current directory, so "some/rel/../file"
  // becomes cwd + "/some/file".
  std::string rel = "some/rel/../file";
  ASSERT_TRUE(paths::RealPath(rel).has_value());
  EXPECT_EQ(rel, paths::Clean(fs::current_path().string() + "/some/file"));
}

// Four targets are checked: a regular file, a directory, a symlink to a name that doesn't exist,
// and that missing name. The dangling link counts as absent, so existence is judged through the
// link.
TEST(Paths, RealPathExistsCases) {
  TempDir d;
  std::string file = d.path() + "/f";
  std::ofstream(file) << "x";
  std::string dangling = d.path() + "/dangling";
  ASSERT_EQ(symlink((d.path() + "/missing").c_str(), dangling.c_str()), 0);
  struct Case {
    std::string in;
    bool exists;
  } cases[] = {{file, true}, {d.path(), true}, {dangling, false}, {d.path() + "/missing", false}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string p = c.in;
    auto r = paths::RealPathExists(p);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, c.exists);
    std::string q = c.in;
    auto s = paths::RealPathExistsStat(q);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->exists, c.exists);
    // RealPathExistsStat returns stat data only for paths that exist.
    EXPECT_EQ(s->st.has_value(), c.exists);
  }
}

TEST(Paths, MakeDirIfNotExist) {
  TempDir d;
  // Existing directory: success, nothing changes.
  ASSERT_TRUE(paths::MakeDirIfNotExist(d.path()).has_value());
  // Nested creation.
  std::string nested = d.path() + "/b/c";
  ASSERT_TRUE(paths::MakeDirIfNotExist(nested).has_value());
  EXPECT_TRUE(fs::is_directory(nested));
  // A regular file in the way.
  std::string file = d.path() + "/f";
  std::ofstream(file) << "x";
  // The doubled slash is cleaned before the error is built, so the message shows d.path() + "/f".
  auto st = paths::MakeDirIfNotExist(d.path() + "//f");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "path " + file + " exists but is not a directory");
  // The empty path fails with the creation's error.
  EXPECT_FALSE(paths::MakeDirIfNotExist("").has_value());
}
