// The export document, read: the round trip, the reader's tolerance, its
// refusals, the nesting limit, and what stays absent.
#include <gtest/gtest.h>

#include <array>
#include <functional>

#include "cmd/qv_roradere/conf/parse.hpp"
#include "cmd/qv_roradere/conf/sysauth/export_reader.hpp"
#include "cmd/qv_roradere/conf/sysauth/export_writer.hpp"
#include "cmd/qv_roradere/conf/sysauth/read.hpp"
#include "tests/unit/sysauth_test_util.hpp"

namespace {

using conf::Instant;
using conf::Names;
using conf::nanosPerDay;
using sysauthtest::MakeGroup;
using sysauthtest::MakeUser;
using sysauthtest::SampleSet;

TEST(ExportRoundTrip, SameRecordsBack) {
  const conf::SysAuth s = SampleSet();
  auto text = conf::MarshalSysAuth(s);
  ASSERT_TRUE(text) << text.error().Text();
  // The marshalled text is a single line; a newline is added before decoding below, so the reader
  // must accept white space after the document.
  EXPECT_EQ(text->find('\n'), std::string::npos);
  // The search starts at the "HomeDir" key, which comes after the GECOS text with its own spaces,
  // so any space found later would be padding the writer added.
  EXPECT_EQ(text->find(' ', text->find("\"HomeDir\"")), std::string::npos) << "not compact";
  auto back = conf::DecodeSysAuth(*text + "\n");
  ASSERT_TRUE(back) << back.error().Text();
  auto again = conf::MarshalSysAuth(*back);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *text);

  ASSERT_EQ(back->Users.size(), 2u);
  const auto& a = *back->Users[0];
  EXPECT_EQ(a.Public->GECOS, "Alice & Co, \xE2\x80\xA8");
  // Durations are counts of nanoseconds, so minus seven days is -7 * nanosPerDay; the sign
  // survives the round trip.
  EXPECT_EQ(a.Private->Warning, -7 * nanosPerDay);
  // The zone offset is kept in seconds beside the instant: -18000 is -05:00. The absolute time
  // stays in sec.
  EXPECT_EQ(a.Private->Expiration->offset, -18000);
  EXPECT_EQ(a.Private->Expiration->sec, 20000 * 86400LL);
  EXPECT_EQ(back->Users[1]->Private->Minimum, std::nullopt);
  ASSERT_EQ(back->Groups.size(), 3u);
  // An empty name inside Admins is kept as an element, not dropped.
  EXPECT_EQ(back->Groups[0]->Private->Admins, (Names{{"root", ""}}));
  // A present but empty Members list ([] in the text) decodes to an engaged Names with no
  // elements. The next check shows that null decodes to nullopt instead.
  EXPECT_EQ(back->Groups[1]->Public->Members, Names{std::vector<std::string_view>{}});
  EXPECT_EQ(back->Groups[2]->Public->Members, std::nullopt);
  ASSERT_TRUE(back->GroupUpdated);
  // Both the nanosecond fraction (5) and a half-hour offset (-19800 s, -05:30) come back
  // unchanged.
  EXPECT_EQ(back->GroupUpdated->nsec, 5);
  EXPECT_EQ(back->GroupUpdated->offset, -19800);
  // A decoded set has its lists only: no tables, no links.
  EXPECT_FALSE(back->userMap || back->groupMap || back->uidMap || back->gidMap);
  // Lookups go through the maps, which decoding leaves unbuilt, so even a user present in the list
  // is not found.
  EXPECT_EQ(back->GetUser("alice"), nullptr);
  EXPECT_EQ(back->GetGroup("backup"), nullptr);
  EXPECT_EQ(a.Public->user, nullptr);
  EXPECT_TRUE(back->Groups[0]->mappedMembers.empty());
}

TEST(ExportRoundTrip, SetReadFromFiles) {
  // The shadow line leaves Minimum empty and sets Maximum to 99999 days, so the export must show
  // both null and a large nanosecond count.
  auto s = conf::getUsersGroups("bk:x:1001:34:Backup & Co:/home/bk:/bin/sh\n", "bk:$6$s$h:19700::99999:7::20000:\n",
                                "backup:x:34:bk\n", "backup:!:root:bk\n");
  ASSERT_TRUE(s) << s.error().Text();
  auto text = conf::MarshalSysAuth(*s);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"GECOS\":\"Backup \\u0026 Co\""), std::string::npos);
  // 99999 days × 86400 s × 1e9 ns gives 8639913600000000000, which still fits in a signed 64-bit
  // count.
  EXPECT_NE(text->find("\"Maximum\":8639913600000000000"), std::string::npos);
  // An empty shadow field is written as null, not as zero.
  EXPECT_NE(text->find("\"Minimum\":null"), std::string::npos);
  auto back = conf::DecodeSysAuth(*text);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->Users[0]->Public->GECOS, "Backup & Co");
  EXPECT_EQ(back->Users[0]->Private->LastChange, s->Users[0]->Private->LastChange);
  // The zone offset of the instant read from the file is checked on its own as well as with the
  // whole value.
  EXPECT_EQ(back->Users[0]->Private->LastChange->offset, s->Users[0]->Private->LastChange->offset);
  EXPECT_EQ(*conf::MarshalSysAuth(*back), *text);
}

// The reader matches keys without regard to letter case and skips unknown keys whatever their
// value is: array, object, string, boolean, null or fraction. It also allows white space around
// tokens. The decoded set must then marshal to exactly the canonical text of the sample set.
TEST(ExportDecode, CaseOfKeysAndUnknownKeys) {
  const conf::SysAuth s = SampleSet();
  const std::string canonical = *conf::MarshalSysAuth(s);
  // The same set with keys in other letter cases, extra keys holding every
  // kind of value, and white space between the tokens.
  const std::string variant =
      " \n{ \"uSERS\" : [ {\"PUBLIC\":{\"username\":\"alice\",\"saltedhash\":\"x\",\"uid\":1001,\"gid\":1001,"
      "\"gecos\":\"Alice \\u0026 Co, \\u2028\",\"homedir\":\"/home/alice\",\"shell\":\"/bin/sh\",\"Extra\":[1,{}]},"
      "\"private\":{\"USERNAME\":\"alice\",\"SaltedHash\":\"$6$salt$alice\",\"lastchange\":\"2023-12-09T01:00:00+01:"
      "00\","
      "\"minimum\":0,\"MAXIMUM\":8639913600000000000,\"warning\":-604800000000000,\"GracePeriod\":2592000000000000,"
      "\"expiration\":\"2024-10-03T19:00:00-05:00\",\"reserved\":\"x\"},\"links\":{\"a\":[[[]]]}},"
      "{\"Public\":{\"Username\":\"bob\",\"SaltedHash\":\"x\",\"UID\":1002,\"GID\":1002,\"GECOS\":\"\","
      "\"HomeDir\":\"/home/bob\",\"Shell\":\"/bin/sh\"},\"Private\":{\"Username\":\"bob\","
      "\"SaltedHash\":\"$6$salt$bob\"}}],"
      "\"Groups\":[{\"Public\":{\"Groupname\":\"backup\",\"SaltedHash\":\"x\",\"GID\":34,"
      "\"Members\":[\"alice\",\"bob\"]},\"Private\":{\"Groupname\":\"backup\",\"SaltedHash\":\"!\","
      "\"ADMINS\":[\"root\",\"\"],\"members\":[\"alice\",\"bob\"]}},"
      "{\"Public\":{\"Groupname\":\"empty\",\"SaltedHash\":\"x\",\"GID\":35,\"Members\":[]},"
      "\"Private\":{\"Groupname\":\"empty\",\"SaltedHash\":\"!\",\"Admins\":null,\"Members\":[]}},"
      "{\"Public\":{\"Groupname\":\"none\",\"SaltedHash\":\"x\",\"GID\":36,\"Members\":null},"
      "\"Private\":{\"Groupname\":\"none\",\"SaltedHash\":\"!\"}}],"
      "\"passwdupdated\":\"2023-11-14T23:13:20.123456789+01:00\",\"ShadowUpdated\":\"2023-11-14T22:13:21Z\","
      "\"GROUPUPDATED\":\"2023-11-14T16:43:22.000000005-05:30\",\"GshadowUpdated\":\"2023-11-15T00:13:23+02:00\","
      "\"Version\":\"2\",\"flag\":true,\"n\":null,\"f\":1.5} \n";
  auto back = conf::DecodeSysAuth(variant);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*conf::MarshalSysAuth(*back), canonical);
}

TEST(ExportDecode, RefusesWrongShapes) {
  const std::string user = "{\"Public\":{\"Username\":\"a\",\"UID\":1},\"Private\":{\"Username\":\"a\"}}";
  // Wrapping a record in a Users list makes its errors carry the path Users[0], followed by the
  // half and the field.
  auto doc = [](const std::string& users) { return "{\"Users\":[" + users + "]}"; };
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: only that it fails
  };
  // Durations must be integer JSON numbers within 64 bits, and the least value is excluded. Ids
  // must be plain non-negative integers with no sign, fraction or exponent, within 64 unsigned
  // bits. Strings, instants, lists and records must each have their own JSON type. Instants must
  // be valid RFC 3339 calendar dates. The whole input must be exactly one object, with only white
  // space around it.
  const Case cases[] = {
      {"quoted duration", doc("{\"Private\":{\"Maximum\":\"8639913600000000000\"}}"),
       "decoding export: Users[0].Private.Maximum: a string in place of an integer count of nanoseconds"},
      {"fractional duration", doc("{\"Private\":{\"Minimum\":1.5}}"), ""},
      {"duration beyond 64 bits", doc("{\"Private\":{\"Minimum\":9223372036854775808}}"), ""},
      // The least 64-bit count is what an absent duration is kept as; no
      // day count of a shadow file comes near it.
      {"least 64-bit duration", doc("{\"Private\":{\"Minimum\":-9223372036854775808}}"),
       "decoding export: Users[0].Private.Minimum: duration out of range"},
      {"negative id", doc("{\"Public\":{\"UID\":-1}}"),
       "decoding export: Users[0].Public.UID: a negative number in place of an unsigned integer id"},
      {"minus zero id", doc("{\"Public\":{\"UID\":-0}}"), ""},
      {"fractional id", doc("{\"Public\":{\"GID\":1.5}}"), ""},
      {"exponent id", doc("{\"Public\":{\"GID\":1e3}}"), ""},
      {"id beyond 64 bits", doc("{\"Public\":{\"UID\":18446744073709551616}}"), ""},
      {"quoted id", doc("{\"Public\":{\"UID\":\"1\"}}"), ""},
      {"number for a string", doc("{\"Public\":{\"Username\":5}}"), ""},
      {"boolean for a string", doc("{\"Private\":{\"SaltedHash\":true}}"), ""},
      {"bad instant", doc("{\"Private\":{\"LastChange\":\"2023-02-30T00:00:00Z\"}}"),
       "decoding export: Users[0].Private.LastChange: parsing time \"2023-02-30T00:00:00Z\": not RFC 3339"},
      {"number for an instant", "{\"PasswdUpdated\":0}", ""},
      {"object for the user list", "{\"Users\":{}}", ""},
      {"null record", doc(user + ",null"), "decoding export: Users[1]: null in place of a record"},
      {"string record", doc("\"a\""), ""},
      {"array for a half", doc("{\"Public\":[]}"), ""},
      {"number in a name list", "{\"Groups\":[{\"Public\":{\"Members\":[\"a\",1]}}]}", ""},
      {"nested name list", "{\"Groups\":[{\"Private\":{\"Admins\":[[]]}}]}", ""},
      {"object for a name list", "{\"Groups\":[{\"Private\":{\"Admins\":{}}}]}", ""},
      {"top-level array", "[]", ""},
      {"top-level null", "null", ""},
      {"top-level string", "\"x\"", ""},
      {"nothing", "", ""},
      {"two documents", "{}{}", ""},
      {"line before the document", "warning: something\n{}", ""},
      {"text after the document", "{} x", ""},
      {"unterminated", "{\"Users\":[", ""},
      {"invalid UTF-8 in a string", doc("{\"Public\":{\"Username\":\"\xff\"}}"), ""},
  };
  // Every case must fail. The message is compared only where the table gives one, which pins down
  // the path format and wording.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = conf::DecodeSysAuth(c.text);
    ASSERT_FALSE(s);
    if (!c.error.empty()) {
      EXPECT_EQ(s.error().Text(), c.error);
    }
  }
  // The same pieces in their right shapes decode.
  auto ok = conf::DecodeSysAuth(doc(user + "," + user));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->Users.size(), 2u);
}

// The limit counts every level, skipped or not, and the error is the same message whether the
// depth is one past the limit or far beyond it.
TEST(ExportDecode, NestingLimit) {
  // The outermost object is level 1; unknown keys are skipped, but their
  // values count like any other.
  auto repeat = [](std::string_view s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  // For n = 3 this gives {"x":[[]]}: the object is level 1 and the two arrays are levels 2 and 3.
  auto unknownArrays = [&](size_t n) { return "{\"x\":" + repeat("[", n - 1) + repeat("]", n - 1) + "}"; };
  // n-1 wrapping objects plus the innermost {} make n objects in all.
  auto unknownObjects = [&](size_t n) { return repeat("{\"x\":", n - 1) + "{}" + repeat("}", n - 1); };
  // Users (2), a record (3), its half (4), then an unknown key's value.
  auto insideRecord = [&](size_t n) {
    // Levels 1 to 4 are taken by the outer object, the Users list, the record and Public, so n-4
    // arrays bring the total depth to n.
    return "{\"Users\":[{\"Public\":{\"Username\":\"a\",\"x\":" + repeat("[", n - 4) + repeat("]", n - 4) + "}}]}";
  };
  const std::string tooDeep = "nesting deeper than 256 levels";
  struct Case {
    const char* name;
    std::function<std::string(size_t)> doc;
    // Errors outside any record name no place. Errors inside one name the half being read, because
    // unknown keys are skipped there.
    std::string where;  // the place the error names
  };
  const Case cases[] = {
      {"arrays under an unknown key", unknownArrays, "decoding export: "},
      {"objects under unknown keys", unknownObjects, "decoding export: "},
      {"inside a record", insideRecord, "decoding export: Users[0].Public: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Exactly maxNesting levels must still decode; the loop below then checks one level more and a
    // very deep document.
    auto atLimit = conf::DecodeSysAuth(c.doc(conf::maxNesting));
    EXPECT_TRUE(atLimit) << atLimit.error().Text();
    for (size_t n : {conf::maxNesting + 1, size_t{100'000}}) {
      SCOPED_TRACE(n);
      auto s = conf::DecodeSysAuth(c.doc(n));
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), c.where + tooDeep);
    }
  }
  // An unterminated run of brackets is refused at the limit too, not read to
  // its end.
  auto open = conf::DecodeSysAuth("{\"x\":" + repeat("[", 1'000'000));
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().Text(), "decoding export: " + tooDeep);
  conf::AuthStore store;
  // 300 arrays inside Public go past the 256-level limit given in the message. With no Users list
  // around the record, the path starts at Public.
  auto user = conf::DecodeUser("{\"Public\":{\"x\":" + repeat("[", 300) + repeat("]", 300) + "}}", store);
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error().Text(), "decoding export: Public: " + tooDeep);
}

TEST(ExportDecode, MissingAndNullValues) {
  // A null half is absent, a null string is empty, and null durations and instants are nullopt. A
  // record written as {} has neither half, a null Groups gives an empty list, and a null file time
  // is absent.
  auto s = conf::DecodeSysAuth(
      "{\"Users\":[{\"Public\":null,\"Private\":{\"Username\":null,\"Minimum\":null,\"LastChange\":null}},{}],"
      "\"Groups\":null,\"PasswdUpdated\":null}");
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_EQ(s->Users.size(), 2u);
  EXPECT_FALSE(s->Users[0]->Public);
  ASSERT_TRUE(s->Users[0]->Private);
  EXPECT_EQ(s->Users[0]->Private->Username, "");
  EXPECT_EQ(s->Users[0]->Private->Minimum, std::nullopt);
  EXPECT_EQ(s->Users[0]->Private->LastChange, std::nullopt);
  EXPECT_FALSE(s->Users[1]->Public || s->Users[1]->Private);
  EXPECT_TRUE(s->Groups.empty());
  EXPECT_FALSE(s->PasswdUpdated);
}

TEST(ExportDecode, FileTimesMissingOrNullStayAbsent) {
  // A peer's document without a file time, or with null, must never look
  // as old as the epoch: the time is absent, and equal to no present time.
  const std::string present = "\"2023-11-14T22:13:20Z\"";
  struct Case {
    std::string name;
    std::string doc;
    std::array<bool, 4> known;  // passwd, shadow, group, gshadow
  };
  // In "null after a value" the later key, spelled in another case, replaces the earlier one, and
  // its null clears the time that was already read.
  const Case cases[] = {
      {"all four",
       "{\"PasswdUpdated\":" + present + ",\"ShadowUpdated\":" + present + ",\"GroupUpdated\":" + present +
           ",\"GshadowUpdated\":" + present + "}",
       {true, true, true, true}},
      {"none", "{\"Users\":null}", {false, false, false, false}},
      {"passwd and group missing",
       "{\"ShadowUpdated\":" + present + ",\"GshadowUpdated\":" + present + "}",
       {false, true, false, true}},
      {"passwd and group null",
       "{\"PasswdUpdated\":null,\"ShadowUpdated\":" + present + ",\"GroupUpdated\":null,\"GshadowUpdated\":" + present +
           "}",
       {false, true, false, true}},
      {"null after a value",
       "{\"PasswdUpdated\":" + present + ",\"passwdupdated\":null}",
       {false, false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = conf::DecodeSysAuth(c.doc);
    ASSERT_TRUE(s) << s.error().Text();
    const conf::OptInstant* times[] = {&s->PasswdUpdated, &s->ShadowUpdated, &s->GroupUpdated, &s->GshadowUpdated};
    for (size_t i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(times[i]->has_value(), c.known[i]);
      if (c.known[i]) {
        // The present time is 2023-11-14T22:13:20Z, which is 1700000000 seconds after the epoch.
        EXPECT_EQ((*times[i])->sec, 1700000000);
      } else {
        // An absent time must differ from an engaged epoch instant, so a missing file time can
        // never compare as old.
        EXPECT_NE(*times[i], conf::OptInstant(Instant{}));
        EXPECT_EQ(*times[i], std::nullopt);
      }
    }
    // Written again, an absent time is null, so it stays absent on the way.
    auto again = conf::DecodeSysAuth(*conf::MarshalSysAuth(*s));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->PasswdUpdated, s->PasswdUpdated);
    EXPECT_EQ(again->GroupUpdated.has_value(), c.known[2]);
  }
}

TEST(ExportDecode, SingleRecords) {
  const conf::SysAuth s = SampleSet();
  std::string u;
  // EncodeUser appends to its string, which is why again is cleared before it is reused for the
  // group.
  ASSERT_TRUE(conf::EncodeUser(*s.Users[0], u));
  conf::AuthStore store;
  auto user = conf::DecodeUser(u, store);
  ASSERT_TRUE(user) << user.error().Text();
  std::string again;
  ASSERT_TRUE(conf::EncodeUser(**user, again));
  EXPECT_EQ(again, u);

  std::string g;
  ASSERT_TRUE(conf::EncodeGroup(*s.Groups[0], g));
  auto group = conf::DecodeGroup(g, store);
  ASSERT_TRUE(group) << group.error().Text();
  again.clear();
  ASSERT_TRUE(conf::EncodeGroup(**group, again));
  EXPECT_EQ(again, g);
  // The single-record reader refuses a quoted id, just as the whole-document reader does.
  EXPECT_FALSE(conf::DecodeUser("{\"Public\":{\"UID\":\"7\"}}", store));
}

}  // namespace
