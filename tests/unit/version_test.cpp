/*
 * Checks how Version turns raw build settings into a BuildInfo: the short version string, the
 * semantic version numbers taken from it only when it is canonical, the pre-release and build
 * parts, the dirty flag and the single conversion error it reports. Other tests cover the raw
 * settings kept as given, the multi-line Detail text, CanonicalSemver on its own and the settings
 * compiled into the binary. Each test walks a table of cases traced by name or input.
 */
#include "version/version.hpp"

#include <gtest/gtest.h>

#include <string>

namespace version {
namespace {

// Fills in "git" only when no source control is given, so untagged cases get a "git-" prefix;
// explicit values stay as they are.
BuildSettings withSc(BuildSettings s) {
  if (s.sourceControl.empty()) s.sourceControl = "git";
  return s;
}

// One expected value per field of the result; err is nullopt when Version must report no error.
struct VersionCase {
  std::string name;
  BuildSettings in;
  std::string shortVer;
  uint64_t major, minor, patch;
  std::string pre, build;
  bool dirty;
  std::optional<std::string> err;  // expected error text
};

// Numbers come only from a short version that is canonical semver: "v2.0.3-abc1234+3.dirty" gives
// 2.0.3, while "v2-ab+1" and "v1.2.3-0123+2" (an all-digit pre-release with a leading zero) give
// 0.0.0. A failed count conversion is dropped when the short version is semver or a build time is
// parsed after it, and " 3" fails because the text is not trimmed.
TEST(Version, ShortVersionNumbersAndErrors) {
  const std::vector<VersionCase> cases = {
      {"only source control", withSc({}), "git-", 0, 0, 0, "", "", false, std::nullopt},
      {"clean tag",
       withSc(
           {.version = "v2.0.3", .commitHash = "f00d", .commitShort = "f0", .numCommitsAfterTag = "0", .isDirty = "0"}),
       "v2.0.3", 2, 0, 3, "", "", false, std::nullopt},
      {"commits after tag, dirty",
       withSc({.version = "v2.0.3", .commitShort = "abc1234", .numCommitsAfterTag = "3", .isDirty = "1"}),
       "v2.0.3-abc1234+3.dirty", 2, 0, 3, "abc1234", "3.dirty", true, std::nullopt},
      {"dirty flag is case-insensitive only for 1", withSc({.version = "v1.0.0", .isDirty = "TRUE"}), "v1.0.0", 1, 0, 0,
       "", "", false, std::nullopt},
      {"untagged clean", withSc({.commitHash = "deadbeef", .commitShort = "dead"}), "git-deadbeef", 0, 0, 0, "deadbeef",
       "", false, std::nullopt},
      {"untagged dirty", withSc({.commitHash = "deadbeef", .isDirty = "1"}), "git-deadbeef+0.dirty", 0, 0, 0,
       "deadbeef", "0.dirty", true, std::nullopt},
      {"major only counts as .0.0", withSc({.version = "v2"}), "v2", 2, 0, 0, "", "", false, std::nullopt},
      {"major.minor counts as .0", withSc({.version = "v1.4"}), "v1.4", 1, 4, 0, "", "", false, std::nullopt},
      {"pre-release tag keeps patch digits", withSc({.version = "v1.2.3-rc.1"}), "v1.2.3-rc.1", 1, 2, 3, "", "", false,
       std::nullopt},
      {"shorthand with commits is no semver", withSc({.version = "v2", .commitShort = "ab", .numCommitsAfterTag = "1"}),
       "v2-ab+1", 0, 0, 0, "ab", "1", false, std::nullopt},
      {"tag without v", withSc({.version = "1.2.3", .buildTime = "100"}), "1.2.3", 0, 0, 0, "", "", false,
       std::nullopt},
      {"tag without v and bad time fails", withSc({.version = "1.2.3", .buildTime = "noon"}), "1.2.3", 0, 0, 0, "", "",
       false, "build setting time 'noon' is not a decimal number in range"},
      {"numeric short id with leading zero",
       withSc({.version = "v1.2.3", .commitShort = "0123", .numCommitsAfterTag = "2"}), "v1.2.3-0123+2", 0, 0, 0,
       "0123", "2", false, std::nullopt},
      {"bad commit count ignored for a semver tag", withSc({.version = "v1.0.0", .numCommitsAfterTag = "x"}), "v1.0.0",
       1, 0, 0, "", "", false, std::nullopt},
      {"bad commit count fails without semver", withSc({.version = "release", .numCommitsAfterTag = "x"}), "release", 0,
       0, 0, "", "", false, "build setting postTagCommits 'x' is not a decimal number in range"},
      {"commit count is converted untrimmed", withSc({.version = "release", .numCommitsAfterTag = " 3"}), "release", 0,
       0, 0, "", "", false, "build setting postTagCommits ' 3' is not a decimal number in range"},
      {"blank commit count is not converted", withSc({.version = "release", .numCommitsAfterTag = "  "}), "release", 0,
       0, 0, "", "", false, std::nullopt},
      {"a good time replaces the commit count's failure",
       withSc({.version = "release", .numCommitsAfterTag = "x", .buildTime = "5"}), "release", 0, 0, 0, "", "", false,
       std::nullopt},
      {"number too large stays 0", withSc({.version = "v99999999999999999999.1.2"}), "v99999999999999999999.1.2", 0, 1,
       2, "", "", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [b, err] = Version(c.in);
    EXPECT_EQ(b.Short(), c.shortVer);
    EXPECT_EQ(b.Major, c.major);
    EXPECT_EQ(b.Minor, c.minor);
    EXPECT_EQ(b.Patch, c.patch);
    EXPECT_EQ(b.Pre, c.pre);
    EXPECT_EQ(b.Build, c.build);
    EXPECT_EQ(b.Dirty, c.dirty);
    // isDefined is set on every path, even when an error is returned.
    EXPECT_TRUE(b.isDefined);
    ASSERT_EQ(err.has_value(), c.err.has_value());
    if (err) {
      EXPECT_EQ(err->Text(), *c.err);
    }
  }
}

TEST(Version, RecordKeepsRawSettingsAndFields) {
  // Positional order: source control, tag, hash, short hash, commit count, dirty, time, user, sudo
  // user, host.
  BuildSettings s{"git", "v1.2.3", "0123456789abcdef", "0123456", "7", "1", "1700000000", "builder", "alice", "bh"};
  auto [b, err] = Version(s);
  ASSERT_FALSE(err);
  // The raw map keeps each input string under its own key, which differs from the field name (tag,
  // hash, shortHash, postTagCommits and so on).
  const std::map<std::string, std::string> raw = {
      {"sourceControl", "git"}, {"tag", "v1.2.3"}, {"hash", "0123456789abcdef"}, {"shortHash", "0123456"},
      {"postTagCommits", "7"},  {"dirty", "1"},    {"time", "1700000000"},       {"user", "builder"},
      {"sudoUser", "alice"},    {"host", "bh"}};
  EXPECT_EQ(b.raw, raw);
  EXPECT_EQ(b.TagVersion, "v1.2.3");
  EXPECT_EQ(b.CommitHash, "0123456789abcdef");
  EXPECT_EQ(b.CommitId, "0123456");
  EXPECT_EQ(b.PostTagCommits, 7u);
  EXPECT_EQ(b.BuildUser, "builder");
  EXPECT_EQ(b.RealBuildUser, "alice");
  EXPECT_EQ(b.BuildHost, "bh");
  EXPECT_EQ(b.BuildTime.time_since_epoch().count(), 1700000000);
}

// Detail is the short version, a blank line, the source control block, the Major/Minor/Patch block
// only when there is a tag, then Meta. An unset time prints as 0001-01-01; a sudo user other than
// the user gives Real and Sudo lines, and a tag with commits after it says Version Base and adds
// the hash.
TEST(Version, DetailTexts) {
  struct Case {
    std::string name;
    BuildSettings in;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"unversioned, no settings", withSc({}),
       "git-\n\n====\nSource Control: git\nVersion: (Unversioned)\nCommit Hash: \n# of Commits Since : 0\n"
       "Uncommitted/Unstaged Changes: no (clean build)\n====\nBuild User: \n"
       "Build Time: 0001-01-01 00:00:00 +0000 UTC\nBuild Host: \n"},
      {"commits after tag, sudo build",
       {"git", "v2.0.3", "cafe0000", "cafe", "3", "1", "1700000000", "root", "alice", "bh"},
       "v2.0.3-cafe+3.dirty\n\n====\nSource Control: git\nVersion Base: v2.0.3\nCommit Hash: cafe0000\n"
       "# of Commits Since v2.0.3: 3\nUncommitted/Unstaged Changes: yes (dirty/monkeypatched build)\n"
       "====\nMajor: 2\nMinor: 0\nPatch: 3\n====\nReal Build User: alice\nSudo Build User: root\n"
       "Build Time: 2023-11-14 22:13:20 +0000 UTC\nBuild Host: bh\n"},
      {"clean tag, sudo user same as user",
       {"git", "v1", "h", "s", "0", "0", "86399", "bob", "bob", "h1"},
       "v1\n\n====\nSource Control: git\nVersion: v1\n# of Commits Since v1: 0\n"
       "Uncommitted/Unstaged Changes: no (clean build)\n====\nMajor: 1\nMinor: 0\nPatch: 0\n====\n"
       "Build User: bob\nBuild Time: 1970-01-01 23:59:59 +0000 UTC\nBuild Host: h1\n"},
      {"untagged names the short id",
       {"hg", "", "abcdef", "abc", "", "", "", "u", "", "h"},
       "hg-abcdef\n\n====\nSource Control: hg\nVersion: (Unversioned)\nCommit Hash: abcdef\n"
       "# of Commits Since abc: 0\nUncommitted/Unstaged Changes: no (clean build)\n====\nBuild User: u\n"
       "Build Time: 0001-01-01 00:00:00 +0000 UTC\nBuild Host: h\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [b, err] = Version(c.in);
    EXPECT_EQ(b.Detail(), c.detail);
    // Meta is always the tail of Detail.
    EXPECT_TRUE(b.Detail().ends_with(b.Meta()));
  }
}

// The canonical form needs a leading v, pads missing minor and patch with 0 and drops build
// metadata; it rejects leading zeros in core numbers and in all-digit pre-release identifiers
// (though "0a" passes), empty identifiers, underscores, suffixes on shortened forms such as
// "v1-rc", and a fourth number.
TEST(Version, CanonicalSemver) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"v1.2.3", "v1.2.3"},
      {"v1", "v1.0.0"},
      {"v1.2", "v1.2.0"},
      {"v0.0.0", "v0.0.0"},
      {"v1.2.3-rc.1", "v1.2.3-rc.1"},
      {"v1.2.3+build.5", "v1.2.3"},
      {"v1.2.3-a-b.0+007", "v1.2.3-a-b.0"},
      {"v1.2.3-0a", "v1.2.3-0a"},
      {"1.2.3", std::nullopt},
      {"v", std::nullopt},
      {"v01.2.3", std::nullopt},
      {"v1.02.3", std::nullopt},
      {"v1.2.03", std::nullopt},
      {"v1.2.3-01", std::nullopt},
      {"v1.2.3-", std::nullopt},
      {"v1.2.3-a..b", std::nullopt},
      {"v1.2.3+", std::nullopt},
      {"v1.2.3-a_b", std::nullopt},
      {"v1-rc", std::nullopt},
      {"v1.2+b", std::nullopt},
      {"v1.2.3.4", std::nullopt},
      {"git-abc", std::nullopt},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(CanonicalSemver(in), want);
  }
}

TEST(Version, CompiledSettingsAlwaysNameSourceControl) {
  // Holds inside and outside a git checkout.
  EXPECT_EQ(CompiledSettings().sourceControl, "git");
  // The short version cannot be empty, because without a tag it starts with the source control
  // name.
  auto [b, err] = Version(CompiledSettings());
  EXPECT_FALSE(b.Short().empty());
}

}  // namespace
}  // namespace version
