// The text of the list command and the default form of a point in time.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "cmd/qv_roradere/conf/sysauth/export_writer.hpp"
#include "cmd/qv_roradere/conf/sysauth/read.hpp"
#include "cmd/qv_roradere/conf/sysauth/select.hpp"
#include "cmd/qv_roradere/conf/sysauth/time_text.hpp"
#include "cmd/qv_roradere/listexport.hpp"
#include "tests/unit/sysauth_test_util.hpp"

namespace {

using sysauthtest::ScopedTZ;

// Zed's name sorts before the lower-case ones; bob's primary GID has no
// group; alice is in three groups besides her own.
conf::SysAuth listSet() {
  auto s = conf::getUsersGroups(
      "root:x:0:0:root:/root:/bin/bash\n"
      "Zed:x:1003:34::/home/Zed:/bin/sh\n"
      "alice:x:1001:1001::/home/alice:/bin/sh\n"
      "bob:x:1002:999::/home/bob:/bin/sh\n",
      "root:*:19700:0:99999:7:::\nZed:!:19700::::::\nalice:!:19700::::::\nbob:!:19700::::::\n",
      "root:x:0:\nbackup:x:34:bob,alice,Zed\nalice:x:1001:\nExtra:x:50:alice\nzz:x:40:alice\nempty:x:60:\n",
      "root:*::\nbackup:!::\nalice:!::\nExtra:!::\nzz:!::\nempty:!::\n");
  EXPECT_TRUE(s) << s.error().Text();
  // The first number is seconds since the epoch and the second nanoseconds: 1700000000 s is
  // 2023-11-14 22:13:20 UTC, so with 120000000 ns the header shows 23:13:20.12 in Berlin, with the
  // fraction's trailing zeros dropped.
  s->PasswdUpdated = conf::Instant{1700000000, 120000000, 0};
  // With no nanoseconds the fraction is left out entirely; 1688000000 s is 00:53:20 UTC, which is
  // 02:53:20 under summer time (+0200 CEST).
  s->GroupUpdated = conf::Instant{1688000000, 0, 0};
  return std::move(*s);
}

// Zed's GID 34 is backup's, so his Group line names it, and he is also in backup's member list, so
// it counts once under Groups.
const std::string kZed =
    "\tZed:\n\t\tUID:\t   1003\n\t\tGID:\t   34\n\t\tGroup:\t   backup\n\t\tGroups:    1\n\t\t  * backup\n\n";
// Secondary groups print in byte-wise order (Extra, backup, zz), not in group-file order (backup,
// Extra, zz); alice's own group is not among them because no member line names her there.
const std::string kAlice =
    "\talice:\n\t\tUID:\t   1001\n\t\tGID:\t   1001\n\t\tGroup:\t   alice\n"
    "\t\tGroups:    3\n\t\t  * Extra\n\t\t  * backup\n\t\t  * zz\n\n";
// GID 999 matches no group, so the Group line ends right after its padding.
const std::string kBob =
    "\tbob:\n\t\tUID:\t   1002\n\t\tGID:\t   999\n\t\tGroup:\t   \n\t\tGroups:    1\n\t\t  * backup\n\n";
// A user in no secondary group gets no Groups line at all, not a count of 0.
const std::string kRoot = "\troot:\n\t\tUID:\t   0\n\t\tGID:\t   0\n\t\tGroup:\t   root\n\n";
// Groups without members (alice, empty, root) drop the Members lines in the same way.
const std::string kExtra = "\tExtra:\n\t\tGID:\t 50\n\t\tMembers: 1\n\t\t  * alice\n\n";
const std::string kAliceG = "\talice:\n\t\tGID:\t 1001\n\n";
// Members print sorted byte-wise, so "Zed" comes before "alice", although the group line lists
// bob,alice,Zed.
const std::string kBackup = "\tbackup:\n\t\tGID:\t 34\n\t\tMembers: 3\n\t\t  * Zed\n\t\t  * alice\n\t\t  * bob\n\n";
const std::string kEmpty = "\tempty:\n\t\tGID:\t 60\n\n";
const std::string kRootG = "\troot:\n\t\tGID:\t 0\n\n";
const std::string kZz = "\tzz:\n\t\tGID:\t 40\n\t\tMembers: 1\n\t\t  * alice\n\n";
const std::string kHeader =
    "Users Last Updated: 2023-11-14 23:13:20.12 +0100 CET\n"
    "Groups Last Updated: 2023-06-29 02:53:20 +0200 CEST\n\n";

TEST(ListText, EveryLayout) {
  // The header times depend on the local zone, so it is fixed here to match kHeader.
  ScopedTZ tz("Europe/Berlin");
  const conf::SysAuth s = listSet();
  struct Case {
    bool sortId, simple;
    std::string want;
  };
  // By name, upper-case names come first; by id, users follow UIDs 0, 1001, 1002, 1003 and groups
  // follow GIDs 0, 34, 40, 50, 60, 1001. The simple form drops the header and details, keeping the
  // blank line between the two lists.
  const Case cases[] = {
      {false, false,
       kHeader + "USERS:\n" + kZed + kAlice + kBob + kRoot + "GROUPS:\n" + kExtra + kAliceG + kBackup + kEmpty +
           kRootG + kZz},
      {true, false,
       kHeader + "USERS:\n" + kRoot + kAlice + kBob + kZed + "GROUPS:\n" + kRootG + kBackup + kZz + kExtra + kEmpty +
           kAliceG},
      {false, true,
       "USERS:\n\tZed\n\talice\n\tbob\n\troot\n\nGROUPS:\n\tExtra\n\talice\n\tbackup\n\tempty\n\troot\n\tzz\n"},
      {true, true,
       "USERS:\n\troot\n\talice\n\tbob\n\tZed\n\nGROUPS:\n\troot\n\tbackup\n\tzz\n\tExtra\n\tempty\n\talice\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "sortId=" << c.sortId << " simple=" << c.simple);
    roradere::ListOpts o;
    o.SortId = c.sortId;
    o.Simple = c.simple;
    EXPECT_EQ(roradere::renderList(s, o), c.want);
  }
}

TEST(ListText, SecondaryGroupsComeFromTheWholeSet) {
  ScopedTZ tz("UTC");
  // Narrowed to "backup": alice still shows "Extra" and "zz", which are no
  // backup groups, and root is not listed.
  conf::SysAuth s = listSet();
  conf::Config c;
  c.Groups = std::vector<std::string>{"backup"};
  // Filtering to backup drops root, who is neither in backup nor has it as primary, yet alice's
  // Extra and zz remain in her Groups list.
  conf::filterSysAuth(s, c);
  // Default options: name order and the full form.
  roradere::ListOpts o;
  EXPECT_EQ(roradere::renderList(s, o),
            "Users Last Updated: 2023-11-14 22:13:20.12 +0000 UTC\n"
            "Groups Last Updated: 2023-06-29 00:53:20 +0000 UTC\n\n"
            "USERS:\n" +
                kZed + kAlice + kBob + "GROUPS:\n" + kBackup);
}

TEST(ListText, EmptyListsAndEqualIds) {
  conf::SysAuth empty;
  roradere::ListOpts simple;
  simple.Simple = true;
  // With nothing in the set, only the two headings are printed.
  EXPECT_EQ(roradere::renderList(empty, simple), "USERS:\n\nGROUPS:\n");

  // Two accounts with one UID are both printed, in either order.
  auto s = conf::getUsersGroups("toor:x:0:0:::\nroot:x:0:0:::\n", "toor:*:::::::\nroot:*:::::::\n", "root:x:0:\n",
                                "root:*::\n");
  ASSERT_TRUE(s);
  // Order between equal ids is not pinned here, so both orders are accepted.
  simple.SortId = true;
  const std::string text = roradere::renderList(*s, simple);
  EXPECT_TRUE(text == "USERS:\n\troot\n\ttoor\n\nGROUPS:\n\troot\n" ||
              text == "USERS:\n\ttoor\n\troot\n\nGROUPS:\n\troot\n")
      << text;
}

TEST(ListText, ShortFormSortsAsTheBytesDo) {
  // Names that share long beginnings, end early, hold bytes above 0x7f or
  // share an id: the short form's quick comparisons must give the order of
  // plain byte-wise comparison (and equal ids by name).
  const std::vector<std::string> names = {"backupuser0001",
                                          "backupuser001",
                                          "backupuser00010",
                                          "backupus",
                                          "backupu",
                                          "b",
                                          "B",
                                          "backupuser\xc3\xa9",
                                          "backupuser\x7f",
                                          "zz",
                                          "a",
                                          "aaaaaaaaaaaaaaaaa",
                                          "aaaaaaaaaaaaaaaab",
                                          "aaaaaaaaaaaaaaaa",
                                          "\xe2\x80\xa8x"};
  std::string passwd, shadow;
  for (size_t i = 0; i < names.size(); ++i) {
    // The second field (the UID) cycles 0, 1, 2, so many names share an id and ties must fall back
    // to the name.
    passwd += names[i] + ":x:" + std::to_string(i % 3) + ":0:::\n";  // ids 0, 1, 2 repeat
    shadow += names[i] + ":*:::::::\n";
  }
  auto s = conf::getUsersGroups(passwd, shadow, "g:x:0:\n", "g:*::\n");
  ASSERT_TRUE(s) << s.error().Text();
  std::vector<std::string> byName = names;
  // std::string compares bytes as unsigned, so "backupuser\x7f" sorts before the name with byte
  // 0xc3, and the 16-byte run of a's sorts before both 17-byte ones.
  std::sort(byName.begin(), byName.end());
  std::vector<std::pair<size_t, std::string>> byId;
  for (size_t i = 0; i < names.size(); ++i) byId.emplace_back(i % 3, names[i]);
  // Pairs sort by id, then by name, which is the order wanted for the id form.
  std::sort(byId.begin(), byId.end());
  auto text = [](const std::vector<std::string>& users) {
    std::string out = "USERS:\n";
    for (const auto& u : users) out += "\t" + u + "\n";
    return out + "\nGROUPS:\n\tg\n";
  };
  roradere::ListOpts o;
  o.Simple = true;
  EXPECT_EQ(roradere::renderList(*s, o), text(byName));
  o.SortId = true;
  std::vector<std::string> idOrder;
  for (const auto& [id, name] : byId) idOrder.push_back(name);
  EXPECT_EQ(roradere::renderList(*s, o), text(idOrder));
}

TEST(LocalTimeText, DefaultForm) {
  struct Case {
    const char* tz;
    conf::Instant at;
    std::string text;
  };
  // Fractions keep only their significant digits: 500 ns prints as .0000005, 100000000 ns as .1,
  // and zero as nothing; the St_Johns case checks a half-hour offset.
  const Case cases[] = {
      {"UTC", {0, 0, 0}, "1970-01-01 00:00:00 +0000 UTC"},
      {"UTC", {1700000000, 500, 0}, "2023-11-14 22:13:20.0000005 +0000 UTC"},
      {"Europe/Berlin", {1700000000, 123456789, 0}, "2023-11-14 23:13:20.123456789 +0100 CET"},
      {"Europe/Berlin", {1688000000, 100000000, 0}, "2023-06-29 02:53:20.1 +0200 CEST"},
      {"America/St_Johns", {1700000000, 0, 0}, "2023-11-14 18:43:20 -0330 NST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ScopedTZ tz(c.tz);
    EXPECT_EQ(conf::FormatLocal(c.at), c.text);
  }
}

TEST(ExportText, OneLineAndALineFeed) {
  conf::SysAuth s = listSet();
  std::ostringstream out;
  ASSERT_TRUE(roradere::writeExport(s, out));
  const std::string text = out.str();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // The only line feed is the last character, so the marshalled document spans a single line.
  EXPECT_EQ(text.find('\n'), text.size() - 1);
  EXPECT_EQ(text, *conf::MarshalSysAuth(s) + "\n");

  // An empty set is still one document.
  std::ostringstream none;
  ASSERT_TRUE(roradere::writeExport(conf::SysAuth{}, none));
  // Only the start is compared: an empty set writes null user and group lists.
  EXPECT_EQ(none.str().substr(0, 30), "{\"Users\":null,\"Groups\":null,\"P");

  // A stream that cannot be written fails.
  std::ostringstream broken;
  // With badbit set, the write fails and writeExport reports false.
  broken.setstate(std::ios::badbit);
  EXPECT_FALSE(roradere::writeExport(s, broken));
}

}  // namespace
