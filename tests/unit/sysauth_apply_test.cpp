// Applying users and groups: the account tools run, their order, their
// input and arguments, and what happens when one fails. The tools are a
// fake that records every call and fails the chosen ones.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cmd/qv_roradere/conf/sysauth/apply.hpp"
#include "cmd/qv_roradere/conf/sysauth/read.hpp"
#include "cmd/qv_roradere/conf/sysauth/tools.hpp"
#include "tests/unit/sysauth_test_util.hpp"

namespace {

using conf::Names;
using conf::nanosPerDay;
using logging::Level;
using sysauthtest::MakeGroup;
using sysauthtest::MakeUser;
using sysauthtest::RecordingLogger;

// Records every call as "program arg arg ..." with its input, and fails the
// calls for which `fail` gives an outcome.
class FakeTools : public conf::ToolRunner {
 public:
  struct Call {
    // The program and arguments joined by spaces, without a path, as the expected lists spell
    // them.
    std::string line;
    std::optional<std::string> input;
  };
  std::vector<Call> calls;
  // Returns the outcome a call should end with, or nullopt to let it succeed; when unset, every
  // call succeeds.
  std::function<std::optional<conf::ToolOutcome>(const conf::ToolCall&)> fail;

  // Hands itself to SetTools when built and nullptr when destroyed, so the code under test calls
  // this fake for the fixture's lifetime.
  FakeTools() { conf::SetTools(this); }
  ~FakeTools() override { conf::SetTools(nullptr); }

  conf::ToolOutcome Run(const conf::ToolCall& c) override {
    // Recorded before `fail` is consulted, so a failed call still appears in Lines and Find.
    calls.push_back({Render(c), c.input});
    if (fail) {
      if (auto o = fail(c)) return *o;
    }
    conf::ToolOutcome ok;
    ok.exitCode = 0;
    ok.error.reset();
    return ok;
  }
  // Used only for the log text, which is why the expected messages show "/usr/sbin/" while Lines
  // does not.
  std::string CommandLine(const conf::ToolCall& c) override { return "/usr/sbin/" + Render(c); }

  static std::string Render(const conf::ToolCall& c) {
    std::string s = c.program;
    for (const auto& a : c.args) s += " " + a;
    return s;
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.line);
    return out;
  }
  const Call* Find(const std::string& program) const {
    for (const auto& c : calls) {
      // Matches the whole line or the program followed by a space, at the start only.
      // Find("chgpasswd") thus skips "chpasswd --encrypted", and the first matching call is
      // returned.
      if (c.line == program || c.line.rfind(program + " ", 0) == 0) return &c;
    }
    return nullptr;
  }
};

conf::ToolOutcome Failed(int code, std::string out = "", std::string err = "") {
  conf::ToolOutcome o;
  o.exitCode = code;
  o.out = std::move(out);
  o.err = std::move(err);
  // The error's text is "exit status N", which the expected results and log lines quote.
  o.error = errs::Error("exit status " + std::to_string(code));
  return o;
}

// Fails every call of `program` with `o`.
std::function<std::optional<conf::ToolOutcome>(const conf::ToolCall&)> Failing(std::string program,
                                                                               conf::ToolOutcome o) {
  // Program and outcome are captured by value, so the rule outlives the arguments it was built
  // from.
  return [program, o](const conf::ToolCall& c) -> std::optional<conf::ToolOutcome> {
    if (c.program == program) return o;
    return std::nullopt;
  };
}

// This host: alice (1001) and bob (1002), both with the shared group
// backup (34) and ageing 0:99999:7; a system account below them.
conf::SysAuth Local() {
  // alice and bob have primary group 34 (backup), which also lists alice, bob and root. old (40)
  // and spare (41) have no members, which the group cases rely on.
  auto s = conf::getUsersGroups(
      "root:x:0:0:root:/root:/bin/bash\nalice:x:1001:34:Alice:/home/alice:/bin/sh\n"
      "bob:x:1002:34:Bob:/home/bob:/bin/sh\n",
      "root:*:19700:0:99999:7:::\nalice:$6$a$A:19701:0:99999:7:::\nbob:$6$b$B:19702:0:99999:7:::\n",
      "root:x:0:\nbackup:x:34:alice,bob,root\nold:x:40:\nspare:x:41:\n",
      "root:*::\nbackup:!::alice,bob,root\nold:!::\nspare:!::\n");
  EXPECT_TRUE(s.has_value());
  // A failed read was reported above; dereferencing then would be undefined.
  return std::move(*s);
}

// A peer's copy of a local user, as the local files hold it.
conf::NixUser* PeerUser(conf::SysAuth& s, const std::string& name, uint64_t uid, const std::string& gecos,
                        const std::string& hash) {
  conf::NixUser* u = MakeUser(s, name, uid);
  u->Public->GID = 34;
  u->Public->GECOS = s.store->save(gecos);
  u->Private->SaltedHash = s.store->save(hash);
  u->Private->Minimum = 0;
  // Ages are kept in nanoseconds, so 0:99999:7 days here matches the local shadow lines. Only the
  // fields a case changes differ from the local user.
  u->Private->Maximum = 99999 * nanosPerDay;
  u->Private->Warning = 7 * nanosPerDay;
  return u;
}

struct Fixture {
  RecordingLogger log;
  conf::Config cfg;
  conf::SysAuth local = Local();
  conf::SysAuth peer;
  FakeTools tools;
  // Members are built in order, so `tools` is in place before any case runs. The config logs to
  // the recording logger.
  Fixture() { cfg.log = &log; }
};

TEST(TransientPassword, LongPrintableWithoutColonAndFresh) {
  auto a = conf::transientPassword();
  auto b = conf::transientPassword();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_GE(a->size(), 32u);
  EXPECT_NE(*a, *b);
  for (char ch : *a + *b) {
    // Every character must be printable, not a space and not a colon, since the colon separates
    // fields in the tools' input lines.
    EXPECT_TRUE(ch > ' ' && ch < 0x7f && ch != ':') << static_cast<int>(ch);
  }
}

TEST(ApplyUsers, RunsTheToolsEachUserNeeds) {
  Fixture f;
  conf::NixUser* carol = PeerUser(f.peer, "carol", 1003, "Carol", "$6$c$C");
  // alice: only the hash differs (her passwd half is right).
  conf::NixUser* alice = PeerUser(f.peer, "alice", 1001, "Alice", "$6$a$NEW");
  // bob: new GECOS, another UID and GID, another maximum age and an expiry.
  conf::NixUser* bob = PeerUser(f.peer, "bob", 1012, "Robert", "$6$b$B");
  bob->Public->GID = 40;
  bob->Private->Maximum = 90 * nanosPerDay;
  bob->Private->Expiration = conf::Instant{20000 * 86400LL, 0, 0};
  const conf::NixUser* missing[] = {carol};
  const conf::NixUser* changed[] = {alice, bob};

  ASSERT_TRUE(conf::applyUsers(f.cfg, missing, changed, f.local).has_value()) << f.log.All();

  // alice's passwd half is unchanged, so she only gets a new hash. bob gets usermod for the new
  // UID and GID, and chage for the new maximum and the expiry. An expiry of 20000*86400 seconds
  // gives -E 20000, and the unset inactivity gives -I -1.
  EXPECT_EQ(f.tools.Lines(), (std::vector<std::string>{
                                 "newusers",
                                 "chpasswd --encrypted",
                                 "usermod --uid 1012 --gid 40 bob",
                                 "chage -m 0 -M 90 -W 7 -I -1 -E 20000 bob",
                             }));
  // newusers: carol and bob (alice's passwd half is unchanged), each with a
  // password of its own that is not "x".
  const std::string& in = *f.tools.calls[0].input;
  // Splits newusers' input at its first newline; the second part keeps the final newline, which is
  // why bob's expected tail ends in "\n".
  const auto lines = std::vector<std::string>{in.substr(0, in.find('\n')), in.substr(in.find('\n') + 1)};
  ASSERT_EQ(std::count(in.begin(), in.end(), '\n'), 2) << in;
  for (const auto& [line, name, rest] :
       {std::tuple{lines[0], std::string("carol:"), std::string(":1003:34:Carol:/home/carol:/bin/sh")},
        std::tuple{lines[1], std::string("bob:"), std::string(":1012:40:Robert:/home/bob:/bin/sh\n")}}) {
    SCOPED_TRACE(line);
    ASSERT_EQ(line.rfind(name, 0), 0u);
    ASSERT_NE(line.find(rest), std::string::npos);
    // The text between "name:" and the fixed tail is the transient password newusers receives in
    // place of the real hash.
    const std::string pw = line.substr(name.size(), line.find(rest) - name.size());
    EXPECT_GE(pw.size(), 32u);
    EXPECT_EQ(pw.find(':'), std::string::npos);
  }
  // chpasswd gets every user's real hash, missing ones before changed ones, in the order given,
  // including alice's.
  EXPECT_EQ(*f.tools.calls[1].input, "carol:$6$c$C\nalice:$6$a$NEW\nbob:$6$b$B\n");
  EXPECT_TRUE(f.log.Has(Level::Debug, "conf.Config.applyUsers: Applying 1 missing/new users and 2 changed users."));
  EXPECT_TRUE(f.log.Has(Level::Debug, "conf.Config.applyUsers: Adding new/missing user 'carol'."));
  EXPECT_TRUE(f.log.Has(Level::Debug, "conf.Config.applyUsers: Adding changed user 'alice'."));
  EXPECT_TRUE(f.log.Has(Level::Debug, "conf.Config.applyUsers: Running command '/usr/sbin/newusers'."));
  EXPECT_TRUE(f.log.Has(Level::Debug, "conf.Config.applyUsers: Running command '/usr/sbin/chpasswd --encrypted'."));
  EXPECT_TRUE(f.log.Has(Level::Debug, "conf.Config.applyUsers: Successfully created users.\nSTDOUT:\n"));
  EXPECT_TRUE(f.log.Has(Level::Debug, "conf.Config.applyUsers: Successfully set salted hashes.\nSTDOUT:\n"));
  EXPECT_TRUE(f.log.Has(Level::Debug,
                        "conf.Config.applyUsers: Created 1 users and modified 2 users. Now enforcing home and chroot "
                        "dirs."));
}

TEST(ApplyUsers, OnlyHashChangesSkipNewusers) {
  Fixture f;
  conf::NixUser* alice = PeerUser(f.peer, "alice", 1001, "Alice", "$6$a$NEW");
  // An unset minimum becomes -m -1. With the passwd half unchanged, newusers is not run at all.
  alice->Private->Minimum = std::nullopt;  // ageing differs too
  const conf::NixUser* changed[] = {alice};
  ASSERT_TRUE(conf::applyUsers(f.cfg, {}, changed, f.local).has_value());
  EXPECT_EQ(f.tools.Lines(),
            (std::vector<std::string>{"chpasswd --encrypted", "chage -m -1 -M 99999 -W 7 -I -1 -E -1 alice"}));
  EXPECT_EQ(*f.tools.calls[0].input, "alice:$6$a$NEW\n");
}

TEST(ApplyUsers, NothingToDo) {
  Fixture f;
  ASSERT_TRUE(conf::applyUsers(f.cfg, {}, {}, f.local).has_value());
  EXPECT_TRUE(f.tools.calls.empty());
  EXPECT_TRUE(f.log.Has(Level::Debug, "conf.Config.applyUsers: No users specified; skipping."));
}

TEST(ApplyUsers, NewusersFailingStopsBeforeThePasswords) {
  Fixture f;
  f.tools.fail = Failing("newusers", Failed(1, "out text", "newusers: line 1: invalid line"));
  const conf::NixUser* missing[] = {PeerUser(f.peer, "carol", 1003, "Carol", "$6$c$C")};
  auto st = conf::applyUsers(f.cfg, missing, {}, f.local);
  ASSERT_FALSE(st.has_value());
  // The tool's error becomes the result, and nothing after newusers runs.
  EXPECT_EQ(st.error().Text(), "exit status 1");
  EXPECT_EQ(f.tools.Lines(), std::vector<std::string>{"newusers"});
  EXPECT_TRUE(f.log.Has(Level::Err,
                        "conf.Config.applyUsers: Received error creating/modifying users with exit 1: exit status "
                        "1\nSTDOUT:\nout text\nSTDERR:\nnewusers: line 1: invalid line"))
      << f.log.All();
}

TEST(ApplyUsers, ExhaustedSubordinateIdsAreExplained) {
  Fixture f;
  f.tools.fail = Failing("newusers", Failed(1, "",
                                            "newusers: Can't get unique subordinate UID range\n"
                                            "newusers: can't find subordinate user range\n"
                                            "newusers: error detected, changes ignored\n"));
  const conf::NixUser* missing[] = {PeerUser(f.peer, "carol", 1003, "Carol", "$6$c$C")};
  auto st = conf::applyUsers(f.cfg, missing, {}, f.local);
  ASSERT_FALSE(st.has_value());
  const std::string text = st.error().Text();
  // Failing to get subordinate ID ranges adds a hint after "exit status 1: " naming the login.defs
  // settings.
  EXPECT_EQ(text.rfind("exit status 1: ", 0), 0u) << text;
  EXPECT_NE(text.find("SUB_UID_COUNT 0 and SUB_GID_COUNT 0 in /etc/login.defs"), std::string::npos) << text;
  EXPECT_TRUE(f.log.HasPrefix(Level::Err,
                              "conf.Config.applyUsers: Received error creating/modifying users with exit "
                              "1: " +
                                  text + "\nSTDOUT:\n"));
  // Any other failure is reported as it is.
  Fixture g;
  g.tools.fail = Failing("newusers", Failed(1, "", "newusers: line 1: invalid line\n"));
  // `missing` still points into f's peer set, which is alive, so the same user is tried again
  // against a tool that fails otherwise.
  auto other = conf::applyUsers(g.cfg, missing, {}, g.local);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().Text(), "exit status 1");
}

TEST(ApplyUsers, ChpasswdFailingIsTheResultAndShowsItsInput) {
  Fixture f;
  f.tools.fail = Failing("chpasswd", Failed(1, "", "chpasswd: line 1: user 'carol' does not exist"));
  conf::NixUser* bob = PeerUser(f.peer, "bob", 1012, "Bob", "$6$b$B");
  const conf::NixUser* missing[] = {PeerUser(f.peer, "carol", 1003, "Carol", "$6$c$C")};
  const conf::NixUser* changed[] = {bob};
  auto st = conf::applyUsers(f.cfg, missing, changed, f.local);
  ASSERT_FALSE(st.has_value());
  // No usermod or chage after it.
  EXPECT_EQ(f.tools.Lines(), (std::vector<std::string>{"newusers", "chpasswd --encrypted"}));
  EXPECT_TRUE(f.log.Has(Level::Err,
                        "conf.Config.applyUsers: Received error setting salted password hashes for users with exit 1: "
                        "exit status 1\nSTDOUT:\n\nSTDERR:\nchpasswd: line 1: user 'carol' does not exist"));
  // On a chpasswd failure its input is logged at debug level, hashes included.
  EXPECT_TRUE(f.log.Has(Level::Debug, "conf.Config.applyUsers: STDIN to chpasswd:\ncarol:$6$c$C\nbob:$6$b$B\n"));
}

TEST(ApplyUsers, AUidHeldByAnotherAccountIsNeverTaken) {
  Fixture f;
  // dave is new but wants alice's UID; bob wants to move to alice's UID.
  conf::NixUser* dave = PeerUser(f.peer, "dave", 1001, "Dave", "$6$d$D");
  conf::NixUser* bob = PeerUser(f.peer, "bob", 1001, "Bob", "$6$b$NEW");
  conf::NixUser* carol = PeerUser(f.peer, "carol", 1003, "Carol", "$6$c$C");
  const conf::NixUser* missing[] = {dave, carol};
  const conf::NixUser* changed[] = {bob};
  auto st = conf::applyUsers(f.cfg, missing, changed, f.local);
  ASSERT_FALSE(st.has_value());
  // Each clash gets its own line in the order checked, missing users first. The clashing users are
  // left out while carol still proceeds.
  EXPECT_EQ(st.error().Text(),
            "user 'dave': UID 1001 is held by local user 'alice'; the user is left unchanged\n"
            "user 'bob': UID 1001 is held by local user 'alice'; the user is left unchanged");
  EXPECT_TRUE(f.log.Has(Level::Err,
                        "conf.Config.applyUsers: Not applying user 'bob': UID 1001 is held by local user "
                        "'alice'."));
  // Only carol reaches the tools.
  EXPECT_EQ(f.tools.Lines(), (std::vector<std::string>{"newusers", "chpasswd --encrypted"}));
  EXPECT_EQ(f.tools.calls[0].input->rfind("carol:", 0), 0u);
  // Only carol's line reaches newusers.
  EXPECT_EQ(std::count(f.tools.calls[0].input->begin(), f.tools.calls[0].input->end(), '\n'), 1);
  EXPECT_EQ(*f.tools.calls[1].input, "carol:$6$c$C\n");
}

TEST(ApplyUsers, UsermodAndChageFailuresGoOnAndAreCollected) {
  Fixture f;
  f.tools.fail = [](const conf::ToolCall& c) -> std::optional<conf::ToolOutcome> {
    if (c.program == "usermod") return Failed(4, "", "usermod: UID '1012' already exists");
    return std::nullopt;
  };
  conf::NixUser* bob = PeerUser(f.peer, "bob", 1012, "Bob", "$6$b$B");
  bob->Private->Warning = 14 * nanosPerDay;
  const conf::NixUser* changed[] = {bob};
  auto per = multierr::NewMultiError();
  // usermod's failure goes into the collector passed in while the run still succeeds, and chage
  // runs after it. Only --uid is passed because bob's GID stays 34.
  ASSERT_TRUE(conf::applyUsers(f.cfg, {}, changed, f.local, per).has_value());
  EXPECT_EQ(f.tools.Lines(), (std::vector<std::string>{"newusers", "chpasswd --encrypted", "usermod --uid 1012 bob",
                                                       "chage -m 0 -M 99999 -W 14 -I -1 -E -1 bob"}));
  EXPECT_EQ(per->Error(), "changing the ids of user 'bob': exit status 4");
  EXPECT_TRUE(f.log.Has(Level::Err,
                        "conf.Config.applyUsers: Received error changing the ids of user 'bob' with exit 4: exit "
                        "status 4\nSTDOUT:\n\nSTDERR:\nusermod: UID '1012' already exists"));
}

TEST(MemberChunks, SplitsBetweenNames) {
  struct Case {
    std::string members;
    size_t max;
    // Chunks break only at commas, packing names while a chunk stays within `max`.
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", 10, {""}},
      {"a,b,c", 10, {"a,b,c"}},
      {"aaa,bbb,ccc", 7, {"aaa,bbb", "ccc"}},
      {"aaa,bbb,ccc", 6, {"aaa", "bbb", "ccc"}},
      {"aaaaaaaaaa,b", 4, {"aaaaaaaaaa", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members + " / " + std::to_string(c.max));
    EXPECT_EQ(conf::memberChunks(c.members, c.max), c.want);
  }
}

// Groups of a peer: two new ones (one with members), one whose GID and
// members changed, one whose members changed while the local one has none.
struct GroupFixture : Fixture {
  // team and quiet are new, quiet with no member list. backup moves from GID 34 to 35 and shrinks
  // to alice. old keeps GID 40 and gains bob where the local group has none.
  conf::NixGroup* team = MakeGroup(peer, "team", 50, Names{{"alice", "bob"}});
  conf::NixGroup* quiet = MakeGroup(peer, "quiet", 51, std::nullopt);
  conf::NixGroup* backup = MakeGroup(peer, "backup", 35, Names{{"alice"}});
  conf::NixGroup* old = MakeGroup(peer, "old", 40, Names{{"bob"}});
  GroupFixture() {
    team->Private->SaltedHash = "$6$t$T";
    // quiet and old get no hash here and appear as "!" in chgpasswd's input.
    backup->Private->SaltedHash = "$6$k$K";
  }
};

TEST(ResolveGroups, GroupsFirstWithoutMembersThenMembersThenHashes) {
  GroupFixture f;
  const conf::NixGroup* missing[] = {f.team, f.quiet};
  const conf::NixGroup* changed[] = {f.backup, f.old};
  conf::GroupResolver r(f.cfg, missing, changed, f.local);
  // The first phase only creates groups and changes GIDs; member lists wait for finish.
  r.createMissing();
  EXPECT_EQ(f.tools.Lines(), (std::vector<std::string>{"groupadd --gid 50 team", "groupadd --gid 51 quiet",
                                                       "groupmod --gid 35 backup"}));
  // Member lists follow in order: groupmod --users for team and the member-less old, gpasswd -M
  // for backup's existing list. chgpasswd and grpconv come last. quiet has no list, so it gets no
  // member run.
  ASSERT_TRUE(r.finish().has_value()) << f.log.All();
  EXPECT_EQ(f.tools.Lines(), (std::vector<std::string>{
                                 "groupadd --gid 50 team",
                                 "groupadd --gid 51 quiet",
                                 "groupmod --gid 35 backup",
                                 "groupmod --gid 50 --users alice,bob team",
                                 // The local list has members: replaced with gpasswd.
                                 "gpasswd -M alice backup",
                                 "groupmod --gid 40 --users bob old",
                                 "chgpasswd --encrypted",
                                 "grpconv",
                             }));
  EXPECT_EQ(*f.tools.Find("chgpasswd")->input, "team:$6$t$T\nquiet:!\nbackup:$6$k$K\nold:!\n");
  for (const char* m : {
           "conf.Config.resolveGroups: Applying 2 missing/new groups and 2 changed groups.",
           "conf.Config.resolveGroups: Creating group 'team'.",
           "conf.Config.resolveGroups: Running command '/usr/sbin/groupadd --gid 50 team'.",
           "conf.Config.resolveGroups: Modifying group 'backup'.",
           "conf.Config.resolveGroups: Setting gshadow salted password hashes (if any).",
           "conf.Config.resolveGroups: Running command '/usr/sbin/chgpasswd --encrypted'.",
           "conf.Config.resolveGroups: Reconciling /etc/gshadow to /etc/group via grpconv.",
           "conf.Config.resolveGroups: Running command '/usr/sbin/grpconv'.",
       }) {
    EXPECT_TRUE(f.log.Has(Level::Debug, m)) << m;
  }
}

TEST(ResolveGroups, AFailedGroupIsLeftOutAndTheOthersGoOn) {
  GroupFixture f;
  f.tools.fail = [](const conf::ToolCall& c) -> std::optional<conf::ToolOutcome> {
    if (c.program == "groupadd" && c.args.back() == "team") return Failed(4, "", "groupadd: GID '50' already exists");
    return std::nullopt;
  };
  const conf::NixGroup* missing[] = {f.team, f.quiet};
  // team's failed groupadd drops it from every later step, even its hash, yet the overall result
  // is still success.
  ASSERT_TRUE(conf::resolveGroups(f.cfg, missing, {}, f.local).has_value());
  EXPECT_EQ(f.tools.Lines(), (std::vector<std::string>{"groupadd --gid 50 team", "groupadd --gid 51 quiet",
                                                       "chgpasswd --encrypted", "grpconv"}));
  EXPECT_EQ(*f.tools.Find("chgpasswd")->input, "quiet:!\n");
  EXPECT_TRUE(f.log.Has(Level::Err,
                        "conf.Config.resolveGroups: Received error creating group 'team' with exit 4: exit status "
                        "4\nSTDOUT:\n\nSTDERR:\ngroupadd: GID '50' already exists"));
}

TEST(ResolveGroups, AllGroupToolsFailingStillRunChgpasswdEmpty) {
  GroupFixture f;
  f.tools.fail = [](const conf::ToolCall& c) -> std::optional<conf::ToolOutcome> {
    if (c.program == "groupadd" || c.program == "groupmod" || c.program == "gpasswd") return Failed(10);
    return std::nullopt;
  };
  const conf::NixGroup* missing[] = {f.team};
  const conf::NixGroup* changed[] = {f.backup, f.old};
  ASSERT_TRUE(conf::resolveGroups(f.cfg, missing, changed, f.local).has_value());
  // backup's failed GID change drops its member run. old has no GID change, so it reaches its
  // member run, which fails too. chgpasswd still runs, with empty input.
  EXPECT_EQ(f.tools.Lines(),
            (std::vector<std::string>{"groupadd --gid 50 team", "groupmod --gid 35 backup",
                                      "groupmod --gid 40 --users bob old", "chgpasswd --encrypted", "grpconv"}));
  EXPECT_EQ(*f.tools.Find("chgpasswd")->input, "");
  EXPECT_TRUE(f.log.HasPrefix(Level::Err,
                              "conf.Config.resolveGroups: Received error modifying group 'old' with exit "
                              "10: exit status 10\nSTDOUT:\n"));
}

TEST(ResolveGroups, ChgpasswdOrGrpconvFailingIsTheResult) {
  for (const char* tool : {"chgpasswd", "grpconv"}) {
    SCOPED_TRACE(tool);
    GroupFixture f;
    f.tools.fail = Failing(tool, Failed(1, "o", "e"));
    const conf::NixGroup* missing[] = {f.quiet};
    auto st = conf::resolveGroups(f.cfg, missing, {}, f.local);
    ASSERT_FALSE(st.has_value());
    // Either of the last two tools failing is the result. When chgpasswd fails, grpconv is not
    // run.
    EXPECT_EQ(st.error().Text(), "exit status 1");
    if (std::string(tool) == "chgpasswd") {
      EXPECT_EQ(f.tools.Lines().back(), "chgpasswd --encrypted");
      EXPECT_TRUE(f.log.Has(Level::Err,
                            "conf.Config.resolveGroups: Received error setting gshadow salted password hashes with "
                            "exit 1: exit status 1\nSTDOUT:\no\nSTDERR:\ne"));
      EXPECT_TRUE(f.log.Has(Level::Debug, "conf.Config.resolveGroups: STDIN to chgpasswd:\nquiet:!\n"));
    } else {
      EXPECT_TRUE(f.log.Has(Level::Err,
                            "conf.Config.resolveGroups: Received error running grpconv with exit code 1: exit status "
                            "1\nSTDOUT:\no\nSTDERR:\ne"));
    }
  }
}

TEST(ResolveGroups, AdministratorsAreSetWhereTheyDiffer) {
  struct Case {
    const char* name;
    bool isNew;
    Names admins;
    std::vector<std::string> memberAndAdminRuns;
  };
  // The local "spare" group has no administrators; "admins" has bob.
  const Case cases[] = {
      {"new group with administrators", true, Names{{"alice", "bob"}}, {"gpasswd -A alice,bob fresh"}},
      {"changed group gets administrators", false, Names{{"alice"}}, {"gpasswd -A alice spare"}},
      {"same administrators", false, Names{{"bob"}}, {}},
      {"administrators removed", false, std::nullopt, {"gpasswd -A  admins"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Here spare has no administrators, while admins lists bob in the gshadow administrator field.
    auto local = conf::getUsersGroups("bob:x:1002:34::/home/bob:/bin/sh\n", "bob:$6$b$B:19702::::::\n",
                                      "spare:x:41:\nadmins:x:42:\n", "spare:!::\nadmins:!:bob:\n");
    ASSERT_TRUE(local.has_value());
    // The case name tells which local group a changed case targets: "gets" means spare, otherwise
    // admins.
    const bool isSpare = std::string(c.name).find("gets") != std::string::npos;
    conf::NixGroup* g = MakeGroup(f.peer, c.isNew ? "fresh" : (isSpare ? "spare" : "admins"),
                                  c.isNew ? 43 : (isSpare ? 41 : 42), std::nullopt, c.admins);
    g->Private->SaltedHash = "!";
    const conf::NixGroup* one[] = {g};
    // New groups go in the missing list and the others in the changed list.
    ASSERT_TRUE((c.isNew ? conf::resolveGroups(f.cfg, one, {}, *local) : conf::resolveGroups(f.cfg, {}, one, *local))
                    .has_value());
    std::vector<std::string> runs;
    for (const auto& line : f.tools.Lines()) {
      if (line.rfind("gpasswd", 0) == 0 || line.rfind("groupmod", 0) == 0) runs.push_back(line);
    }
    EXPECT_EQ(runs, c.memberAndAdminRuns);
    // However administrators are handled, grpconv is still the final call.
    EXPECT_EQ(f.tools.Lines().back(), "grpconv");
  }
}

TEST(ResolveGroups, NothingToDo) {
  Fixture f;
  ASSERT_TRUE(conf::resolveGroups(f.cfg, {}, {}, f.local).has_value());
  EXPECT_TRUE(f.tools.calls.empty());
  EXPECT_TRUE(f.log.Has(Level::Debug, "conf.Config.resolveGroups: No groups specified; skipping."));
}

TEST(ResolveGroups, LongMemberListsGoInPieces) {
  Fixture f;
  std::vector<std::string> names;
  // 30000 names of 11 bytes each, joined with commas, make 359999 bytes. That is far over one
  // argument's limit, so the list must be split.
  for (int i = 0; i < 30000; ++i) names.push_back(fmt::format("member{:05d}", i));  // 11 bytes each
  std::vector<std::string_view> views(names.begin(), names.end());
  conf::NixGroup* big = MakeGroup(f.peer, "big", 60, Names{views});
  const conf::NixGroup* missing[] = {big};
  ASSERT_TRUE(conf::resolveGroups(f.cfg, missing, {}, f.local).has_value());
  std::string joined;
  std::vector<std::string> kinds;
  for (const auto& c : f.tools.calls) {
    if (c.line.rfind("groupmod", 0) != 0) continue;
    const bool append = c.line.rfind("groupmod --gid 60 --append --users ", 0) == 0;
    const std::string prefix = append ? "groupmod --gid 60 --append --users " : "groupmod --gid 60 --users ";
    ASSERT_EQ(c.line.rfind(prefix, 0), 0u);
    // The trailing " big" (4 bytes) is cut off to leave just the list.
    const std::string list = c.line.substr(prefix.size(), c.line.size() - prefix.size() - 4);  // " big"
    EXPECT_LE(list.size(), conf::kMaxToolArgBytes);
    kinds.push_back(append ? "append" : "set");
    joined += (joined.empty() ? "" : ",") + list;
  }
  // The first piece sets the list and the rest append. Rejoined, the pieces must give back the
  // full list in order.
  EXPECT_EQ(kinds, (std::vector<std::string>{"set", "append", "append", "append"}));
  std::string all;
  for (const auto& n : names) all += (all.empty() ? "" : ",") + n;
  EXPECT_EQ(joined, all);
}

// The runs that set or add members.
std::vector<std::string> MemberRuns(const FakeTools& tools) {
  std::vector<std::string> runs;
  for (const auto& line : tools.Lines()) {
    // Catches both setting and appending runs, since "--append --users" also contains " --users ".
    if (line.rfind("gpasswd -M ", 0) == 0 || line.find(" --users ") != std::string::npos) runs.push_back(line);
  }
  return runs;
}

TEST(ResolveGroups, NewNamesAtTheEndAreOnlyAppended) {
  struct Case {
    const char* name;
    Names members;  // wanted for the local "backup" (alice,bob,root) or "spare" (no members)
    std::vector<std::string> memberRuns;
  };
  const Case cases[] = {
      {"names added at the end",
       Names{{"alice", "bob", "root", "carol", "dave"}},
       {"groupmod --gid 34 --append --users carol,dave backup"}},
      {"same list", Names{{"alice", "bob", "root"}}, {}},
      {"a name taken out", Names{{"alice", "root", "carol"}}, {"gpasswd -M alice,root,carol backup"}},
      {"a name added in the middle",
       Names{{"alice", "carol", "bob", "root"}},
       {"gpasswd -M alice,carol,bob,root backup"}},
      {"order changed", Names{{"bob", "alice", "root"}}, {"gpasswd -M bob,alice,root backup"}},
      {"a present name again at the end",
       Names{{"alice", "bob", "root", "alice"}},
       {"gpasswd -M alice,bob,root,alice backup"}},
      {"a new name twice",
       Names{{"alice", "bob", "root", "carol", "carol"}},
       {"gpasswd -M alice,bob,root,carol,carol backup"}},
      {"list emptied", Names{std::vector<std::string_view>{}}, {"gpasswd -M  backup"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    conf::NixGroup* g = MakeGroup(f.peer, "backup", 34, c.members);
    g->Private->SaltedHash = "!";
    const conf::NixGroup* one[] = {g};
    ASSERT_TRUE(conf::resolveGroups(f.cfg, {}, one, f.local).has_value()) << f.log.All();
    EXPECT_EQ(MemberRuns(f.tools), c.memberRuns);
  }
  // A local group without members gets its list set, as before.
  Fixture f;
  conf::NixGroup* g = MakeGroup(f.peer, "spare", 41, Names{{"carol"}});
  g->Private->SaltedHash = "!";
  const conf::NixGroup* one[] = {g};
  ASSERT_TRUE(conf::resolveGroups(f.cfg, {}, one, f.local).has_value());
  // A local group with no members gets groupmod --users, not gpasswd -M.
  EXPECT_EQ(MemberRuns(f.tools), std::vector<std::string>{"groupmod --gid 41 --users carol spare"});
}

TEST(ResolveGroups, LongAppendsGoInPieces) {
  Fixture f;
  std::vector<std::string> names = {"alice", "bob", "root"};
  for (int i = 0; i < 20000; ++i) names.push_back(fmt::format("member{:05d}", i));
  std::vector<std::string_view> views(names.begin(), names.end());
  conf::NixGroup* g = MakeGroup(f.peer, "backup", 34, Names{views});
  g->Private->SaltedHash = "!";
  const conf::NixGroup* one[] = {g};
  ASSERT_TRUE(conf::resolveGroups(f.cfg, {}, one, f.local).has_value());
  const std::string prefix = "groupmod --gid 34 --append --users ";
  std::string joined;
  size_t pieces = 0;
  for (const auto& line : MemberRuns(f.tools)) {
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line.substr(0, 80);
    // The trailing " backup" (7 bytes) is cut off to leave just the list.
    const std::string list = line.substr(prefix.size(), line.size() - prefix.size() - 7);  // " backup"
    EXPECT_LE(list.size(), conf::kMaxToolArgBytes);
    joined += (joined.empty() ? "" : ",") + list;
    ++pieces;
  }
  // Only the 20000 new names are sent, in three append pieces; alice, bob and root are never sent
  // again.
  EXPECT_EQ(pieces, 3u);
  std::string added;
  for (size_t i = 3; i < names.size(); ++i) added += (added.empty() ? "" : ",") + names[i];
  EXPECT_EQ(joined, added);
}

}  // namespace
