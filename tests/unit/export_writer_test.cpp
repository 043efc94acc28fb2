// The export document, written: exact text of records, escapes, the empty
// set, and failures that write nothing or stop the writing.
#include <gtest/gtest.h>

#include "cmd/qv_roradere/conf/sysauth/export_reader.hpp"
#include "cmd/qv_roradere/conf/sysauth/export_writer.hpp"
#include "cmd/qv_roradere/conf/sysauth/line_formats.hpp"
#include "tests/unit/sysauth_test_util.hpp"

namespace {

using conf::Instant;
using conf::Names;
using conf::nanosPerDay;
using sysauthtest::MakeGroup;
using sysauthtest::MakeUser;
using sysauthtest::SampleSet;

// Exact text of one user: fixed key order, HTML characters escaped, durations in nanoseconds, and
// null for absent ageing fields.
TEST(ExportEncode, UserExactly) {
  conf::NixUser u;
  u.Public = conf::publicNixUser{"bk", "x", 1001, 1002, "Backup & <Co>", "/home/bk", "/bin/sh"};
  u.Private = conf::privateNixUser{"bk", "$6$s$h"};
  // 19700 days after the epoch with offset 3600 s is written as local wall time:
  // 2023-12-09T01:00:00+01:00.
  u.Private->LastChange = Instant{19700 * 86400LL, 0, 3600};
  u.Private->Minimum = 0;
  u.Private->Maximum = 99999 * nanosPerDay;
  u.Private->Warning = 7 * nanosPerDay;
  // The reserved field is set here, but the expected text below has no key for it.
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
  ASSERT_TRUE(priv);
  // Empty shadow fields parse as absent, so every ageing field is written as null. By contrast,
  // Minimum 0 above is written as 0.
  conf::NixUser bare;
  bare.Private = *priv;
  out.clear();
  ASSERT_TRUE(conf::EncodeUser(bare, out));
  EXPECT_EQ(out,
            "{\"Public\":null,\"Private\":{\"Username\":\"bk\",\"SaltedHash\":\"*\",\"LastChange\":null,"
            "\"Minimum\":null,\"Maximum\":null,\"Warning\":null,\"GracePeriod\":null,\"Expiration\":null}}");
}

TEST(ExportEncode, GroupExactly) {
  conf::SysAuth s;
  std::string out;
  // The members given to MakeGroup appear in both halves, and the admins appear only in Private.
  ASSERT_TRUE(conf::EncodeGroup(*MakeGroup(s, "backup", 34, Names{{"alice", "bob"}}, Names{{"root"}}), out));
  EXPECT_EQ(out,
            "{\"Public\":{\"Groupname\":\"backup\",\"SaltedHash\":\"x\",\"GID\":34,\"Members\":[\"alice\",\"bob\"]},"
            "\"Private\":{\"Groupname\":\"backup\",\"SaltedHash\":\"!\",\"Admins\":[\"root\"],"
            "\"Members\":[\"alice\",\"bob\"]}}");
  // Absent lists are null, present empty ones [].
  out.clear();
  // With no admins argument, Admins is null, while the present empty member list is written as [].
  ASSERT_TRUE(conf::EncodeGroup(*MakeGroup(s, "g", 1, Names{std::vector<std::string_view>{}}), out));
  EXPECT_EQ(out,
            "{\"Public\":{\"Groupname\":\"g\",\"SaltedHash\":\"x\",\"GID\":1,\"Members\":[]},"
            "\"Private\":{\"Groupname\":\"g\",\"SaltedHash\":\"!\",\"Admins\":null,\"Members\":[]}}");
}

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
    // Only Public is set, so the Groupname written first is the case's own string.
    g.Public = conf::publicNixGroup{c.in, "", 0, std::nullopt};
    std::string out;
    ASSERT_TRUE(conf::EncodeGroup(g, out));
    const std::string want = "{\"Public\":{\"Groupname\":" + c.json + ",";
    EXPECT_EQ(out.substr(0, want.size()), want);
    // What the reader makes of it encodes to the same text.
    conf::AuthStore store;
    // Replacement happens while writing, so the text holds only valid UTF-8. Decoding it and
    // writing again must therefore give the same text.
    auto back = conf::DecodeGroup(out, store);
    ASSERT_TRUE(back) << back.error().Text();
    std::string again;
    ASSERT_TRUE(conf::EncodeGroup(**back, again));
    EXPECT_EQ(again, out);
  }
}

TEST(ExportEncode, EmptySet) {
  // A set made in memory knows no file times: they are null, not the epoch.
  conf::SysAuth s;
  auto text = conf::MarshalSysAuth(s);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\"Users\":null,\"Groups\":null,\"PasswdUpdated\":null,\"ShadowUpdated\":null,\"GroupUpdated\":null,"
            "\"GshadowUpdated\":null}");
  auto back = conf::DecodeSysAuth(*text);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->Users.empty());
  EXPECT_TRUE(back->Groups.empty());
  // With its times at the epoch, they are written as such.
  for (auto* t : {&s.PasswdUpdated, &s.ShadowUpdated, &s.GroupUpdated, &s.GshadowUpdated}) *t = Instant{};
  EXPECT_EQ(*conf::MarshalSysAuth(s),
            "{\"Users\":null,\"Groups\":null,\"PasswdUpdated\":\"1970-01-01T00:00:00Z\","
            "\"ShadowUpdated\":\"1970-01-01T00:00:00Z\",\"GroupUpdated\":\"1970-01-01T00:00:00Z\","
            "\"GshadowUpdated\":\"1970-01-01T00:00:00Z\"}");
  // A file time outside the years RFC 3339 shows fails like a user's date.
  s.GroupUpdated = Instant{-62167219201, 0, 0};
  auto bad = conf::MarshalSysAuth(s);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "encoding instant -62167219201s: year outside of range [0,9999]");
}

TEST(ExportEncode, FailuresWriteNothingOrStop) {
  conf::SysAuth s = SampleSet();
  // 253402300800 s is 10000-01-01T00:00:00Z, the first instant past year 9999.
  s.Users[1]->Private->Expiration = Instant{253402300800, 0, 0};  // year 10000
  int calls = 0;
  auto st = conf::EncodeSysAuth(s, [&](std::string_view) -> errs::Status {
    ++calls;
    return {};
  });
  ASSERT_FALSE(st);
  // A date that cannot be encoded in any record fails the call before the sink is called once, so
  // nothing is written.
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(st.error().Text(), "encoding instant 253402300800s: year outside of range [0,9999]");

  // Many records go out in several pieces; a failing sink stops the rest.
  conf::SysAuth big;
  // 2000 users make enough output for the writer to hand it to the sink in more than one piece.
  for (uint64_t i = 0; i < 2000; ++i) big.Users.push_back(MakeUser(big, "user" + std::to_string(i), 2000 + i));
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
  // The first "Groups" key sits right after the user list, so the user pieces hold no such key.
  EXPECT_EQ(joined.find("\"Groups\""), want.size() - std::string("\"Groups\":null").size());

  // The first failing call of the sink is the last one.
  const errs::Error broken("pipe closed");
  // Failing at the first, second or fourth piece checks that no later piece reaches the sink. It
  // also checks that the sink's own error is the one returned.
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

}  // namespace
