// Reading the four account files into one set: the join, what the read
// options ask for, the file times, and Export under the lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "cmd/qv_roradere/conf/sysauth/export_writer.hpp"
#include "cmd/qv_roradere/conf/sysauth/funcs_nixgroup.hpp"
#include "cmd/qv_roradere/conf/sysauth/funcs_nixuser.hpp"
#include "cmd/qv_roradere/conf/sysauth/read.hpp"
#include "errs/errs.hpp"
#include "multierr/multierr.hpp"
#include "tests/unit/sysauth_test_util.hpp"

namespace {

using sysauthtest::AuthFiles;
using sysauthtest::ConfigWith;
using sysauthtest::GroupNames;
using sysauthtest::kGroup;
using sysauthtest::kGshadow;
using sysauthtest::kPasswd;
using sysauthtest::kShadow;
using sysauthtest::RecordingLogger;
using sysauthtest::UserNames;

// The expected name lists pin down the order in which Users and Groups come out of the join.
TEST(GetUsersGroups, JoinsAndLinks) {
  auto s = conf::getUsersGroups(kPasswd, kShadow, kGroup, kGshadow);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(UserNames(*s), (std::vector<std::string>{"root", "daemon", "bob", "alice", "carol", "dave", "erin"}));
  EXPECT_EQ(GroupNames(*s),
            (std::vector<std::string>{"root", "daemon", "backup", "alice", "bob", "dave", "erin", "bkadmin", "extra"}));
  // A default read builds all four lookup tables: by user name, group name, UID and GID.
  ASSERT_TRUE(s->userMap && s->groupMap && s->uidMap && s->gidMap);
  EXPECT_EQ(s->userMap->size(), 7u);
  // Nine entries in gidMap, one per group listed above.
  EXPECT_EQ(s->gidMap->size(), 9u);
  // A shadow line without a passwd line is ignored.
  EXPECT_EQ(s->GetUser("ghost"), nullptr);

  const conf::NixUser* alice = s->GetUser("alice");
  ASSERT_NE(alice, nullptr);
  EXPECT_EQ(alice->Private->SaltedHash, "$y$j9T$a$A");
  // Each half points back at its record, so code holding only a half can reach the whole record.
  EXPECT_EQ(alice->Public->user, alice);
  EXPECT_EQ(alice->Private->user, alice);
  EXPECT_EQ(s->uidMap->find(1001), alice);
  // The primary group is found by resolving the passwd GID through the group table.
  EXPECT_EQ(conf::PrimaryGroup(alice), "alice");
  EXPECT_EQ(conf::SecondaryGroups(alice), (std::vector<std::string_view>{"backup", "extra"}));

  const conf::NixGroup* backup = s->GetGroup("backup");
  ASSERT_NE(backup, nullptr);
  EXPECT_EQ(backup->Public->group, backup);
  EXPECT_EQ(backup->Private->group, backup);
  EXPECT_EQ(s->gidMap->find(34), backup);
  // Carol has backup as her primary group without being named in its member list, so she is
  // recorded as an implicit member.
  EXPECT_EQ(conf::PrimaryGroup(s->GetUser("carol")), "backup");
  ASSERT_EQ(backup->implicitMembers.size(), 1u);
  EXPECT_EQ(backup->implicitMembers[0], s->GetUser("carol"));
  // mappedMembers follows the member list name by name, with a null entry where a name has no
  // account, so its size is the list's length, not the number of accounts found.
  ASSERT_EQ(backup->mappedMembers.size(), 3u);
  EXPECT_EQ(backup->mappedMembers[0], alice);
  EXPECT_EQ(backup->mappedMembers[2], nullptr);  // "nobody" has no account
  EXPECT_EQ(backup->mappedAdmins, (std::vector<conf::NixUser*>{s->userMap->find("erin")}));
}

// A record needs both halves: "a" lacks a shadow line and g1 lacks a gshadow line, so both are
// left out, each with one warning, the group warning logged first.
TEST(GetUsersGroups, HalfWithoutItsOtherHalfIsLeftOut) {
  RecordingLogger log;
  auto s = conf::getUsersGroups("a:x:1:1:::\nb:x:2:2:::\n", "b:*:::::::\n", "g1:x:1:a\ng2:x:2:\n", "g2:!::\n", &log);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(UserNames(*s), std::vector<std::string>{"b"});
  EXPECT_EQ(GroupNames(*s), std::vector<std::string>{"g2"});
  EXPECT_EQ(s->GetUser("a"), nullptr);
  EXPECT_EQ(s->GetGroup("g1"), nullptr);
  auto recs = log.records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].lvl, logging::Level::Warning);
  EXPECT_EQ(recs[0].msg, "conf.getUsersGroups: Group 'g1' has no gshadow line; left out.");
  EXPECT_EQ(recs[1].lvl, logging::Level::Warning);
  EXPECT_EQ(recs[1].msg, "conf.getUsersGroups: User 'a' has no shadow line; left out.");
}

// Both passwd lines named "a" produce records holding the later line's fields (UID 3, "second")
// and the later shadow hash "new"; they remain two distinct objects, and lookup by name gives the
// last one.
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

// "c:x:3:3::" has one field too few, and "g:!:" lacks the gshadow member fields; the test accepts
// the two messages in either order.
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
  // The aggregate holds one error per failing file, each matched by errs::Is to the sentinel for
  // its kind of file.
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

// Only leading and trailing blank lines are tolerated; a blank line between records or a
// whitespace-only file is a format error, while a missing final line break and CRLF endings still
// give the one user.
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
      EXPECT_EQ(UserNames(*s), std::vector<std::string>{"a"});
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), c.text);
    }
  }
  // Empty shadow and empty gshadow each give their own error, and the two texts are joined by a
  // line feed.
  auto s = conf::getUsersGroups(good, "", "g:x:1:\n", "");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "an empty auth file was passed\nan empty auth file was passed");
}

// Every user has a personal group with GID equal to UID, and the extra group "all" lists them all,
// giving n + 1 groups.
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
  // The name one past the last generated user must not be found.
  EXPECT_EQ(s->GetUser("user" + std::to_string(n)), nullptr);
  // Every user is a listed member of "all" and none has it as primary group, so it has n members
  // in total.
  EXPECT_EQ(conf::AllMembers(*s->GetGroup("all"), false).size(), static_cast<size_t>(n));
}

// The serialized text is taken while a and b still exist and again after they are destroyed; the
// two must be equal.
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
    // Share is called for both sources because the records in Users come from a and those in
    // Groups come from b, and both sets are destroyed at the end of the scope.
    newest.Share(*a);
    newest.Share(*b);
    before = *conf::MarshalSysAuth(newest);
  }
  EXPECT_EQ(*conf::MarshalSysAuth(newest), before);
  EXPECT_NE(before.find("\"GECOS\":\"Alice\""), std::string::npos);
  EXPECT_NE(before.find("\"Groupname\":\"gb\""), std::string::npos);
}

// File i gets base + i seconds and i quarter seconds, so group (i = 2) gets 1700000002 s and
// 500000000 ns; the offset is expected to be the local zone offset at that second.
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
  const conf::OptInstant* times[] = {&s->PasswdUpdated, &s->ShadowUpdated, &s->GroupUpdated, &s->GshadowUpdated};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(*times[i]);
    EXPECT_EQ((*times[i])->sec, base + i);
    EXPECT_EQ((*times[i])->nsec, 250000000 * i);
    EXPECT_EQ((*times[i])->offset, sysauthtest::OffsetAt(base + i));
  }
}

// Both group and gshadow are removed; the reported error names group, the one read first.
TEST(GetLocalSysAuth, MissingFileIsTheError) {
  AuthFiles f(kPasswd, kShadow, kGroup, kGshadow);
  ASSERT_EQ(::unlink(f.paths.group.c_str()), 0);
  ASSERT_EQ(::unlink(f.paths.gshadow.c_str()), 0);
  auto s = conf::getLocalSysAuth(f.paths);
  ASSERT_FALSE(s);
  // The files are read in order; the first failure is the result.
  EXPECT_EQ(s.error().Text(), "open " + f.paths.group + ": No such file or directory");
}

// With link off, the name tables and the back pointers from halves to records are still set up,
// but the UID and GID tables, group links and member links are left empty.
TEST(Export, RecordsOnlySetHasNameTablesAndNoLinks) {
  AuthFiles f(kPasswd, kShadow, kGroup, kGshadow);
  auto s = conf::Export(ConfigWith(std::vector<std::string>{"backup"}, {}, {}), true, f.paths,
                        conf::ReadOptions{.link = false});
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

// Whether parsing fails or a file is empty, the lock file must be gone afterwards; the malformed
// case has two failing files, so its text is not checked.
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
  // A failure to open an account file is not a lock error, so the front end would not stop the run
  // because of it.
  EXPECT_FALSE(conf::IsLockError(s.error()));
  EXPECT_FALSE(std::filesystem::exists(f.paths.lock));
}

// The lock path is placed in a directory that does not exist, so opening the lock file itself
// fails.
TEST(Export, LockFailureIsALockError) {
  // The front end ends the run on a failure of the lock file itself, and
  // only on that.
  AuthFiles f(kPasswd, kShadow, kGroup, kGshadow);
  f.paths.lock = f.dir / "missing/qv.lck";
  auto s = conf::Export(conf::Config{}, true, f.paths);
  ASSERT_FALSE(s);
  EXPECT_TRUE(conf::IsLockError(s.error()));
  EXPECT_EQ(s.error().Text(), "open " + f.paths.lock + ": No such file or directory");
}

TEST(Export, WaitsForTheLockHolder) {
  AuthFiles f(kPasswd, kShadow, kGroup, kGshadow);
  // The test thread holds the lock while the reader starts, so Export has to wait.
  conf::LockFile holder(f.paths.lock);
  ASSERT_TRUE(holder.lock());
  std::atomic<bool> released{false};
  std::atomic<bool> sawRelease{false};
  std::thread reader([&] {
    auto s = conf::Export(conf::Config{}, true, f.paths);
    sawRelease = released.load();
    EXPECT_TRUE(s);
  });
  // Export looks again every 50 ms; this is two looks.
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  // released is set before the unlock, so a read that waited for the unlock sees true; a read made
  // while the lock was still held would record false.
  released = true;
  ASSERT_TRUE(holder.unlock());
  reader.join();
  EXPECT_TRUE(sawRelease) << "Export read the files while another holder had the lock";
  EXPECT_FALSE(std::filesystem::exists(f.paths.lock));
}

// Account files of `n` users "u<i>", each with a personal group, all in
// group "all".
struct Generated {
  std::string passwd, shadow, group, gshadow;
  explicit Generated(int n) {
    std::string members;
    for (int i = 0; i < n; ++i) {
      const std::string name = "u" + std::to_string(i), id = std::to_string(10000 + i);
      passwd += name + ":x:" + id + ":" + id + ":User " + id + ":/home/" + name + ":/usr/sbin/nologin\n";
      shadow += name + ":$6$salt" + id + "$" + std::string(60, 'h') + ":" + std::to_string(19000 + i % 900) +
                ":0:99999:7:::\n";
      group += name + ":x:" + id + ":\n";
      gshadow += name + ":!::\n";
      members += (i ? "," : "") + name;
    }
    group += "all:x:9999:" + members + "\n";
    gshadow += "all:!::" + members + "\n";
  }
};

// A name with no record gives "(none)", which never equals an expected hash, so a lost record
// counts as wrong.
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
  // Lines are split with their line breaks kept, so concatenating them rebuilds the file.
  for (size_t at = 0, nl; (nl = g.shadow.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(g.shadow.substr(at, nl - at + 1));
  }
  // The fixed seed gives the same shuffled file on every run.
  std::mt19937 rng(7);
  for (int k = 0; k < 300; ++k) {
    const int user = static_cast<int>(rng() % n);
    const std::string name = "u" + std::to_string(user);
    auto own =
        std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(name + ":"); });
    // The first line matching "u<n>:" is the user's original line unless an early line was already
    // placed before it; in that case the user is skipped, so each user gets at most one pair.
    if (own == lines.end() || own->find(":$6$salt") == std::string::npos) continue;  // already moved
    const auto pos = static_cast<size_t>(own - lines.begin());
    // The late line goes somewhere after the original: with pos 10 among 6000 lines, the index
    // ranges from 11 to 6000; the early line then goes at index 0 to pos, which pushes the
    // original and the late line down together.
    lines.insert(lines.begin() + static_cast<long>(pos + 1 + rng() % (lines.size() - pos)),
                 name + ":late" + std::to_string(user) + ":19000::::::\n");
    lines.insert(lines.begin() + static_cast<long>(rng() % (pos + 1)),
                 name + ":early" + std::to_string(user) + ":19000::::::\n");
  }
  std::string shadow;
  for (const auto& l : lines) shadow += l;
  std::map<std::string, std::string> want;  // the hash of each name's last line
  // Later lines overwrite earlier entries for the same name, so the map keeps the second field of
  // each name's last line, e.g. "u5:late5:19000::::::" gives "late5".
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
  // Several runs, because the order in which pieces are finished can change from one run to the
  // next.
  for (int run = 0; run < 5; ++run) {
    auto s = conf::getUsersGroups(g.passwd, shadow, g.group, g.gshadow);
    ASSERT_TRUE(s) << s.error().Text();
    check(*s);
    for (const auto& way : sysauthtest::kReadWays) {
      // Reads without the private text have empty hashes, which would never match.
      if (!way.opts.keepPrivateText) continue;  // no hashes to compare
      SCOPED_TRACE(way.name);
      auto l = conf::getLocalSysAuth(f.paths, nullptr, way.opts);
      ASSERT_TRUE(l) << l.error().Text();
      check(*l);
    }
  }
}

TEST(GetLocalSysAuth, PrivateTextGoesOnlyWhenNotWanted) {
  // Every way of reading gives the same records; a read without the
  // private text gives the same public halves and ageing fields, and
  // private halves without text.
  Generated g(20000);
  AuthFiles f(g.passwd, g.shadow, g.group, g.gshadow);
  auto linked = conf::getLocalSysAuth(f.paths);
  ASSERT_TRUE(linked) << linked.error().Text();
  // The full linked read serves as reference: every read that keeps the private text must
  // serialize to exactly this.
  const std::string want = *conf::MarshalSysAuth(*linked);
  const conf::Config cfg = ConfigWith(std::vector<std::string>{"all"}, {}, {});
  auto filteredLinked = conf::Export(cfg, true, f.paths);
  ASSERT_TRUE(filteredLinked);
  EXPECT_EQ(filteredLinked->Users.size(), 20000u);
  const std::string wantFiltered = *conf::MarshalSysAuth(*filteredLinked);

  // What a set without private text must hold: its records in the same
  // order as `full`, each private half present but empty of text.
  auto samePublic = [](const conf::SysAuth& full, const conf::SysAuth& s) {
    ASSERT_EQ(s.Users.size(), full.Users.size());
    for (size_t i = 0; i < s.Users.size(); ++i) {
      const conf::NixUser& a = *full.Users[i];
      const conf::NixUser& b = *s.Users[i];
      // Equal newusers lines show that the public halves match field for field.
      ASSERT_EQ(conf::toNewusersString(b), conf::toNewusersString(a)) << i;
      ASSERT_TRUE(b.Private) << i;
      EXPECT_EQ(b.Private->Username, "");
      EXPECT_EQ(b.Private->SaltedHash, "");
      // The ageing fields are kept even when the private text is dropped.
      EXPECT_EQ(b.Private->LastChange, a.Private->LastChange);
      EXPECT_EQ(b.Private->Maximum, a.Private->Maximum);
    }
    ASSERT_EQ(GroupNames(s), GroupNames(full));
    for (size_t i = 0; i < s.Groups.size(); ++i) {
      EXPECT_EQ(s.Groups[i]->Public->Members, full.Groups[i]->Public->Members);
      ASSERT_TRUE(s.Groups[i]->Private);
      // The private member list is absent (nullopt), not an empty list.
      EXPECT_EQ(s.Groups[i]->Private->Members, std::nullopt);
    }
  };
  for (const auto& way : sysauthtest::kReadWays) {
    SCOPED_TRACE(way.name);
    auto whole = conf::getLocalSysAuth(f.paths, nullptr, way.opts);
    ASSERT_TRUE(whole) << whole.error().Text();
    auto filtered = conf::Export(cfg, true, f.paths, way.opts);
    ASSERT_TRUE(filtered) << filtered.error().Text();
    if (way.opts.keepPrivateText) {
      EXPECT_EQ(*conf::MarshalSysAuth(*whole), want);
      EXPECT_EQ(*conf::MarshalSysAuth(*filtered), wantFiltered);
    } else {
      samePublic(*linked, *whole);
      samePublic(*filteredLinked, *filtered);
    }
  }
}

TEST(GetLocalSysAuth, SetReadUntilExitOutlivesItsOwner) {
  // A command about to exit leaves the freeing to the exit: what the set
  // held stays readable after the set is gone (under ASan, a freed store
  // would be a use after free here).
  AuthFiles f(kPasswd, kShadow, kGroup, kGshadow);
  const conf::NixUser* alice = nullptr;
  {
    // With untilExit, destroying the set does not free its store, so the pointer kept from it is
    // still valid after the scope ends.
    auto s = conf::getLocalSysAuth(f.paths, nullptr, conf::ReadOptions{.untilExit = true});
    ASSERT_TRUE(s) << s.error().Text();
    alice = s->GetUser("alice");
    ASSERT_NE(alice, nullptr);
  }
  EXPECT_EQ(alice->Public->GECOS, "Alice");
  EXPECT_EQ(alice->Private->SaltedHash, "$y$j9T$a$A");
}

}  // namespace
