// Selecting the backup accounts: the rule, whatever the order of member
// lists and whatever the reader built.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "cmd/qv_roradere/conf/sysauth/export_reader.hpp"
#include "cmd/qv_roradere/conf/sysauth/export_writer.hpp"
#include "cmd/qv_roradere/conf/sysauth/funcs_nixuser.hpp"
#include "cmd/qv_roradere/conf/sysauth/read.hpp"
#include "cmd/qv_roradere/conf/sysauth/select.hpp"
#include "tests/unit/sysauth_test_util.hpp"

namespace {

using sysauthtest::AuthFiles;
using sysauthtest::ConfigWith;
using sysauthtest::GroupNames;
using sysauthtest::kGroup;
using sysauthtest::kGshadow;
using sysauthtest::kPasswd;
using sysauthtest::kShadow;
using sysauthtest::UserNames;

TEST(Export, SelectsBackupAccounts) {
  using V = std::vector<std::string>;
  const V allUsers = {"root", "daemon", "bob", "alice", "carol", "dave", "erin"};
  const V allGroups = {"root", "daemon", "backup", "alice", "bob", "dave", "erin", "bkadmin", "extra"};
  struct Case {
    std::string name;
    conf::Config cfg;
    V users, groups;
  };
  const Case cases[] = {
      // Listed members and the primary-group member, in passwd order; erin,
      // named only in gshadow lists, is no backup user.
      {"backup group", ConfigWith(V{"backup"}, {}, {}), {"bob", "alice", "carol"}, {"backup"}},
      {"admin groups count",
       ConfigWith(V{"backup"}, {"bkadmin"}, {"bkexport"}),
       {"bob", "alice", "carol", "dave"},
       {"backup", "bkadmin"}},
      {"admin group alone", ConfigWith(V{}, {"bkadmin"}, {}), {"dave"}, {"bkadmin"}},
      {"exporters alone select nothing", ConfigWith(V{}, {}, {"extra"}), {}, {}},
      {"unknown group", ConfigWith(V{"nosuch"}, {}, {}), {}, {}},
      {"all lists empty", ConfigWith(V{}, {}, {}), allUsers, allGroups},
      {"groups absent", ConfigWith(std::nullopt, {}, {}), allUsers, allGroups},
  };
  // A set read without links finds primary-group members by GID and must
  // select exactly the same accounts.
  for (const auto& way : sysauthtest::kReadWays) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + " (" + way.name + ")");
      AuthFiles f(kPasswd, kShadow, kGroup, kGshadow);
      auto s = conf::Export(c.cfg, true, f.paths, way.opts);
      ASSERT_TRUE(s) << s.error().Text();
      EXPECT_EQ(UserNames(*s), c.users);
      EXPECT_EQ(GroupNames(*s), c.groups);
      EXPECT_FALSE(std::filesystem::exists(f.paths.lock));
      // The unfiltered set is whole whatever the configuration says.
      auto whole = conf::Export(c.cfg, false, f.paths, way.opts);
      ASSERT_TRUE(whole);
      EXPECT_EQ(UserNames(*whole), allUsers);
      EXPECT_EQ(GroupNames(*whole), allGroups);
    }
  }
}

TEST(Export, FilteredSetKeepsItsTables) {
  AuthFiles f(kPasswd, kShadow, kGroup, kGshadow);
  auto s = conf::Export(ConfigWith(std::vector<std::string>{"backup"}, {}, {}), true, f.paths);
  ASSERT_TRUE(s) << s.error().Text();
  const conf::NixUser* root = s->GetUser("root");
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->Public->UID, 0u);
  EXPECT_NE(s->GetGroup("daemon"), nullptr);
  EXPECT_EQ(s->AllUsernames(), (std::set<std::string>{"alice", "bob", "carol"}));
  // Links between records that were left out still hold.
  EXPECT_EQ(conf::PrimaryGroup(root), "root");
  EXPECT_EQ(conf::SecondaryGroups(s->GetUser("alice")), (std::vector<std::string_view>{"backup", "extra"}));
}

// A host described by its lines, and the selection worked out from the
// rule itself: the users named in a backup group's member list or having a
// backup group's GID (that of the last passwd line of their name), in
// passwd order; the backup groups in group order.
struct Host {
  std::vector<std::pair<std::string, uint64_t>> users;  // name, GID; passwd order
  struct Group {
    std::string name;
    uint64_t gid;
    std::vector<std::string> members;
  };
  std::vector<Group> groups;

  [[nodiscard]] std::string passwd() const {
    std::string out;
    for (size_t i = 0; i < users.size(); ++i) {
      out += users[i].first + ":x:" + std::to_string(5000 + i) + ":" + std::to_string(users[i].second) + "::/h:/s\n";
    }
    return out;
  }
  [[nodiscard]] std::string shadow() const {
    std::string out;
    for (const auto& u : users) out += u.first + ":!:19700::::::\n";
    return out;
  }
  [[nodiscard]] std::string group() const {
    std::string out;
    for (const auto& g : groups) {
      out += g.name + ":x:" + std::to_string(g.gid) + ":";
      for (size_t i = 0; i < g.members.size(); ++i) out += (i ? "," : "") + g.members[i];
      out += "\n";
    }
    return out;
  }
  [[nodiscard]] std::string gshadow() const {
    std::string out;
    for (const auto& g : groups) out += g.name + ":!::\n";
    return out;
  }
  [[nodiscard]] std::pair<std::vector<std::string>, std::vector<std::string>> expected(
      const std::set<std::string>& backup) const {
    std::map<std::string, uint64_t> gidOf;
    for (const auto& [name, gid] : users) gidOf[name] = gid;
    std::set<std::string> members;
    std::set<uint64_t> gids;
    std::vector<std::string> gs;
    for (const auto& g : groups) {
      if (!backup.contains(g.name)) continue;
      gs.push_back(g.name);
      gids.insert(g.gid);
      members.insert(g.members.begin(), g.members.end());
    }
    std::vector<std::string> us;
    for (const auto& [name, gid] : users) {
      if (members.contains(name) || gids.contains(gidOf[name])) us.push_back(name);
    }
    return {us, gs};
  }
};

TEST(Export, SelectionFollowsTheRuleWhateverTheOrderOfMembers) {
  std::mt19937 rng(20261215);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  for (int round = 0; round < 150; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Host h;
    const size_t n = 5 + pick(40);
    for (size_t i = 0; i < n; ++i) {
      // A few users have a backup group as primary group.
      const uint64_t gid = pick(8) == 0 ? 34 : (pick(10) == 0 ? 35 : 1000 + i);
      h.users.emplace_back("u" + std::to_string(i), gid);
    }
    // Sometimes a login name is on a second passwd line, with its own GID.
    if (pick(4) == 0) h.users.emplace_back("u" + std::to_string(pick(n)), pick(2) ? 34 : 4000);
    if (pick(6) == 0) {
      auto dup = h.users[pick(h.users.size())];
      h.users.insert(h.users.begin() + static_cast<long>(pick(h.users.size())), dup);
    }
    auto memberList = [&] {
      std::vector<std::string> m;
      for (size_t i = 0; i < n; ++i) {
        if (pick(3) == 0) m.push_back("u" + std::to_string(i));  // passwd order, as the tools add them
      }
      switch (pick(5)) {
        case 0:
          std::shuffle(m.begin(), m.end(), rng);
          break;
        case 1:
          m.insert(m.begin() + static_cast<long>(pick(m.size() + 1)), "ghost");  // no such user
          break;
        case 2:
          if (!m.empty()) m.push_back(m[pick(m.size())]);  // a name twice
          break;
        default:
          break;
      }
      return m;
    };
    h.groups.push_back({"root", 0, {}});
    h.groups.push_back({"backup", 34, memberList()});
    h.groups.push_back({"other", 36, memberList()});
    h.groups.push_back({"bkadmin", 35, memberList()});
    const bool withAdmins = pick(2) == 0;
    const conf::Config cfg =
        ConfigWith(std::vector<std::string>{"backup"},
                   withAdmins ? std::vector<std::string>{"bkadmin"} : std::vector<std::string>{}, {});
    std::set<std::string> backup = {"backup"};
    if (withAdmins) backup.insert("bkadmin");
    const auto [wantUsers, wantGroups] = h.expected(backup);

    AuthFiles f(h.passwd(), h.shadow(), h.group(), h.gshadow());
    for (const auto& way : sysauthtest::kReadWays) {
      SCOPED_TRACE(way.name);
      auto s = conf::Export(cfg, true, f.paths, way.opts);
      ASSERT_TRUE(s) << s.error().Text();
      EXPECT_EQ(UserNames(*s), wantUsers) << h.passwd() << h.group();
      EXPECT_EQ(GroupNames(*s), wantGroups);
    }
    // A set read from strings and narrowed afterwards selects the same,
    // and so does the same set sent to a peer and decoded there: no
    // tables, no links.
    auto s = conf::getUsersGroups(h.passwd(), h.shadow(), h.group(), h.gshadow());
    ASSERT_TRUE(s);
    auto decoded = conf::DecodeSysAuth(*conf::MarshalSysAuth(*s));
    ASSERT_TRUE(decoded) << decoded.error().Text();
    conf::filterSysAuth(*s, cfg);
    EXPECT_EQ(UserNames(*s), wantUsers);
    conf::filterSysAuth(*decoded, cfg);
    EXPECT_EQ(UserNames(*decoded), wantUsers);
    EXPECT_EQ(GroupNames(*decoded), wantGroups);
  }
}

TEST(Export, PrintingReadsKeepOnlyTheBackupGroups) {
  AuthFiles f(kPasswd, kShadow, kGroup, kGshadow);
  const conf::Config cfg = ConfigWith(std::vector<std::string>{"backup"}, {"bkadmin"}, {});
  for (const auto& way : sysauthtest::kReadWays) {
    if (way.opts.link) continue;
    SCOPED_TRACE(way.name);
    auto s = conf::Export(cfg, true, f.paths, way.opts);
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(s->groupMap->size(), 2u);
    EXPECT_NE(s->GetGroup("bkadmin"), nullptr);
    EXPECT_EQ(s->GetGroup("daemon"), nullptr);
    EXPECT_NE(s->GetUser("root"), nullptr);  // every user is still read
    // Unfiltered, every group is there.
    auto whole = conf::Export(cfg, false, f.paths, way.opts);
    ASSERT_TRUE(whole);
    EXPECT_NE(whole->GetGroup("daemon"), nullptr);
  }
  auto linked = conf::Export(cfg, true, f.paths);
  ASSERT_TRUE(linked);
  EXPECT_NE(linked->GetGroup("daemon"), nullptr);
}
}  // namespace
