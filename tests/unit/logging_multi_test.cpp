// MultiLogger fan-out and aggregate errors, registering and removing loggers,
// and the choice of the default logger on a host laid out in a temp dir.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <regex>

#include "logging/multilogger.hpp"
#include "logging/nulllogger.hpp"
#include "logging/stdlogger.hpp"
#include "logging_test_util.hpp"
#include "multierr/multierr.hpp"

using namespace logging;
using logtest::DgramServer;
using logtest::ReadFile;
using logtest::RecordingLogger;
using logtest::TempDir;

namespace {

// The twelve operation names that call() below maps onto Logger calls.
const std::set<std::string> kAllOps = {"Setup", "Shutdown", "DoDebug", "SetPrefix", "Alert",  "Crit",
                                       "Debug", "Emerg",    "Err",     "Info",      "Notice", "Warning"};

// Calls the operation named `op` on `l`.
errs::Status call(Logger& l, const std::string& op) {
  if (op == "Setup") return l.Setup();
  if (op == "Shutdown") return l.Shutdown();
  if (op == "DoDebug") return l.DoDebug(true);
  if (op == "SetPrefix") return l.SetPrefix("np");
  if (op == "Alert") return l.Alert("m");
  if (op == "Crit") return l.Crit("m");
  if (op == "Debug") return l.Debug("m");
  if (op == "Emerg") return l.Emerg("m");
  if (op == "Err") return l.Err("m");
  if (op == "Info") return l.Info("m");
  if (op == "Notice") return l.Notice("m");
  // Any name not matched above falls through to Warning.
  return l.Warning("m");
}

// Creates a RecordingLogger named id that fails on each op in failing, registers it under id, and
// returns a raw pointer that stays valid while ml owns the logger.
RecordingLogger* addRecording(MultiLogger& ml, const std::string& id, std::set<std::string> failing = {}) {
  auto rec = std::make_unique<RecordingLogger>(id, std::move(failing));
  auto* p = rec.get();
  // Assigning through the map replaces any logger already under this id.
  ml.Loggers[id] = std::move(rec);
  return p;
}

TEST(MultiLoggerFanOut, FailureOfOneLoggerIsReportedPerOperation) {
  // Each operation runs on a fresh MultiLogger holding one healthy and one always-failing logger.
  for (const auto& op : kAllOps) {
    SCOPED_TRACE(op);
    MultiLogger ml(true, "p");
    auto* good = addRecording(ml, "good");
    addRecording(ml, "bad", kAllOps);
    auto st = call(ml, op);
    ASSERT_FALSE(st);
    // For one failing logger the text is a header naming the operation and the logger id, then
    // that logger's own error on the next line.
    EXPECT_EQ(st.error().Text(),
              "error on " + op + " for logger bad; follows (may be out of order):\nbad failed: " + op);
    // The healthy logger did its work all the same.
    EXPECT_EQ(good->setups, op == "Setup" ? 1 : 0);
    EXPECT_EQ(good->shutdowns, op == "Shutdown" ? 1 : 0);
    EXPECT_EQ(good->prefix_, op == "SetPrefix" ? "np" : "");
    // Only the eight level operations record a message; Setup, Shutdown, DoDebug and SetPrefix
    // record none.
    bool level = !std::set<std::string>{"Setup", "Shutdown", "DoDebug", "SetPrefix"}.contains(op);
    EXPECT_EQ(good->Records().size(), level ? 1u : 0u);
  }
}

TEST(MultiLoggerFanOut, EveryLoggerGetsTheMessageUnchanged) {
  MultiLogger ml(false, "p");
  auto* a = addRecording(ml, "a");
  auto* b = addRecording(ml, "b");
  // Per the expected records, a text without arguments reaches every logger unformatted, while one
  // with arguments arrives already formatted.
  ASSERT_TRUE(ml.Info("100% {literal}"));
  ASSERT_TRUE(ml.Err("n={}", 7));
  using Rec = std::vector<std::pair<Level, std::string>>;
  const Rec want = {{Level::Info, "100% {literal}"}, {Level::Err, "n=7"}};
  EXPECT_EQ(a->Records(), want);
  EXPECT_EQ(b->Records(), want);
}

// With an empty Loggers map every operation returns success.
TEST(MultiLoggerFanOut, NoLoggersSucceeds) {
  MultiLogger ml(false, "p");
  for (const auto& op : kAllOps) {
    SCOPED_TRACE(op);
    EXPECT_TRUE(call(ml, op));
  }
}

TEST(MultiLoggerFanOut, SeveralFailingLoggersKeepEachEntry) {
  MultiLogger ml(false, "p");
  addRecording(ml, "x", {"Warning"});
  addRecording(ml, "y", {"Warning"});
  addRecording(ml, "z");
  auto st = ml.Warning("w");
  ASSERT_FALSE(st);
  // Several failures come back as a multierr::MultiError; each failing logger adds two entries,
  // its header and its own error, and since their order is not fixed they are compared as a
  // multiset.
  auto* agg = st.error().As<multierr::MultiError>();
  ASSERT_NE(agg, nullptr);
  std::multiset<std::string> got;
  for (const auto& e : agg->Errors) got.insert(e.Text());
  EXPECT_EQ(got, (std::multiset<std::string>{
                     "error on Warning for logger x; follows (may be out of order):", "x failed: Warning",
                     "error on Warning for logger y; follows (may be out of order):", "y failed: Warning"}));
}

// A logger whose Info waits until `n` callers are inside it at once.
class Rendezvous : public NullLogger {
 public:
  // All instances share the mutex, condition variable and counter; n is how many callers must be
  // inside Log at the same time.
  Rendezvous(std::mutex& mu, std::condition_variable& cv, int& inside, int n)
      : mu_(mu), cv_(cv), inside_(inside), n_(n) {}
  // Log counts itself in, wakes the others and waits up to 5 seconds for n callers; if the loggers
  // were called one after another, the first would time out and fail with "alone".
  errs::Status Log(Level, std::string_view) override {
    std::unique_lock<std::mutex> g(mu_);
    ++inside_;
    cv_.notify_all();
    if (!cv_.wait_for(g, std::chrono::seconds(5), [&] { return inside_ >= n_; })) return errs::Fail("alone");
    return {};
  }

 private:
  std::mutex& mu_;
  std::condition_variable& cv_;
  int& inside_;
  int n_;
};

TEST(MultiLoggerFanOut, LoggersAreCalledConcurrently) {
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  MultiLogger ml(false, "p");
  // Three loggers each need three callers inside at once, so success shows the fan-out calls them
  // concurrently.
  for (const char* id : {"a", "b", "c"}) ml.Loggers[id] = std::make_unique<Rendezvous>(mu, cv, inside, 3);
  EXPECT_TRUE(ml.Info("together"));
  EXPECT_EQ(inside, 3);
}

TEST(MultiLoggerFields, DoDebugAndSetPrefixStoreFirstEvenWhenALoggerFails) {
  MultiLogger ml(false, "old");
  // "bad" fails SetPrefix and DoDebug; "good" starts with debug off so the change can be seen.
  auto* bad = addRecording(ml, "bad", {"SetPrefix", "DoDebug"});
  auto* good = addRecording(ml, "good");
  good->debug_ = false;
  auto sp = ml.SetPrefix("new  ");
  ASSERT_FALSE(sp);
  EXPECT_EQ(sp.error().Text(),
            "error on SetPrefix for logger bad; follows (may be out of order):\nbad failed: SetPrefix");
  // The MultiLogger stores the new prefix though one logger failed, and passes it on as given,
  // with both trailing spaces.
  EXPECT_EQ(ml.GetPrefix().value(), "new  ");
  EXPECT_EQ(good->prefix_, "new  ");
  EXPECT_EQ(bad->prefix_, "new  ");
  EXPECT_FALSE(ml.DoDebug(true));
  // Likewise the debug switch is stored and reaches the healthy logger despite the error.
  EXPECT_TRUE(ml.GetDebug());
  EXPECT_TRUE(good->debug_);
}

TEST(MultiLoggerRegister, EmptyIdentifiersGetDistinctRandomUUIDs) {
  auto ml = GetMultiLogger(false, "p");
  EXPECT_TRUE(ml->Loggers.empty());
  // An empty identifier makes AddNullLogger generate one, so two empty ids give two entries.
  ASSERT_TRUE(ml->AddNullLogger(""));
  ASSERT_TRUE(ml->AddNullLogger(""));
  ASSERT_EQ(ml->Loggers.size(), 2u);
  // Textual form of a version 4 random UUID: a 4 and a variant digit of 8, 9, a or b at fixed
  // places.
  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const auto& [id, l] : ml->Loggers) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(std::regex_match(id, v4));
    EXPECT_EQ(TypeName(*l), "*logging.NullLogger");
  }
}

TEST(MultiLoggerRegister, TakenIdentifierChangesNothing) {
  TempDir dir;
  MultiLogger ml(false, "p");
  // The socket endpoints point into the temp dir, so the syslog and journal adders look for
  // sockets there rather than on the host.
  ml.endpoints = {dir / "journal", dir / "devlog"};
  auto* existing = addRecording(ml, "x");
  // One adder per logger kind, each tried with the id "x" that is already taken.
  const std::vector<std::pair<std::string, std::function<errs::Status()>>> adds = {
      {"null", [&] { return ml.AddNullLogger("x"); }},
      {"std", [&] { return ml.AddStdLogger("x", true, true, 0); }},
      {"file", [&] { return ml.AddFileLogger("x", 0, dir / "f.log"); }},
      {"syslog", [&] { return ml.AddSyslogLogger("x"); }},
      {"journal", [&] { return ml.AddSysdLogger("x"); }},
      {"default", [&] { return ml.AddDefaultLogger("x", 0, std::vector<std::string>{dir / "d.log"}); }},
  };
  for (const auto& [name, add] : adds) {
    SCOPED_TRACE(name);
    auto st = add();
    ASSERT_FALSE(st);
    // Each adder fails with ErrExistingLogger and leaves the map holding the same logger object.
    EXPECT_EQ(st.error(), ErrExistingLogger);
    ASSERT_EQ(ml.Loggers.size(), 1u);
    EXPECT_EQ(ml.Loggers.at("x").get(), existing);
  }
  // The existing logger was never set up and no adder created a file, so the id check comes before
  // any setup or trial open.
  EXPECT_EQ(existing->setups, 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "f.log"));
  EXPECT_FALSE(std::filesystem::exists(dir / "d.log"));
}

TEST(MultiLoggerRegister, NewLoggerInheritsFieldsAndAnnouncesItselfAlone) {
  TempDir dir;
  std::string path = dir / "f.log";
  MultiLogger ml(true, "QuorvelRoraDere");
  auto* other = addRecording(ml, "other");
  // The new logger takes debug and prefix from the MultiLogger; with debug on it logs one DEBUG
  // line announcing its type and prefix.
  ASSERT_TRUE(ml.AddFileLogger("file", 0, path));
  EXPECT_EQ(ReadFile(path),
            "QuorvelRoraDere [DEBUG] logger initialized of type *logging.FileLogger with prefix QuorvelRoraDere \n");
  EXPECT_TRUE(other->Records().empty()) << "the line goes through the new logger alone";
  auto* fl = dynamic_cast<FileLogger*>(ml.Loggers.at("file").get());
  ASSERT_NE(fl, nullptr);
  EXPECT_TRUE(fl->GetDebug());
  EXPECT_EQ(fl->Path, path);

  MultiLogger quiet(false, "q");
  std::string qpath = dir / "q.log";
  ASSERT_TRUE(quiet.AddFileLogger("", 0, qpath));
  EXPECT_EQ(ReadFile(qpath), "") << "without debug the file is only created";

  MultiLogger sm(true, "s");
  ::testing::internal::CaptureStderr();
  // The same announcement, from a StdLogger that writes standard error only.
  auto st = sm.AddStdLogger("std", false, true, 0);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(st);
  EXPECT_EQ(err, "s [DEBUG] logger initialized of type *logging.StdLogger with prefix s \n");
}

TEST(MultiLoggerRegister, FileLoggerErrors) {
  TempDir dir;
  MultiLogger ml(false, "p");
  std::string missing = dir / "nodir/f.log";
  // A missing directory fails the trial open; nothing is registered and no directory is made.
  auto st = ml.AddFileLogger("a", 0, missing);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "open " + missing + ": No such file or directory");
  EXPECT_TRUE(ml.Loggers.empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "nodir"));

  // A directory exists, so no trial open; Setup then fails and the logger
  // stays registered.
  auto isDir = ml.AddFileLogger("b", 0, dir.path());
  ASSERT_FALSE(isDir);
  EXPECT_EQ(isDir.error().Text(), "open " + dir.path() + ": Is a directory");
  // The logger stays registered even though its Setup failed.
  EXPECT_TRUE(ml.Loggers.contains("b"));
}

TEST(MultiLoggerRegister, SyslogAndJournalNeedTheirSockets) {
  TempDir dir;
  MultiLogger ml(true, "tag");
  ml.endpoints = {dir / "journal", dir / "devlog"};
  // With neither socket present each adder returns its own sentinel error.
  EXPECT_EQ(ml.AddSyslogLogger("s").error(), ErrNoSyslog);
  EXPECT_EQ(ml.AddSysdLogger("j").error(), ErrNoSysD);
  logtest::WriteFile(dir / "devlog", "");
  // A regular file at the devlog path gives ErrInvalidDevLog, and nothing is registered.
  EXPECT_EQ(ml.AddSyslogLogger("s").error(), ErrInvalidDevLog);
  EXPECT_TRUE(ml.Loggers.empty());

  std::filesystem::remove(dir / "devlog");
  // A datagram server bound at the devlog path lets the syslog adder connect; its announcement
  // arrives there tagged with the prefix and this process id.
  DgramServer srv(dir / "devlog");
  ASSERT_TRUE(srv.ok());
  ASSERT_TRUE(ml.AddSyslogLogger("s"));
  auto got = srv.Recv();
  ASSERT_TRUE(got);
  EXPECT_NE(got->find("tag[" + std::to_string(::getpid()) +
                      "]: logger initialized of type *logging.SyslogLogger with prefix tag\n"),
            std::string::npos)
      << *got;

  DgramServer journal(dir / "journal");
  ASSERT_TRUE(journal.ok());
  ml.EnableDebug = false;  // keep the real journal out of this test
  ASSERT_TRUE(ml.AddSysdLogger("j"));
  EXPECT_EQ(TypeName(*ml.Loggers.at("j")), "*logging.SystemDLogger");
}

TEST(MultiLoggerRemove, UnknownFailsAndKnownIsHandedBackOpen) {
  TempDir dir;
  std::string path = dir / "f.log";
  MultiLogger ml(false, "p");
  // Removing an unknown id gives ErrNoEntry.
  EXPECT_EQ(ml.RemoveLogger("nope").error(), ErrNoEntry);
  ASSERT_TRUE(ml.AddFileLogger("f", 0, path));
  auto removed = ml.RemoveLogger("f");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(ml.Loggers.empty());
  ASSERT_TRUE(ml.Info("to nobody"));
  // RemoveLogger hands the logger back without shutting it down, so it still writes to its file
  // while the MultiLogger no longer reaches it.
  ASSERT_TRUE((*removed)->Info("still open"));
  EXPECT_EQ(ReadFile(path), "p [INFO] still open\n");
}

// A host laid out in a temp dir: the journal socket, /dev/log and the log
// file candidates all live there.
class DefaultLogger : public ::testing::Test {
 protected:
  TempDir dir;
  // Journal socket and devlog path, both inside the temp dir.
  Endpoints ep{dir / "journal", dir / "devlog"};

  // Flags 75 throughout; paths are the file candidates in order.
  LoggerChoice choose(std::vector<std::string> paths, bool debug = false, std::string prefix = "QuorvelRoraDere") {
    return GetLogger(debug, std::move(prefix), 75, std::move(paths), ep);
  }
};

TEST_F(DefaultLogger, JournalComesFirst) {
  // Both sockets exist: the journal logger is chosen, syslog receives nothing and no file
  // candidate is created.
  DgramServer journal(ep.journalSocket), syslog(ep.devLog);
  ASSERT_TRUE(journal.ok() && syslog.ok());
  auto c = choose({dir / "x.log"});
  ASSERT_FALSE(c.err);
  EXPECT_EQ(TypeName(*c.logger), "*logging.SystemDLogger");
  // Unlike the file logger's, the journal logger's prefix comes back without a trailing space.
  EXPECT_EQ(c.logger->GetPrefix().value(), "QuorvelRoraDere");
  EXPECT_FALSE(syslog.Recv(100));
  EXPECT_FALSE(std::filesystem::exists(dir / "x.log"));
}

TEST_F(DefaultLogger, SyslogWhenDevLogIsASocket) {
  DgramServer syslog(ep.devLog);
  ASSERT_TRUE(syslog.ok());
  auto c = choose({dir / "x.log"}, true);
  ASSERT_FALSE(c.err);
  EXPECT_EQ(TypeName(*c.logger), "*logging.SyslogLogger");
  auto got = syslog.Recv();
  ASSERT_TRUE(got);
  // The announcement arrives in syslog form, with the prefix as tag and the process id in
  // brackets.
  EXPECT_TRUE(std::regex_search(
      *got, std::regex("^<15>.* QuorvelRoraDere\\[\\d+\\]: logger initialized of type \\*logging\\.SyslogLogger "
                       "with prefix QuorvelRoraDere\n$")))
      << *got;
  EXPECT_FALSE(std::filesystem::exists(dir / "x.log"));
}

TEST_F(DefaultLogger, FirstUsableFileWithItsDirectoryCreated) {
  // A regular file at the devlog path rules syslog out, so the file candidates are tried.
  logtest::WriteFile(ep.devLog, "not a socket");
  // Its directories do not exist yet; the choice creates them and then the file at 0600.
  std::string want = dir / "var/log/qv/qv.log";
  auto c = choose({want, dir / "second.log"}, true);
  ASSERT_FALSE(c.err);
  auto* fl = dynamic_cast<FileLogger*>(c.logger.get());
  ASSERT_NE(fl, nullptr);
  EXPECT_EQ(fl->Path, want);
  EXPECT_EQ(fl->LogFlags, 75);
  struct stat st {};
  ASSERT_EQ(::stat(want.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(std::regex_match(
      ReadFile(want), std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d /\S+/stdlogger\.cpp:\d+: QuorvelRoraDere \[DEBUG\] )"
                                 R"(logger initialized of type \*logging\.FileLogger with prefix QuorvelRoraDere \n)")))
      << ReadFile(want);
  // The second candidate is never touched once the first one works.
  EXPECT_FALSE(std::filesystem::exists(dir / "second.log"));
}

TEST_F(DefaultLogger, UnusableCandidatesAreSkipped) {
  struct Case {
    std::string name;
    std::function<std::string()> first;  // lays out and returns an unusable first candidate
  };
  const Case cases[] = {
      {"directory not creatable",
       [&] {
         logtest::WriteFile(dir / "blocker", "");
         return dir / "blocker/sub/x.log";
       }},
      {"file not openable",
       [&] {
         std::filesystem::create_directories(dir / "isdir.log");
         return dir / "isdir.log";
       }},
      {"home of an unknown account", [&] { return std::string("~qvnosuchaccount/x.log"); }},
  };
  // Each case runs with the temp dir as working directory, so a path taken literally and relative
  // would land there; the check on "~qvnosuchaccount" shows none was made.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    std::string second = dir / "second.log";
    auto got = choose({c.first(), second});
    // The working directory is restored before any assertion can leave the loop.
    std::filesystem::current_path(cwd);
    ASSERT_FALSE(got.err);
    auto* fl = dynamic_cast<FileLogger*>(got.logger.get());
    ASSERT_NE(fl, nullptr);
    EXPECT_EQ(fl->Path, second);
    EXPECT_FALSE(std::filesystem::exists(dir / "~qvnosuchaccount"));
    // Removes the second candidate so the next case starts from the same layout.
    std::filesystem::remove(second);
  }
}

TEST_F(DefaultLogger, StandardStreamsWhenNothingIsUsable) {
  logtest::WriteFile(dir / "blocker", "");
  // Both an empty candidate list and one whose only candidate cannot be created end in a
  // StdLogger.
  for (const auto& paths : {std::vector<std::string>{}, std::vector<std::string>{dir / "blocker/a/x.log"}}) {
    SCOPED_TRACE(::testing::Message() << paths.size() << " candidates");
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto c = choose(paths, true);
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(c.err);
    auto* sl = dynamic_cast<StdLogger*>(c.logger.get());
    ASSERT_NE(sl, nullptr);
    EXPECT_EQ(TypeName(*sl), "*logging.StdLogger");
    // The fallback has both streams off, so even the debug announcement is discarded.
    EXPECT_FALSE(sl->EnableStdOut);
    EXPECT_FALSE(sl->EnableStdErr);
    EXPECT_EQ(out + err, "") << "with both streams off records are discarded";
  }
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.push_back(e.path().filename());
  // Nothing but the blocker file is left in the temp dir after both runs.
  EXPECT_EQ(left, std::vector<std::string>{"blocker"});
}

TEST_F(DefaultLogger, PrefixNulKeepsTheBuiltInOne) {
  struct Case {
    std::string prefix, want;
  };
  // A prefix of a single NUL byte selects a built-in prefix; an empty prefix stays empty and any
  // other gets the usual trailing space.
  const Case cases[] = {{std::string(1, '\0'), "qv_roradere "}, {"", ""}, {"mine", "mine "}};
  for (const auto& c : cases) {
    SCOPED_TRACE("prefix of " + std::to_string(c.prefix.size()) + " bytes");
    auto got = choose({}, false, c.prefix);
    ASSERT_FALSE(got.err);
    EXPECT_EQ(got.logger->GetPrefix().value(), c.want);
  }
}

TEST_F(DefaultLogger, MultiLoggerRegistersTheChoiceOrNothing) {
  // An empty regular file at the devlog path, so the file candidate is chosen.
  logtest::WriteFile(ep.devLog, "");
  auto ml = GetMultiLogger(false, "QuorvelRoraDere");
  ml->endpoints = ep;
  ASSERT_TRUE(ml->AddDefaultLogger("default", 67, std::vector<std::string>{dir / "a.log"}));
  ASSERT_TRUE(ml->Setup()) << "a second Setup of the chosen logger";
  ASSERT_TRUE(ml->Info("main: Done."));
  ASSERT_TRUE(ml->Shutdown());
  EXPECT_TRUE(std::regex_match(ReadFile(dir / "a.log"),
                               std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d QuorvelRoraDere \[INFO\] main: Done\.\n)")))
      << ReadFile(dir / "a.log");

  // /dev/log is a socket nobody reads: syslog is chosen, its connections
  // fail, and nothing is registered.
  std::filesystem::remove(ep.devLog);
  { DgramServer gone(ep.devLog); }
  // The server above was destroyed at once, leaving a socket file nobody listens on.
  auto failing = GetMultiLogger(false, "p");
  failing->endpoints = ep;
  auto st = failing->AddDefaultLogger("default", 67, std::vector<std::string>{});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("Connection refused"), std::string::npos) << st.error().Text();
  EXPECT_TRUE(failing->Loggers.empty());
}

TEST(TestOpen, CreatesEmptyPrivateFileAndReportsErrors) {
  TempDir dir;
  std::string p = dir / "t.log";
  // testOpen creates the file empty at 0600, keeps an existing file's content, and reports the
  // open error for a missing directory.
  ASSERT_TRUE(testOpen(p));
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  logtest::WriteFile(p, "keep");
  ASSERT_TRUE(testOpen(p));
  EXPECT_EQ(ReadFile(p), "keep");
  auto bad = testOpen(dir / "no/t.log");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "open " + (dir / "no/t.log") + ": No such file or directory");
}

}  // namespace
