// Planning an import: what the dry run of sync shows is what the import
// then does. A plan runs no tool, takes no lock and writes nothing; the
// rewrite decision and the guards land in the plan's lists.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/qv_roradere/conf/sysauth/import.hpp"
#include "cmd/qv_roradere/conf/sysauth/read.hpp"
#include "cmd/qv_roradere/conf/sysauth/tools.hpp"
#include "tests/unit/sysauth_test_util.hpp"

namespace {

using conf::Names;
using sysauthtest::AuthFiles;
using sysauthtest::MakeGroup;
using sysauthtest::MakeUser;
using sysauthtest::RecordingLogger;

// Records every tool call and succeeds.
class RecordingTools : public conf::ToolRunner {
 public:
  // The recorded command lines, in call order; the apply test compares two of these lists string
  // for string.
  std::vector<std::string> lines;
  // Installing itself on construction and clearing on destruction means the most recently built
  // RecordingTools gets every tool call; in the apply test the planned fixture's calls all happen
  // before the second fixture exists, so each list holds only its own calls.
  RecordingTools() { conf::SetTools(this); }
  ~RecordingTools() override { conf::SetTools(nullptr); }
  // Every call is recorded and reported as exit code 0 with no error, so no step of an import can
  // stop on a failing tool.
  conf::ToolOutcome Run(const conf::ToolCall& c) override {
    lines.push_back(CommandLine(c));
    conf::ToolOutcome o;
    o.exitCode = 0;
    o.error.reset();
    return o;
  }
  // Program and arguments are joined by single spaces, so program "p" with args {"-x", "y"} gives
  // "p -x y"; two runs match only if they issue the same programs with the same arguments in the
  // same order.
  std::string CommandLine(const conf::ToolCall& c) override {
    std::string s = c.program;
    for (const auto& a : c.args) s += " " + a;
    return s;
  }
};

// This host: root, a system account daemon (UID 1), alice and bob in
// backup.
constexpr const char* kPasswd =
    "root:x:0:0:root:/root:/bin/bash\ndaemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
    "alice:x:1001:34:Alice:/home/alice:/bin/sh\nbob:x:1002:34::/home/bob:/bin/sh\n";
constexpr const char* kShadow =
    "root:*:19700:0:99999:7:::\ndaemon:*:19700:0:99999:7:::\nalice:$6$a$A:19701::::::\nbob:$6$b$B:19701::::::\n";
constexpr const char* kGroup = "root:x:0:\ndaemon:x:1:\nbackup:x:34:alice,bob\n";
constexpr const char* kGshadow = "root:*::\ndaemon:*::\nbackup:!::alice,bob\n";

// A whole file as one string, used to show that planning leaves the four account files byte for
// byte as they were.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each Fixture writes its own copy of the host files and builds its own peer, so two fixtures
// start from identical states and neither sees the other's changes.
struct Fixture {
  AuthFiles files{kPasswd, kShadow, kGroup, kGshadow};
  RecordingLogger log;
  conf::Config cfg;
  RecordingTools tools;
  conf::ImportOptions opts;
  conf::SysAuth peer;

  Fixture() {
    cfg.log = &log;
    opts.paths = files.paths;
    // With UID_MIN 1000, the local daemon (UID 1) counts as a system account, which gives the
    // second refusal when rewriting is on.
    opts.loginDefs = files.dir.write("login.defs", "UID_MIN 1000\n");
    opts.usersFrom = "peerU:22";
    opts.groupsFrom = "peerG:22";
    // Home directory creation is replaced by a step that always succeeds and touches nothing.
    opts.dirs = [](const conf::Config&) -> errs::Status { return {}; };
    // The peer: alice with a new hash, bob as here, carol new, daemon with
    // another shell, a refused user; backup gains carol and loses bob, a new
    // group team.
    conf::NixUser* alice = MakeUser(peer, "alice", 1001);
    alice->Public->GID = 34;
    alice->Public->GECOS = "Alice";
    alice->Private->SaltedHash = "$6$a$NEW";
    conf::NixUser* bob = MakeUser(peer, "bob", 1002);
    bob->Public->GID = 34;
    bob->Private->SaltedHash = "$6$b$B";
    conf::NixUser* carol = MakeUser(peer, "carol", 1003);
    conf::NixUser* daemon = MakeUser(peer, "daemon", 1);
    daemon->Public->HomeDir = "/usr/sbin";
    daemon->Public->Shell = "/bin/sh";
    // A ":" in GECOS would add a field to the passwd line, so this user is refused whether or not
    // rewriting is on.
    conf::NixUser* evil = MakeUser(peer, "evil", 1004);
    evil->Public->GECOS = "x:y";
    peer.Users = {alice, bob, carol, daemon, evil};
    peer.Groups = {MakeGroup(peer, "backup", 34, Names{{"alice", "carol"}}),
                   MakeGroup(peer, "team", 50, Names{{"carol"}})};
  }
  // Reads the local files, then plans against the peer; a read error is passed on unchanged and no
  // planning happens.
  errs::Result<conf::ImportPlan> Plan() {
    auto local = conf::ReadLocalLocked(cfg, opts);
    if (!local) return std::unexpected(local.error());
    return conf::PlanImport(cfg, peer, std::move(*local), opts);
  }
};

std::vector<std::string> userNames(const std::vector<const conf::NixUser*>& v) {
  std::vector<std::string> out;
  for (const auto* u : v) out.emplace_back(u->Public->Username);
  return out;
}
std::vector<std::string> groupNames(const std::vector<const conf::NixGroup*>& v) {
  std::vector<std::string> out;
  for (const auto* g : v) out.emplace_back(g->Public->Groupname);
  return out;
}

// Alice (new hash) and backup (members changed) are either changed or kept depending on the
// rewrite flags; bob is identical and appears in no list, while carol and team are missing in both
// cases.
TEST(PlanImport, ListsWhatTheImportWouldDoAndChangesNothing) {
  struct Case {
    const char* name;
    bool rewrite;
    std::vector<std::string> changedUsers, keptUsers, changedGroups, keptGroups;
  };
  const Case cases[] = {
      {"peer newer", true, {"alice"}, {}, {"backup"}, {}},
      {"peer not newer", false, {}, {"alice", "daemon"}, {}, {"backup"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.opts.rewriteUsers = c.rewrite;
    f.opts.rewriteGroups = c.rewrite;
    // The four files' text before planning, compared again at the end.
    const std::string before = slurp(f.files.paths.passwd) + slurp(f.files.paths.shadow) + slurp(f.files.paths.group) +
                               slurp(f.files.paths.gshadow);
    auto plan = f.Plan();
    ASSERT_TRUE(plan.has_value()) << plan.error().Text();
    EXPECT_EQ(userNames(plan->r.missingUsers), (std::vector<std::string>{"carol"}));
    EXPECT_EQ(userNames(plan->r.changedUsers), c.changedUsers);
    EXPECT_EQ(userNames(plan->keptUsers), c.keptUsers);
    EXPECT_EQ(groupNames(plan->r.missingGroups), (std::vector<std::string>{"team"}));
    EXPECT_EQ(groupNames(plan->r.changedGroups), c.changedGroups);
    EXPECT_EQ(groupNames(plan->keptGroups), c.keptGroups);
    // The guards: the injected text always; the system account only when
    // it would otherwise be rewritten.
    ASSERT_FALSE(plan->refused.empty());
    EXPECT_EQ(plan->refused[0].name, "evil");
    EXPECT_EQ(plan->refused[0].reason, "its GECOS holds \":\", a line feed or a carriage return");
    // Daemon is refused only when rewriting is on; with it off, daemon lands in the kept list
    // instead.
    EXPECT_EQ(plan->refused.size(), c.rewrite ? 2U : 1U);
    if (c.rewrite) {
      EXPECT_EQ(plan->refused[1].name, "daemon");
      EXPECT_EQ(plan->refused[1].reason, "the local account has UID 1, below UID_MIN 1000");
    }
    // A plan runs no tool, leaves no lock file behind and changes no file.
    EXPECT_TRUE(f.tools.lines.empty());
    EXPECT_FALSE(std::filesystem::exists(f.files.paths.lock));
    EXPECT_EQ(slurp(f.files.paths.passwd) + slurp(f.files.paths.shadow) + slurp(f.files.paths.group) +
                  slurp(f.files.paths.gshadow),
              before);
  }
}

// Applying a plan must issue exactly the tool calls that a direct Import makes on an identical
// fixture, in the same order.
TEST(PlanImport, ApplyingThePlanIsTheImport) {
  Fixture planned;
  auto plan = planned.Plan();
  ASSERT_TRUE(plan.has_value());
  ASSERT_TRUE(conf::ApplyImport(planned.cfg, *plan, planned.opts).has_value()) << planned.log.All();
  const std::vector<std::string> fromPlan = planned.tools.lines;
  planned.tools.lines.clear();

  Fixture imported;
  ASSERT_TRUE(conf::Import(imported.cfg, imported.peer, imported.opts).has_value()) << imported.log.All();
  EXPECT_EQ(fromPlan, imported.tools.lines);
  // Guards against two empty lists that would compare equal without any tool having run.
  EXPECT_FALSE(fromPlan.empty());
}

}  // namespace
