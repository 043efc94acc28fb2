// The remote command line: the program the peer runs (its RemoteSync, the
// first argument, or the running executable) and its quoting; and how a
// finished command is judged.
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdio.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "cmd/qv_roradere/conf/remote/fetch.hpp"
#include "cmd/qv_roradere/conf/remote/funcs_remote.hpp"

namespace {

// Empty when the effective user has no password entry.
std::string effectiveHome() {
  struct passwd* pw = getpwuid(geteuid());
  return pw != nullptr ? pw->pw_dir : "";
}

// What /bin/sh makes of `word` as the argument of printf '%s'.
std::string shellSees(const std::string& word) {
  // The word is pasted in unquoted, so /bin/sh parses it as it would in the real command line.
  // printf '%s' prints the argument with no added newline, so the output is the word as the shell
  // understood it.
  std::string cmd = "printf '%s' " + word;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "<popen failed>";
  std::string out;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof(buf), p)) out.append(buf, n);
  pclose(p);
  return out;
}

}  // namespace

// Plain paths stay bare. Anything with a space, quote, shell metacharacter, tilde, glob character
// or newline is wrapped whole in single quotes, and an embedded quote is written as '\''. The
// empty string becomes ''. Each non-empty case is then run through the shell to confirm it comes
// back as the original.
TEST(RemoteCommand, ShellQuoteLeavesPlainPathsAndProtectsTheRest) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/usr/local/sbin/qv_roradere", "/usr/local/sbin/qv_roradere"},
      {"/opt/qv-2.1/bin/qv_roradere", "/opt/qv-2.1/bin/qv_roradere"},
      {"", "''"},
      {"/opt/backup tools/qv", "'/opt/backup tools/qv'"},
      {"/opt/it's/qv", "'/opt/it'\\''s/qv'"},
      {"/x/$(touch /tmp/pwned)", "'/x/$(touch /tmp/pwned)'"},
      {"/x/a;reboot", "'/x/a;reboot'"},
      {"~/bin/qv", "'~/bin/qv'"},
      {"/x/*", "'/x/*'"},
      {"/x/a\nb", "'/x/a\nb'"},
      {"/x/`id`\"\\", "'/x/`id`\"\\'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(conf::ShellQuote(c.in), c.out);
    if (!c.in.empty()) {
      EXPECT_EQ(shellSees(conf::ShellQuote(c.in)), c.in);
    }
  }
}

TEST(RemoteCommand, CommandLine) {
  // "sudo " is prefixed only when the first argument is true. The program is quoted as by
  // ShellQuote, and " export" is always appended.
  EXPECT_EQ(conf::RemoteCommandLine(true, "/usr/local/sbin/qv_roradere"), "sudo /usr/local/sbin/qv_roradere export");
  EXPECT_EQ(conf::RemoteCommandLine(false, "/usr/sbin/qv_roradere"), "/usr/sbin/qv_roradere export");
  EXPECT_EQ(conf::RemoteCommandLine(false, "/opt/a b/qv"), "'/opt/a b/qv' export");
  EXPECT_EQ(conf::RemoteCommandLine(true, "/opt/a'b"), "sudo '/opt/a'\\''b' export");
}

// RemoteSync is used exactly as written and beats everything else. Without it, an empty or bare
// argv0 falls back to the executable look-up, and an absolute path is normalised. A relative path
// is joined to startCwd, or to the process's directory when startCwd is empty, and `~` is
// expanded. When cwd or home is "/", the expected value is built specially to avoid a doubled
// slash.
TEST(RemoteCommand, ProgramPath) {
  const std::string home = effectiveHome();
  char cwdBuf[4096];
  ASSERT_NE(getcwd(cwdBuf, sizeof(cwdBuf)), nullptr);
  const std::string cwd = cwdBuf;
  // Stands in for the executable look-up so results don't depend on where the test binary lives.
  auto exe = []() -> errs::Result<std::string> { return std::string("/usr/sbin/qv_roradere"); };
  struct Case {
    std::string name;
    std::optional<std::string> remoteSync;
    std::string argv0, startCwd, want;
  } cases[] = {
      {"RemoteSync wins over everything", "/usr/local/sbin/qv_roradere", "qv_roradere", "/home/adm",
       "/usr/local/sbin/qv_roradere"},
      {"RemoteSync is taken as written", "/opt/a b/../qv", "/usr/bin/qv", "/", "/opt/a b/../qv"},
      {"a bare name is the running executable", std::nullopt, "qv_roradere", "/home/adm", "/usr/sbin/qv_roradere"},
      {"no first argument is the running executable", std::nullopt, "", "/home/adm", "/usr/sbin/qv_roradere"},
      {"an absolute path stays", std::nullopt, "/usr/local/bin/qv_roradere", "/home/adm", "/usr/local/bin/qv_roradere"},
      {"an absolute path is normalised", std::nullopt, "/usr//local/./bin/../sbin/qv", "/", "/usr/local/sbin/qv"},
      {"a relative path joins the start directory", std::nullopt, "bin/qv", "/srv/tools", "/srv/tools/bin/qv"},
      {"dot segments are resolved", std::nullopt, "./bin/../qv", "/home/adm", "/home/adm/qv"},
      {"not the current directory of the process", std::nullopt, "./qv", "/var/lib/qv", "/var/lib/qv/qv"},
      {"no start directory: the current one", std::nullopt, "./qv", "", cwd == "/" ? "/qv" : cwd + "/qv"},
      {"a home is expanded", std::nullopt, "~/bin/qv", "/srv", home == "/" ? "/bin/qv" : home + "/bin/qv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = conf::ProgramPath(c.remoteSync, c.argv0, c.startCwd, exe);
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(*p, c.want);
  }
}

TEST(RemoteCommand, ProgramPathFailures) {
  // The look-up error is passed through unchanged. RemoteSync short-circuits, so broken is never
  // called. A relative start directory and an unknown `~user` both fail.
  auto broken = []() -> errs::Result<std::string> { return errs::Fail("readlink /proc/self/exe: gone"); };
  auto p = conf::ProgramPath(std::nullopt, "qv_roradere", "/", broken);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(), "readlink /proc/self/exe: gone");
  // RemoteSync needs no look-up.
  EXPECT_TRUE(conf::ProgramPath("/usr/sbin/qv", "qv_roradere", "/", broken));
  EXPECT_FALSE(conf::ProgramPath(std::nullopt, "bin/qv", "relative/dir", broken));
  EXPECT_FALSE(conf::ProgramPath(std::nullopt, "~qv-no-such-user-xyz/bin/qv", "/", broken));
}

// The look-up resolves /proc/self/exe to its canonical path. With no look-up argument, ProgramPath
// uses RunningExecutable.
TEST(RemoteCommand, RunningExecutableIsThisTestBinary) {
  auto p = conf::RunningExecutable();
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(*p, std::filesystem::canonical("/proc/self/exe").string());
  EXPECT_EQ(std::filesystem::path(*p).filename(), "unit_tests");
  // The default look-up of ProgramPath is this one.
  EXPECT_EQ(*conf::ProgramPath(std::nullopt, "unit_tests", "/"), *p);
}

// A signal outranks any status, even status 0, and status 0 alone means success. With neither
// status nor signal set, the run is still treated as a failure.
TEST(RemoteCommand, ExitJudgement) {
  struct Case {
    std::string name;
    std::optional<int> status;
    std::optional<std::string> signal;
    std::optional<std::string> want;
  } cases[] = {
      {"status 0", 0, std::nullopt, std::nullopt},
      {"status 32", 32, std::nullopt, "command exited with status 32"},
      {"status 1", 1, std::nullopt, "command exited with status 1"},
      {"killed", std::nullopt, "TERM", "command was killed by signal TERM"},
      {"killed, with a status too", 0, "KILL", "command was killed by signal KILL"},
      {"no status", std::nullopt, std::nullopt, "command ended without an exit status"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    conf::CommandRun run;
    run.status = c.status;
    run.signal = c.signal;
    run.closed = true;
    auto err = conf::exitError(run);
    ASSERT_EQ(err.has_value(), c.want.has_value());
    if (err) {
      EXPECT_EQ(err->Text(), *c.want);
    }
  }
}

// A piece is appended only if the whole of it fits within the limit; otherwise s is left as it was
// and false is returned. "abc" + "de" is 5 ≤ 5 and is accepted; a further "f" would make 6 and is
// refused. An empty piece always fits.
TEST(RemoteCommand, AppendBounded) {
  std::string s = "abc";
  EXPECT_TRUE(conf::appendBounded(s, "de", 5));
  EXPECT_EQ(s, "abcde");
  EXPECT_FALSE(conf::appendBounded(s, "f", 5));
  EXPECT_EQ(s, "abcde");
  EXPECT_TRUE(conf::appendBounded(s, "", 5));
  std::string t;
  EXPECT_FALSE(conf::appendBounded(t, "xy", 1));
  EXPECT_EQ(t, "");
  EXPECT_TRUE(conf::appendBounded(t, "xy", SIZE_MAX));
}

TEST(RemoteCommand, ClipForLog) {
  EXPECT_EQ(conf::clipForLog("short", 10), "short");
  EXPECT_EQ(conf::clipForLog("0123456789", 10), "0123456789");
  // Keeps the first limit bytes and notes the rest: 13 bytes with a limit of 10 leaves "(3 more
  // bytes)". Exactly 10 bytes are kept whole.
  EXPECT_EQ(conf::clipForLog("0123456789abc", 10), "0123456789\n... (3 more bytes)");
}
