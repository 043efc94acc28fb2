// What a user renders to for the account tools, and its group names.
#include <gtest/gtest.h>

#include "cmd/qv_roradere/conf/sysauth/funcs_nixuser.hpp"

namespace {

TEST(UserRender, ToolLines) {
  conf::NixUser u;
  u.Public = conf::publicNixUser{"bk", "x", 1001, 1002, "Backup user", "/home/bk", "/usr/sbin/nologin"};
  u.Private = conf::privateNixUser{"bk", "$6$salt$hash"};
  // newusers gets the passwd half's own password field, never the hash.
  EXPECT_EQ(conf::toNewusersString(u), "bk:x:1001:1002:Backup user:/home/bk:/usr/sbin/nologin");
  EXPECT_EQ(conf::toChpasswdString(u), "bk:$6$salt$hash");
}

TEST(UserAccessors, GroupNames) {
  conf::NixGroup primary, a, b, halfless;
  primary.Public = conf::publicNixGroup{"bk", "x", 1002};
  a.Public = conf::publicNixGroup{"zeta", "x", 5};
  b.Public = conf::publicNixGroup{"alpha", "x", 6};
  conf::NixUser u;
  u.Public = conf::publicNixUser{"bk", "x", 1001, 1002};
  EXPECT_EQ(conf::PrimaryGroup(nullptr), "");
  EXPECT_EQ(conf::PrimaryGroup(&u), "");
  EXPECT_EQ(conf::SecondaryGroups(nullptr), std::nullopt);
  EXPECT_EQ(conf::SecondaryGroups(&u), std::nullopt);

  u.primaryGroup = &primary;
  u.secondaryGroups = {&a, nullptr, &halfless, &b};
  EXPECT_EQ(conf::PrimaryGroup(&u), "bk");
  // Group file order is kept; empty links and groups without a group half
  // are skipped.
  EXPECT_EQ(conf::SecondaryGroups(&u), (std::vector<std::string_view>{"zeta", "alpha"}));
  u.primaryGroup = &halfless;
  EXPECT_EQ(conf::PrimaryGroup(&u), "");
}

}  // namespace
