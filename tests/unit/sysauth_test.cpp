// Reading the four account files into one set, and selecting the backup
// accounts.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <random>
#include <set>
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
// The "ghost" line has no passwd line, so the join drops it; bob's line leaves every ageing field
// empty, and carol's hash field is just "!".
const char* kShadow =
    "root:*:19700:0:99999:7:::\n"
    "daemon:*:19700:0:99999:7:::\n"
    "alice:$y$j9T$a$A:19701:0:99999:7:::\n"
    "bob:$6$b$B:19702::::::\n"
    "carol:!:19703:0:99999:7:::\n"
    "dave:$6$d$D:19704:0:99999:7:::\n"
    "erin:$6$e$E:19705:0:99999:7:::\n"
    "ghost:$6$g$G:19706:0:99999:7:::\n";
// The "backup" line lists "nobody", who has no passwd line, and "extra" gives alice a second
// secondary group; carol has no personal group line and reaches "backup" only through her GID 34.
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
// The "backup" line names erin as admin and lists her as a member, but she is not on backup's
// group line. JoinsAndLinks shows the admin field filling mappedAdmins, and the Export cases show
// neither field selecting her as a backup user.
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

// Keeps the order of s.Users, so comparing against a vector checks record order as well as which
// names are present.
std::vector<std::string> userNames(const conf::SysAuth& s) {
  std::vector<std::string> out;
  for (const auto* u : s.Users) out.emplace_back(u->Public->Username);
  return out;
}

// Keeps the order of s.Groups, so comparisons also fix group order.
std::vector<std::string> groupNames(const conf::SysAuth& s) {
  std::vector<std::string> out;
  for (const auto* g : s.Groups) out.emplace_back(g->Public->Groupname);
  return out;
}

// The default read keeps file order (not sorted), builds all four lookup tables, and links each
// record's halves, its groups and its group members.
TEST(GetUsersGroups, JoinsAndLinks) {
  auto s = conf::getUsersGroups(kPasswd, kShadow, kGroup, kGshadow);
  ASSERT_TRUE(s) << s.error().Text();
  // Users follow passwd line order (bob before alice), and only 7 of the 8 shadow names appear,
  // because "ghost" has no passwd line.
  EXPECT_EQ(userNames(*s), (std::vector<std::string>{"root", "daemon", "bob", "alice", "carol", "dave", "erin"}));
  EXPECT_EQ(groupNames(*s),
            (std::vector<std::string>{"root", "daemon", "backup", "alice", "bob", "dave", "erin", "bkadmin", "extra"}));
  // All four tables exist in a default read; the Records detail shown further down leaves uidMap
  // and gidMap out.
  ASSERT_TRUE(s->userMap && s->groupMap && s->uidMap && s->gidMap);
  EXPECT_EQ(s->userMap->size(), 7u);
  // One gidMap entry per group line: all 9 GIDs are distinct.
  EXPECT_EQ(s->gidMap->size(), 9u);
  // A shadow line without a passwd line is ignored.
  EXPECT_EQ(s->GetUser("ghost"), nullptr);

  const conf::NixUser* alice = s->GetUser("alice");
  ASSERT_NE(alice, nullptr);
  // The hash field is kept verbatim, including its "$" separators.
  EXPECT_EQ(alice->Private->SaltedHash, "$y$j9T$a$A");
  // Both halves point back at the record that owns them, so code holding only a half can reach the
  // whole account.
  EXPECT_EQ(alice->Public->user, alice);
  EXPECT_EQ(alice->Private->user, alice);
  EXPECT_EQ(s->uidMap->find(1001), alice);
  // Resolved through GID 1001 to the group line of that GID, which is named "alice".
  EXPECT_EQ(conf::PrimaryGroup(alice), "alice");
  // Listed in group-file order: "backup" (third line) comes before "extra" (last line).
  EXPECT_EQ(conf::SecondaryGroups(alice), (std::vector<std::string_view>{"backup", "extra"}));

  const conf::NixGroup* backup = s->GetGroup("backup");
  ASSERT_NE(backup, nullptr);
  EXPECT_EQ(backup->Public->group, backup);
  EXPECT_EQ(backup->Private->group, backup);
  EXPECT_EQ(s->gidMap->find(34), backup);
  // carol's passwd GID is 34, so "backup" is her primary group, although no backup member list
  // names her.
  EXPECT_EQ(conf::PrimaryGroup(s->GetUser("carol")), "backup");
  // implicitMembers holds the accounts whose primary GID equals the group's GID; of the seven
  // users only carol has 34.
  ASSERT_EQ(backup->implicitMembers.size(), 1u);
  EXPECT_EQ(backup->implicitMembers[0], s->GetUser("carol"));
  // mappedMembers runs parallel to the member list "alice,bob,nobody", one entry per name, so its
  // length is 3 even though only two names resolve.
  ASSERT_EQ(backup->mappedMembers.size(), 3u);
  EXPECT_EQ(backup->mappedMembers[0], alice);
  EXPECT_EQ(backup->mappedMembers[2], nullptr);  // "nobody" has no account
  // Filled from the gshadow admin field "erin" and resolved through userMap.
  EXPECT_EQ(backup->mappedAdmins, (std::vector<conf::NixUser*>{s->userMap->find("erin")}));
}

// A user needs both a passwd and a shadow line, and a group both a group and a gshadow line. Here
// "a" lacks a shadow line and "g1" a gshadow line, so each is dropped with one warning.
TEST(GetUsersGroups, HalfWithoutItsOtherHalfIsLeftOut) {
  RecordingLogger log;
  auto s = conf::getUsersGroups("a:x:1:1:::\nb:x:2:2:::\n", "b:*:::::::\n", "g1:x:1:a\ng2:x:2:\n", "g2:!::\n", &log);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(userNames(*s), std::vector<std::string>{"b"});
  EXPECT_EQ(groupNames(*s), std::vector<std::string>{"g2"});
  EXPECT_EQ(s->GetUser("a"), nullptr);
  EXPECT_EQ(s->GetGroup("g1"), nullptr);
  // The assertions fix the order of the warnings: the group warning comes before the user warning.
  auto recs = log.records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].lvl, logging::Level::Warning);
  EXPECT_EQ(recs[0].msg, "conf.getUsersGroups: Group 'g1' has no gshadow line; left out.");
  EXPECT_EQ(recs[1].lvl, logging::Level::Warning);
  EXPECT_EQ(recs[1].msg, "conf.getUsersGroups: User 'a' has no shadow line; left out.");
}

// Name "a" is on two passwd lines (UID 1, then UID 3) and two shadow lines ("old", then "new"); b
// sits between the two passwd lines.
TEST(GetUsersGroups, RepeatedNameGivesTwoRecordsOfTheLaterLine) {
  auto s = conf::getUsersGroups("a:x:1:1:first:/h1:/s\nb:x:2:1:::\na:x:3:1:second:/h2:/s\n",
                                "a:old:::::::\na:new:::::::\nb:*:::::::\n", "g:x:1:\n", "g:!::\n");
  ASSERT_TRUE(s) << s.error().Text();
  // One record per passwd line, so "a" takes two of the three slots, 0 and 2.
  ASSERT_EQ(s->Users.size(), 3u);
  // Both records of "a" carry the later passwd line (UID 3, GECOS "second") and the later shadow
  // hash "new".
  for (size_t i : {0u, 2u}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(s->Users[i]->Public->UID, 3u);
    EXPECT_EQ(s->Users[i]->Public->GECOS, "second");
    EXPECT_EQ(s->Users[i]->Private->SaltedHash, "new");
  }
  // The two records are separate objects, while the name lookup returns the one at the later
  // position.
  EXPECT_NE(s->Users[0], s->Users[2]);
  EXPECT_EQ(s->GetUser("a"), s->Users[2]);
}

// passwd's third line "c:x:3:3::" has six fields and gshadow's first line "g:!:" has three.
// passwd's fourth line, with UID "y", adds no error of its own, so each file reports at most one
// error.
TEST(GetUsersGroups, FailuresOfSeveralFilesAreGathered) {
  // passwd fails on its third line, gshadow on its first; group and shadow
  // are fine.
  auto s = conf::getUsersGroups("a:x:1:1:::\nb:x:2:2:::\nc:x:3:3::\nd:x:y:4:::\n", "a:*:::::::\n", "g:x:1:\n",
                                "g:!:\ng:!::\n");
  ASSERT_FALSE(s);
  const std::string text = s.error().Text();
  // Either order is accepted, because the order in which the two file errors are joined is not
  // fixed; they are joined by a newline.
  EXPECT_TRUE(text == "invalid passwd string format\ninvalid gshadow string format" ||
              text == "invalid gshadow string format\ninvalid passwd string format")
      << text;
  // The failure is a multierr::MultiError with one entry per failing file.
  const auto* agg = s.error().As<multierr::MultiError>();
  ASSERT_NE(agg, nullptr);
  ASSERT_EQ(agg->Count(), 2u);
  bool sawPasswd = false, sawGshadow = false;
  for (const auto& e : agg->Errors) {
    // errs::Is matches the sentinel for each file kind inside the wrapped error.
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
  // Only blank lines around the records are tolerated. A whitespace-only file and a blank line
  // between records fail; a missing final newline, leading or trailing blank lines, and CRLF
  // endings all succeed.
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
  // shadow and gshadow are both empty, so two identical errors are joined by a newline; the
  // empty-file error does not name the file.
  auto s = conf::getUsersGroups(good, "", "g:x:1:\n", "");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "an empty auth file was passed\nan empty auth file was passed");
}

TEST(GetUsersGroups, ManyAccounts) {
  // Enough records for the tables to grow several times.
  const int n = 5000;
  std::string passwd, shadow, group, gshadow, members;
  // User i gets UID and GID 10000+i and a personal group of the same number, e.g. user7 gets
  // 10007:10007 and group "user7" with GID 10007.
  for (int i = 0; i < n; ++i) {
    const std::string name = "user" + std::to_string(i), id = std::to_string(10000 + i);
    passwd += name + ":x:" + id + ":" + id + "::/home/" + name + ":/bin/sh\n";
    shadow += name + ":!:19700:0:99999:7:::\n";
    group += name + ":x:" + id + ":\n";
    gshadow += name + ":!::\n";
    // The ternary adds a comma before every name except the first, giving "user0,user1,...".
    members += (i ? "," : "") + name;
  }
  // GID 9999 is outside the personal range 10000..14999, so "all" is only ever a secondary group.
  group += "all:x:9999:" + members + "\n";
  gshadow += "all:!::\n";
  auto s = conf::getUsersGroups(passwd, shadow, group, gshadow);
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_EQ(s->Users.size(), static_cast<size_t>(n));
  EXPECT_EQ(s->userMap->size(), static_cast<size_t>(n));
  EXPECT_EQ(s->uidMap->size(), static_cast<size_t>(n));
  // n personal groups plus "all".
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
  // "user5000" is one past the last generated name and must not be found.
  EXPECT_EQ(s->GetUser("user" + std::to_string(n)), nullptr);
  // Every user is on the member list of "all", so n names come back.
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
    // newest borrows record pointers from a and b. The two Share calls are what keep that storage
    // alive after a and b are destroyed at the end of the block, which the comparison after the
    // block depends on.
    newest.Users = a->Users;
    newest.Groups = b->Groups;
    newest.Share(*a);
    newest.Share(*b);
    // Taken while a and b still exist, as the reference for the comparison after they are gone.
    before = *conf::MarshalSysAuth(newest);
  }
  // Marshalled after a and b are destroyed; equal text shows the borrowed user and group records
  // are still intact.
  EXPECT_EQ(*conf::MarshalSysAuth(newest), before);
  EXPECT_NE(before.find("\"GECOS\":\"Alice\""), std::string::npos);
  EXPECT_NE(before.find("\"Groupname\":\"gb\""), std::string::npos);
}

TEST(GetLocalSysAuth, ReadsFilesWithTheirTimes) {
  AuthFiles f(kPasswd, kShadow, kGroup, kGshadow);
  const int64_t base = 1700000000;
  const std::string* files[] = {&f.paths.passwd, &f.paths.shadow, &f.paths.group, &f.paths.gshadow};
  for (int i = 0; i < 4; ++i) {
    // File i gets time base+i seconds and i×250000000 ns, e.g. gshadow (i=3) gets 1700000003 s and
    // 750000000 ns, so each Updated field can be matched to its file. Both access and modification
    // times are set.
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
    // The offset is the local zone's offset at that second, as localtime_r gives it.
    EXPECT_EQ(times[i]->offset, sysauthtest::OffsetAt(base + i));
  }
}

TEST(GetLocalSysAuth, MissingFileIsTheError) {
  AuthFiles f(kPasswd, kShadow, kGroup, kGshadow);
  // Two files are removed so the result shows which missing file's error is reported.
  ASSERT_EQ(::unlink(f.paths.group.c_str()), 0);
  ASSERT_EQ(::unlink(f.paths.gshadow.c_str()), 0);
  auto s = conf::getLocalSysAuth(f.paths);
  ASSERT_FALSE(s);
  // The files are read in order; the first failure is the result.
  EXPECT_EQ(s.error().Text(), "open " + f.paths.group + ": No such file or directory");
}

// Groups is optional: std::nullopt and an empty vector are separate inputs, and the Export cases
// expect both to select every account when the other lists are empty.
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
  // Admin groups add their members and stay in the group list. An export group alone, or an
  // unknown group name, selects nothing. When every list is empty, or Groups is absent, everything
  // is kept. The unknown export group "bkexport" changes nothing.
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
  for (const auto detail : {conf::Detail::Linked, conf::Detail::Records, conf::Detail::Names}) {
    // Each case gets fresh files, so a lock or side effect left by one case cannot affect the
    // next.
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + " (detail " + std::to_string(static_cast<int>(detail)) + ")");
      AuthFiles f(kPasswd, kShadow, kGroup, kGshadow);
      // The second argument true asks for the filtered selection; false returns the whole set.
      auto s = conf::Export(c.cfg, true, f.paths, detail);
      ASSERT_TRUE(s) << s.error().Text();
      EXPECT_EQ(userNames(*s), c.users);
      EXPECT_EQ(groupNames(*s), c.groups);
      // Export removes its lock file before returning.
      EXPECT_FALSE(std::filesystem::exists(f.paths.lock));
      // The unfiltered set is whole whatever the configuration says.
      auto whole = conf::Export(c.cfg, false, f.paths, detail);
      ASSERT_TRUE(whole);
      EXPECT_EQ(userNames(*whole), allUsers);
      EXPECT_EQ(groupNames(*whole), allGroups);
    }
  }
}

// The Records detail builds only the name tables. The two halves still point back at their record,
// but primary and secondary group links, member vectors, uidMap and gidMap are all left empty.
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

// Filtering narrows the Users and Groups lists, but the name tables and links still cover every
// record that was read.
TEST(Export, FilteredSetKeepsItsTables) {
  AuthFiles f(kPasswd, kShadow, kGroup, kGshadow);
  auto s = conf::Export(configWith(std::vector<std::string>{"backup"}, {}, {}), true, f.paths);
  ASSERT_TRUE(s) << s.error().Text();
  const conf::NixUser* root = s->GetUser("root");
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->Public->UID, 0u);
  EXPECT_NE(s->GetGroup("daemon"), nullptr);
  // AllUsernames reflects the filtered Users list, not the name table.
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
  // "malformed lines" has a six-field passwd line and a three-field gshadow line; an empty text
  // accepts any error message, since the two errors may be joined in either order.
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
  // A missing file, with an unfiltered read, also leaves no lock file behind.
  AuthFiles f(kPasswd, kShadow, kGroup, kGshadow);
  ASSERT_EQ(::unlink(f.paths.shadow.c_str()), 0);
  auto s = conf::Export(conf::Config{}, false, f.paths);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "open " + f.paths.shadow + ": No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(f.paths.lock));
}

// The test holds the lock from the main thread and starts Export on another thread. released is
// set before unlock, so if Export waited for the lock it reads true when it returns; a read that
// skipped the lock would return during the 300 ms sleep and record false.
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
  // The lock file is gone after join, even though the holder created it.
  EXPECT_FALSE(std::filesystem::exists(f.paths.lock));
}

}  // namespace

namespace {

// A host described by its lines, and the selection worked out from the
// rule itself: the users named in a backup group's member list or having a
// backup group's GID (that of the last passwd line of their name), in
// passwd order; the backup groups in group order.
struct Host {
  // Primary GID per passwd line. A name may appear on more than one line, each with its own GID.
  std::vector<std::pair<std::string, uint64_t>> users;  // name, GID; passwd order
  struct Group {
    std::string name;
    uint64_t gid;
    std::vector<std::string> members;
  };
  std::vector<Group> groups;

  // The UID is 5000 plus the line position, so repeated names still get distinct UIDs; e.g.
  // users[2] = {"u1", 34} gives "u1:x:5002:34::/h:/s".
  [[nodiscard]] std::string passwd() const {
    std::string out;
    for (size_t i = 0; i < users.size(); ++i) {
      out += users[i].first + ":x:" + std::to_string(5000 + i) + ":" + std::to_string(users[i].second) + "::/h:/s\n";
    }
    return out;
  }
  // One shadow line per passwd line, repeated names included, so no user is dropped for lacking
  // one.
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
  // No admins or member lists in gshadow, so gshadow adds nothing to the selection.
  [[nodiscard]] std::string gshadow() const {
    std::string out;
    for (const auto& g : groups) out += g.name + ":!::\n";
    return out;
  }
  // Later lines overwrite gidOf, so a name's GID is that of its last passwd line, and each of its
  // lines is judged by it. For users [(u0,1000),(u1,34),(u0,34)] and no members, gidOf[u0]=34,
  // giving [u0,u1,u0].
  [[nodiscard]] std::pair<std::vector<std::string>, std::vector<std::string>> expected(
      const std::set<std::string>& backup) const {
    std::map<std::string, uint64_t> gidOf;
    for (const auto& [name, gid] : users) gidOf[name] = gid;
    std::set<std::string> members;
    std::set<uint64_t> gids;
    std::vector<std::string> gs;
    for (const auto& g : groups) {
      // Groups outside the backup set contribute neither members nor GIDs.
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
  // A fixed seed makes every round reproducible.
  std::mt19937 rng(20261215);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  for (int round = 0; round < 150; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Host h;
    // Hosts have between 5 and 44 users.
    const size_t n = 5 + pick(40);
    for (size_t i = 0; i < n; ++i) {
      // A few users have a backup group as primary group.
      const uint64_t gid = pick(8) == 0 ? 34 : (pick(10) == 0 ? 35 : 1000 + i);
      h.users.emplace_back("u" + std::to_string(i), gid);
    }
    // Sometimes a login name is on a second passwd line, with its own GID.
    if (pick(4) == 0) h.users.emplace_back("u" + std::to_string(pick(n)), pick(2) ? 34 : 4000);
    // Copies a line to a random position, which can put a repeated name before its first
    // occurrence.
    if (pick(6) == 0) {
      auto dup = h.users[pick(h.users.size())];
      h.users.insert(h.users.begin() + static_cast<long>(pick(h.users.size())), dup);
    }
    // Each user joins with probability one third. The list is then shuffled, given a "ghost" name,
    // given a repeated name, or left alone (two of the five outcomes).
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
          // pick(m.size() + 1) allows insertion at the end, and into an empty list.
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
    // "other" (36) is never a backup group, so its members must not be selected through it.
    h.groups.push_back({"other", 36, memberList()});
    h.groups.push_back({"bkadmin", 35, memberList()});
    const bool withAdmins = pick(2) == 0;
    const conf::Config cfg =
        configWith(std::vector<std::string>{"backup"},
                   withAdmins ? std::vector<std::string>{"bkadmin"} : std::vector<std::string>{}, {});
    std::set<std::string> backup = {"backup"};
    if (withAdmins) backup.insert("bkadmin");
    // The expected result comes from Host::expected, which works from the selection rule alone.
    const auto [wantUsers, wantGroups] = h.expected(backup);

    AuthFiles f(h.passwd(), h.shadow(), h.group(), h.gshadow());
    for (const auto detail : {conf::Detail::Linked, conf::Detail::Records, conf::Detail::Names}) {
      SCOPED_TRACE(static_cast<int>(detail));
      auto s = conf::Export(cfg, true, f.paths, detail);
      ASSERT_TRUE(s) << s.error().Text();
      EXPECT_EQ(userNames(*s), wantUsers) << h.passwd() << h.group();
      EXPECT_EQ(groupNames(*s), wantGroups);
    }
    // A set read from strings and narrowed afterwards selects the same.
    auto s = conf::getUsersGroups(h.passwd(), h.shadow(), h.group(), h.gshadow());
    ASSERT_TRUE(s);
    // filterSysAuth narrows a set that is already loaded, in place.
    conf::filterSysAuth(*s, cfg);
    EXPECT_EQ(userNames(*s), wantUsers);
  }
}

// Filtered Records and Names reads keep only the backup groups in groupMap (2 here) but still read
// every user. The Linked read keeps every group.
TEST(Export, PrintingReadsKeepOnlyTheBackupGroups) {
  AuthFiles f(kPasswd, kShadow, kGroup, kGshadow);
  const conf::Config cfg = configWith(std::vector<std::string>{"backup"}, {"bkadmin"}, {});
  for (const auto detail : {conf::Detail::Records, conf::Detail::Names}) {
    SCOPED_TRACE(static_cast<int>(detail));
    auto s = conf::Export(cfg, true, f.paths, detail);
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(s->groupMap->size(), 2u);
    EXPECT_NE(s->GetGroup("bkadmin"), nullptr);
    EXPECT_EQ(s->GetGroup("daemon"), nullptr);
    EXPECT_NE(s->GetUser("root"), nullptr);  // every user is still read
    // Unfiltered, every group is there.
    auto whole = conf::Export(cfg, false, f.paths, detail);
    ASSERT_TRUE(whole);
    EXPECT_NE(whole->GetGroup("daemon"), nullptr);
  }
  auto linked = conf::Export(cfg, true, f.paths, conf::Detail::Linked);
  ASSERT_TRUE(linked);
  EXPECT_NE(linked->GetGroup("daemon"), nullptr);
}

// Account files of `n` users "u<i>", each with a personal group, all in
// group "all".
struct Generated {
  // One line per user in each file, plus the line of "all".
  std::string passwd, shadow, group, gshadow;
  explicit Generated(int n) {
    std::string members;
    for (int i = 0; i < n; ++i) {
      const std::string name = "u" + std::to_string(i), id = std::to_string(10000 + i);
      passwd += name + ":x:" + id + ":" + id + ":User " + id + ":/home/" + name + ":/usr/sbin/nologin\n";
      // Each hash is "$6$salt", the ID, "$", then 60 'h'; the last-change day cycles through
      // 19000..19899 by i%900.
      shadow += name + ":$6$salt" + id + "$" + std::string(60, 'h') + ":" + std::to_string(19000 + i % 900) +
                ":0:99999:7:::\n";
      group += name + ":x:" + id + ":\n";
      gshadow += name + ":!::\n";
      members += (i ? "," : "") + name;
    }
    group += "all:x:9999:" + members + "\n";
    // Unlike the Host files, the gshadow line of "all" also lists every member.
    gshadow += "all:!::" + members + "\n";
  }
};

// Returns "(none)" for a name that was not found, so a missing record counts as a mismatch.
std::string hashOf(const conf::SysAuth& s, const std::string& name) {
  const conf::NixUser* u = s.GetUser(name);
  return u != nullptr ? std::string(u->Private->SaltedHash) : "(none)";
}

TEST(GetUsersGroups, LastShadowLineOfANameWinsWherever) {
  // The shadow file is read in pieces at once, so lines of one name spread
  // over the file are met in any order; the last line must still win.
  // Many names get a line before their own and one after it, at random
  // places.
  const int n = 6000;
  Generated g(n);
  std::vector<std::string> lines;
  // Splits at each '\n' and keeps the newline, so the lines can be joined back unchanged.
  for (size_t at = 0, nl; (nl = g.shadow.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(g.shadow.substr(at, nl - at + 1));
  }
  std::mt19937 rng(7);
  for (int k = 0; k < 300; ++k) {
    const int user = static_cast<int>(rng() % n);
    const std::string name = "u" + std::to_string(user);
    auto own =
        std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(name + ":"); });
    // name + ":" keeps "u1" from matching "u12". A first match without ":$6$salt" is an early line
    // added in an earlier pass, so that user is skipped.
    if (own == lines.end() || own->find(":$6$salt") == std::string::npos) continue;  // already moved
    const auto pos = static_cast<size_t>(own - lines.begin());
    // The position pos+1+r%(size−pos) falls anywhere from just after the user's own line to the
    // end of the file.
    lines.insert(lines.begin() + static_cast<long>(pos + 1 + rng() % (lines.size() - pos)),
                 name + ":late" + std::to_string(user) + ":19000::::::\n");
    // The position r%(pos+1) falls anywhere from the start of the file up to the own line, so this
    // line always precedes it.
    lines.insert(lines.begin() + static_cast<long>(rng() % (pos + 1)),
                 name + ":early" + std::to_string(user) + ":19000::::::\n");
  }
  std::string shadow;
  for (const auto& l : lines) shadow += l;
  std::map<std::string, std::string> want;  // the hash of each name's last line
  // Later lines overwrite earlier ones, so each name keeps its last line's second field; for the
  // lines "u5:early5", "u5:$6$salt...", "u5:late5", want["u5"] is "late5".
  for (const auto& l : lines)
    want[l.substr(0, l.find(':'))] = l.substr(l.find(':') + 1, l.find(':', l.find(':') + 1) - l.find(':') - 1);
  auto check = [&](const conf::SysAuth& s) {
    int wrong = 0;
    for (int i = 0; i < n; ++i) {
      const std::string name = "u" + std::to_string(i);
      if (hashOf(s, name) != want[name]) ++wrong;
    }
    EXPECT_EQ(wrong, 0);
  };
  AuthFiles f(g.passwd, shadow, g.group, g.gshadow);
  // Repeated runs, because the order in which pieces of the file are met may differ from run to
  // run.
  for (int run = 0; run < 5; ++run) {
    auto s = conf::getUsersGroups(g.passwd, shadow, g.group, g.gshadow);
    ASSERT_TRUE(s) << s.error().Text();
    check(*s);
    for (const auto detail : {conf::Detail::Records, conf::Detail::Names}) {
      auto l = conf::getLocalSysAuth(f.paths, nullptr, detail);
      ASSERT_TRUE(l) << l.error().Text();
      check(*l);
    }
  }
}

TEST(GetLocalSysAuth, TextOfFilesLeftOutOfMemoryStaysReadable) {
  // Reads for printing drop the pages of files they will hardly read
  // again; whatever is read afterwards must still be the file's text.
  Generated g(20000);
  AuthFiles f(g.passwd, g.shadow, g.group, g.gshadow);
  // The linked read is the reference for the two reads that follow.
  auto linked = conf::getLocalSysAuth(f.paths);
  ASSERT_TRUE(linked) << linked.error().Text();
  const std::string want = *conf::MarshalSysAuth(*linked);
  auto names = conf::getLocalSysAuth(f.paths, nullptr, conf::Detail::Names);
  ASSERT_TRUE(names);
  // Marshalled text from the Names read must equal that of the full linked read.
  EXPECT_EQ(*conf::MarshalSysAuth(*names), want);

  // Every user is a member of "all", so this filter keeps all 20000 users, as checked at 654.
  const conf::Config cfg = configWith(std::vector<std::string>{"all"}, {}, {});
  auto filteredLinked = conf::Export(cfg, true, f.paths, conf::Detail::Linked);
  ASSERT_TRUE(filteredLinked);
  const std::string wantFiltered = *conf::MarshalSysAuth(*filteredLinked);
  EXPECT_EQ(filteredLinked->Users.size(), 20000u);
  for (const auto detail : {conf::Detail::Records, conf::Detail::Names}) {
    auto s = conf::Export(cfg, true, f.paths, detail);
    ASSERT_TRUE(s);
    EXPECT_EQ(*conf::MarshalSysAuth(*s), wantFiltered);
  }
}

}  // namespace
