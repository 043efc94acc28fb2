// Line layout of the line logger and of the line back ends (StdLogger,
// FileLogger): header flags, level words, literal texts, prefixes, the log
// file's life cycle.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <regex>

#include "logging/linelogger.hpp"
#include "logging/stdlogger.hpp"
#include "logging_test_util.hpp"

using namespace logging;
using logtest::ReadFile;
using logtest::TempDir;

namespace {

// Writer that keeps every Write in memory and counts the calls, so tests can check both the bytes
// of a line and that the line went out in one write.
class StringWriter : public Writer {
 public:
  errs::Result<size_t> Write(std::string_view b) override {
    data += b;
    ++writes;
    return b.size();
  }
  std::string data;
  int writes = 0;
};

// 2009-11-10 23:00:00.123456 UTC.
const auto kInstant =
    std::chrono::system_clock::time_point(std::chrono::seconds(1257894000)) + std::chrono::microseconds(123456);

// Pins the local zone to UTC+05:30 (a POSIX rule: no zone files needed), so
// local and UTC headers differ in date and time.
class FixedZone : public ::testing::Test {
 protected:
  // Saves any TZ value before overriding it; tzset makes the C library reread TZ so local time
  // uses the fixed offset.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    if (tz) saved_ = tz;
    ::setenv("TZ", "XST-5:30", 1);
    ::tzset();
  }
  // Restores TZ exactly: a TZ that was unset before is unset again rather than set to an empty
  // string, then tzset reloads it.
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  std::optional<std::string> saved_;
};

using LineLayout = FixedZone;

// Each case formats one line at kInstant; with the +05:30 zone, 2009/11/10 23:00:00 UTC shows as
// 2009/11/11 04:30:00 in local time, and only LogUTC turns it back.
TEST_F(LineLayout, HeaderFlags) {
  const CallSite site{"/src/dir/file.cpp", 42};
  struct Case {
    int flags;
    std::string prefix;
    std::string text;
    CallSite site;
    std::string want;
  };
  const Case cases[] = {
      {0, "P: ", "msg", site, "P: msg\n"},
      {0, "", "msg", site, "msg\n"},
      {LogDate, "P: ", "msg", site, "P: 2009/11/11 msg\n"},
      {LogTime, "P: ", "msg", site, "P: 04:30:00 msg\n"},
      {LogMicroseconds, "P: ", "msg", site, "P: 04:30:00.123456 msg\n"},
      {LogDate | LogMicroseconds, "P: ", "msg", site, "P: 2009/11/11 04:30:00.123456 msg\n"},
      {LogDate | LogTime | LogUTC, "P: ", "msg", site, "P: 2009/11/10 23:00:00 msg\n"},
      {LogUTC, "P: ", "msg", site, "P: msg\n"},
      {LogLongFile, "P: ", "msg", site, "P: /src/dir/file.cpp:42: msg\n"},
      {LogShortFile, "P: ", "msg", site, "P: file.cpp:42: msg\n"},
      {LogLongFile | LogShortFile, "P: ", "msg", site, "P: file.cpp:42: msg\n"},
      {LogLongFile, "P: ", "msg", CallSite{}, "P: ???:0: msg\n"},
      {LogShortFile, "", "msg", CallSite{"plain.cpp", 7}, "plain.cpp:7: msg\n"},
      {LogMsgPrefix | LogDate, "P: ", "msg", site, "2009/11/11 P: msg\n"},
      {67, "QuorvelRoraDere ", "[INFO] ready", site, "2009/11/11 04:30:00 QuorvelRoraDere [INFO] ready\n"},
      {75, "QuorvelRoraDere ", "[INFO] ready", site,
       "2009/11/11 04:30:00 /src/dir/file.cpp:42: QuorvelRoraDere [INFO] ready\n"},
      {0, "P: ", "ends\n", site, "P: ends\n"},
      {0, "P: ", "", site, "P: \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "flags " << c.flags << " prefix '" << c.prefix << "' text '" << c.text << "'");
    auto out = std::make_shared<StringWriter>();
    LineLogger ll(out, c.prefix, c.flags);
    // A fixed clock makes the date and time in the header predictable.
    ll.SetClock([] { return kInstant; });
    ASSERT_TRUE(ll.Output(c.text, c.site));
    EXPECT_EQ(out->data, c.want);
    // The whole line, header included, must go out in a single Write call.
    EXPECT_EQ(out->writes, 1);
  }
}

TEST_F(LineLayout, PrintShowsTheCallerAndChangesApplyToLaterLines) {
  auto out = std::make_shared<StringWriter>();
  LineLogger ll(out, "a ", LogShortFile);
  ll.SetClock([] { return kInstant; });
  // The expected line number is that of the Print call on the next line, since Print records its
  // own caller.
  const unsigned line = __LINE__ + 1;
  ASSERT_TRUE(ll.Print("one"));
  ll.SetPrefix("b ");
  ll.SetFlags(LogTime);
  ASSERT_TRUE(ll.Print("two"));
  // The first line shows only the base name of this file; prefix and flags changed between the
  // calls take effect from the second line on.
  EXPECT_EQ(out->data, "a logging_line_test.cpp:" + std::to_string(line) + ": one\nb 04:30:00 two\n");
}

TEST(LineLogger, NoOutputDiscardsAndFailedWriteIsReported) {
  // With no Writer, Print discards the line and still reports success.
  LineLogger none(nullptr, "", 0);
  EXPECT_TRUE(none.Print("x"));

  class Broken : public Writer {
    // Every write fails, so the writer's error must reach the caller of Print unchanged.
    errs::Result<size_t> Write(std::string_view) override { return errs::Fail("disk gone"); }
  };
  LineLogger broken(std::make_shared<Broken>(), "", 0);
  auto st = broken.Print("x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "disk gone");
}

TEST(NormalizePrefix, Cases) {
  // Per the cases, NormalizePrefix leaves an empty prefix empty, collapses trailing spaces into
  // exactly one, and adds a space after any other last character, a tab included; an all-space
  // prefix becomes a single space.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"QuorvelRoraDere", "QuorvelRoraDere "},
      {"QuorvelRoraDere   ", "QuorvelRoraDere "},
      {"a b ", "a b "},
      {"   ", " "},
      {"x\t", "x\t "},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE("prefix '" + in + "'");
    EXPECT_EQ(NormalizePrefix(in), want);
  }
}

// A FileLogger with no header flags: lines are exactly prefix, level word and
// message.
class FileLines : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path = dir / "x.log";
};

// With flags 0 and an empty prefix, each line is just the bracketed level word and the message, so
// the file can be compared exactly.
TEST_F(FileLines, LevelWordsAndLiteralTexts) {
  FileLogger fl(true, "", 0, path);
  ASSERT_TRUE(fl.Setup());
  ASSERT_TRUE(fl.Emerg("m"));
  ASSERT_TRUE(fl.Alert("m"));
  ASSERT_TRUE(fl.Crit("m"));
  ASSERT_TRUE(fl.Err("m"));
  ASSERT_TRUE(fl.Warning("m"));
  ASSERT_TRUE(fl.Notice("m"));
  ASSERT_TRUE(fl.Info("m"));
  ASSERT_TRUE(fl.Debug("m"));
  // Without arguments the text is recorded as written; with them it is
  // formatted.
  ASSERT_TRUE(fl.Info("100% done"));
  ASSERT_TRUE(fl.Info("{"));
  ASSERT_TRUE(fl.Info("{} and %d"));
  // Here the braces are replaced by 5, while the percent sign stays literal.
  ASSERT_TRUE(fl.Info("{}%", 5));
  ASSERT_TRUE(fl.Err("opCreate: User '{}' already exists.", "alice"));
  EXPECT_EQ(ReadFile(path),
            "[EMERGENCY] m\n[ALERT] m\n[CRITICAL] m\n[ERROR] m\n[WARNING] m\n[NOTICE] m\n[INFO] m\n[DEBUG] m\n"
            "[INFO] 100% done\n[INFO] {\n[INFO] {} and %d\n[INFO] 5%\n"
            "[ERROR] opCreate: User 'alice' already exists.\n");
}

TEST_F(FileLines, DebugFollowsTheSwitchAndNothingIsWrittenBeforeSetup) {
  // Debug is off from the constructor, so the first Debug line below is dropped; Info before Setup
  // succeeds but writes nothing and creates no file.
  FileLogger fl(false, "", 0, path);
  ASSERT_TRUE(fl.Info("before setup"));
  EXPECT_FALSE(std::filesystem::exists(path));
  ASSERT_TRUE(fl.Setup());
  ASSERT_TRUE(fl.Debug("hidden"));
  EXPECT_FALSE(fl.GetDebug());
  // DoDebug(true) turns debug lines on for the calls that follow.
  ASSERT_TRUE(fl.DoDebug(true));
  EXPECT_TRUE(fl.GetDebug());
  ASSERT_TRUE(fl.Debug("shown"));
  EXPECT_EQ(ReadFile(path), "[DEBUG] shown\n");
}

TEST_F(FileLines, PrefixIsNormalisedBeforeAndAfterSetup) {
  FileLogger fl(false, "QuorvelRoraDere   ", 0, path);
  ASSERT_TRUE(fl.Setup());
  // The prefix comes back normalised, its trailing spaces cut to one.
  EXPECT_EQ(fl.GetPrefix().value(), "QuorvelRoraDere ");
  ASSERT_TRUE(fl.Info("a"));
  ASSERT_TRUE(fl.SetPrefix("other"));
  EXPECT_EQ(fl.GetPrefix().value(), "other ");
  ASSERT_TRUE(fl.Info("b"));
  // An empty prefix stays empty, so the last line starts straight with the level word.
  ASSERT_TRUE(fl.SetPrefix(""));
  ASSERT_TRUE(fl.Info("c"));
  EXPECT_EQ(ReadFile(path), "QuorvelRoraDere [INFO] a\nother [INFO] b\n[INFO] c\n");

  // A logger that was never set up still normalises the prefix it is given.
  FileLogger before(false, "", 0, path);
  ASSERT_TRUE(before.SetPrefix("late  "));
  EXPECT_EQ(before.GetPrefix().value(), "late ");
}

TEST_F(FileLines, MessageEndingInLineFeedIsFollowedByAnEmptyLine) {
  FileLogger fl(false, "", 0, path);
  ASSERT_TRUE(fl.Setup());
  ASSERT_TRUE(fl.Warning("two\nlines\n"));
  // The message's own line feeds are kept and one more ends the record, which leaves an empty
  // line.
  EXPECT_EQ(ReadFile(path), "[WARNING] two\nlines\n\n");
}

TEST_F(FileLines, RawWriterAtInfoGivesLineAndEmptyLine) {
  FileLogger fl(false, "", 0, path);
  ASSERT_TRUE(fl.Setup());
  // The raw writer logs the buffer at the given priority and reports all 6 bytes as written; the
  // buffer's trailing line feed is followed by the line's own, as in the test above.
  auto raw = fl.ToRaw(PriorityInformational);
  auto n = raw->WriteString("hello\n");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 6u);
  EXPECT_EQ(ReadFile(path), "[INFO] hello\n\n");
}

TEST_F(FileLines, LiveHeaderWithSystemFlags) {
  // Flags 67 with a live clock: only the shape of the date and time can be checked, so a regex is
  // used.
  FileLogger fl(false, "QuorvelRoraDere", 67, path);
  ASSERT_TRUE(fl.Setup());
  ASSERT_TRUE(fl.Info("ready"));
  EXPECT_TRUE(std::regex_match(ReadFile(path),
                               std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d QuorvelRoraDere \[INFO\] ready\n)")))
      << ReadFile(path);
}

TEST_F(FileLines, LocationIsTheBackEndsOwnRenderingStep) {
  // The regex expects the location inside stdlogger.cpp rather than this test, and the same file
  // and line for both levels, so the location comes from one place in the back end whatever the
  // level.
  FileLogger fl(false, "QuorvelRoraDere", 75, path);
  ASSERT_TRUE(fl.Setup());
  ASSERT_TRUE(fl.Info("first"));
  ASSERT_TRUE(fl.Err("second"));
  std::smatch m;
  const std::string got = ReadFile(path);
  ASSERT_TRUE(
      std::regex_match(got, m,
                       std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (/\S*/logging/stdlogger\.cpp:\d+): )"
                                  R"(QuorvelRoraDere \[INFO\] first\n)"
                                  R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (\S+): QuorvelRoraDere \[ERROR\] second\n)")))
      << got;
  EXPECT_EQ(m[1], m[2]);
}

TEST_F(FileLines, FileIsPrivateAppendedAndNeverTruncated) {
  // The pre-existing file is given 0644 so the mode check at the end can show that Setup leaves it
  // alone.
  logtest::WriteFile(path, "old line\n");
  ::chmod(path.c_str(), 0644);
  std::string fresh = dir / "fresh.log";
  FileLogger a(false, "", 0, path), b(false, "", 0, fresh);
  ASSERT_TRUE(a.Setup());
  ASSERT_TRUE(b.Setup());
  ASSERT_TRUE(a.Info("one"));
  // A second Setup reopens through a new handle and keeps appending.
  ASSERT_TRUE(a.Setup());
  ASSERT_TRUE(a.Info("two"));
  // The old line is still there and lines from both handles follow in order, so neither open
  // truncated the file.
  EXPECT_EQ(ReadFile(path), "old line\n[INFO] one\n[INFO] two\n");

  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  // A file created by Setup gets mode 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u) << "an existing file keeps its mode";
}

TEST_F(FileLines, MissingDirectoryReportsTheOpenErrorAndCreatesNothing) {
  std::string missing = dir / "nodir/x.log";
  FileLogger fl(false, "", 0, missing);
  // Setup does not create missing directories; it returns the open error, and the logger
  // afterwards accepts lines as a no-op.
  auto st = fl.Setup();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "open " + missing + ": No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(dir / "nodir"));
  ASSERT_TRUE(fl.Info("nowhere"));
  auto sd = fl.Shutdown();
  ASSERT_FALSE(sd);
  // With no file ever opened, Shutdown reports a close error naming the path.
  EXPECT_EQ(sd.error().Text(), "close " + missing + ": Invalid argument");
}

TEST_F(FileLines, ShutdownTwiceSucceedsAndLaterLinesGoNowhere) {
  FileLogger fl(false, "", 0, path);
  ASSERT_TRUE(fl.Setup());
  ASSERT_TRUE(fl.Info("kept"));
  ASSERT_TRUE(fl.Shutdown());
  // A second Shutdown also succeeds, and later lines are dropped without error.
  ASSERT_TRUE(fl.Shutdown());
  ASSERT_TRUE(fl.Info("after shutdown"));
  EXPECT_EQ(ReadFile(path), "[INFO] kept\n");
}

TEST_F(FileLines, FailedSetupKeepsTheEarlierLineLogger) {
  FileLogger fl(false, "", 0, path);
  ASSERT_TRUE(fl.Setup());
  // Path is a public field; after changing it, a second Setup fails, yet the line logger from the
  // first Setup keeps writing to the old file.
  fl.Path = dir / "nodir/y.log";
  ASSERT_FALSE(fl.Setup());
  ASSERT_TRUE(fl.Info("still here"));
  EXPECT_EQ(ReadFile(path), "[INFO] still here\n");
  EXPECT_FALSE(fl.Shutdown()) << "the file of the failed Setup is none";
}

TEST(StdLoggerStreams, SwitchesChooseTheStreams) {
  struct Case {
    bool out, err;
    std::string wantOut, wantErr;
  };
  const Case cases[] = {
      {true, true, "p [INFO] x\n", "p [INFO] x\n"},
      {true, false, "p [INFO] x\n", ""},
      {false, true, "", "p [INFO] x\n"},
      {false, false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "stdout " << c.out << " stderr " << c.err);
    // The last two arguments switch standard output and standard error on or off.
    StdLogger sl(false, "p", 0, c.out, c.err);
    ASSERT_TRUE(sl.Setup());
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(sl.Info("x"));
    std::string gotErr = ::testing::internal::GetCapturedStderr();
    std::string gotOut = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(gotOut, c.wantOut);
    EXPECT_EQ(gotErr, c.wantErr);
  }
}

TEST(StdLoggerStreams, BothStreamsWriteStdoutFirst) {
  // Standard output on /dev/full fails: a logger that writes standard output
  // first stops the line there, and standard error gets nothing.
  TempDir dir;
  std::string errPath = dir / "err";
  // The real descriptors are saved so they can be put back before the assertions below, keeping
  // gtest's own output on the real streams.
  int savedOut = ::dup(STDOUT_FILENO), savedErr = ::dup(STDERR_FILENO);
  int errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Writes to /dev/full always fail with a no-space error, which gives a standard output that
  // cannot be written.
  int devFull = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(devFull, 0);
  ::fflush(nullptr);
  ::dup2(devFull, STDOUT_FILENO);
  ::dup2(errFd, STDERR_FILENO);
  StdLogger sl(false, "", 0, true, true);
  auto setup = sl.Setup();
  auto st = sl.Info("x");
  ::dup2(savedOut, STDOUT_FILENO);
  ::dup2(savedErr, STDERR_FILENO);
  for (int fd : {savedOut, savedErr, errFd, devFull}) ::close(fd);
  ASSERT_TRUE(setup);
  EXPECT_TRUE(st) << "a failed write is ignored";
  EXPECT_EQ(ReadFile(errPath), "") << "stdout failed first, so stderr got nothing";
}

}  // namespace
