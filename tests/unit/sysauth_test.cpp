// Reading the four account files into one set, and selecting the backup
// accounts.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "cmd/qv_roradere/conf/export_json.hpp"
#include "cmd/qv_roradere/conf/funcs.hpp"
#include "cmd/qv_roradere/conf/funcs_nixgroup.hpp"
#include "cmd/qv_roradere/conf/funcs_nixuser.hpp"
#include "errs/errs.hpp"
#include "multierr/multierr.hpp"
#include "tests/unit/sysauth_test_util.hpp"

namespace {

using sysauthtest::AuthFiles;
using sysauthtest::RecordingLogger;

// A small host: system accounts, a backup group "backup" (34) listing
// alice and bob, carol with "backup" as primary group, dave in the admin
// group "bkadmin", erin only in gshadow lists of "backup", and a personal
// group per backup user.
const char* kPasswd =
    "root:x:0:0:root:/root:/bin/bash\n"
    "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
    "bob:x:1002:1002:Bob:/home/bob:/bin/sh\n"
    "alice:x:1001:1001:Alice:/home/alice:/bin/sh\n"
    "carol:x:1003:34:Carol:/home/carol:/bin/sh\n"
    "dave:x:1004:1004::/home/dave:/bin/sh\n"
    "erin:x:1005:1005::/home/erin:/bin/sh\n";
const char* kShadow =
    "root:*:19700:0:99999:7:::\n"
    "daemon:*:19700:0:99999:7:::\n"
    "alice:$y$j9T$a$A:19701:0:99999:7:::\n"
    "bob:$6$b$B:19702::::::\n"
    "carol:!:19703:0:99999:7:::\n"
    "dave:$6$d$D:19704:0:99999:7:::\n"
    "erin:$6$e$E:19705:0:99999:7:::\n"
    "ghost:$6$g$G:19706:0:99999:7:::\n";
const char* kGroup =
    "root:x:0:\n"
    "daemon:x:1:\n"
    "backup:x:34:alice,bob,nobody\n"
    "alice:x:1001:\n"
    "bob:x:1002:\n"
    "dave:x:1004:\n"
    "erin:x:1005:\n"
    "bkadmin:x:2000:dave\n"
    "extra:x:2001:alice\n";
const char* kGshadow =
    "root:*::\n"
    "daemon:*::\n"
    "backup:!:erin:alice,bob,erin\n"
    "alice:!::\n"
    "bob:!::\n"
    "dave:!::\n"
    "erin:!::\n"
    "bkadmin:!::dave\n"
    "extra:!::alice\n";

std::vector<std::string> userNames(const conf::SysAuth& s) {
  std::vector<std::string> out;
  for (const auto* u : s.Users) out.emplace_back(u->Public->Username);
  return out;
}

std::vector<std::string> groupNames(const conf::SysAuth& s) {
  std::vector<std::string> out;
  for (const auto* g : s.Groups) out.emplace_back(g->Public->Groupname);
  return out;
}

TEST(GetUsersGroups, JoinsAndLinks) {
  auto s = conf::getUsersGroups(kPasswd, kShadow, kGroup, kGshadow);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(userNames(*s), (std::vector<std::string>{"root", "daemon", "bob", "alice", "carol", "dave", "erin"}));
  EXPECT_EQ(groupNames(*s),
            (std::vector<std::string>{"root", "daemon", "backup", "alice", "bob", "dave", "erin", "bkadmin", "extra"}));
  ASSERT_TRUE(s->userMap && s->groupMap && s->uidMap && s->gidMap);
  EXPECT_EQ(s->userMap->size(), 7u);
  EXPECT_EQ(s->gidMap->size(), 9u);
  // A shadow line without a passwd line is ignored.
  EXPECT_EQ(s->GetUser("ghost"), nullptr);

  const conf::NixUser* alice = s->GetUser("alice");
  ASSERT_NE(alice, nullptr);
  EXPECT_EQ(alice->Private->SaltedHash, "$y$j9T$a$A");
  EXPECT_EQ(alice->Public->user, alice);
  EXPECT_EQ(alice->Private->user, alice);
  EXPECT_EQ(s->uidMap->find(1001), alice);
  EXPECT_EQ(conf::PrimaryGroup(alice), "alice");
  EXPECT_EQ(conf::SecondaryGroups(alice), (std::vector<std::string_view>{"backup", "extra"}));

  const conf::NixGroup* backup = s->GetGroup("backup");
  ASSERT_NE(backup, nullptr);
  EXPECT_EQ(backup->Public->group, backup);
  EXPECT_EQ(backup->Private->group, backup);
  EXPECT_EQ(s->gidMap->find(34), backup);
  EXPECT_EQ(conf::PrimaryGroup(s->GetUser("carol")), "backup");
  ASSERT_EQ(backup->implicitMembers.size(), 1u);
  EXPECT_EQ(backup->implicitMembers[0], s->GetUser("carol"));
  ASSERT_EQ(backup->mappedMembers.size(), 3u);
  EXPECT_EQ(backup->mappedMembers[0], alice);
  EXPECT_EQ(backup->mappedMembers[2], nullptr);  // "nobody" has no account
  EXPECT_EQ(backup->mappedAdmins, (std::vector<conf::NixUser*>{s->userMap->find("erin")}));
}

TEST(GetUsersGroups, HalfWithoutItsOtherHalfIsLeftOut) {
  RecordingLogger log;
  auto s = conf::getUsersGroups("a:x:1:1:::\nb:x:2:2:::\n", "b:*:::::::\n", "g1:x:1:a\ng2:x:2:\n", "g2:!::\n", &log);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(userNames(*s), std::vector<std::string>{"b"});
  EXPECT_EQ(groupNames(*s), std::vector<std::string>{"g2"});
  EXPECT_EQ(s->GetUser("a"), nullptr);
  EXPECT_EQ(s->GetGroup("g1"), nullptr);
  auto recs = log.records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].first, logging::Level::Warning);
  EXPECT_EQ(recs[0].second, "conf.getUsersGroups: Group 'g1' has no gshadow line; left out.");
  EXPECT_EQ(recs[1].first, logging::Level::Warning);
  EXPECT_EQ(recs[1].second, "conf.getUsersGroups: User 'a' has no shadow line; left out.");
}

TEST(GetUsersGroups, RepeatedNameGivesTwoRecordsOfTheLaterLine) {
  auto s = conf::getUsersGroups("a:x:1:1:first:/h1:/s\nb:x:2:1:::\na:x:3:1:second:/h2:/s\n",
                                "a:old:::::::\na:new:::::::\nb:*:::::::\n", "g:x:1:\n", "g:!::\n");
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_EQ(s->Users.size(), 3u);
  for (size_t i : {0u, 2u}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(s->Users[i]->Public->UID, 3u);
    EXPECT_EQ(s->Users[i]->Public->GECOS, "second");
    EXPECT_EQ(s->Users[i]->Private->SaltedHash, "new");
  }
  EXPECT_NE(s->Users[0], s->Users[2]);
  EXPECT_EQ(s->GetUser("a"), s->Users[2]);
}

TEST(GetUsersGroups, FailuresOfSeveralFilesAreGathered) {
  // passwd fails on its third line, gshadow on its first; group and shadow
  // are fine.
  auto s = conf::getUsersGroups("a:x:1:1:::\nb:x:2:2:::\nc:x:3:3::\nd:x:y:4:::\n", "a:*:::::::\n", "g:x:1:\n",
                                "g:!:\ng:!::\n");
  ASSERT_FALSE(s);
  const std::string text = s.error().Text();
  EXPECT_TRUE(text == "invalid passwd string format\ninvalid gshadow string format" ||
              text == "invalid gshadow string format\ninvalid passwd string format")
      << text;
  const auto* agg = s.error().As<multierr::MultiError>();
  ASSERT_NE(agg, nullptr);
  ASSERT_EQ(agg->Count(), 2u);
  bool sawPasswd = false, sawGshadow = false;
  for (const auto& e : agg->Errors) {
    sawPasswd = sawPasswd || errs::Is(e, errs::ErrBadPubUser);
    sawGshadow = sawGshadow || errs::Is(e, errs::ErrBadPrivGrp);
  }
  EXPECT_TRUE(sawPasswd && sawGshadow);
}

TEST(GetUsersGroups, FileContents) {
  const std::string good = "a:x:1:1:::\n";
  struct Case {
    std::string name;
    std::string passwd;
    std::string text;  // empty: success
  };
  const Case cases[] = {
      {"empty", "", "an empty auth file was passed"},
      {"only white space", " \n\t\n", "invalid passwd string format"},
      {"blank line inside", "a:x:1:1:::\n\nb:x:2:2:::\n", "invalid passwd string format"},
      {"no final line break", "a:x:1:1:::", ""},
      {"surrounding blank lines", "\n\na:x:1:1:::\n\n\n", ""},
      {"CRLF lines", "a:x:1:1:::\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = conf::getUsersGroups(c.passwd, "a:*:::::::\n", "g:x:1:\n", "g:!::\n");
    if (c.text.empty()) {
      ASSERT_TRUE(s) << s.error().Text();
      EXPECT_EQ(userNames(*s), std::vector<std::string>{"a"});
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), c.text);
    }
  }
  auto s = conf::getUsersGroups(good, "", "g:x:1:\n", "");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "an empty auth file was passed\nan empty auth file was passed");
}

TEST(GetUsersGroups, ManyAccounts) {
  // Enough records for the tables to grow several times.
  const int n = 5000;
  std::string passwd, shadow, group, gshadow, members;
  for (int i = 0; i < n; ++i) {
    const std::string name = "user" + std::to_string(i), id = std::to_string(10000 + i);
    passwd += name + ":x:" + id + ":" + id + "::/home/" + name + ":/bin/sh\n";
    shadow += name + ":!:19700:0:99999:7:::\n";
    group += name + ":x:" + id + ":\n";
    gshadow += name + ":!::\n";
    members += (i ? "," : "") + name;
  }
  group += "all:x:9999:" + members + "\n";
  gshadow += "all:!::\n";
  auto s = conf::getUsersGroups(passwd, shadow, group, gshadow);
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_EQ(s->Users.size(), static_cast<size_t>(n));
  EXPECT_EQ(s->userMap->size(), static_cast<size_t>(n));
  EXPECT_EQ(s->uidMap->size(), static_cast<size_t>(n));
  EXPECT_EQ(s->groupMap->size(), static_cast<size_t>(n + 1));
  for (int i = 0; i < n; ++i) {
    const std::string name = "user" + std::to_string(i);
    const conf::NixUser* u = s->GetUser(name);
    ASSERT_NE(u, nullptr) << name;
    EXPECT_EQ(u->Public->Username, name);
    EXPECT_EQ(s->uidMap->find(10000 + i), u);
    EXPECT_EQ(conf::PrimaryGroup(u), name);
    EXPECT_EQ(conf::SecondaryGroups(u), (std::vector<std::string_view>{"all"}));
  }
  EXPECT_EQ(s->GetUser("user" + std::to_string(n)), nullptr);
  EXPECT_EQ(conf::AllMembers(*s->GetGroup("all"), false).size(), static_cast<size_t>(n));
}

TEST(SysAuth, ListsSharedFromOtherSetsOutliveThem) {
  // A set made of one set's users and another's groups, as a sync builds
  // it, keeps both alive after they are gone.
  conf::SysAuth newest;
  std::string before;
  {
    auto a = conf::getUsersGroups("a:x:1:1:Alice:/home/a:/bin/sh\n", "a:$6$h:::::::\n", "ga:x:1:\n", "ga:!::\n");
    auto b = conf::getUsersGroups("b:x:2:2::/home/b:/bin/sh\n", "b:*:::::::\n", "gb:x:2:b\n", "gb:!::b\n");
    ASSERT_TRUE(a && b);
    newest.Users = a->Users;
    newest.Groups = b->Groups;
    newest.Share(*a);
    newest.Share(*b);
    before = *conf::MarshalSysAuth(newest);
  }
  EXPECT_EQ(*conf::MarshalSysAuth(newest), before);
  EXPECT_NE(before.find("\"GECOS\":\"Alice\""), std::string::npos);
  EXPECT_NE(before.find("\"Groupname\":\"gb\""), std::string::npos);
}

TEST(GetLocalSysAuth, ReadsFilesWithTheirTimes) {
  AuthFiles f(kPasswd, kShadow, kGroup, kGshadow);
  const int64_t base = 1700000000;
  const std::string* files[] = {&f.paths.passwd, &f.paths.shadow, &f.paths.group, &f.paths.gshadow};
  for (int i = 0; i < 4; ++i) {
    struct timespec ts[2] = {{base + i, 250000000 * i}, {base + i, 250000000 * i}};
    ASSERT_EQ(::utimensat(AT_FDCWD, files[i]->c_str(), ts, 0), 0);
  }
  auto s = conf::getLocalSysAuth(f.paths);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->Users.size(), 7u);
  const conf::Instant* times[] = {&s->PasswdUpdated, &s->ShadowUpdated, &s->GroupUpdated, &s->GshadowUpdated};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(times[i]->sec, base + i);
    EXPECT_EQ(times[i]->nsec, 250000000 * i);
    EXPECT_EQ(times[i]->offset, sysauthtest::OffsetAt(base + i));
  }
}

TEST(GetLocalSysAuth, MissingFileIsTheError) {
  AuthFiles f(kPasswd, kShadow, kGroup, kGshadow);
  ASSERT_EQ(::unlink(f.paths.group.c_str()), 0);
  ASSERT_EQ(::unlink(f.paths.gshadow.c_str()), 0);
  auto s = conf::getLocalSysAuth(f.paths);
  ASSERT_FALSE(s);
  // The files are read in order; the first failure is the result.
  EXPECT_EQ(s.error().Text(), "open " + f.paths.group + ": No such file or directory");
}

conf::Config configWith(std::optional<std::vector<std::string>> groups, std::vector<std::string> admins,
                        std::vector<std::string> exporters) {
  conf::Config c;
  c.Groups = std::move(groups);
  c.AdminGroups = std::move(admins);
  c.ExportGroups = std::move(exporters);
  return c;
}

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
      {"backup group", configWith(V{"backup"}, {}, {}), {"bob", "alice", "carol"}, {"backup"}},
      {"admin groups count",
       configWith(V{"backup"}, {"bkadmin"}, {"bkexport"}),
       {"bob", "alice", "carol", "dave"},
       {"backup", "bkadmin"}},
      {"admin group alone", configWith(V{}, {"bkadmin"}, {}), {"dave"}, {"bkadmin"}},
      {"exporters alone select nothing", configWith(V{}, {}, {"extra"}), {}, {}},
      {"unknown group", configWith(V{"nosuch"}, {}, {}), {}, {}},
      {"all lists empty", configWith(V{}, {}, {}), allUsers, allGroups},
      {"groups absent", configWith(std::nullopt, {}, {}), allUsers, allGroups},
  };
  // A set read without links finds primary-group members by GID and must
  // select exactly the same accounts.
  for (const auto detail : {conf::Detail::Linked, conf::Detail::Records}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (detail == conf::Detail::Records ? " (records only)" : " (linked)"));
      AuthFiles f(kPasswd, kShadow, kGroup, kGshadow);
      auto s = conf::Export(c.cfg, true, f.paths, detail);
      ASSERT_TRUE(s) << s.error().Text();
      EXPECT_EQ(userNames(*s), c.users);
      EXPECT_EQ(groupNames(*s), c.groups);
      EXPECT_FALSE(std::filesystem::exists(f.paths.lock));
      // The unfiltered set is whole whatever the configuration says.
      auto whole = conf::Export(c.cfg, false, f.paths, detail);
      ASSERT_TRUE(whole);
      EXPECT_EQ(userNames(*whole), allUsers);
      EXPECT_EQ(groupNames(*whole), allGroups);
    }
  }
}

TEST(Export, RecordsOnlySetHasNameTablesAndNoLinks) {
  AuthFiles f(kPasswd, kShadow, kGroup, kGshadow);
  auto s = conf::Export(configWith(std::vector<std::string>{"backup"}, {}, {}), true, f.paths, conf::Detail::Records);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_FALSE(s->uidMap || s->gidMap);
  const conf::NixUser* alice = s->GetUser("alice");
  ASSERT_NE(alice, nullptr);
  EXPECT_EQ(alice->Public->user, alice);
  EXPECT_EQ(alice->Private->user, alice);
  EXPECT_EQ(alice->primaryGroup, nullptr);
  EXPECT_TRUE(alice->secondaryGroups.empty());
  const conf::NixGroup* backup = s->GetGroup("backup");
  ASSERT_NE(backup, nullptr);
  EXPECT_EQ(backup->Private->group, backup);
  EXPECT_TRUE(backup->mappedMembers.empty() && backup->implicitMembers.empty());
}

TEST(Export, FilteredSetKeepsItsTables) {
  AuthFiles f(kPasswd, kShadow, kGroup, kGshadow);
  auto s = conf::Export(configWith(std::vector<std::string>{"backup"}, {}, {}), true, f.paths);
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

TEST(Export, FailureStillReleasesTheLock) {
  struct Case {
    std::string name;
    std::string passwd, gshadow;
    std::string text;
  };
  const Case cases[] = {
      {"malformed lines", "a:x:1:1::\n", "g:!:\n", ""},
      {"empty file", "", kGshadow, "an empty auth file was passed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AuthFiles f(c.passwd, kShadow, kGroup, c.gshadow);
    auto s = conf::Export(conf::Config{}, true, f.paths);
    ASSERT_FALSE(s);
    if (!c.text.empty()) {
      EXPECT_EQ(s.error().Text(), c.text);
    }
    EXPECT_FALSE(std::filesystem::exists(f.paths.lock));
  }
  AuthFiles f(kPasswd, kShadow, kGroup, kGshadow);
  ASSERT_EQ(::unlink(f.paths.shadow.c_str()), 0);
  auto s = conf::Export(conf::Config{}, false, f.paths);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "open " + f.paths.shadow + ": No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(f.paths.lock));
}

TEST(Export, WaitsForTheLockHolder) {
  AuthFiles f(kPasswd, kShadow, kGroup, kGshadow);
  conf::LockFile holder(f.paths.lock);
  holder.lock();
  std::atomic<bool> released{false};
  std::atomic<bool> sawRelease{false};
  std::thread reader([&] {
    auto s = conf::Export(conf::Config{}, true, f.paths);
    sawRelease = released.load();
    EXPECT_TRUE(s);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  released = true;
  holder.unlock();
  reader.join();
  EXPECT_TRUE(sawRelease) << "Export read the files while another holder had the lock";
  EXPECT_FALSE(std::filesystem::exists(f.paths.lock));
}

}  // namespace
