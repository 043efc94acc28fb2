// The four line formats (passwd, shadow, group, gshadow) and day counts.
#include <gtest/gtest.h>

#include "cmd/qv_roradere/conf/sysauth/line_formats.hpp"
#include "cmd/qv_roradere/conf/sysauth/time_text.hpp"
#include "errs/errs.hpp"
#include "tests/unit/sysauth_test_util.hpp"

namespace {

using conf::Instant;
using conf::Names;
using conf::nanosPerDay;

// publicUserFromString strips surrounding white space and a trailing carriage return, then needs
// exactly seven colon-separated fields. UID and GID are read as signed 64-bit values and stored
// unsigned.
TEST(PasswdLine, Valid) {
  struct Case {
    std::string line;
    conf::publicNixUser want;
  };
  // "-1" is stored as 18446744073709551615, which is 2^64 - 1. 9223372036854775807, the largest
  // signed value, is kept as it is.
  const Case cases[] = {
      {"root:x:0:0:root:/root:/bin/bash", {"root", "x", 0, 0, "root", "/root", "/bin/bash"}},
      {"root:x:0:0:root:/root:/bin/bash\r", {"root", "x", 0, 0, "root", "/root", "/bin/bash"}},
      {"  root:x:0:0:root:/root:/bin/bash   ", {"root", "x", 0, 0, "root", "/root", "/bin/bash"}},
      {"bk:!:1001:1002:Backup, Inc.:/home/bk:/usr/sbin/nologin",
       {"bk", "!", 1001, 1002, "Backup, Inc.", "/home/bk", "/usr/sbin/nologin"}},
      // Empty text fields stay empty; ids take a sign and the whole signed
      // range, stored unsigned.
      {"e::+7:9223372036854775807:::", {"e", "", 7, 9223372036854775807ULL, "", "", ""}},
      {"n:x:-1:0:::", {"n", "x", 18446744073709551615ULL, 0, "", "", ""}},
      // Inner white space belongs to the fields.
      {"a b:x:1:2:c d: /h : sh ", {"a b", "x", 1, 2, "c d", " /h ", " sh"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto u = conf::publicUserFromString(c.line);
    ASSERT_TRUE(u) << u.error().Text();
    EXPECT_EQ(u->Username, c.want.Username);
    EXPECT_EQ(u->SaltedHash, c.want.SaltedHash);
    EXPECT_EQ(u->UID, c.want.UID);
    EXPECT_EQ(u->GID, c.want.GID);
    EXPECT_EQ(u->GECOS, c.want.GECOS);
    EXPECT_EQ(u->HomeDir, c.want.HomeDir);
    EXPECT_EQ(u->Shell, c.want.Shell);
    // A freshly parsed public half is not attached to any user record.
    EXPECT_EQ(u->user, nullptr);
  }
}

// Every wrong field count gives the same message, while id errors quote the field. " 0" fails
// because only the line's outer white space is trimmed, "+-1" fails because only one sign is
// allowed, and 9223372036854775808 is one above the signed maximum.
TEST(PasswdLine, Invalid) {
  struct Case {
    std::string line;
    std::string text;
  };
  const Case cases[] = {
      {"root:x:0:0:root:/root", "invalid passwd string format"},
      {"root:x:0:0:root:/root:/bin/bash:extra", "invalid passwd string format"},
      {"", "invalid passwd string format"},
      {"   ", "invalid passwd string format"},
      {"root:x:zero:0:root:/root:/bin/bash", "parsing UID \"zero\": invalid syntax"},
      {"root:x::0:root:/root:/bin/bash", "parsing UID \"\": invalid syntax"},
      {"root:x: 0:0:root:/root:/bin/bash", "parsing UID \" 0\": invalid syntax"},
      {"root:x:+-1:0:root:/root:/bin/bash", "parsing UID \"+-1\": invalid syntax"},
      {"root:x:0:1.5:root:/root:/bin/bash", "parsing GID \"1.5\": invalid syntax"},
      {"root:x:0:9223372036854775808:r:/:/", "parsing GID \"9223372036854775808\": value out of range"},
      // The UID is converted first.
      {"root:x:a:b:root:/root:/bin/bash", "parsing UID \"a\": invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto u = conf::publicUserFromString(c.line);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().Text(), c.text);
  }
  // The wrong field count is the shared error value itself.
  EXPECT_TRUE(errs::Is(conf::publicUserFromString("a:b").error(), errs::ErrBadPubUser));
}

// k runs from 1 to 48. The GECOS length k % 7 cycles through 0 to 6, so empty GECOS fields are
// covered too.
TEST(PasswdLine, FieldsAtEveryPosition) {
  // Fields are split many bytes at a time; every length of the first field
  // moves the separators across those boundaries.
  for (size_t k = 1; k <= 48; ++k) {
    const std::string name(k, 'n'), gecos(k % 7, 'g'), home = "/home/" + name;
    const std::string line =
        name + ":x:" + std::to_string(k) + ":" + std::to_string(k + 1) + ":" + gecos + ":" + home + ":/bin/sh";
    SCOPED_TRACE(line);
    auto u = conf::publicUserFromString(line);
    ASSERT_TRUE(u) << u.error().Text();
    EXPECT_EQ(u->Username, name);
    EXPECT_EQ(u->SaltedHash, "x");
    EXPECT_EQ(u->UID, k);
    EXPECT_EQ(u->GID, k + 1);
    EXPECT_EQ(u->GECOS, gecos);
    EXPECT_EQ(u->HomeDir, home);
    EXPECT_EQ(u->Shell, "/bin/sh");
    // One separator more or less, wherever it falls, is the wrong count.
    EXPECT_FALSE(conf::publicUserFromString(line + ":"));
    EXPECT_FALSE(conf::publicUserFromString(name + ":" + line));
    EXPECT_FALSE(conf::publicUserFromString(line.substr(0, line.rfind(':'))));
  }
}

// nixStrToDuration reads a decimal day count with an optional sign and returns days times
// nanosPerDay. As the error text shows, it accepts -106751 to 106751 days, and hex, fractions,
// suffixes, blanks and leading spaces are all refused.
TEST(DayCount, Conversions) {
  struct Case {
    std::string text;
    std::optional<int64_t> days;  // absent: error
  };
  const Case cases[] = {
      {"0", 0},
      {"1", 1},
      {"+3", 3},
      {"-2", -2},
      {"99999", 99999},
      {"106751", 106751},
      {"-106751", -106751},
      {"106752", {}},
      {"-106752", {}},
      {"99999999999999999999", {}},
      {"", {}},
      {"1.5", {}},
      {" 1", {}},
      {"0x10", {}},
      {"1d", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = conf::nixStrToDuration(c.text);
    if (c.days) {
      ASSERT_TRUE(d) << d.error().Text();
      // For example, "+3" must give exactly 3 * nanosPerDay.
      EXPECT_EQ(*d, *c.days * nanosPerDay);
    } else {
      EXPECT_FALSE(d);
    }
  }
  // Only the range error states the allowed range; a syntax error just names the text.
  EXPECT_EQ(conf::nixStrToDuration("106752").error().Text(),
            "parsing day count \"106752\": value out of range (-106751 to 106751 days)");
  EXPECT_EQ(conf::nixStrToDuration("x").error().Text(), "parsing day count \"x\": invalid syntax");
}

// A shadow line has nine fields. Empty day fields stay absent, ageing periods become nanosecond
// durations, and LastChange and Expiration become Instants.
TEST(ShadowLine, AgeingFields) {
  // Seconds per day, used for Instant values; durations use nanosPerDay instead.
  const int64_t day = 86400;
  struct Case {
    std::string line;
    std::optional<int64_t> lastChangeDays, minimum, maximum, warning, grace, expirationDays;
  };
  const Case cases[] = {
      {"u:$6$s$h:::::::", {}, {}, {}, {}, {}, {}},
      {"u:$6$s$h:0::::::", 0, {}, {}, {}, {}, {}},
      {"u:$6$s$h:19700::99999:7:::", 19700, {}, 99999, 7, {}, {}},
      {"u:$6$s$h:19700:0:99999:7:30:20000:", 19700, 0, 99999, 7, 30, 20000},
      {"u:*:-5:-106751:106751:::-1:", -5, -106751, 106751, {}, {}, -1},
      {"u:!:19700:0:99999:7:::\r\n", 19700, 0, 99999, 7, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto u = conf::privateUserFromString(c.line);
    ASSERT_TRUE(u) << u.error().Text();
    EXPECT_EQ(u->Username, "u");
    // Turns an expected day count into nanoseconds and keeps an absent count absent.
    auto days = [](std::optional<int64_t> d) -> std::optional<int64_t> {
      if (!d) return std::nullopt;
      return *d * nanosPerDay;
    };
    EXPECT_EQ(u->Minimum, days(c.minimum));
    EXPECT_EQ(u->Maximum, days(c.maximum));
    EXPECT_EQ(u->Warning, days(c.warning));
    EXPECT_EQ(u->GracePeriod, days(c.grace));
    // Dates are midnight UTC of the day, shown in the local zone.
    auto date = [&](const std::optional<Instant>& got, std::optional<int64_t> want) {
      ASSERT_EQ(got.has_value(), want.has_value());
      if (!want) return;
      EXPECT_EQ(got->sec, *want * day);
      EXPECT_EQ(got->nsec, 0);
      EXPECT_EQ(got->offset, sysauthtest::OffsetAt(*want * day));
    };
    date(u->LastChange, c.lastChangeDays);
    date(u->Expiration, c.expirationDays);
  }
  // Day 0 is the epoch constant itself.
  auto zero = conf::privateUserFromString("u:x:0::::::");
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero->LastChange, conf::UnixEpoch());
  EXPECT_EQ(zero->LastChange->offset, conf::UnixEpoch().offset);
}

TEST(ShadowLine, DatesKeepTheirOwnZoneOffset) {
  // Offsets are remembered per day; days that share a place in that memory
  // (4096 days apart) and lie on both sides of a daylight-saving change
  // must still get their own offsets.
  sysauthtest::ScopedTZ tz("Europe/Berlin");
  const int64_t day = 86400;
  int64_t d = 19000;
  while (sysauthtest::OffsetAt(d * day) == sysauthtest::OffsetAt((d + 4096) * day)) ++d;
  // The second round repeats the lookups after the slot has been filled and overwritten. A stale
  // offset from the other day would fail the check.
  for (int round = 0; round < 2; ++round) {
    for (int64_t when : {d, d + 4096, d, d - 4096}) {
      SCOPED_TRACE(when);
      auto u = conf::privateUserFromString("u:x:" + std::to_string(when) + "::::::");
      ASSERT_TRUE(u);
      EXPECT_EQ(u->LastChange->offset, sysauthtest::OffsetAt(when * day));
    }
  }
}

// OptDuration keeps absent apart from zero: an absent value differs from 0, value() on it throws,
// and value_or supplies the fallback.
TEST(ShadowLine, OptionalFieldsKeepAbsentApartFromZero) {
  conf::OptDuration d;
  EXPECT_FALSE(d.has_value());
  EXPECT_EQ(d, std::nullopt);
  EXPECT_NE(d, conf::OptDuration(0));
  EXPECT_THROW((void)d.value(), std::bad_optional_access);
  EXPECT_EQ(d.value_or(7), 7);
  d = 0;
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, 0);
  EXPECT_EQ(d, std::optional<int64_t>(0));
  EXPECT_NE(d, std::nullopt);
  d.reset();
  EXPECT_EQ(d, conf::OptDuration());
  const std::optional<int64_t> back = conf::OptDuration(-5 * conf::nanosPerDay);
  EXPECT_EQ(back, -5 * conf::nanosPerDay);
  // Instants compare by the point in time, as Instant itself does.
  conf::OptInstant i;
  EXPECT_FALSE(i);
  // Its offset is 3600, yet it equals the Instant with offset 0, because only the point in time is
  // compared.
  i = conf::Instant{0, 0, 3600};
  ASSERT_TRUE(i);
  EXPECT_EQ(i, (conf::Instant{0, 0, 0}));
  EXPECT_EQ(i->offset, 3600);
  EXPECT_NE(i, conf::OptInstant());
  // Every day count a shadow line may hold is a present value.
  for (const char* line : {"u:x:-106751:-106751:106751:0:0:106751:", "u:x:0:0:0:0:0:0:"}) {
    SCOPED_TRACE(line);
    auto u = conf::privateUserFromString(line);
    ASSERT_TRUE(u) << u.error().Text();
    for (const auto* f : {&u->Minimum, &u->Maximum, &u->Warning, &u->GracePeriod}) EXPECT_TRUE(f->has_value());
    EXPECT_TRUE(u->LastChange && u->Expiration);
  }
}

// The ninth field is kept verbatim as reserved, and the hash keeps its inner "$" separators whole.
TEST(ShadowLine, ReservedAndHash) {
  auto u = conf::privateUserFromString("bk:$y$j9T$salt$hash:19700:0:99999:7:::keep me");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->SaltedHash, "$y$j9T$salt$hash");
  EXPECT_EQ(u->reserved, "keep me");
}

// Eight or ten fields give the format error. Otherwise the message names the first failing field
// by its label; "1e3" shows that exponent forms are refused.
TEST(ShadowLine, Invalid) {
  struct Case {
    std::string line;
    std::string text;
  };
  const Case cases[] = {
      {"u:x:1:2:3:4:5:6", "invalid shadow string format"},
      {"u:x:1:2:3:4:5:6:7:8", "invalid shadow string format"},
      {"u:x:106752:::::: ", "parsing last change \"106752\": value out of range (-106751 to 106751 days)"},
      {"u:x::z:::::", "parsing minimum age \"z\": invalid syntax"},
      {"u:x:::1e3::::", "parsing maximum age \"1e3\": invalid syntax"},
      {"u:x::::w:::", "parsing warning period \"w\": invalid syntax"},
      {"u:x:::::-:: ", "parsing inactivity period \"-\": invalid syntax"},
      {"u:x::::::2.0:", "parsing expiration \"2.0\": invalid syntax"},
      // The first bad field fails the line.
      {"u:x::bad:::::worse", "parsing minimum age \"bad\": invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto u = conf::privateUserFromString(c.line);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().Text(), c.text);
  }
  // Too few fields gives the shared ErrBadPrivUser value.
  EXPECT_TRUE(errs::Is(conf::privateUserFromString("u:x").error(), errs::ErrBadPrivUser));
}

// Group lines are trimmed like passwd lines and have four fields. Members are split on commas and
// empty names are kept, while an empty member field gives std::nullopt rather than an empty list.
TEST(GroupLine, Valid) {
  struct Case {
    std::string line;
    std::string name, hash;
    uint64_t gid;
    Names members;
  };
  const Case cases[] = {
      {"backup:x:34:", "backup", "x", 34, std::nullopt},
      {"backup:x:34:alice,bob", "backup", "x", 34, Names{{"alice", "bob"}}},
      {"backup:x:34:alice,bob,", "backup", "x", 34, Names{{"alice", "bob", ""}}},
      {"backup:x:34:,alice,,bob", "backup", "x", 34, Names{{"", "alice", "", "bob"}}},
      {"backup:x:34:alice\r", "backup", "x", 34, Names{{"alice"}}},
      {"  backup::+34:alice  ", "backup", "", 34, Names{{"alice"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto g = conf::publicGroupFromString(c.line);
    ASSERT_TRUE(g) << g.error().Text();
    EXPECT_EQ(g->Groupname, c.name);
    EXPECT_EQ(g->SaltedHash, c.hash);
    EXPECT_EQ(g->GID, c.gid);
    EXPECT_EQ(g->Members, c.members);
  }
}

TEST(GroupLine, Invalid) {
  struct Case {
    std::string line;
    std::string text;
  };
  const Case cases[] = {
      {"backup:x:34", "invalid group string format"},
      {"backup:x:34:a:b", "invalid group string format"},
      {"", "invalid group string format"},
      {"backup:x:thirty:", "parsing GID \"thirty\": invalid syntax"},
      {"backup:x:99999999999999999999:", "parsing GID \"99999999999999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto g = conf::publicGroupFromString(c.line);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().Text(), c.text);
  }
  EXPECT_TRUE(errs::Is(conf::publicGroupFromString("a").error(), errs::ErrBadPubGrp));
}

// Unlike group lines, gshadow lines are not trimmed, so a trailing space or carriage return stays
// in the last field. An empty admin or member field gives std::nullopt, while "," gives two empty
// names.
TEST(GshadowLine, Valid) {
  struct Case {
    std::string line;
    std::string name, hash;
    Names admins, members;
  };
  const Case cases[] = {
      {"backup:!::", "backup", "!", std::nullopt, std::nullopt},
      {"backup:$6$h:root,ops:alice,bob", "backup", "$6$h", Names{{"root", "ops"}}, Names{{"alice", "bob"}}},
      {"backup:!:,:a,", "backup", "!", Names{{"", ""}}, Names{{"a", ""}}},
      // The line is taken as it stands: white space stays in the first and
      // last fields.
      {"backup:!::alice ", "backup", "!", std::nullopt, Names{{"alice "}}},
      {" backup:!::alice\r", " backup", "!", std::nullopt, Names{{"alice\r"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto g = conf::privateGroupFromString(c.line);
    ASSERT_TRUE(g) << g.error().Text();
    EXPECT_EQ(g->Groupname, c.name);
    EXPECT_EQ(g->SaltedHash, c.hash);
    EXPECT_EQ(g->Admins, c.admins);
    EXPECT_EQ(g->Members, c.members);
  }
  // Three, five and one fields all fail with ErrBadPrivGrp and its format text.
  for (const std::string line : {"backup:!:", "backup:!:::", "backup"}) {
    SCOPED_TRACE(line);
    auto g = conf::privateGroupFromString(line);
    ASSERT_FALSE(g);
    EXPECT_TRUE(errs::Is(g.error(), errs::ErrBadPrivGrp));
    EXPECT_EQ(g.error().Text(), "invalid gshadow string format");
  }
}

}  // namespace
