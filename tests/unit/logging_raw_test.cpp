// The raw writer, the null writer, priority flags, type names, NullLogger and
// the line loggers handed out by ToLogger.
#include <gtest/gtest.h>

#include "logging/journallogger.hpp"
#include "logging/linelogger.hpp"
#include "logging/multilogger.hpp"
#include "logging/nulllogger.hpp"
#include "logging/stdlogger.hpp"
#include "logging/sysloglogger.hpp"
#include "logging_test_util.hpp"

using namespace logging;
using logtest::RecordingLogger;
using Rec = std::vector<std::pair<Level, std::string>>;

namespace {

// Tests the priority-flag check, the raw writer that copies one buffer to a Logger at each level
// whose flag is set, the null writer, the line loggers from ToLogger, NullLogger's fixed answers,
// TypeName and the sentinel error texts. Most cases drive a RecordingLogger and compare the
// (level, text) pairs it kept, which checks both the levels reached and their order.
TEST(HasFlag, AnySharedBit) {
  // HasFlag is true when the masks share any bit: 2 & 3 is 2, but 2 & 4 is 0, and 0 shares nothing
  // even with all bits set.
  EXPECT_TRUE(HasFlag(2, 3));
  EXPECT_FALSE(HasFlag(2, 4));
  EXPECT_TRUE(HasFlag(PriorityEmergency | PriorityDebug, PriorityDebug));
  EXPECT_FALSE(HasFlag(0, ~logPrio{0}));
}

TEST(RawWriter, LevelsInFixedOrderAndLiteralText) {
  struct Case {
    logPrio prio;
    Rec want;
  };
  const std::string t = "50% {} done\n";
  // Levels come out from Emerg down to Debug whatever the order of flags in the mask: 3 sets the
  // two lowest bits, paired here with Emerg and Alert, and 0xFF reaches all eight.
  const Case cases[] = {
      {0, {}},
      {3, {{Level::Emerg, t}, {Level::Alert, t}}},
      {PriorityDebug | PriorityError | PriorityInformational, {{Level::Err, t}, {Level::Info, t}, {Level::Debug, t}}},
      {0xFF,
       {{Level::Emerg, t},
        {Level::Alert, t},
        {Level::Crit, t},
        {Level::Err, t},
        {Level::Warning, t},
        {Level::Notice, t},
        {Level::Info, t},
        {Level::Debug, t}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "prio " << c.prio);
    RecordingLogger rec;
    logWriter w(&rec, c.prio);
    // The '%' and '{}' pass through unformatted, and the count is the buffer length once, not once
    // per level reached.
    auto n = w.Write(t);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, t.size());
    EXPECT_EQ(rec.Records(), c.want);
  }
}

TEST(RawWriter, AbsentBufferWritesNothing) {
  RecordingLogger rec;
  logWriter w(&rec, 0xFF);
  // An empty view yields zero and makes no backend call, even with every flag set.
  auto n = w.Write(std::string_view());
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  EXPECT_TRUE(rec.Records().empty());
}

TEST(RawWriter, FailingLevelsAreAggregatedAndTheOthersStillTried) {
  RecordingLogger rec("b", {"Alert", "Err"});
  logWriter w(&rec, PriorityAlert | PriorityCritical | PriorityError);
  // Alert and Err fail, yet Crit between them is still logged; the failures come back as one
  // error, texts joined by a line feed in level order, instead of a count.
  auto n = w.Write("x");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Text(), "b failed: Alert\nb failed: Err");
  EXPECT_EQ(rec.Records(), (Rec{{Level::Alert, "x"}, {Level::Crit, "x"}, {Level::Err, "x"}}));
}

TEST(RawWriter, StringByteRuneAndClose) {
  RecordingLogger rec;
  logWriter w(&rec, PriorityNotice);
  // Unlike Write with an empty view, WriteString with an empty string still passes one empty
  // record to the backend.
  EXPECT_EQ(w.WriteString("").value(), 0u);
  EXPECT_TRUE(w.WriteByte('z'));
  // The count is the UTF-8 length of the code point: 2 for é, 1 for 'A', 3 for 0x20AC, 4 for
  // 0x1F600.
  EXPECT_EQ(w.WriteRune(U'é').value(), 2u);
  EXPECT_EQ(w.WriteRune('A').value(), 1u);
  EXPECT_EQ(w.WriteRune(0x20AC).value(), 3u);
  EXPECT_EQ(w.WriteRune(0x1F600).value(), 4u);
  EXPECT_EQ(rec.Records(), (Rec{{Level::Notice, ""},
                                {Level::Notice, "z"},
                                {Level::Notice, "\xC3\xA9"},
                                {Level::Notice, "A"},
                                {Level::Notice, "\xE2\x82\xAC"},
                                {Level::Notice, "\xF0\x9F\x98\x80"}}));
  EXPECT_TRUE(w.Close());
  EXPECT_EQ(rec.shutdowns, 1);
}

TEST(RawWriter, InvalidRunes) {
  // Surrogates, values above 0x10FFFF and negatives are rejected by both writers before the
  // backend sees anything; 0x10FFFF and 0xD7FF, just inside the bounds, are accepted below.
  for (int32_t r : {0xD800, 0xDFFF, 0x110000, -1}) {
    SCOPED_TRACE(::testing::Message() << "rune " << r);
    RecordingLogger rec;
    logWriter w(&rec, 0xFF);
    auto n = w.WriteRune(r);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error(), ErrInvalidRune);
    EXPECT_EQ(n.error().Text(), "specified rune is not valid UTF-8 codepoint");
    EXPECT_TRUE(rec.Records().empty());

    nullWriter nw;
    auto m = nw.WriteRune(r);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), ErrInvalidRune);
  }
  nullWriter nw;
  EXPECT_EQ(nw.WriteRune(0x10FFFF).value(), 4u);
  EXPECT_EQ(nw.WriteRune(0xD7FF).value(), 3u);
}

TEST(NullWriter, ReportsFullLengths) {
  nullWriter nw;
  EXPECT_EQ(nw.Write("abc").value(), 3u);
  EXPECT_EQ(nw.Write(std::string_view()).value(), 0u);
  EXPECT_EQ(nw.WriteString("hello").value(), 5u);
  EXPECT_TRUE(nw.WriteByte('x'));
  EXPECT_TRUE(nw.Close());
}

TEST(ToLogger, LinesReachTheBackendWithoutHeader) {
  RecordingLogger rec;
  // No prefix and no flags mean no header; Print adds a line feed only when missing, and each line
  // reaches both flagged levels before the next line.
  auto ll = rec.ToLogger(PriorityWarning | PriorityInformational);
  EXPECT_EQ(ll->Prefix(), "");
  EXPECT_EQ(ll->Flags(), 0);
  ASSERT_TRUE(ll->Print("plain"));
  ASSERT_TRUE(ll->Print("ends\n"));
  EXPECT_EQ(
      rec.Records(),
      (Rec{
          {Level::Warning, "plain\n"}, {Level::Info, "plain\n"}, {Level::Warning, "ends\n"}, {Level::Info, "ends\n"}}));
}

TEST(NullLogger, AnswersFixedValuesAndDiscards) {
  NullLogger nl;
  // GetDebug stays true after DoDebug(false), and GetPrefix stays empty after SetPrefix.
  EXPECT_TRUE(nl.DoDebug(false));
  EXPECT_TRUE(nl.GetDebug());
  EXPECT_TRUE(nl.SetPrefix("x"));
  EXPECT_EQ(nl.GetPrefix().value(), "");
  EXPECT_TRUE(nl.Setup());
  EXPECT_TRUE(nl.Err("e {}", 1));
  EXPECT_TRUE(nl.Shutdown());
  auto ll = nl.ToLogger(PriorityError);
  // Its line logger writes into a nullWriter; its raw writer points back at the NullLogger and
  // reports full lengths.
  ASSERT_NE(dynamic_cast<nullWriter*>(ll->GetOutput().get()), nullptr);
  EXPECT_TRUE(ll->Print("gone"));
  auto raw = nl.ToRaw(PriorityError);
  EXPECT_EQ(raw->backend, &nl);
  EXPECT_EQ(raw->WriteString("abc").value(), 3u);
}

TEST(TypeName, ConcreteLoggers) {
  // TypeName gives '*logging.' plus the concrete class name; the FileLogger's path need not exist
  // for this.
  StdLogger sl(false, "", 0, false, false);
  FileLogger fl(false, "", 0, "/nonexistent");
  SyslogLogger syl(false, "");
  SystemDLogger jl(false, "");
  NullLogger nl;
  MultiLogger ml(false, "");
  const std::pair<Logger*, std::string> cases[] = {
      {&sl, "*logging.StdLogger"},     {&fl, "*logging.FileLogger"}, {&syl, "*logging.SyslogLogger"},
      {&jl, "*logging.SystemDLogger"}, {&nl, "*logging.NullLogger"}, {&ml, "*logging.MultiLogger"},
  };
  for (const auto& [l, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(TypeName(*l), want);
  }
}

TEST(ErrorValues, Texts) {
  const std::pair<errs::Error, std::string> cases[] = {
      {ErrExistingLogger, "a Logger with that identifier already exists; please remove it first"},
      {ErrNoEntry, "the Logger specified to be removed does not exist"},
      {ErrNoSysD, "a systemd (journald) Logger was requested but systemd is unavailable on this system"},
      {ErrNoSyslog, "a Syslog Logger was requested but Syslog is unavailable on this system"},
      {ErrInvalidDevLog, "a Syslog Logger was requested but /dev/log is not a valid logger handle"},
      {ErrInvalidRune, "specified rune is not valid UTF-8 codepoint"},
      {ErrInvalidFile, "a FileLogger was requested but the file does not exist and cannot be created"},
  };
  for (const auto& [e, want] : cases) EXPECT_EQ(e.Text(), want);
}

}  // namespace
