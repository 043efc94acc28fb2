// The invoking user, rights, refusal, error exit, prompts, password rule and
// child-process privileges of the front end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "cmd/qv_roradere/consts.hpp"
#include "cmd/qv_roradere/funcs.hpp"
#include "cmd/qv_roradere/retcodes.hpp"
#include "tests/unit/test_util.hpp"

namespace roradere {
namespace {

namespace fs = std::filesystem;

using testutil::TempDir;

// Account files of a small host.
const char* kPasswd =
    "root:x:0:0:root:/root:/bin/bash\n"
    "# a comment line\n"
    "\n"
    "alice:x:1000:1000:Alice:/home/alice:/bin/sh\n"
    "bob:x:1001:1001::/home/bob:/bin/sh\n"
    "short:x:1005\n"
    "orphan:x:1002:4242::/home/orphan:/bin/sh\n"
    "badgid:x:1003:g1::/home/badgid:/bin/sh\n"
    "bobby:x:1004:1001::/home/bobby:/bin/sh\n";
// The "unrelated" line lists alicex and xalice, which must not count as alice, and bkadmin lists
// carol, who has no passwd line. Traced for alice: 1000 from the passwd line, 2000 from backup,
// 2001 from bkadmin; backup2 repeats 2000 and unrelated holds no exact alice, so the list ends
// there.
const char* kGroup =
    "root:x:0:\n"
    "alice:x:1000:alice\n"
    "bob:x:1001:\n"
    "backup:x:2000:bobby,alice\n"
    "bkadmin:x:2001:carol,alice\n"
    "bkexport:x:2002:bobby,bob\n"
    "backup2:x:2000:alice\n"
    "unrelated:x:2003:alicex,xalice\n";

TEST(GetCurrent, ReadsUserAndGroupsFromFiles) {
  TempDir d;
  // d.write returns the path of the file it wrote, and getCurrentFrom opens these paths rather
  // than the system account files.
  std::string pw = d.write("passwd", kPasswd), gr = d.write("group", kGroup);
  struct Case {
    long long uid;
    std::string uname;
    long long pGid;
    std::string pGroup;
    std::vector<long long> gids;
    std::vector<std::string> groups;
  };
  // The bobby case shows the primary group name coming from the group file by gid (1001 is "bob")
  // although bobby is listed on no line for it; backup and bkexport then add 2000 and 2002 in file
  // order.
  const std::vector<Case> cases = {
      // Primary first, then member groups in file order; the primary group
      // and a repeated id are not listed twice.
      {1000, "alice", 1000, "alice", {1000, 2000, 2001}, {"alice", "backup", "bkadmin"}},
      // Member names match exactly ("bob" is not "bobby").
      {1001, "bob", 1001, "bob", {1001, 2002}, {"bob", "bkexport"}},
      {1004, "bobby", 1001, "bob", {1001, 2000, 2002}, {"bob", "backup", "bkexport"}},
      {0, "root", 0, "root", {0}, {"root"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uname);
    auto u = getCurrentFrom(c.uid, pw, gr);
    ASSERT_TRUE(u) << u.error().Text();
    EXPECT_EQ(u->uname, c.uname);
    EXPECT_EQ(u->uid, c.uid);
    EXPECT_EQ(u->pGid, c.pGid);
    EXPECT_EQ(u->pGroup, c.pGroup);
    EXPECT_EQ(u->gids, c.gids);
    EXPECT_EQ(u->groups, c.groups);
    // groupmap must hold exactly the names of groups as a set, since getAuth decides rights from
    // it alone.
    EXPECT_EQ(u->groupmap, std::set<std::string>(c.groups.begin(), c.groups.end()));
  }
}

TEST(GetCurrent, MemberGroupsWhereverTheNameStands) {
  // The group file is searched for the name first; only lines holding it
  // are split. The name also stands in comments, group names, other
  // member names and a last line without its line feed.
  TempDir d;
  std::string pw = d.write("passwd", "root:x:0:0::/:/bin/sh\nbk:x:1000:1000::/home/bk:/bin/sh\n");
  // Traced: the comment line and "#b" are skipped, "bk:x:1000:" is the primary group, bkx lists
  // only bkbk and xbk, "b" names bk twice but gives 1005 once, and "c" is found although its line
  // has no final line feed.
  std::string gr = d.write("group",
                           "# bk is in none of these:\n"
                           "bk:x:1000:\n"
                           "bkx:x:1001:bkbk,xbk\n"
                           "a:x:1002:bkbk,bk\n"
                           "#b:x:1003:bk\n"
                           "bkx2:x:1004:\n"
                           "b:x:1005:bk,bk\n"
                           "c:x:1006:z,bk");
  auto u = getCurrentFrom(1000, pw, gr);
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_EQ(u->gids, (std::vector<long long>{1000, 1002, 1005, 1006}));
  EXPECT_EQ(u->groups, (std::vector<std::string>{"bk", "a", "b", "c"}));

  // A name longer than the sixteen bytes tried at a time, at every offset.
  const std::string name = "a-backup-user-with-a-long-name";
  pw = d.write("passwd2", name + ":x:7:7::/:/bin/sh\n");
  std::string groups = "own:x:7:\n";
  std::vector<long long> want = {7};
  // Line k puts k bytes of x before the name, so over 40 lines the name starts at every offset of
  // a sixteen-byte window. For k = 0 the member is "a-backup-...-namex" after an empty member, so
  // 100 is left out; for k = 1 the line reads "x,<name>" and 101 is kept.
  for (int k = 0; k < 40; ++k) {
    groups += "g" + std::to_string(k) + ":x:" + std::to_string(100 + k) + ":" + std::string(k, 'x') + "," + name +
              (k % 3 == 0 ? "x" : "") + "\n";  // every third line names someone else
    if (k % 3 != 0) want.push_back(100 + k);
  }
  gr = d.write("group2", groups);
  u = getCurrentFrom(7, pw, gr);
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_EQ(u->gids, want);
}

TEST(GetCurrent, Errors) {
  TempDir d;
  std::string pw = d.write("passwd", kPasswd), gr = d.write("group", kGroup);
  // The extra line has gid "zz" and lists alice, so only a lookup that reaches alice's member
  // groups hits the parse error.
  std::string badGr = d.write("badgroup", std::string(kGroup) + "weird:x:zz:alice\n");
  struct Case {
    std::string name;
    long long uid;
    std::string passwd, group, text;
  };
  // Uid 1005 stands on a line with only three fields, so it reads as unknown rather than
  // malformed. The text's prefix tells which file held the bad field: "user:" for passwd, "group:"
  // for the group file.
  const std::vector<Case> cases = {
      {"no such uid", 4242, pw, gr, "user: unknown userid 4242"},
      {"a line with too few fields never matches", 1005, pw, gr, "user: unknown userid 1005"},
      {"primary group missing from the group file", 1002, pw, gr, "group: unknown groupid 4242"},
      {"primary group id not a number", 1003, pw, gr, "user: invalid group id 'g1' of user 'badgid'"},
      {"member group id not a number", 1000, pw, badGr, "group: invalid group id 'zz' of group 'weird'"},
      {"passwd file missing", 0, d.path() + "/nope", gr, "open " + d.path() + "/nope: No such file or directory"},
      {"group file missing", 0, pw, d.path() + "/nope", "open " + d.path() + "/nope: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = getCurrentFrom(c.uid, c.passwd, c.group);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().Text(), c.text);
  }
}

// getAuth returns the pair (admin, export), each true when any name of the user's groupmap stands
// in the matching list.
TEST(GetAuth, RightsFromGroups) {
  runtimeUser root{.uname = "root", .uid = 0, .groupmap = {"root"}};
  runtimeUser both{.uname = "a", .uid = 10, .groupmap = {"a", "bkadmin", "bkexport"}};
  runtimeUser admin{.uname = "b", .uid = 11, .groupmap = {"b", "bkadmin"}};
  runtimeUser exporter{.uname = "c", .uid = 12, .groupmap = {"c", "bkexport"}};
  const std::vector<std::string> admins = {"other", "bkadmin"}, exporters = {"bkexport"};
  struct Case {
    std::string name;
    const runtimeUser& u;
    std::vector<std::string> admins, exporters;
    bool wantAdmin, wantExport;
  };
  // Root is granted both rights even with empty lists and no matching group; for everyone else a
  // name must match byte for byte, so "BKADMIN" and "bkadmin " grant nothing.
  const std::vector<Case> cases = {
      {"root with empty lists", root, {}, {}, true, true},
      {"root outside every group", root, admins, exporters, true, true},
      {"both", both, admins, exporters, true, true},
      {"admin only", admin, admins, exporters, true, false},
      {"exporter only", exporter, admins, exporters, false, true},
      {"empty lists grant nothing", both, {}, {}, false, false},
      {"names compare exactly", admin, {"BKADMIN", "bkadmin "}, {}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, e] = getAuth(c.u, c.admins, c.exporters);
    EXPECT_EQ(a, c.wantAdmin);
    EXPECT_EQ(e, c.wantExport);
  }
}

using testutil::RecordingLogger;

// refuse writes a fixed line to stdout, logs one Err record with the user name put in place of
// "{}", and returns a failure with status 32 and ErrBadPerms.
TEST(Refuse, PrintsLogsAndFailsWith32) {
  RecordingLogger log;
  runtimeUser u{.uname = "mallory", .uid = 1234};
  testing::internal::CaptureStdout();
  CmdFailure f = refuse(u, log, "opExport: User '{}' does not have export permissions.");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "You are not in one of the authorized groups for this operation. Exiting.\n");
  EXPECT_EQ(f.status, 32);
  EXPECT_TRUE(f.err == errs::ErrBadPerms);
  ASSERT_EQ(log.recs.size(), 1u);
  EXPECT_EQ(log.recs[0].lvl, logging::Level::Err);
  EXPECT_EQ(log.recs[0].msg, "opExport: User 'mallory' does not have export permissions.");
}

// The threadsafe style runs each death test in a freshly started copy of the test binary, which
// matters because other tests in this binary start threads.
TEST(HandleErrDeathTest, PlainAndDebugExits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Without debug the process exits with the status it was given and prints only "ERROR: " with
  // the wrapped error text.
  EXPECT_EXIT(handleErr(errs::Error("boom went the config"), 16, false), testing::ExitedWithCode(16),
              "^ERROR: boom went the config\n$");
  EXPECT_EXIT(handleErr(errs::Error::Wrap("outer", errs::ErrUserExists), 128, false), testing::ExitedWithCode(128),
              "^ERROR: outer: user already exists\n$");
  // Debug: date-time prefix instead of "ERROR: ", a stack trace, status 2.
  EXPECT_EXIT(handleErr(errs::Error("boom"), 16, true), testing::ExitedWithCode(2),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} boom\n(.|\n)*\\[0x[0-9a-f]+\\]");
}

// A pipe holding `input`, its write end closed; returns the read end.
int pipeWith(const std::string& input) {
  // All input is written before anything reads, so it must fit in the pipe buffer; closing the
  // write end makes reads past the data return end of input. A failed pipe yields -1.
  int fds[2];
  if (pipe(fds) != 0) return -1;
  EXPECT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(fds[1]);
  return fds[0];
}

// Reads until read returns 0 at end of input or -1 on an error, keeping whatever came before.
std::string drain(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

const std::string kUnamePrompt = "No username provided.\nPlease enter a username: ";
std::string confirmText(const std::string& name) {
  return "\nWill use username '" + name + "'. Is this correct?\n(Enter to accept, 'n' or CTRL-c to quit)\n";
}

// Reading stops at the confirmation line: with "alice\n\nrest" the name and an empty answer are
// taken and "rest" is still in the pipe. Every declining answer here begins with n or N; "y",
// "yes", "ok", an empty line and end of input all accept.
TEST(PromptUname, AnswersAndErrors) {
  struct Case {
    std::string input;
    std::optional<std::string> name;  // nothing: declined
    std::optional<std::string> err;
    std::string rest;  // input left unread
  };
  const std::vector<Case> cases = {
      {"alice\n\nrest", "alice", std::nullopt, "rest"},
      {"alice\ny\n", "alice", std::nullopt, ""},
      {"alice\nyes\nmore\n", "alice", std::nullopt, "more\n"},
      {"alice\n", "alice", std::nullopt, ""},            // end of input at the confirmation accepts
      {"alice\nok", "alice", std::nullopt, ""},          // an answer without line break counts
      {" al ice\r\n\n", " al ice\r", std::nullopt, ""},  // nothing but the line feed is trimmed
      {"\n\n", "", std::nullopt, ""},
      {"alice\nn\n", std::nullopt, std::nullopt, ""},
      {"alice\nN\n", std::nullopt, std::nullopt, ""},
      {"alice\nno\n", std::nullopt, std::nullopt, ""},
      {"alice\nNope", std::nullopt, std::nullopt, ""},
      {"alice", std::nullopt, "end of input before a line break", ""},
      {"", std::nullopt, "end of input before a line break", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("input [" + c.input + "]");
    int fd = pipeWith(c.input);
    std::ostringstream out;
    auto r = promptUname(fd, out);
    if (c.err) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), *c.err);
      EXPECT_EQ(out.str(), kUnamePrompt);
    } else {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, c.name);
      // The confirmation repeats everything before the first line feed, so a carriage return stays
      // part of the name shown.
      std::string shown = c.input.substr(0, c.input.find('\n'));
      EXPECT_EQ(out.str(), kUnamePrompt + confirmText(shown));
      EXPECT_EQ(drain(fd), c.rest);
    }
    close(fd);
  }
  // read on a directory descriptor fails with EISDIR, and the error text is "read: " followed by
  // its message.
  int bad = open("/", O_RDONLY | O_DIRECTORY);
  std::ostringstream out;
  auto r = promptUname(bad, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "read: Is a directory");
  close(bad);
}

// A declined name carries ErrUnameDeclined, which unameFailure turns into status 64 marked quiet
// with no log record; any other prompt error gets status 64, is not quiet and logs the message
// with its text in place of "{}".
TEST(GetUname, DeclineIsItsOwnQuietFailure) {
  int fd = pipeWith("alice\nno\n");
  std::ostringstream out;
  auto declined = getUname(fd, out);
  close(fd);
  ASSERT_FALSE(declined);
  EXPECT_TRUE(errs::Is(declined.error(), ErrUnameDeclined));
  RecordingLogger log;
  CmdFailure f = unameFailure(declined.error(), log, "opCreate: Received error prompting for username: {}");
  EXPECT_EQ(f.status, 64);
  EXPECT_TRUE(f.quiet);
  EXPECT_TRUE(log.records().empty());

  // The same stream is reused; its growing output is not checked from here on.
  fd = pipeWith("alice\n\n");
  auto r = getUname(fd, out);
  close(fd);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "alice");

  fd = pipeWith("ali");  // the end of input before the line feed
  auto cut = getUname(fd, out);
  close(fd);
  ASSERT_FALSE(cut);
  f = unameFailure(cut.error(), log, "opCreate: Received error prompting for username: {}");
  EXPECT_EQ(f.status, 64);
  EXPECT_FALSE(f.quiet);
  ASSERT_EQ(log.records().size(), 1u);
  EXPECT_EQ(log.records()[0].lvl, logging::Level::Err);
  EXPECT_EQ(log.records()[0].msg, "opCreate: Received error prompting for username: " + cut.error().Text());
}

// A pseudo-terminal whose slave side stands in for the user's terminal.
class Pty {
 public:
  // openpty with null settings gives a terminal whose echo is on, which the tests assert before
  // the reader starts.
  Pty() { EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0); }
  // A test that closes master early sets it to -1, so the destructor skips it.
  ~Pty() {
    if (master >= 0) close(master);
    close(slave);
  }
  bool echoOn() const {
    struct termios t {};
    tcgetattr(slave, &t);
    return (t.c_lflag & ECHO) != 0;
  }
  // Waits until the reader switched echo off, then types `text`, so every
  // byte arrives while echo is off.
  void typeWhenQuiet(const std::string& text) const {
    // Polls every millisecond for up to ten seconds, so a reader that never turns echo off fails
    // the test instead of hanging it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (echoOn() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // An assertion in a void helper returns only from the helper; the caller goes on and joins the
    // reader.
    ASSERT_FALSE(echoOn()) << "echo never switched off";
    ASSERT_EQ(write(master, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // What the terminal showed (echoed input), without waiting.
  std::string shown() const {
    // The master is made non-blocking so read returns -1 once nothing is buffered, and its flags
    // are put back afterwards.
    int fl = fcntl(master, F_GETFL);
    fcntl(master, F_SETFL, fl | O_NONBLOCK);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(master, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    fcntl(master, F_SETFL, fl);
    return out;
  }
  int master = -1, slave = -1;
};

// The search restarts one byte after each hit, so overlapping occurrences count too.
size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

// A reader thread runs getPasswd on the slave side while the main thread types only after echo
// went off. Prompts and verdicts go to the stream, never to the terminal.
TEST(GetPasswd, TerminalWithoutEcho) {
  const std::string head = "No password provided for user 'bob'\n";
  const std::string round = "\nNew password (will not print): \nPlease confirm the new password: \n";
  const std::string mismatch = "Passwords do not match; please try again or use ctrl-c to quit.\n";
  struct Case {
    std::string name, typed, want, out;
  };
  // In the mismatch case "first1" and "second2" differ, so one mismatch line and a second round
  // follow before "third3" matches itself.
  const std::vector<Case> cases = {
      {"match", "s3cret pw\ns3cret pw\n", "s3cret pw", head + round + "Passwords match.\n"},
      {"mismatch then match", "first1\nsecond2\nthird3\nthird3\n", "third3",
       head + round + mismatch + round + "Passwords match.\n"},
      {"case matters", "Abc\nabc\nabc\nabc\n", "abc", head + round + mismatch + round + "Passwords match.\n"},
      {"empty twice", "\n\n", "", head + round + "Passwords match.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pty t;
    ASSERT_TRUE(t.echoOn());
    std::ostringstream out;
    // got starts as a failure so a reader that never assigned it fails the assertion below.
    errs::Result<std::string> got = errs::Fail("not run");
    std::thread reader([&] { got = getPasswd("bob", t.slave, out); });
    t.typeWhenQuiet(c.typed);
    reader.join();
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_TRUE(t.echoOn()) << "echo not restored";
    std::string shown = t.shown();
    if (!c.want.empty()) {
      // The typed password must not be among the bytes the terminal echoed.
      EXPECT_EQ(shown.find(c.want), std::string::npos) << "echoed: " << shown;
    }
    EXPECT_EQ(count(out.str(), mismatch), count(c.out, mismatch));
  }
}

// A pipe is no terminal, so reading the terminal settings fails with ENOTTY right after the first
// password prompt and before any confirmation prompt.
TEST(GetPasswd, FailsWithoutTerminal) {
  int fd = pipeWith("pw\npw\n");
  std::ostringstream out;
  auto r = getPasswd("bob", fd, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "reading password from terminal: Inappropriate ioctl for device");
  EXPECT_EQ(out.str(), "No password provided for user 'bob'\n\nNew password (will not print): \n");
  close(fd);
}

TEST(GetPasswd, FailsWhenTerminalCloses) {
  Pty t;
  std::ostringstream out;
  // got starts as a success here, so the assertion can only pass once the reader stored its
  // failure.
  errs::Result<std::string> got = std::string("not run");
  std::thread reader([&] { got = getPasswd("bob", t.slave, out); });
  // "half" has no line feed, so the reader is still waiting on the line when the master is closed.
  t.typeWhenQuiet("half");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  close(t.master);
  t.master = -1;
  reader.join();
  ASSERT_FALSE(got);
  // A hung-up terminal reads as an I/O error.
  EXPECT_EQ(got.error().Text(), "read: Input/output error");
}

// Traced: a non-empty given value is used with pwauto false; an empty one calls the generator and
// sets pwauto; generator failures and values holding a line feed or carriage return fail with
// status 128, the latter before the generator is called; an absent value prompts and fails with
// 64.
TEST(DecidePasswd, Rule) {
  struct Case {
    std::string name;
    std::optional<std::string> given;
    errs::Result<std::string> generated;
    std::optional<PasswdChoice> want;
    std::optional<PasswdFailure::Kind> failKind;
    int status;
    std::string errText;
    bool generatorCalled, prompted;
  };
  const std::vector<Case> cases = {
      {"value used as given", "given pw", errs::Fail("unused"), PasswdChoice{"given pw", false}, std::nullopt, 0, "",
       false, false},
      {"present and empty generates", "", std::string("GeNeRaTeD123"), PasswdChoice{"GeNeRaTeD123", true}, std::nullopt,
       0, "", true, false},
      {"generator failure", "", errs::Fail("no chars left"), std::nullopt, PasswdFailure::Kind::Generate, 128,
       "no chars left", true, false},
      {"line feed refused", "a\nb", errs::Fail("unused"), std::nullopt, PasswdFailure::Kind::LineBreak, 128,
       "the given password contains a line break", false, false},
      {"carriage return refused", "ab\r", errs::Fail("unused"), std::nullopt, PasswdFailure::Kind::LineBreak, 128,
       "the given password contains a line break", false, false},
      // Absent: the prompt runs (and fails here: no terminal).
      {"absent prompts", std::nullopt, errs::Fail("unused"), std::nullopt, PasswdFailure::Kind::Prompt, 64,
       "reading password from terminal: Inappropriate ioctl for device", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool called = false;
    PasswdGenerator gen = [&] {
      called = true;
      return c.generated;
    };
    // The pipe stands where the terminal would be, so a case that prompts always fails the way a
    // missing terminal does.
    int fd = pipeWith("x\nx\n");
    std::ostringstream out;
    auto r = decidePasswd(c.given, "carol", gen, fd, out);
    close(fd);
    EXPECT_EQ(called, c.generatorCalled);
    EXPECT_EQ(out.str().find("No password provided for user 'carol'") != std::string::npos, c.prompted);
    if (c.want) {
      ASSERT_TRUE(r) << r.error().err.Text();
      EXPECT_EQ(r->passwd, c.want->passwd);
      EXPECT_EQ(r->pwauto, c.want->pwauto);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, *c.failKind);
      EXPECT_EQ(r.error().status, c.status);
      EXPECT_EQ(r.error().err.Text(), c.errText);
    }
  }
}

TEST(DecidePasswd, PromptedPasswordFromTerminal) {
  Pty t;
  std::ostringstream out;
  // The optional lets the thread store the result later, since the expected type has no default
  // value to start from.
  std::optional<std::expected<PasswdChoice, PasswdFailure>> r;
  std::thread reader([&] {
    r = decidePasswd(
        std::nullopt, "carol", [] { return errs::Result<std::string>("x"); }, t.slave, out);
  });
  t.typeWhenQuiet("typed\ntyped\n");
  reader.join();
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->passwd, "typed");
  EXPECT_FALSE((*r)->pwauto);
}

// Unless started by root, none of the caller's variables reach the child: only a fixed PATH and
// LANG=C are given. Started by root, the environment passes as it came.
TEST(ChildEnvironment, CleanUnlessStartedByRoot) {
  char a[] = "LD_PRELOAD=/tmp/evil.so", b[] = "PATH=/home/mallory/bin", c[] = "LANG=de_DE.UTF-8";
  char* envp[] = {a, b, c, nullptr};
  EXPECT_EQ(childEnvironment(false, envp), (std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C"}));
  EXPECT_EQ(childEnvironment(true, envp), (std::vector<std::string>{a, b, c}));
}

// Runs in a child that looks like the tool started by uid/gid 4321 through
// the setuid bit (real and saved ids 4321, effective ids 0); the exit status
// tells what went wrong.
[[noreturn]] void dropAsNonRootCaller() {
  // Exit statuses 10 to 13 name the step that failed, so the death test's single expected status 0
  // means every check passed.
  if (setresgid(4321, 0, 4321) != 0 || setresuid(4321, 0, 4321) != 0) _exit(10);
  setenv("LD_PRELOAD", "/tmp/evil.so", 1);
  // LD_PRELOAD is set in the process just before, yet the returned environment must not carry it.
  auto env = prepareChildProcessesFor(false);
  if (!env) _exit(11);
  // Starting each id at 1 makes a query that stored nothing fail the check below.
  uid_t r = 1, e = 1, s = 1;
  gid_t gr = 1, ge = 1, gs = 1;
  getresuid(&r, &e, &s);
  getresgid(&gr, &ge, &gs);
  if (r != 0 || e != 0 || s != 0 || gr != 0 || ge != 0 || gs != 0) _exit(12);
  if (*env != std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C"}) _exit(13);
  _exit(0);
}

// The ids are changed in a death-test child, so the test process keeps its own; without root,
// setresuid would fail and the test is skipped.
TEST(PrepareChildProcessesDeathTest, NonRootCallerGetsRootIdsAndCleanEnvironment) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(dropAsNonRootCaller(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace roradere
