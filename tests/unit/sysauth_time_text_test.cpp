// RFC 3339 text of instants: the range, offsets and fractions written, and
// the forms read.
#include <gtest/gtest.h>

#include "cmd/qv_roradere/conf/sysauth/time_text.hpp"

namespace {

using conf::Instant;

// Each instant is written in its own offset, so 1700000000 with offset 3600 shows 23:13:20+01:00
// though UTC is 22:13:20; the fraction keeps only the digits it needs (500000000 ns gives ".5"),
// and only local years 0000 through 9999 can be written.
TEST(RFC3339, WrittenAndReadBack) {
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
  // A case with text must also parse back to the same seconds, nanoseconds and offset, so writing
  // loses nothing.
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

// Reading accepts lowercase t and z and one to nine fraction digits; it rejects impossible dates
// (2023 and 1900 are not leap years), second 60, missing or colonless offsets, offset hour 24 and
// any trailing text.
TEST(RFC3339, FormsRead) {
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
  // 01:00 at +01:00 is midnight UTC, 1672531200, and the offset 3600 is kept.
  auto t = conf::ParseRFC3339("2023-01-01T01:00:00+01:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->sec, 1672531200);
  EXPECT_EQ(t->offset, 3600);
  // The error quotes the whole input.
  EXPECT_EQ(conf::ParseRFC3339("x").error().Text(), "parsing time \"x\": not RFC 3339");
}

}  // namespace
