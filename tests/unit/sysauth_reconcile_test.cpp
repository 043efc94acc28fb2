// Reconciliation: which source records a destination lacks or holds
// differently, by their export encoding with the last-change date left out.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "cmd/qv_roradere/conf/sysauth/read.hpp"
#include "cmd/qv_roradere/conf/sysauth/reconcile.hpp"
#include "tests/unit/sysauth_test_util.hpp"

namespace {

using conf::Instant;
using conf::Names;
using conf::nanosPerDay;
using sysauthtest::MakeGroup;
using sysauthtest::MakeUser;

// The destination: a set read from files, with its name tables.
conf::SysAuth Local() {
  // The destination is parsed from passwd, shadow, group and gshadow text. Bob's primary GID 34 is
  // the backup group, which also lists alice and bob as members and root as gshadow administrator.
  auto s = conf::getUsersGroups(
      "root:x:0:0:root:/root:/bin/bash\nalice:x:1001:1001:Alice:/home/alice:/bin/sh\n"
      "bob:x:1002:34::/home/bob:/bin/sh\n",
      "root:*:19700:0:99999:7:::\nalice:$6$a$A:19701:0:99999:7:::\nbob:$6$b$B:19702::::::\n",
      "root:x:0:\nbackup:x:34:alice,bob\nalice:x:1001:\n", "root:*::\nbackup:!:root:alice,bob\nalice:!::\n");
  EXPECT_TRUE(s.has_value());
  return std::move(*s);
}

// A source copy of the local alice, changed by `edit`.
conf::NixUser* Alice(conf::SysAuth& src, const std::function<void(conf::NixUser&)>& edit = {}) {
  // The user is built to match the local alice line field by field, so an unedited copy compares
  // equal. Each test case then changes exactly one field through `edit`.
  conf::NixUser* u = MakeUser(src, "alice", 1001);
  u->Public->GECOS = "Alice";
  u->Private->SaltedHash = "$6$a$A";
  // Shadow counts days, so the local day 19701 becomes 19701 × 86400 = 1,702,166,400 seconds here.
  u->Private->LastChange = Instant{19701 * 86400LL, 0, 0};
  u->Private->Minimum = 0;
  // Ages are durations in nanoseconds, so the shadow fields 99999 and 7 become that many days
  // times nanosPerDay.
  u->Private->Maximum = 99999 * nanosPerDay;
  u->Private->Warning = 7 * nanosPerDay;
  // The edit runs after the defaults, so it overrides only what it touches.
  if (edit) edit(*u);
  return u;
}

conf::NixGroup* Backup(conf::SysAuth& src, const std::function<void(conf::NixGroup&)>& edit = {}) {
  // These are the same members and administrator as the local backup line.
  conf::NixGroup* g = MakeGroup(src, "backup", 34, Names{{"alice", "bob"}}, Names{{"root"}});
  // The public hash "x" and private "!" copy the local group and gshadow password fields.
  g->Public->SaltedHash = "x";
  g->Private->SaltedHash = "!";
  if (edit) edit(*g);
  return g;
}

// Names are kept in result order, so the assertions below check the order of the reconciliation
// lists as well as their contents.
std::vector<std::string> Names_(const std::vector<const conf::NixUser*>& v) {
  std::vector<std::string> out;
  for (auto* u : v) out.emplace_back(u->Public->Username);
  return out;
}
std::vector<std::string> Names_(const std::vector<const conf::NixGroup*>& v) {
  std::vector<std::string> out;
  for (auto* g : v) out.emplace_back(g->Public->Groupname);
  return out;
}

// compareUser yields 0 for an equal record, 1 for a differing one, and -1 when there is no
// destination record. These cases show that only LastChange is ignored.
TEST(CompareUser, OnlyTheLastChangeDateNeverCounts) {
  const conf::SysAuth local = Local();
  const conf::NixUser* mine = local.GetUser("alice");
  ASSERT_NE(mine, nullptr);
  struct Case {
    const char* name;
    std::function<void(conf::NixUser&)> edit;
    int want;
  };
  const Case cases[] = {
      {"identical", {}, 0},
      {"last change later",
       [](conf::NixUser& u) {
         // Day 20500 is far past the local 19701, yet the result is still 0.
         u.Private->LastChange = Instant{20500 * 86400LL, 0, 0};
       },
       0},
      {"last change absent", [](conf::NixUser& u) { u.Private->LastChange = std::nullopt; }, 0},
      {"minimum age differs", [](conf::NixUser& u) { u.Private->Minimum = nanosPerDay; }, 1},
      {"minimum age absent", [](conf::NixUser& u) { u.Private->Minimum = std::nullopt; }, 1},
      {"maximum age differs", [](conf::NixUser& u) { u.Private->Maximum = 90 * nanosPerDay; }, 1},
      {"inactivity present", [](conf::NixUser& u) { u.Private->GracePeriod = 0; }, 1},
      {"expiry present",
       [](conf::NixUser& u) {
         u.Private->Expiration = Instant{20000 * 86400LL, 0, 0};
       },
       1},
      {"hash differs", [](conf::NixUser& u) { u.Private->SaltedHash = "$6$a$Z"; }, 1},
      {"GECOS differs", [](conf::NixUser& u) { u.Public->GECOS = "Alicia"; }, 1},
      {"UID differs", [](conf::NixUser& u) { u.Public->UID = 1009; }, 1},
      {"passwd password field differs", [](conf::NixUser& u) { u.Public->SaltedHash = "*"; }, 1},
      {"shell differs", [](conf::NixUser& u) { u.Public->Shell = "/bin/bash"; }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    conf::SysAuth src;
    // A fresh source set per case keeps one case's record out of the next.
    auto r = conf::compareUser(*Alice(src, c.edit), mine);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(*r, c.want);
  }
  conf::SysAuth src;
  // A null destination means the user is missing there, which gives -1 rather than an error.
  auto r = conf::compareUser(*Alice(src), nullptr);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, -1);
}

// Both expiries have the same first field and differ only in the third. The encoding keeps that
// difference, so they compare unequal.
TEST(CompareUser, ExpiryInAnotherOffsetDiffers) {
  conf::SysAuth a, b;
  conf::NixUser* x = Alice(a, [](conf::NixUser& u) { u.Private->Expiration = Instant{20000 * 86400LL, 0, 0}; });
  conf::NixUser* y = Alice(b, [](conf::NixUser& u) { u.Private->Expiration = Instant{20000 * 86400LL, 0, 3600}; });
  auto r = conf::compareUser(*x, y);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 1);
}

TEST(CompareUser, AnInstantOutsideTheEncodableYearsIsTheError) {
  conf::SysAuth a;
  // 400000 × 365 days is about 400,000 years, beyond what the encoding can hold. compareUser then
  // returns an error instead of a number.
  conf::NixUser* x = Alice(a, [](conf::NixUser& u) { u.Private->Expiration = Instant{400000LL * 86400 * 365, 0, 0}; });
  conf::NixUser* y = Alice(a);
  EXPECT_FALSE(conf::compareUser(*x, y).has_value());
}

TEST(CompareGroup, EveryFieldOfBothHalvesCounts) {
  const conf::SysAuth local = Local();
  const conf::NixGroup* mine = local.GetGroup("backup");
  ASSERT_NE(mine, nullptr);
  struct Case {
    const char* name;
    std::function<void(conf::NixGroup&)> edit;
    int want;
  };
  const Case cases[] = {
      {"identical", {}, 0},
      {"members in another order",
       [](conf::NixGroup& g) {
         // Reordering the same two names still counts as a change, because members are compared in
         // order.
         g.Public->Members = Names{{"bob", "alice"}};
         g.Private->Members = Names{{"bob", "alice"}};
       },
       1},
      {"administrators differ", [](conf::NixGroup& g) { g.Private->Admins = Names{{"alice"}}; }, 1},
      {"administrators absent", [](conf::NixGroup& g) { g.Private->Admins = std::nullopt; }, 1},
      {"gshadow members only differ", [](conf::NixGroup& g) { g.Private->Members = Names{{"alice"}}; }, 1},
      {"GID differs", [](conf::NixGroup& g) { g.Public->GID = 35; }, 1},
      {"hash differs", [](conf::NixGroup& g) { g.Private->SaltedHash = "$6$g$G"; }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    conf::SysAuth src;
    auto r = conf::compareGroup(*Backup(src, c.edit), mine);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(*r, c.want);
  }
  // An empty member list is not an absent one.
  conf::SysAuth a;
  // The first group has absent members and the second an empty list. Clearing the gshadow halves
  // of both leaves the passwd-side member list as their only difference.
  conf::NixGroup* none = MakeGroup(a, "g", 5, std::nullopt);
  conf::NixGroup* empty = MakeGroup(a, "g", 5, Names{std::vector<std::string_view>{}});
  none->Private->Members = empty->Private->Members = std::nullopt;
  auto r = conf::compareGroup(*none, empty);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 1);
}

TEST(Reconcile, SortsSourceRecordsIntoMissingAndChanged) {
  const conf::SysAuth local = Local();
  conf::SysAuth src;
  // carol has no local counterpart and belongs in missingUsers. alice differs from the local alice
  // only in her hash, so she belongs in changedUsers.
  src.Users = {MakeUser(src, "carol", 1003), Alice(src, [](conf::NixUser& u) { u.Private->SaltedHash = "$6$n$N"; })};
  conf::NixGroup* carol = MakeGroup(src, "carol", 1003, std::nullopt);
  src.Groups = {Backup(src,
                       [](conf::NixGroup& g) {
                         // Adding carol to the member list makes this backup differ from the local
                         // one.
                         g.Public->Members = Names{{"alice", "bob", "carol"}};
                       }),
                carol, Backup(src)};
  // This backup copy, renamed "alice", keeps GID 34 and its members. The local alice group has GID
  // 1001 and no members, so it lands among the changed groups after backup, in source order.
  src.Groups.back()->Public->Groupname = "alice";  // differs from the local alice group
  // Each source record is matched against the destination by name.
  const conf::Reconciliation r = conf::reconcile(&src, &local);
  ASSERT_FALSE(r.err.has_value()) << r.err->Text();
  EXPECT_EQ(Names_(r.missingUsers), std::vector<std::string>{"carol"});
  EXPECT_EQ(Names_(r.changedUsers), std::vector<std::string>{"alice"});
  EXPECT_EQ(Names_(r.missingGroups), std::vector<std::string>{"carol"});
  EXPECT_EQ(Names_(r.changedGroups), (std::vector<std::string>{"backup", "alice"}));
  // Local accounts the source lacks (root, bob) are reported nowhere.
}

TEST(Reconcile, ASourceWithoutUsersOrGroupsChangesNothing) {
  const conf::SysAuth local = Local();
  conf::SysAuth noGroups;
  noGroups.Users = {MakeUser(noGroups, "carol", 1003)};
  conf::SysAuth noUsers;
  noUsers.Groups = {MakeGroup(noUsers, "carol", 1003, std::nullopt)};
  conf::SysAuth decoded;  // a destination without tables
  decoded.Users = local.Users;
  decoded.Groups = local.Groups;
  // The destination gets the local records without its name tables.
  decoded.Share(local);
  conf::SysAuth src;
  src.Users = {MakeUser(src, "carol", 1003)};
  src.Groups = {MakeGroup(src, "carol", 1003, std::nullopt)};
  struct Case {
    const char* name;
    const conf::SysAuth* src;
    const conf::SysAuth* dst;
  };
  for (const Case& c :
       {Case{"no groups", &noGroups, &local}, Case{"no users", &noUsers, &local}, Case{"no source", nullptr, &local},
        Case{"no destination", &src, nullptr}, Case{"destination without tables", &src, &decoded}}) {
    SCOPED_TRACE(c.name);
    const conf::Reconciliation r = conf::reconcile(c.src, c.dst);
    EXPECT_FALSE(r.err.has_value());
    EXPECT_TRUE(r.missingUsers.empty() && r.changedUsers.empty() && r.missingGroups.empty() && r.changedGroups.empty());
  }
}

TEST(Reconcile, ARecordThatCannotBeComparedIsAnErrorAndTheRestGoOn) {
  const conf::SysAuth local = Local();
  conf::SysAuth src;
  // A record made straight from the store has no passwd half and cannot be compared.
  conf::NixUser* half = src.store->newUser();  // no passwd half
  conf::NixUser* bad = Alice(src, [](conf::NixUser& u) {
    u.Private->Expiration = Instant{400000LL * 86400 * 365, 0, 0};
  });
  // The broken records come before and after carol, so the test shows that reconciliation
  // continues past each error.
  src.Users = {half, MakeUser(src, "carol", 1003), bad};
  src.Groups = {Backup(src)};
  const conf::Reconciliation r = conf::reconcile(&src, &local);
  ASSERT_TRUE(r.err.has_value());
  // The error text names the failing record's fault, while carol is still sorted into missingUsers
  // and the unencodable alice appears in no list.
  EXPECT_NE(r.err->Text().find("a user record without its passwd half\n"), std::string::npos) << r.err->Text();
  EXPECT_EQ(Names_(r.missingUsers), std::vector<std::string>{"carol"});
  EXPECT_TRUE(r.changedUsers.empty());
}

TEST(Reconcile, ManyUsersInAnyOrderGiveTheSameLists) {
  constexpr int kUsers = 100000;
  std::string passwd, shadow;
  for (int i = 0; i < kUsers; ++i) {
    passwd += fmt::format("u{}:x:{}:34::/home/u{}:/bin/sh\n", i, 10000 + i, i);
    shadow += fmt::format("u{}:$6$s$h{}:19700:0:99999:7:::\n", i, i);
  }
  auto local = conf::getUsersGroups(passwd, shadow, "backup:x:34:\n", "backup:!::\n");
  ASSERT_TRUE(local.has_value());
  // The source: every local user but every 1000th with another hash, plus
  // 10 new ones, in reverse order.
  conf::SysAuth src;
  // Counting down from kUsers + 9 gives 100,010 users in reverse order. Indices 100000 to 100009
  // are the 10 that the local set lacks.
  for (int i = kUsers + 9; i >= 0; --i) {
    conf::NixUser* u = MakeUser(src, "u" + std::to_string(i), 10000 + i);
    u->Public->GID = 34;
    u->Public->HomeDir = src.store->save("/home/u" + std::to_string(i));
    // Indices divisible by 1000 get a "new" suffix on the hash. Among local users that is 0, 1000,
    // …, 99000, which is 100 = kUsers / 1000 changed users. Index 100000 also gets the suffix, but
    // it is missing locally, not changed.
    u->Private->SaltedHash = src.store->save(fmt::format("$6$s$h{}{}", i, i % 1000 == 0 ? "new" : ""));
    // Day 19999 differs from the local 19700, but the last-change date never counts.
    u->Private->LastChange = Instant{19999 * 86400LL, 0, 0};
    u->Private->Minimum = 0;
    u->Private->Maximum = 99999 * nanosPerDay;
    u->Private->Warning = 7 * nanosPerDay;
    src.Users.push_back(u);
  }
  // This group matches the local "backup:x:34:" / "backup:!::" pair, so no group is reported.
  src.Groups = {MakeGroup(src, "backup", 34, std::nullopt)};
  src.Groups[0]->Public->SaltedHash = "x";
  const auto t0 = std::chrono::steady_clock::now();
  const conf::Reconciliation r = conf::reconcile(&src, &*local);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_FALSE(r.err.has_value()) << r.err->Text();
  EXPECT_EQ(r.missingUsers.size(), 10u);
  EXPECT_EQ(r.changedUsers.size(), static_cast<size_t>(kUsers / 1000));
  EXPECT_TRUE(r.missingGroups.empty() && r.changedGroups.empty());
  auto names = Names_(r.changedUsers);
  // Every changed name, such as u5000, has a numeric part divisible by 1000.
  EXPECT_TRUE(
      std::all_of(names.begin(), names.end(), [](const std::string& n) { return std::stoi(n.substr(1)) % 1000 == 0; }));
  // Generous on a loaded machine; a per-record thread or a quadratic step
  // is far beyond it.
  EXPECT_LT(secs, 20.0);
}

}  // namespace
