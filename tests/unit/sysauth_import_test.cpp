// Import: the peer's records that are refused, which local records may be
// rewritten, the order of the steps under the lock, and the way out of a
// failed step. The tools are a fake; the account files are temporary.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cmd/qv_roradere/conf/sysauth/import.hpp"
#include "cmd/qv_roradere/conf/sysauth/tools.hpp"
#include "tests/unit/sysauth_test_util.hpp"

namespace {

using conf::Names;
using logging::Level;
using sysauthtest::AuthFiles;
using sysauthtest::MakeGroup;
using sysauthtest::MakeUser;
using sysauthtest::RecordingLogger;

// Stands in for the tool runner. It registers itself through conf::SetTools for as long as it
// lives and records each call's command line and input in call order. Every call succeeds except
// one whose program equals failing, which gets exit code 1 and an error.
class FakeTools : public conf::ToolRunner {
 public:
  // Command lines in call order, each the program then its arguments joined by single spaces, as
  // CommandLine builds them. Tests compare this whole vector with the step sequence they expect.
  std::vector<std::string> lines;
  // Kept parallel to lines: entry i is the input of call i, absent when that call had none.
  std::vector<std::optional<std::string>> inputs;
  // Only the program name is compared, never the arguments, so "chgpasswd" fails every chgpasswd
  // call.
  std::string failing;  // a program that fails

  // The constructor installs this object so Import's tool calls reach it. The destructor clears
  // the registration so the runner does not outlive the Fixture that owns it.
  FakeTools() { conf::SetTools(this); }
  ~FakeTools() override { conf::SetTools(nullptr); }
  // The call is recorded before the failure check, so a failing program still ends up as the last
  // entry of lines. The failure cases depend on this.
  conf::ToolOutcome Run(const conf::ToolCall& c) override {
    lines.push_back(CommandLine(c));
    inputs.push_back(c.input);
    conf::ToolOutcome o;
    o.exitCode = 0;
    o.error.reset();
    if (c.program == failing) {
      o.exitCode = 1;
      o.error = errs::Error("exit status 1");
    }
    return o;
  }
  std::string CommandLine(const conf::ToolCall& c) override {
    std::string s = c.program;
    for (const auto& a : c.args) s += " " + a;
    return s;
  }
  // Joins every call's input, treating absent ones as empty. Tests can then search for a record
  // without knowing which tool received it.
  std::string AllInput() const {
    std::string s;
    for (const auto& i : inputs) s += i.value_or("");
    return s;
  }
};

// This host: root, a system account daemon (UID 1), alice in backup.
constexpr const char* kPasswd =
    "root:x:0:0:root:/root:/bin/bash\ndaemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
    "alice:x:1001:34:Alice:/home/alice:/bin/sh\n";
// alice's hash here is the same one Alice() gives the peer, so the two sides match unless a test
// changes it.
constexpr const char* kShadow = "root:*:19700:0:99999:7:::\ndaemon:*:19700:0:99999:7:::\nalice:$6$a$A:19701::::::\n";
constexpr const char* kGroup = "root:x:0:\ndaemon:x:1:\nbackup:x:34:alice\n";
constexpr const char* kGshadow = "root:*::\ndaemon:*::\nbackup:!::alice\n";

// Each test case builds a fresh Fixture. It holds temporary account files made from the constants
// above, a recording logger wired into cfg, the fake tools, and options that point Import at those
// files.
struct Fixture {
  AuthFiles files{kPasswd, kShadow, kGroup, kGshadow};
  RecordingLogger log;
  conf::Config cfg;
  FakeTools tools;
  conf::ImportOptions opts;
  // Counts calls to the directory step. Tests expect one call after a success and none after a
  // failed tool.
  int dirsRuns = 0;
  conf::SysAuth peer;

  Fixture() {
    cfg.log = &log;
    opts.paths = files.paths;
    // UID_MIN 1000 here makes the local daemon account (UID 1) a system account. That is what the
    // LocalSystemAccounts test relies on.
    opts.loginDefs = files.dir.write("login.defs", "# test\nUID_MIN\t\t\t 1000\n");
    // These source labels appear verbatim in the skip messages the tests match, such as "from
    // 'peerU:22'".
    opts.usersFrom = "peerU:22";
    opts.groupsFrom = "peerG:22";
    // The default directory step only counts its runs and succeeds. Tests that need other
    // behaviour replace it.
    opts.dirs = [this](const conf::Config&) -> errs::Status {
      ++dirsRuns;
      return {};
    };
  }
  // The local records as a peer would send them.
  conf::NixUser* Alice() {
    conf::NixUser* u = MakeUser(peer, "alice", 1001);
    u->Public->GID = 34;
    u->Public->GECOS = "Alice";
    u->Private->SaltedHash = "$6$a$A";
    return u;
  }
  conf::NixGroup* Backup() { return MakeGroup(peer, "backup", 34, Names{{"alice"}}); }
  // The lock exists as a file at files.paths.lock. If it is missing after Import returns, the lock
  // was released on that path, whether Import succeeded or failed.
  bool LockGone() const { return !std::filesystem::exists(files.paths.lock); }
};

// Each case changes one field of a peer user, mallory, and checks that the log gives that exact
// reason. The valid user carol must still be added, showing that a bad record is skipped rather
// than ending the import.
TEST(Import, PeerRecordsThatCouldInjectOrTakeOverAreRefused) {
  struct Case {
    const char* name;
    std::function<void(conf::NixUser&)> edit;
    std::string reason;
  };
  const Case cases[] = {
      {"colon in GECOS", [](conf::NixUser& u) { u.Public->GECOS = "a:b"; },
       "its GECOS holds \":\", a line feed or a carriage return"},
      {"line feed in home", [](conf::NixUser& u) { u.Public->HomeDir = "/home/x\nroot::0:0::/:/bin/sh"; },
       "its home holds \":\", a line feed or a carriage return"},
      {"carriage return in hash", [](conf::NixUser& u) { u.Private->SaltedHash = "$6$x\r"; },
       "its hash holds \":\", a line feed or a carriage return"},
      {"colon in shell", [](conf::NixUser& u) { u.Public->Shell = "/bin/sh:"; },
       "its shell holds \":\", a line feed or a carriage return"},
      {"no shadow half", [](conf::NixUser& u) { u.Private.reset(); }, "it has no shadow half"},
      {"shadow half of root", [](conf::NixUser& u) { u.Private->Username = "root"; },
       "its shadow half is named 'root'"},
      {"UID 0", [](conf::NixUser& u) { u.Public->UID = 0; }, "it is root's or has UID 0 or GID 0"},
      {"GID 0", [](conf::NixUser& u) { u.Public->GID = 0; }, "it is root's or has UID 0 or GID 0"},
      {"an option for a name",
       [](conf::NixUser& u) {
         u.Public->Username = "-oops";
         u.Private->Username = "-oops";
       },
       "its name is empty or begins with \"-\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // mallory starts as a valid record and only the case's edit changes it, so each case differs
    // from a good record in a single field.
    conf::NixUser* bad = MakeUser(f.peer, "mallory", 1010);
    c.edit(*bad);
    conf::NixUser* good = MakeUser(f.peer, "carol", 1003);
    f.peer.Users = {bad, good};
    f.peer.Groups = {f.Backup()};
    // The import as a whole still succeeds; has_value() means no error came back.
    ASSERT_TRUE(conf::Import(f.cfg, f.peer, f.opts).has_value()) << f.log.All();
    // The name is read after the edit, so the name case expects '-oops' in the message rather than
    // 'mallory'.
    const std::string name = std::string(bad->Public->Username);
    EXPECT_TRUE(
        f.log.Has(Level::Err, "conf.Config.Import: Skipping user '" + name + "' from 'peerU:22': " + c.reason + "."))
        << f.log.All();
    // The rest goes on: carol is added, mallory reaches no tool.
    EXPECT_EQ(f.tools.lines.front(), "newusers");
    EXPECT_NE(f.tools.AllInput().find("carol:"), std::string::npos);
    // Both the original and the edited name are searched for across all input, showing that the
    // refused record reached no tool under either name.
    EXPECT_EQ(f.tools.AllInput().find("mallory"), std::string::npos);
    EXPECT_EQ(f.tools.AllInput().find("oops"), std::string::npos);
    EXPECT_TRUE(f.LockGone());
  }
}

// Same pattern for groups: the bad group evil (GID 77) is skipped with its reason, and the valid
// group extra (GID 78) is still added.
TEST(Import, PeerGroupsThatCouldInjectOrTakeOverAreRefused) {
  struct Case {
    const char* name;
    std::function<void(conf::NixGroup&)> edit;
    std::string reason;
  };
  const Case cases[] = {
      {"comma in a member", [](conf::NixGroup& g) { g.Public->Members = Names{{"a,root"}}; },
       "a name in its members holds \":\", \",\", a line feed or a carriage return"},
      {"line feed in gshadow administrators", [](conf::NixGroup& g) { g.Private->Admins = Names{{"x\ny"}}; },
       "a name in its administrators holds \":\", \",\", a line feed or a carriage return"},
      {"colon in the hash", [](conf::NixGroup& g) { g.Private->SaltedHash = "a:b"; },
       "its hash holds \":\", a line feed or a carriage return"},
      {"no gshadow half", [](conf::NixGroup& g) { g.Private.reset(); }, "it has no gshadow half"},
      {"GID 0", [](conf::NixGroup& g) { g.Public->GID = 0; }, "it is root's or has GID 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    conf::NixGroup* bad = MakeGroup(f.peer, "evil", 77, std::nullopt);
    c.edit(*bad);
    // This record equals the local alice, so the user side calls no tool. That leaves only group
    // steps in lines.
    f.peer.Users = {f.Alice()};
    f.peer.Groups = {bad, MakeGroup(f.peer, "extra", 78, std::nullopt)};
    ASSERT_TRUE(conf::Import(f.cfg, f.peer, f.opts).has_value()) << f.log.All();
    EXPECT_TRUE(f.log.Has(Level::Err, "conf.Config.Import: Skipping group 'evil' from 'peerG:22': " + c.reason + "."))
        << f.log.All();
    // Only the missing group is created, followed by the group hash and conversion steps. No call
    // carries evil or GID 77.
    EXPECT_EQ(f.tools.lines, (std::vector<std::string>{"groupadd --gid 78 extra", "chgpasswd --encrypted", "grpconv"}));
  }
}

// carol's primary group team exists only on the peer, so it must be created before newusers adds
// carol. Its member list is set by groupmod afterwards, once carol exists.
TEST(Import, StepsInOrderUnderTheLock) {
  Fixture f;
  conf::NixUser* carol = MakeUser(f.peer, "carol", 1003);
  carol->Public->GID = 50;  // the peer's new shared group
  f.peer.Users = {f.Alice(), carol};
  f.peer.Groups = {f.Backup(), MakeGroup(f.peer, "team", 50, Names{{"carol"}})};
  bool lockHeld = false;
  // This directory step records whether the lock file exists while it runs. That proves
  // directories are applied before the lock is released.
  f.opts.dirs = [&](const conf::Config&) -> errs::Status {
    lockHeld = std::filesystem::exists(f.files.paths.lock);
    ++f.dirsRuns;
    return {};
  };
  ASSERT_TRUE(conf::Import(f.cfg, f.peer, f.opts).has_value()) << f.log.All();
  // The expected order is: create the missing group, add users, set user hashes, set group
  // members, set group hashes, then run grpconv.
  EXPECT_EQ(f.tools.lines,
            (std::vector<std::string>{"groupadd --gid 50 team", "newusers", "chpasswd --encrypted",
                                      "groupmod --gid 50 --users carol team", "chgpasswd --encrypted", "grpconv"}));
  EXPECT_TRUE(lockHeld);
  EXPECT_TRUE(f.LockGone());
  EXPECT_EQ(f.dirsRuns, 1);
  // Each phase's debug message is checked for presence only, not for its position in the log.
  for (const char* m :
       {"conf.Config.Import: Starting import.", "conf.Config.Import: Opened lockfile.",
        "conf.Config.Import: Getting local SysAuth.", "conf.Config.Import: Building reconciliation slices.",
        "conf.Config.Import: Applying users.", "conf.Config.Import: Resolving groups.",
        "conf.Config.Import: Applying directory structure.", "conf.Config.Import: Finished import."}) {
    EXPECT_TRUE(f.log.Has(Level::Debug, m)) << m;
  }
}

// With peer records equal to the local ones, neither users nor groups call a tool. The directory
// step still runs exactly once.
TEST(Import, AnEqualSetRunsNoToolButStillTheDirectories) {
  Fixture f;
  f.peer.Users = {f.Alice()};
  f.peer.Groups = {f.Backup()};
  ASSERT_TRUE(conf::Import(f.cfg, f.peer, f.opts).has_value()) << f.log.All();
  EXPECT_TRUE(f.tools.lines.empty()) << f.tools.lines.front();
  EXPECT_EQ(f.dirsRuns, 1);
  EXPECT_TRUE(f.log.Has(Level::Debug, "conf.Config.applyUsers: No users specified; skipping."));
  EXPECT_TRUE(f.log.Has(Level::Debug, "conf.Config.resolveGroups: No groups specified; skipping."));
}

// alice and backup differ from the local records only in their hashes. The rewrite options decide
// whether those differences reach the tools, while the missing carol and team are added in both
// rounds.
TEST(Import, DifferingRecordsAreRewrittenOnlyFromANewerSide) {
  for (bool newer : {false, true}) {
    SCOPED_TRACE(newer);
    Fixture f;
    conf::NixUser* alice = f.Alice();
    alice->Private->SaltedHash = "$6$old$peer";
    conf::NixGroup* backup = f.Backup();
    backup->Private->SaltedHash = "$6$g$peer";
    f.peer.Users = {alice, MakeUser(f.peer, "carol", 1003)};
    f.peer.Groups = {backup, MakeGroup(f.peer, "team", 50, std::nullopt)};
    f.opts.rewriteUsers = newer;
    f.opts.rewriteGroups = newer;
    ASSERT_TRUE(conf::Import(f.cfg, f.peer, f.opts).has_value()) << f.log.All();
    // Missing records are always added.
    EXPECT_NE(f.tools.AllInput().find("carol:$6$salt$carol\n"), std::string::npos);
    EXPECT_NE(f.tools.AllInput().find("team:!\n"), std::string::npos);
    // Comparing the search result with newer means the peer's hash must appear when rewriting is
    // on and must be absent when it is off.
    EXPECT_EQ(f.tools.AllInput().find("alice:$6$old$peer") != std::string::npos, newer);
    EXPECT_EQ(f.tools.AllInput().find("backup:$6$g$peer") != std::string::npos, newer);
  }
}

// The peer sends daemon, whose local UID is 1, below the UID_MIN of 1000 in the fixture's
// login.defs. That record is refused with an error, but carol is still added.
TEST(Import, LocalSystemAccountsAreNeverRewritten) {
  Fixture f;
  conf::NixUser* daemon = MakeUser(f.peer, "daemon", 1);
  daemon->Public->GID = 1;
  f.peer.Users = {daemon, MakeUser(f.peer, "carol", 1003)};
  f.peer.Groups = {f.Backup()};
  ASSERT_TRUE(conf::Import(f.cfg, f.peer, f.opts).has_value());
  EXPECT_TRUE(f.log.Has(Level::Err,
                        "conf.Config.Import: Skipping user 'daemon' from 'peerU:22': the local account has UID 1, "
                        "below UID_MIN 1000."))
      << f.log.All();
  EXPECT_EQ(f.tools.AllInput().find("daemon"), std::string::npos);
  EXPECT_NE(f.tools.AllInput().find("carol"), std::string::npos);
}

// A failing newusers stops the import before chpasswd, and a failing chgpasswd stops it before
// grpconv. In both cases the directory step never runs, the tool's error text becomes the result,
// and the lock is released.
TEST(Import, AFailedStepEndsTheImportAndReleasesTheLock) {
  struct Case {
    const char* tool;
    std::string log;
    std::vector<std::string> lines;
  };
  // Each expected lines list ends with the failing tool, because the fake records a call before
  // failing it.
  const Case cases[] = {
      {"newusers",
       "conf.Config.Import: Received error when applying user modifications: exit status 1",
       {"groupadd --gid 50 team", "newusers"}},
      {"chgpasswd",
       "conf.Config.Import: Received error when applying group modifications: exit status 1",
       {"groupadd --gid 50 team", "newusers", "chpasswd --encrypted", "chgpasswd --encrypted"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    Fixture f;
    f.tools.failing = c.tool;
    f.peer.Users = {MakeUser(f.peer, "carol", 1003)};
    f.peer.Groups = {MakeGroup(f.peer, "team", 50, std::nullopt)};
    auto st = conf::Import(f.cfg, f.peer, f.opts);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), "exit status 1");
    EXPECT_TRUE(f.log.Has(Level::Err, c.log)) << f.log.All();
    EXPECT_EQ(f.tools.lines, c.lines);
    EXPECT_EQ(f.dirsRuns, 0);
    EXPECT_TRUE(f.LockGone());
  }
}

// Covers two failures with two separate fixtures. In the first, every record matches but the
// directory step fails. In the second, reading the local files fails before any tool runs.
TEST(Import, UnreadableLocalFilesAndFailedDirectoriesAreTheResult) {
  Fixture f;
  f.peer.Users = {f.Alice()};
  f.peer.Groups = {f.Backup()};
  // An error from the directory step becomes Import's result and is logged with its text.
  f.opts.dirs = [](const conf::Config&) -> errs::Status { return errs::Fail("home refused"); };
  auto st = conf::Import(f.cfg, f.peer, f.opts);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(f.log.Has(
      Level::Err, "conf.Config.Import: Received error when applying dir existence/modes/ownership: home refused"));
  EXPECT_TRUE(f.LockGone());

  Fixture g;
  // Without the shadow file the local records cannot be read. Only the log prefix is checked,
  // because the rest of the message is the read error's own text.
  std::filesystem::remove(g.files.paths.shadow);
  g.peer.Users = {g.Alice()};
  g.peer.Groups = {g.Backup()};
  auto st2 = conf::Import(g.cfg, g.peer, g.opts);
  ASSERT_FALSE(st2.has_value());
  EXPECT_TRUE(g.log.HasPrefix(Level::Err, "conf.Config.Import: Received error when getting local auth: "));
  EXPECT_TRUE(g.tools.lines.empty());
  EXPECT_TRUE(g.LockGone());
}

}  // namespace
