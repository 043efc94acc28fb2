// What a group renders to for the account tools, and the links between a
// group and its users.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "cmd/qv_roradere/conf/sysauth/funcs_nixgroup.hpp"

namespace {

using conf::Names;

TEST(GroupRender, ToolArguments) {
  struct Case {
    Names members;
    std::string users;
  };
  const Case cases[] = {
      {std::nullopt, ""},
      {Names{std::vector<std::string_view>{}}, ""},
      {Names{{"alice", "bob"}}, "alice,bob"},
      {Names{{" alice", "bob "}}, "alice,bob"},
      {Names{{"alice", ""}}, "alice,"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.users);
    conf::NixGroup g;
    g.Public = conf::publicNixGroup{"backup", "x", 34, c.members};
    EXPECT_EQ(conf::toGroupaddArgs(g), (std::vector<std::string>{"--gid", "34", "--users", c.users, "backup"}));
  }
  conf::NixGroup g;
  g.Private = conf::privateNixGroup{"backup", "$6$grouphash"};
  EXPECT_EQ(conf::toChgpasswdString(g), "backup:$6$grouphash");
}

// Users of a small set: name -> record, with UIDs and GIDs as given.
struct Users {
  std::vector<std::unique_ptr<conf::NixUser>> owned;
  conf::UserMap map;
  conf::NixUser* add(std::string_view name, uint64_t uid, uint64_t gid) {  // name: a literal
    auto u = std::make_unique<conf::NixUser>();
    u->Public = conf::publicNixUser{name, "x", uid, gid};
    u->Private = conf::privateNixUser{name, "*"};
    map.put(u.get());
    owned.push_back(std::move(u));
    return owned.back().get();
  }
};

TEST(Associate, LinksGroupAndUsers) {
  Users us;
  auto* alice = us.add("alice", 1001, 100);
  auto* bob = us.add("bob", 1002, 34);
  auto* carol = us.add("carol", 1003, 34);
  auto* root = us.add("root", 0, 0);
  conf::NixGroup g;
  g.Public = conf::publicNixGroup{"backup", "x", 34, Names{{"alice", "ghost", "bob"}}};
  g.Private = conf::privateNixGroup{"backup", "!", Names{{"root", "nobody"}}, Names{{"carol"}}};

  conf::Associate(g, us.map);

  EXPECT_EQ(g.mappedAdmins, (std::vector<conf::NixUser*>{root, nullptr}));
  EXPECT_EQ(g.mappedMembers, (std::vector<conf::NixUser*>{alice, nullptr, bob}));
  auto implicit = g.implicitMembers;
  std::sort(implicit.begin(), implicit.end());
  auto wantImplicit = std::vector<conf::NixUser*>{bob, carol};
  std::sort(wantImplicit.begin(), wantImplicit.end());
  EXPECT_EQ(implicit, wantImplicit);
  EXPECT_EQ(bob->primaryGroup, &g);
  EXPECT_EQ(carol->primaryGroup, &g);
  EXPECT_EQ(alice->primaryGroup, nullptr);
  // Only the group line's members get the group as secondary group; the
  // gshadow member list and administrators link nothing else.
  EXPECT_EQ(alice->secondaryGroups, (std::vector<conf::NixGroup*>{&g}));
  EXPECT_EQ(bob->secondaryGroups, (std::vector<conf::NixGroup*>{&g}));
  EXPECT_TRUE(carol->secondaryGroups.empty());
  EXPECT_TRUE(root->secondaryGroups.empty());
}

TEST(AllMembers, SortedByUidWithoutRepeats) {
  Users us;
  auto* alice = us.add("alice", 1003, 100);
  auto* bob = us.add("bob", 1001, 34);
  auto* carol = us.add("carol", 1002, 34);
  auto* root = us.add("root", 0, 0);
  conf::NixGroup g;
  // bob is a listed member and has the group as primary group; root is an
  // administrator and a listed member.
  g.Public = conf::publicNixGroup{"backup", "x", 34, Names{{"alice", "bob", "nobody", "root"}}};
  g.Private = conf::privateNixGroup{"backup", "!", Names{{"root", "ghost"}}, std::nullopt};
  conf::Associate(g, us.map);

  EXPECT_EQ(conf::AllMembers(g, false), (std::vector<conf::NixUser*>{root, bob, carol, alice}));
  EXPECT_EQ(conf::AllMembers(g, true), (std::vector<conf::NixUser*>{root, bob, carol, alice}));

  conf::NixGroup admins;
  admins.Public = conf::publicNixGroup{"ops", "x", 50, std::nullopt};
  admins.Private = conf::privateNixGroup{"ops", "!", Names{{"carol", "bob"}}, std::nullopt};
  conf::Associate(admins, us.map);
  EXPECT_TRUE(conf::AllMembers(admins, false).empty());
  EXPECT_EQ(conf::AllMembers(admins, true), (std::vector<conf::NixUser*>{bob, carol}));
}

}  // namespace
