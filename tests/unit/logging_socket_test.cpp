// The socket back ends against real datagram sockets: syslog on a socket of
// the test's own (the back end takes its path), the journal on a socket bound
// at its fixed path inside a child with a private /run. Also the fatal stop.
#include <gtest/gtest.h>

#include <regex>

#include "logging/fatal.hpp"
#include "logging/journallogger.hpp"
#include "logging/sysloglogger.hpp"
#include "logging_test_util.hpp"

using namespace logging;
using logtest::DgramServer;
using logtest::RunChild;
using logtest::TempDir;

namespace {

// Runs the syslog and journal back ends against datagram sockets the test itself serves and checks
// the bytes they send, plus the fatal stop that ends the process when a send fails. Syslog cases
// bind a server inside a temporary directory and pass that path to the back end. Journal cases
// fork a child with a private /run so the fixed journal socket path can be bound there. Whatever
// must end the process runs in a child, which expectFatal then checks. kStamp matches the local
// time stamp, such as 'Jan  5 09:07:02'.
const std::string kStamp = R"([A-Z][a-z]{2} [ 1-3]\d \d\d:\d\d:\d\d)";
const std::string kFatalLine = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";

std::string pidText() { return std::to_string(::getpid()); }

// The first line of a fatal stop's standard error, and whether a trace
// follows it.
void expectFatal(const logtest::ChildResult& r, const std::string& msg) {
  // A fatal stop exits with status 2, and its first line is a 'YYYY/MM/DD HH:MM:SS ' date and the
  // message, with the trace after it; msg is used as regex text.
  EXPECT_EQ(r.status, 2);
  auto nl = r.err.find('\n');
  ASSERT_NE(nl, std::string::npos) << r.err;
  EXPECT_TRUE(std::regex_match(r.err.substr(0, nl), std::regex(kFatalLine + msg))) << r.err;
  EXPECT_GT(r.err.size(), nl + 1) << "a trace follows the message";
}

class Syslog : public ::testing::Test {
 protected:
  TempDir dir;
  std::string sock = dir / "log";
};

TEST_F(Syslog, EachLevelGoesOutAtItsPriorityInTheLocalForm) {
  DgramServer srv(sock);
  ASSERT_TRUE(srv.ok());
  SyslogLogger sl(true, "QuorvelRoraDere", sock);
  ASSERT_TRUE(sl.Setup());
  struct Case {
    Level lvl;
    int pri;
  };
  // The bracketed priority is facility times eight plus severity: USER is facility 1, so Emerg (0)
  // gives 8 and Err (3) gives 11.
  const Case cases[] = {{Level::Emerg, 8},    {Level::Alert, 9},   {Level::Crit, 10}, {Level::Err, 11},
                        {Level::Warning, 12}, {Level::Notice, 13}, {Level::Info, 14}, {Level::Debug, 15}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "level " << static_cast<int>(c.lvl));
    // The '%' and '{x}' arrive untouched, so Log does not format its text.
    ASSERT_TRUE(sl.Log(c.lvl, "main: 100% {x}"));
    auto got = srv.Recv();
    ASSERT_TRUE(got);
    EXPECT_TRUE(std::regex_match(*got, std::regex("<" + std::to_string(c.pri) + ">" + kStamp + " QuorvelRoraDere\\[" +
                                                  pidText() + "\\]: main: 100% \\{x\\}\n")))
        << *got;
  }
  ASSERT_TRUE(sl.Shutdown());
}

TEST_F(Syslog, FormattingLineFeedsAndTheDebugSwitch) {
  DgramServer srv(sock);
  ASSERT_TRUE(srv.ok());
  SyslogLogger sl(false, "t", sock);
  ASSERT_TRUE(sl.Setup());
  // With debug off nothing is sent; Info formats its argument and adds a line feed only when the
  // text lacks one.
  ASSERT_TRUE(sl.Debug("hidden"));
  ASSERT_TRUE(sl.Info("n={}", 3));
  ASSERT_TRUE(sl.Info("two\nlines\n"));
  ASSERT_TRUE(sl.DoDebug(true));
  ASSERT_TRUE(sl.Debug("shown"));
  const std::string want[] = {"n=3\n", "two\nlines\n", "shown\n"};
  for (const auto& w : want) {
    auto got = srv.Recv();
    ASSERT_TRUE(got);
    auto colon = got->find("]: ");
    ASSERT_NE(colon, std::string::npos);
    EXPECT_EQ(got->substr(colon + 3), w);
  }
  // A 100 ms wait with nothing received shows that the hidden Debug line was never sent.
  EXPECT_FALSE(srv.Recv(100)) << "nothing else arrived";
}

TEST_F(Syslog, SetPrefixBeforeSetupOpensTaggedConnections) {
  DgramServer srv(sock);
  ASSERT_TRUE(srv.ok());
  SyslogLogger sl(false, "old", sock);
  // Setup is never called, yet the Warning arrives, tagged with the new prefix as given, trailing
  // space included.
  ASSERT_TRUE(sl.SetPrefix("new tag "));
  EXPECT_EQ(sl.GetPrefix().value(), "new tag ");
  ASSERT_TRUE(sl.Warning("w"));
  auto got = srv.Recv();
  ASSERT_TRUE(got);
  EXPECT_TRUE(std::regex_match(*got, std::regex("<12>" + kStamp + " new tag \\[" + pidText() + "\\]: w\n"))) << *got;
}

TEST_F(Syslog, EmptyTagIsTheProgramName) {
  DgramServer srv(sock);
  ASSERT_TRUE(srv.ok());
  SyslogLogger sl(false, "", sock);
  ASSERT_TRUE(sl.Setup());
  ASSERT_TRUE(sl.Err("e"));
  auto got = srv.Recv();
  ASSERT_TRUE(got);
  EXPECT_NE(got->find(std::string(" ") + program_invocation_name + "[" + pidText() + "]: e\n"), std::string::npos)
      << *got;
}

TEST_F(Syslog, SetupWithoutServiceReportsEveryFailedConnection) {
  SyslogLogger sl(false, "t", sock);
  // With no server, Setup's error joins eight identical connect failures with line feeds; Shutdown
  // then succeeds with nothing to close.
  auto st = sl.Setup();
  ASSERT_FALSE(st);
  std::string one = "syslog: connect to " + sock + ": No such file or directory";
  std::string want = one;
  for (int i = 1; i < 8; ++i) want += "\n" + one;
  EXPECT_EQ(st.error().Text(), want);
  EXPECT_TRUE(sl.Shutdown()) << "no connection to close";
}

TEST_F(Syslog, RestartedServiceIsReachedAgain) {
  SyslogLogger sl(false, "t", sock);
  {
    DgramServer first(sock);
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(sl.Setup());
  }
  ::unlink(sock.c_str());
  // Binding a Unix socket fails while its path exists, hence the unlink; the logger reaches the
  // new server without another Setup.
  DgramServer second(sock);
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(sl.Info("after restart"));
  auto got = second.Recv();
  ASSERT_TRUE(got);
  EXPECT_NE(got->find("]: after restart\n"), std::string::npos);
}

TEST_F(Syslog, ServiceGoneMidRunStopsTheProcess) {
  // Exit codes 10 to 12 mark failed setup steps, and 13 is reached only if the lost write did not
  // stop the process.
  auto r = RunChild([&](int) {
    SyslogLogger sl(false, "t", sock);
    {
      DgramServer srv(sock);
      if (!sl.Setup()) ::_exit(10);
      if (!sl.Info("first")) ::_exit(11);
      if (!srv.Recv()) ::_exit(12);
    }
    (void)sl.Info("lost 50%");
    ::_exit(13);
  });
  expectFatal(r, "could not write lost 50% to syslog USER:INFO facility/level");
}

TEST_F(Syslog, LevelWithoutConnectionStopsTheProcess) {
  struct Case {
    Level lvl;
    std::string name;
  };
  const Case cases[] = {{Level::Emerg, "EMERG"}, {Level::Crit, "CRIT"}, {Level::Err, "ERR"}, {Level::Debug, "DEBUG"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With no server and no Setup, logging at any level stops the child, Debug included because
    // debug is on.
    auto r = RunChild([&](int) {
      SyslogLogger sl(true, "t", sock);
      (void)sl.Log(c.lvl, "m");
      ::_exit(13);
    });
    expectFatal(r, "could not write m to syslog USER:" + c.name + " facility/level");
  }
}

TEST(JournalAvailable, NeedsAListeningSocket) {
  TempDir dir;
  std::string sock = dir / "socket";
  // A missing path, a regular file and a socket file whose server has closed all give false.
  EXPECT_FALSE(JournalAvailable(sock));
  logtest::WriteFile(dir / "file", "x");
  EXPECT_FALSE(JournalAvailable(dir / "file"));
  {
    DgramServer srv(sock);
    ASSERT_TRUE(srv.ok());
    EXPECT_TRUE(JournalAvailable(sock));
  }
  EXPECT_FALSE(JournalAvailable(sock)) << "the socket file stays but nobody listens";
}

// Parses the journal's native datagram: "KEY=value\n", or "KEY\n" followed by
// a 64-bit little-endian length, the value and "\n".
std::vector<std::pair<std::string, std::string>> parseJournal(const std::string& d) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = 0;
  while (i < d.size()) {
    size_t nl = d.find('\n', i);
    if (nl == std::string::npos) break;
    std::string line = d.substr(i, nl - i);
    auto eq = line.find('=');
    if (eq != std::string::npos) {
      out.emplace_back(line.substr(0, eq), line.substr(eq + 1));
      i = nl + 1;
      continue;
    }
    uint64_t n = 0;
    // Reading bytes from last to first makes the byte at nl+1 the lowest, so a 9-byte value such
    // as 'two\nlines' has 9 then seven zeros; the next field starts after those 8 bytes, the value
    // and its line feed.
    for (int b = 7; b >= 0; --b) n = (n << 8) | static_cast<unsigned char>(d[nl + 1 + static_cast<size_t>(b)]);
    out.emplace_back(line, d.substr(nl + 9, n));
    i = nl + 9 + n + 1;
  }
  return out;
}

TEST(Journal, EntriesCarryTheFiveFields) {
  auto r = RunChild(
      [](int out) {
        // In the private /run this touches only the child's tmpfs; datagrams are copied out
        // through PutRecord until 300 ms pass with none.
        std::filesystem::create_directories("/run/systemd/journal");
        DgramServer srv{std::string(kJournalSocket)};
        if (!srv.ok()) ::_exit(10);
        SystemDLogger jl(false, "QuorvelRoraDere");
        (void)jl.Debug("hidden");
        (void)jl.Info("main: Quorvel User Sync version {}", "1.2.3");
        (void)jl.Emerg("two\nlines");
        (void)jl.DoDebug(true);
        (void)jl.Debug("shown 100%");
        (void)jl.SetPrefix("other");
        (void)jl.Warning("w");
        while (auto d = srv.Recv(300)) logtest::PutRecord(out, *d);
      },
      true);
  if (r.skipped) GTEST_SKIP() << "no private mount namespace here";
  ASSERT_EQ(r.status, 0) << r.err;
  auto entries = logtest::SplitRecords(r.out);
  using Fields = std::vector<std::pair<std::string, std::string>>;
  auto entry = [](std::string prio, std::string msg, std::string ident) {
    return Fields{{"PRIORITY", prio},
                  {"MESSAGE", msg},
                  {"DOCUMENTATION", "man:qv_roradere(8)"},
                  {"SYSLOG_FACILITY", "1"},
                  {"SYSLOG_IDENTIFIER", ident}};
  };
  // Every entry has these five fields in order; PRIORITY is the severity (Info 6, Emerg 0, Debug
  // 7, Warning 4), and SetPrefix changes SYSLOG_IDENTIFIER for later entries.
  const Fields want[] = {
      entry("6", "main: Quorvel User Sync version 1.2.3", "QuorvelRoraDere"),
      entry("0", "two\nlines", "QuorvelRoraDere"),
      entry("7", "shown 100%", "QuorvelRoraDere"),
      entry("4", "w", "other"),
  };
  ASSERT_EQ(entries.size(), std::size(want));
  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "entry " << i);
    EXPECT_EQ(parseJournal(entries[i]), want[i]);
  }
}

TEST(Journal, FailedSendStopsTheProcess) {
  auto r = RunChild(
      [](int) {
        std::filesystem::create_directories("/run/systemd/journal");
        DgramServer srv{std::string(kJournalSocket)};
        if (!srv.ok()) ::_exit(10);
        SystemDLogger jl(false, "t");
        if (!jl.Info("first")) ::_exit(11);
        if (!srv.Recv()) ::_exit(12);
        // Closing leaves the socket file, so the next send is refused and that stops the process.
        srv.Close();
        (void)jl.Info("second");
        ::_exit(13);
      },
      true);
  if (r.skipped) GTEST_SKIP() << "no private mount namespace here";
  expectFatal(r, "could not send to Journald");
}

TEST(FatalStop, LineWithDateTimeThenTraceStatusTwoAndFlushedOutput) {
  auto r = RunChild([](int out) {
    ::dup2(out, STDOUT_FILENO);
    // Lacking a line feed, the text sits in stdio's buffer; r.out matching it shows FatalStop
    // flushes standard output first.
    std::printf("buffered result");
    FatalStop("lock file broken: 100%");
  });
  expectFatal(r, "lock file broken: 100%");
  EXPECT_EQ(r.out, "buffered result");
}

}  // namespace
