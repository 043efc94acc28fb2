// The export document: exact encoding, instants, the reader's tolerance and
// its refusals, and the round trip.
#include <gtest/gtest.h>

#include <functional>

#include "cmd/qv_roradere/conf/export_json.hpp"
#include "cmd/qv_roradere/conf/funcs.hpp"
#include "cmd/qv_roradere/conf/parse.hpp"

namespace {

using conf::Instant;
using conf::Names;
using conf::nanosPerDay;

// Records made in `s`, whose store keeps their text.
conf::NixUser* makeUser(conf::SysAuth& s, const std::string& name, uint64_t uid) {
  // Every string is copied into s.store with save, so the views in the record stay valid after the
  // temporary std::string dies. The uid is used for both UID and GID.
  conf::NixUser* u = s.store->newUser();
  std::string_view n = s.store->save(name);
  u->Public = conf::publicNixUser{n, "x", uid, uid, "", s.store->save("/home/" + name), "/bin/sh"};
  u->Private = conf::privateNixUser{n, s.store->save("$6$salt$" + name)};
  return u;
}

conf::NixGroup* makeGroup(conf::SysAuth& s, const std::string& name, uint64_t gid, Names members,
                          Names admins = std::nullopt) {
  // Both halves share the same members list; admins appear only in the private half and are absent
  // unless given.
  conf::NixGroup* g = s.store->newGroup();
  std::string_view n = s.store->save(name);
  g->Public = conf::publicNixGroup{n, "x", gid, members};
  g->Private = conf::privateNixGroup{n, "!", admins, members};
  return g;
}

TEST(ExportEncode, UserExactly) {
  conf::NixUser u;
  u.Public = conf::publicNixUser{"bk", "x", 1001, 1002, "Backup & <Co>", "/home/bk", "/bin/sh"};
  u.Private = conf::privateNixUser{"bk", "$6$s$h"};
  u.Private->LastChange = Instant{19700 * 86400LL, 0, 3600};
  u.Private->Minimum = 0;
  u.Private->Maximum = 99999 * nanosPerDay;
  u.Private->Warning = 7 * nanosPerDay;
  u.Private->reserved = "never written";
  std::string out;
  ASSERT_TRUE(conf::EncodeUser(u, out));
  EXPECT_EQ(out,
            "{\"Public\":{\"Username\":\"bk\",\"SaltedHash\":\"x\",\"UID\":1001,\"GID\":1002,"
            "\"GECOS\":\"Backup \\u0026 \\u003cCo\\u003e\",\"HomeDir\":\"/home/bk\",\"Shell\":\"/bin/sh\"},"
            "\"Private\":{\"Username\":\"bk\",\"SaltedHash\":\"$6$s$h\",\"LastChange\":\"2023-12-09T01:00:00+01:00\","
            "\"Minimum\":0,\"Maximum\":8639913600000000000,\"Warning\":604800000000000,\"GracePeriod\":null,"
            "\"Expiration\":null}}");

  // A user whose ageing fields are all empty, parsed from its shadow line.
  auto priv = conf::privateUserFromString("bk:*:::::::");
  // Empty ageing fields in the shadow line become absent values, encoded as null; the Public half
  // is never set, so it is written as null too.
  ASSERT_TRUE(priv);
  conf::NixUser bare;
  bare.Private = *priv;
  // EncodeUser appends to out (the loop further down relies on this), so the buffer must be
  // cleared first.
  out.clear();
  ASSERT_TRUE(conf::EncodeUser(bare, out));
  EXPECT_EQ(out,
            "{\"Public\":null,\"Private\":{\"Username\":\"bk\",\"SaltedHash\":\"*\",\"LastChange\":null,"
            "\"Minimum\":null,\"Maximum\":null,\"Warning\":null,\"GracePeriod\":null,\"Expiration\":null}}");
}

TEST(ExportEncode, GroupExactly) {
  conf::SysAuth s;
  std::string out;
  ASSERT_TRUE(conf::EncodeGroup(*makeGroup(s, "backup", 34, Names{{"alice", "bob"}}, Names{{"root"}}), out));
  EXPECT_EQ(out,
            "{\"Public\":{\"Groupname\":\"backup\",\"SaltedHash\":\"x\",\"GID\":34,\"Members\":[\"alice\",\"bob\"]},"
            "\"Private\":{\"Groupname\":\"backup\",\"SaltedHash\":\"!\",\"Admins\":[\"root\"],"
            "\"Members\":[\"alice\",\"bob\"]}}");
  // Absent lists are null, present empty ones [].
  out.clear();
  // A present but empty member list is written as [], while the unset admins list is written as
  // null.
  ASSERT_TRUE(conf::EncodeGroup(*makeGroup(s, "g", 1, Names{std::vector<std::string_view>{}}), out));
  EXPECT_EQ(out,
            "{\"Public\":{\"Groupname\":\"g\",\"SaltedHash\":\"x\",\"GID\":1,\"Members\":[]},"
            "\"Private\":{\"Groupname\":\"g\",\"SaltedHash\":\"!\",\"Admins\":null,\"Members\":[]}}");
}

// Each case becomes a group name. Only the prefix of the output is compared, and the decode-encode
// round trip must reproduce the same text. Per the table, each byte of an invalid or cut sequence
// gets its own replacement character: the cut three-byte case yields two, the overlong case two,
// the above-range case four. Valid multibyte text is copied unchanged except the 'separators'
// case, which is escaped.
TEST(ExportEncode, StringEscapes) {
  const std::string kBad = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    std::string name;
    std::string in;
    std::string json;
  };
  const Case cases[] = {
      {"plain", "alice", "\"alice\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"short escapes", "\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
      {"other controls", std::string("\x01\x1f\0", 3), "\"\\u0001\\u001f\\u0000\""},
      {"html", "<a&b>", "\"\\u003ca\\u0026b\\u003e\""},
      {"separators", "x\xE2\x80\xA8y\xE2\x80\xA9", "\"x\\u2028y\\u2029\""},
      {"valid UTF-8 kept", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x7f", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x7f\""},
      {"stray byte",
       "a\xff"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"truncated sequence", "a\xC3", "\"a\xEF\xBF\xBD\""},
      {"cut three-byte sequence",
       "\xE2\x82"
       "A",
       "\"\xEF\xBF\xBD\xEF\xBF\xBD"
       "A\""},
      {"surrogate", "\xED\xA0\x80", "\"" + kBad + kBad + kBad + "\""},
      {"overlong", "\xC0\x80", "\"" + kBad + kBad + "\""},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\"" + kBad + kBad + kBad + kBad + "\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    conf::NixGroup g;
    // Only the public half is set, with an empty hash, gid 0 and absent members; the prefix check
    // ignores everything after the name.
    g.Public = conf::publicNixGroup{c.in, "", 0, std::nullopt};
    std::string out;
    ASSERT_TRUE(conf::EncodeGroup(g, out));
    const std::string want = "{\"Public\":{\"Groupname\":" + c.json + ",";
    EXPECT_EQ(out.substr(0, want.size()), want);
    // What the reader makes of it encodes to the same text.
    conf::AuthStore store;
    // The store owns the decoded text. DecodeGroup yields a pointer inside an expected, hence the
    // double dereference below.
    auto back = conf::DecodeGroup(out, store);
    ASSERT_TRUE(back) << back.error().Text();
    std::string again;
    ASSERT_TRUE(conf::EncodeGroup(**back, again));
    EXPECT_EQ(again, out);
  }
}

// FormatRFC3339 writes the clock time at the instant's offset, and a zero offset is written as Z.
// The fraction drops trailing zeros (500000000 ns gives .5), but 1 ns keeps all nine digits. The
// empty-text rows must fail: 253402300800 is one second past the last writable instant, and the
// offset rows fail because shifting to the offset pushes the year out of range. Each successful
// text parses back to the same sec, nsec and offset.
TEST(ExportEncode, Instants) {
  struct Case {
    Instant in;
    std::string text;  // empty: the year is out of range
  };
  const Case cases[] = {
      {{0, 0, 0}, "1970-01-01T00:00:00Z"},
      {{0, 500000000, 0}, "1970-01-01T00:00:00.5Z"},
      {{1700000000, 123456789, 3600}, "2023-11-14T23:13:20.123456789+01:00"},
      {{1700000000, 1, -19800}, "2023-11-14T16:43:20.000000001-05:30"},
      {{-1, 0, 0}, "1969-12-31T23:59:59Z"},
      {{-62167219200, 0, 0}, "0000-01-01T00:00:00Z"},
      {{253402300799, 0, 0}, "9999-12-31T23:59:59Z"},
      {{253402300800, 0, 0}, ""},
      {{-62167219201, 0, 0}, ""},
      // The year is that of the written offset.
      {{253402300799, 0, 3600}, ""},
      {{-62167219200, 0, -60}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.sec);
    auto t = conf::FormatRFC3339(c.in);
    if (c.text.empty()) {
      ASSERT_FALSE(t);
      continue;
    }
    ASSERT_TRUE(t) << t.error().Text();
    EXPECT_EQ(*t, c.text);
    // Read back, the instant and its offset are the same.
    auto back = conf::ParseRFC3339(*t);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(back->sec, c.in.sec);
    EXPECT_EQ(back->nsec, c.in.nsec);
    EXPECT_EQ(back->offset, c.in.offset);
  }
}

// The parser accepts lowercase 't' and 'z'. It checks the calendar (a leap day only in leap years,
// so 1900 fails), field ranges, and 1 to 9 fraction digits. It requires a zone with a colon in the
// offset and a four-digit year, and allows nothing after the zone.
TEST(ExportDecode, InstantForms) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"2024-02-29T12:00:00Z", true},       {"1970-01-01t00:00:00z", true},
      {"1970-01-01T00:00:00+00:00", true},  {"2023-01-01T00:00:00.1Z", true},
      {"2023-02-29T00:00:00Z", false},      {"1900-02-29T00:00:00Z", false},
      {"2023-13-01T00:00:00Z", false},      {"2023-00-01T00:00:00Z", false},
      {"2023-04-31T00:00:00Z", false},      {"2023-01-01T24:00:00Z", false},
      {"2023-01-01T00:60:00Z", false},      {"2023-01-01T00:00:60Z", false},
      {"2023-01-01T00:00:00", false},       {"2023-01-01 00:00:00Z", false},
      {"2023-01-01T00:00:00.Z", false},     {"2023-01-01T00:00:00.1234567890Z", false},
      {"2023-01-01T00:00:00+0100", false},  {"2023-01-01T00:00:00+24:00", false},
      {"2023-01-01T00:00:00+01:60", false}, {"23-01-01T00:00:00Z", false},
      {"2023-01-01T00:00:00Zjunk", false},  {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(conf::ParseRFC3339(c.text).has_value(), c.ok);
  }
  // 01:00 at +01:00 is 00:00 UTC, so sec holds UTC-based seconds while the offset is kept
  // separately as 3600.
  auto t = conf::ParseRFC3339("2023-01-01T01:00:00+01:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->sec, 1672531200);
  EXPECT_EQ(t->offset, 3600);
  // The error text quotes the whole input before the reason.
  EXPECT_EQ(conf::ParseRFC3339("x").error().Text(), "parsing time \"x\": not RFC 3339");
}

// Built to stress the encoder: a negative Warning, non-UTC offsets and a GECOS holding a separator
// character. It also has an admins list containing an empty name and all three member shapes
// (names, empty, absent). The four update instants differ in nsec and offset; bob's ageing fields
// stay unset.
conf::SysAuth sampleSet() {
  conf::SysAuth s;
  auto* alice = makeUser(s, "alice", 1001);
  alice->Public->GECOS = "Alice & Co, \xE2\x80\xA8";
  alice->Private->LastChange = Instant{19700 * 86400LL, 0, 3600};
  alice->Private->Minimum = 0;
  alice->Private->Maximum = 99999 * nanosPerDay;
  alice->Private->Warning = -7 * nanosPerDay;
  alice->Private->GracePeriod = 30 * nanosPerDay;
  alice->Private->Expiration = Instant{20000 * 86400LL, 0, -18000};
  s.Users = {alice, makeUser(s, "bob", 1002)};
  s.Groups = {makeGroup(s, "backup", 34, Names{{"alice", "bob"}}, Names{{"root", ""}}),
              makeGroup(s, "empty", 35, Names{std::vector<std::string_view>{}}),
              makeGroup(s, "none", 36, std::nullopt)};
  s.PasswdUpdated = Instant{1700000000, 123456789, 3600};
  s.ShadowUpdated = Instant{1700000001, 0, 0};
  s.GroupUpdated = Instant{1700000002, 5, -19800};
  s.GshadowUpdated = Instant{1700000003, 0, 7200};
  return s;
}

TEST(ExportRoundTrip, SameRecordsBack) {
  const conf::SysAuth s = sampleSet();
  auto text = conf::MarshalSysAuth(s);
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(text->find('\n'), std::string::npos);
  // The search for a space starts at "HomeDir", past the spaces inside alice's GECOS, so any space
  // found after it would be formatting.
  EXPECT_EQ(text->find(' ', text->find("\"HomeDir\"")), std::string::npos) << "not compact";
  // A trailing newline is accepted as white space after the document.
  auto back = conf::DecodeSysAuth(*text + "\n");
  ASSERT_TRUE(back) << back.error().Text();
  auto again = conf::MarshalSysAuth(*back);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *text);

  ASSERT_EQ(back->Users.size(), 2u);
  const auto& a = *back->Users[0];
  EXPECT_EQ(a.Public->GECOS, "Alice & Co, \xE2\x80\xA8");
  EXPECT_EQ(a.Private->Warning, -7 * nanosPerDay);
  EXPECT_EQ(a.Private->Expiration->offset, -18000);
  EXPECT_EQ(a.Private->Expiration->sec, 20000 * 86400LL);
  EXPECT_EQ(back->Users[1]->Private->Minimum, std::nullopt);
  ASSERT_EQ(back->Groups.size(), 3u);
  EXPECT_EQ(back->Groups[0]->Private->Admins, (Names{{"root", ""}}));
  EXPECT_EQ(back->Groups[1]->Public->Members, Names{std::vector<std::string_view>{}});
  EXPECT_EQ(back->Groups[2]->Public->Members, std::nullopt);
  EXPECT_EQ(back->GroupUpdated.nsec, 5);
  EXPECT_EQ(back->GroupUpdated.offset, -19800);
  // A decoded set has its lists only: no tables, no links.
  EXPECT_FALSE(back->userMap || back->groupMap || back->uidMap || back->gidMap);
  EXPECT_EQ(back->GetUser("alice"), nullptr);
  EXPECT_EQ(back->GetGroup("backup"), nullptr);
  EXPECT_EQ(a.Public->user, nullptr);
  EXPECT_TRUE(back->Groups[0]->mappedMembers.empty());
}

TEST(ExportRoundTrip, SetReadFromFiles) {
  // getUsersGroups reads the four file texts. Shadow day counts become nanosecond durations, and
  // the empty minimum field becomes null.
  auto s = conf::getUsersGroups("bk:x:1001:34:Backup & Co:/home/bk:/bin/sh\n", "bk:$6$s$h:19700::99999:7::20000:\n",
                                "backup:x:34:bk\n", "backup:!:root:bk\n");
  ASSERT_TRUE(s) << s.error().Text();
  auto text = conf::MarshalSysAuth(*s);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"GECOS\":\"Backup \\u0026 Co\""), std::string::npos);
  EXPECT_NE(text->find("\"Maximum\":8639913600000000000"), std::string::npos);
  EXPECT_NE(text->find("\"Minimum\":null"), std::string::npos);
  auto back = conf::DecodeSysAuth(*text);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->Users[0]->Public->GECOS, "Backup & Co");
  EXPECT_EQ(back->Users[0]->Private->LastChange, s->Users[0]->Private->LastChange);
  // The offset is checked on its own as well as through the whole LastChange comparison.
  EXPECT_EQ(back->Users[0]->Private->LastChange->offset, s->Users[0]->Private->LastChange->offset);
  EXPECT_EQ(*conf::MarshalSysAuth(*back), *text);
}

// Empty user and group lists are written as null and zero instants as the epoch in Z; decoding
// them gives empty vectors, not an error.
TEST(ExportEncode, EmptySet) {
  conf::SysAuth s;
  auto text = conf::MarshalSysAuth(s);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\"Users\":null,\"Groups\":null,\"PasswdUpdated\":\"1970-01-01T00:00:00Z\","
            "\"ShadowUpdated\":\"1970-01-01T00:00:00Z\",\"GroupUpdated\":\"1970-01-01T00:00:00Z\","
            "\"GshadowUpdated\":\"1970-01-01T00:00:00Z\"}");
  auto back = conf::DecodeSysAuth(*text);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->Users.empty());
  EXPECT_TRUE(back->Groups.empty());
}

TEST(ExportEncode, FailuresWriteNothingOrStop) {
  conf::SysAuth s = sampleSet();
  s.Users[1]->Private->Expiration = Instant{253402300800, 0, 0};  // year 10000
  int calls = 0;
  // The year-10000 expiration makes EncodeSysAuth fail before the sink is ever called, so a broken
  // set writes nothing; the error names the instant's seconds.
  auto st = conf::EncodeSysAuth(s, [&](std::string_view) -> errs::Status {
    ++calls;
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(st.error().Text(), "encoding instant 253402300800s: year outside of range [0,9999]");

  // Many records go out in several pieces; a failing sink stops the rest.
  conf::SysAuth big;
  // 2000 users are enough to make the output go out as more than one piece, which the EXPECT_GT
  // below requires.
  for (uint64_t i = 0; i < 2000; ++i) big.Users.push_back(makeUser(big, "user" + std::to_string(i), 2000 + i));
  std::string joined;
  calls = 0;
  ASSERT_TRUE(conf::EncodeSysAuth(big, [&](std::string_view piece) -> errs::Status {
    ++calls;
    joined.append(piece);
    return {};
  }));
  EXPECT_GT(calls, 1);
  EXPECT_EQ(joined, *conf::MarshalSysAuth(big));
  // The pieces are encoded on several threads but arrive in record order.
  std::string want = "{\"Users\":[";
  for (size_t i = 0; i < big.Users.size(); ++i) {
    if (i > 0) want += ",";
    ASSERT_TRUE(conf::EncodeUser(*big.Users[i], want));
  }
  want += "],\"Groups\":null";
  EXPECT_EQ(joined.substr(0, want.size()), want);
  // "Groups" must appear right after the users array closes, exactly once before that point.
  EXPECT_EQ(joined.find("\"Groups\""), want.size() - std::string("\"Groups\":null").size());

  // The first failing call of the sink is the last one.
  const errs::Error broken("pipe closed");
  // The sink's own error comes back unchanged, and no call follows the failing one. failAt 4 only
  // works because the set is split into at least four pieces.
  for (int failAt : {1, 2, 4}) {
    SCOPED_TRACE(failAt);
    calls = 0;
    st = conf::EncodeSysAuth(big, [&](std::string_view) -> errs::Status {
      if (++calls == failAt) return errs::Fail(broken);
      return {};
    });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), broken);
    EXPECT_EQ(calls, failAt);
  }
}

// The decoder matches keys regardless of letter case and skips unknown keys whatever their value.
// It allows white space around every token and reads fields missing from bob's private half as
// absent. The lastchange string is split across two C++ literals, which join into one JSON string.
TEST(ExportDecode, CaseOfKeysAndUnknownKeys) {
  const conf::SysAuth s = sampleSet();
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
  // Re-encoding must give the canonical bytes, so the ignored keys and differing key cases leave
  // no trace.
  EXPECT_EQ(*conf::MarshalSysAuth(*back), canonical);
}

// Type checks are strict. A duration must be an unquoted integer within signed 64 bits, and its
// least value is refused. An id must be a non-negative integer without fraction, exponent or minus
// sign, even -0. Strings must be strings. The input must be exactly one object with only white
// space around it. Errors with a fixed text name the JSON path of the bad value.
TEST(ExportDecode, RefusesWrongShapes) {
  // A minimal valid record; placed before a null, it shows the null reported at index 1.
  const std::string user = "{\"Public\":{\"Username\":\"a\",\"UID\":1},\"Private\":{\"Username\":\"a\"}}";
  auto doc = [](const std::string& users) { return "{\"Users\":[" + users + "]}"; };
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: only that it fails
  };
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

TEST(ExportDecode, NestingLimit) {
  // The outermost object is level 1; unknown keys are skipped, but their
  // values count like any other.
  auto repeat = [](std::string_view s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  // The outer object is level 1, and n-1 nested arrays under "x" bring the depth to exactly n.
  // unknownObjects does the same with nested objects.
  auto unknownArrays = [&](size_t n) { return "{\"x\":" + repeat("[", n - 1) + repeat("]", n - 1) + "}"; };
  auto unknownObjects = [&](size_t n) { return repeat("{\"x\":", n - 1) + "{}" + repeat("}", n - 1); };
  // Users (2), a record (3), its half (4), then an unknown key's value.
  auto insideRecord = [&](size_t n) {
    // The Users array, the record and its Public half add levels 2 to 4 below the outer object, so
    // n-4 arrays reach depth n.
    return "{\"Users\":[{\"Public\":{\"Username\":\"a\",\"x\":" + repeat("[", n - 4) + repeat("]", n - 4) + "}}]}";
  };
  const std::string tooDeep = "nesting deeper than 256 levels";
  struct Case {
    const char* name;
    std::function<std::string(size_t)> doc;
    std::string where;  // the place the error names
  };
  const Case cases[] = {
      {"arrays under an unknown key", unknownArrays, "decoding export: "},
      {"objects under unknown keys", unknownObjects, "decoding export: "},
      {"inside a record", insideRecord, "decoding export: Users[0].Public: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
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
  // DecodeUser counts from the record itself (level 1, Public level 2), so 300 arrays pass the
  // limit, and the path starts at Public with no Users prefix.
  auto user = conf::DecodeUser("{\"Public\":{\"x\":" + repeat("[", 300) + repeat("]", 300) + "}}", store);
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error().Text(), "decoding export: Public: " + tooDeep);
}

// Null and missing values decode alike as absent. A null half is unset, a null name is empty, and
// null durations and instants are nullopt. An empty record has neither half, a null Groups gives
// an empty list and a null instant gives a default Instant.
TEST(ExportDecode, MissingAndNullValues) {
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
  EXPECT_EQ(s->PasswdUpdated, Instant{});
}

// Single records round-trip through DecodeUser and DecodeGroup with one shared store, and the
// quoted-id refusal holds for a lone record too.
TEST(ExportDecode, SingleRecords) {
  const conf::SysAuth s = sampleSet();
  std::string u;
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
  EXPECT_FALSE(conf::DecodeUser("{\"Public\":{\"UID\":\"7\"}}", store));
}

}  // namespace
