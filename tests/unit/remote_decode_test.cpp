// Decoding a peer's export document: the writer's layout is decoded record
// by record on several threads, and every document decodes (or fails) as
// the account database's reader decodes it whole.
#include <gtest/gtest.h>

#include <string>

#include "cmd/qv_roradere/conf/remote/decode.hpp"
#include "cmd/qv_roradere/conf/sysauth/export_reader.hpp"
#include "cmd/qv_roradere/conf/sysauth/export_writer.hpp"
#include "cmd/qv_roradere/conf/sysauth/read.hpp"
#include "cmd/qv_roradere/conf/sysauth/time_text.hpp"

namespace {

// A document as a peer's export writes it: `n` users, each with its own
// group, one backup group with all of them, and a user whose GECOS looks
// like the text between records.
std::string writerDocument(int n) {
  // Root comes first in each file, so `n` backups give n+2 users and n+2 groups. For n=3 that is
  // root, bk0, bk1, bk2 and odd, and root, bk0, bk1, bk2 and bk.
  std::string passwd = "root:x:0:0:root:/root:/bin/bash\n";
  std::string shadow = "root:*:19000:0:99999:7:::\n";
  std::string group = "root:x:0:\n";
  std::string gshadow = "root:*::\n";
  std::string members;
  for (int i = 0; i < n; ++i) {
    const std::string name = "bk" + std::to_string(i);
    const std::string id = std::to_string(10000 + i);
    // Each backup user's UID and primary GID are both 10000+i, and match the group written for it:
    // i=2 gives "bk2:x:10002:10002:Backup 2:/home/bk2:/bin/sh".
    passwd += name + ":x:" + id + ":" + id + ":Backup " + std::to_string(i) + ":/home/" + name + ":/bin/sh\n";
    shadow += name + ":$6$salt$hash" + std::to_string(i) + ":19500:0:99999:7:30::\n";
    group += name + ":x:" + id + ":\n";
    gshadow += name + ":!::\n";
    // A comma goes before every name but the first, so n=3 builds "bk0,bk1,bk2" for the shared
    // group's member field.
    members += (i > 0 ? "," : "") + name;
  }
  // The GECOS field ends at the backslash just before the colon, so it holds quotes, braces and a
  // backslash. Once encoded as a JSON string these become escapes; the layout test later finds
  // that escaped form inside the last user record.
  passwd += "odd:x:9999:9999:a\"},{\"Public\" {\"b\\:/home/odd:/bin/sh\n";
  // Only the hash is set; every ageing field is empty, so this record also exercises unset values.
  shadow += "odd:!:19500::::::\n";
  group += "bk:x:9000:" + members + "\n";
  gshadow += "bk:!::" + members + "\n";
  auto s = conf::getUsersGroups(passwd, shadow, group, gshadow);
  EXPECT_TRUE(s) << s.error().Text();
  // Only three of the four update times are set. The gshadow time stays empty, which the layout
  // test reads back as a missing fourth time.
  s->PasswdUpdated = conf::LocalInstant(1700000000);
  // The second argument (5) comes back as the nanoseconds of the shadow time when the layout's
  // text is parsed.
  s->ShadowUpdated = conf::LocalInstant(1700000100, 5);
  s->GroupUpdated = conf::LocalInstant(1700000200);
  auto doc = conf::MarshalSysAuth(*s);
  EXPECT_TRUE(doc) << doc.error().Text();
  // The writer's text gets a trailing newline, and the layout must still accept the document.
  return *doc + "\n";
}

// The document a set encodes to, or the error, as text to compare.
std::string outcome(const errs::Result<conf::SysAuth>& s) {
  // Sets are compared by the text they re-encode to, and failures by their message. Two decoders
  // therefore agree only if both succeed with the same encoding or both fail with the same text.
  if (!s) return "error: " + s.error().Text();
  auto doc = conf::MarshalSysAuth(*s);
  return doc ? *doc : "encode error: " + doc.error().Text();
}

// `levels` opening brackets then as many closing ones: nested(2) is "[[]]".
std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// The closing part shared by the hand-written cases: it follows the Groups list and gives all four
// update times as null.
const std::string kTail = R"(,"PasswdUpdated":null,"ShadowUpdated":null,"GroupUpdated":null,"GshadowUpdated":null})";

}  // namespace

TEST(RemoteDecode, WriterLayoutIsCutIntoItsRecords) {
  const std::string doc = writerDocument(3);
  // The layout holds one text view per user and group record, plus the four update times as
  // optional text.
  auto l = conf::exportLayout(doc);
  ASSERT_TRUE(l);
  ASSERT_EQ(l->users.size(), 5u);  // root, three backup users, odd
  ASSERT_EQ(l->groups.size(), 5u);
  for (auto rec : l->users) {
    EXPECT_TRUE(rec.starts_with("{\"Public\":") && rec.ends_with("}")) << rec;
    // Each cut record must decode alone against the store of a fresh SysAuth.
    auto u = conf::DecodeUser(rec, *conf::SysAuth().store);
    EXPECT_TRUE(u) << rec;
  }
  // odd is written last among users, so its escaped GECOS must sit whole inside the last cut
  // record rather than split it.
  EXPECT_NE(l->users.back().find(R"(a\"},{\"Public\" {\"b\\)"), std::string_view::npos);
  ASSERT_TRUE(l->times[0] && l->times[1] && l->times[2]);
  EXPECT_FALSE(l->times[3]);
  EXPECT_EQ(conf::ParseRFC3339(*l->times[1])->nsec, 5);
}

TEST(RemoteDecode, EveryDocumentDecodesAsTheReaderDecodesIt) {
  const std::string big = writerDocument(3000);
  const std::string small = writerDocument(2);
  struct Case {
    std::string name;
    std::string doc;
    bool layout;  // taken apart record by record
  } cases[] = {
      {"writer's document, many records", big, true},
      {"writer's document, few records", small, true},
      {"empty lists, null times", R"({"Users":[],"Groups":[])" + kTail, true},
      {"white space before", " " + small, false},
      {"white space inside", R"({ "Users":[],"Groups":[])" + kTail, false},
      {"keys in another case", R"({"users":[],"Groups":[])" + kTail, false},
      {"an unknown key", R"({"Users":[],"Groups":[],"X":1)" + kTail, false},
      {"a string holds the separator, escaped",
       R"({"Users":[{"Public":{"GECOS":"x\"},{\"Public\":y"}},{"Public":{}}],"Groups":[])" + kTail, true},
      {"a record's unknown value holds the separator",
       R"({"Users":[{"Public":{"Username":"a"},"X":[{},{"Public":1}]},{"Public":{"Username":"b"}}],"Groups":[])" +
           kTail,
       true},
      {"a record that does not decode", R"({"Users":[{"Public":{"UID":-1}}],"Groups":[])" + kTail, true},
      {"a record deep, within the limit",
       R"({"Users":[{"Public":{"Username":"a"},"X":)" + nested(253) + R"(}],"Groups":[])" + kTail, true},
      {"a record too deep", R"({"Users":[{"Public":{"Username":"a"},"X":)" + nested(254) + R"(}],"Groups":[])" + kTail,
       true},
      {"a bad time",
       R"({"Users":[],"Groups":[],"PasswdUpdated":"yesterday","ShadowUpdated":null,)"
       R"("GroupUpdated":null,"GshadowUpdated":null})",
       true},
      {"something after the document", small + "x", false},
      {"a record followed by more", R"({"Users":[{"Public":{}}{"Public":{}}],"Groups":[])" + kTail, true},
      {"not a document", "Welcome\n" + small, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(conf::exportLayout(c.doc).has_value(), c.layout);
    // Whether or not the document fits the writer's layout, decodeExport must give exactly what
    // DecodeSysAuth gives. This covers the nesting cases at 253 and 254 levels, which both still
    // cut into records.
    EXPECT_EQ(outcome(conf::decodeExport(c.doc)), outcome(conf::DecodeSysAuth(c.doc)));
  }
}

TEST(RemoteDecode, ManyRecordsKeepTheirOrder) {
  const std::string doc = writerDocument(5000);
  auto s = conf::decodeExport(doc);
  ASSERT_TRUE(s) << s.error().Text();
  // 5002 is root, then bk0 to bk4999, then odd.
  ASSERT_EQ(s->Users.size(), 5002u);
  for (int i = 0; i < 5000; ++i) {
    // Index i+1 skips root at the front, so bk<i> must land at position i+1 however the records
    // were split across threads.
    ASSERT_EQ(s->Users[static_cast<size_t>(i) + 1]->Public->Username, "bk" + std::to_string(i));
  }
  EXPECT_EQ(s->Groups.back()->Public->Groupname, "bk");
  // The shared group is written after all per-user groups, so it is last and carries every one of
  // the 5000 names.
  EXPECT_EQ(s->Groups.back()->Public->Members->size(), 5000u);
}
