// The host's tool runner, with the shell standing in for an account tool.
#include "cmd/qv_roradere/conf/sysauth/tools.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace conf {
namespace {

class ToolsTest : public ::testing::Test {
 protected:
  void SetUp() override { SetToolEnvironment({"PATH=/usr/bin:/bin", "LANG=C", "QV_MARK=given"}); }
  void TearDown() override { SetToolEnvironment({"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C"}); }

  ToolOutcome sh(std::string script, std::optional<std::string> input = std::nullopt) {
    return HostTools().Run(ToolCall{"sh", {"-c", std::move(script)}, std::move(input)});
  }
};

TEST_F(ToolsTest, ExitStatusesAndStreams) {
  struct Case {
    std::string script;
    int code;
    std::string out, err, error;
  } cases[] = {
      {"echo out; echo err >&2", 0, "out\n", "err\n", ""},
      {"echo partial; exit 3", 3, "partial\n", "", "exit status 3"},
      {"kill -9 $$", -1, "", "", "killed by signal 9 (Killed)"},
      {"printf %s \"$QV_MARK\"; printf %s \"${HOME-unset}\" >&2", 0, "given", "unset", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    ToolOutcome o = sh(c.script);
    EXPECT_EQ(o.exitCode, c.code);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.ok(), c.error.empty());
    if (!c.error.empty()) {
      EXPECT_EQ(o.error->Text(), c.error);
    }
  }
}

TEST_F(ToolsTest, InputWithoutInputIsTheNullDevice) {
  EXPECT_EQ(sh("cat", "a:b\nc:d\n").out, "a:b\nc:d\n");
  EXPECT_EQ(sh("cat", "").out, "");
  ToolOutcome o = sh("cat; echo end");
  EXPECT_TRUE(o.ok());
  EXPECT_EQ(o.out, "end\n");
}

// A tool that writes megabytes to both streams while its input is still
// being written must not deadlock the run.
TEST_F(ToolsTest, LargeInputAndBothStreamsAtOnce) {
  std::string input(4 << 20, 'x');
  ToolOutcome o = sh("head -c 3000000 /dev/zero >&2; cat; head -c 2000000 /dev/zero >&2", input);
  ASSERT_TRUE(o.ok()) << o.error->Text();
  EXPECT_EQ(o.out.size(), input.size());
  EXPECT_EQ(o.err.size(), 5000000u);
}

// A tool that exits without reading its input ends the run with its own
// status; this process survives the broken pipe.
TEST_F(ToolsTest, ToolThatIgnoresItsInput) {
  ToolOutcome o = sh("exit 4", std::string(1 << 20, 'y'));
  EXPECT_EQ(o.exitCode, 4);
  EXPECT_EQ(sh("true", std::string(1 << 20, 'y')).exitCode, 0);
}

TEST_F(ToolsTest, ProgramsAreFoundThroughTheChildSearchPath) {
  ToolOutcome o = HostTools().Run(ToolCall{"qv-no-such-tool", {}, std::nullopt});
  EXPECT_EQ(o.exitCode, -1);
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error->Text(), "cannot run qv-no-such-tool: not found in the search path");
  EXPECT_EQ(HostTools().CommandLine(ToolCall{"qv-no-such-tool", {"a", "b c"}, std::nullopt}), "qv-no-such-tool a b c");
  std::string shPath = *FindProgram("sh", "/usr/bin:/bin");
  EXPECT_EQ(HostTools().CommandLine(ToolCall{"sh", {"-c", "true"}, std::nullopt}), shPath + " -c true");
  // Relative and empty entries of the search path are never used.
  EXPECT_EQ(FindProgram("sh", ":.:bin:usr/bin"), std::nullopt);
  // A directory of the program's name is not the program.
  char dir[] = "/tmp/qvtoolsXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string sub = std::string(dir) + "/sh";
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  EXPECT_EQ(FindProgram("sh", std::string(dir) + ":/bin"), "/bin/sh");
  rmdir(sub.c_str());
  rmdir(dir);
}

TEST_F(ToolsTest, DiscardedOutput) {
  ToolOutcome o = HostTools().Run(ToolCall{"sh", {"-c", "echo out; echo err >&2; exit 2"}, std::nullopt, true});
  EXPECT_EQ(o.exitCode, 2);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");
}

}  // namespace
}  // namespace conf
