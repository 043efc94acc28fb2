/*
 * Exercises the password generator. The tests cover the fixed character classes, option checks
 * that must fail before any random draw, and the statistical shape of drawn passwords: length
 * spread, character frequency, and where required characters land. They also cover the shuffle,
 * the bounded random integer, failure of the random source, and conversion between UTF-8 text and
 * CharSet. Statistical tests draw thousands of samples and accept counts within roughly ±30% of
 * the expected mean. That is many standard deviations wide, so chance failures are rare.
 * SourceGuard puts the real random source back after the one test that installs a failing one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "pwgenerator/pwgenerator.hpp"

namespace pwgenerator {
namespace {

// Drops order and duplicates; used only for membership tests.
std::set<Char> asSet(const CharSet& s) { return {s.begin(), s.end()}; }

// Counts every character of pw that belongs to cls, repeats included: "AAb1" against upper() gives
// 2.
size_t countIn(const CharSet& pw, const CharSet& cls) {
  auto s = asSet(cls);
  return static_cast<size_t>(std::count_if(pw.begin(), pw.end(), [&](Char c) { return s.contains(c); }));
}

// Restores the real random source when a test that replaced it ends.
struct SourceGuard {
  // Runs even when an ASSERT returns from the test early, so the failing source never leaks into
  // later tests.
  ~SourceGuard() { SetRandomSource(nullptr); }
};

// Pins the exact order of the ASCII classes; alpha() is upper() followed by lower().
TEST(PwGenSets, FixedClassSets) {
  EXPECT_EQ(String(upper()), "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
  EXPECT_EQ(String(lower()), "abcdefghijklmnopqrstuvwxyz");
  EXPECT_EQ(String(numeric()), "0123456789");
  EXPECT_EQ(String(symbols()), "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~");
  EXPECT_EQ(String(alpha()), String(upper()) + String(lower()));

  const CharSet& x = extendedSymbols();
  // The extended set must hold 120 distinct entries, all above 0x7F. Its first three and last
  // three entries, and three values that must be absent, are compared by number.
  ASSERT_EQ(x.size(), 120u);
  EXPECT_EQ(asSet(x).size(), 120u) << "duplicates in the extended set";
  EXPECT_EQ((CharSet{x[0], x[1], x[2]}), (CharSet{0x20AC, 0x201A, 0x0192}));
  EXPECT_EQ((CharSet{x[117], x[118], x[119]}), (CharSet{0xFC, 0xFD, 0xFE}));
  for (Char c : {0xA0, 0xAD, 0xFF}) EXPECT_FALSE(asSet(x).contains(c)) << c;
  EXPECT_TRUE(std::all_of(x.begin(), x.end(), [](Char c) { return c > 0x7F; }));
}

// Each case is a contradiction Generate must reject: a required count for a class that isn't
// enabled, required counts summing to more than LengthMax (5 + 5 = 10 > 8), a minimum above the
// maximum, or no class at all. The error must match both by identity through errs::Is and by text.
TEST(PwGenChecks, InconsistentOptionsFailBeforeDrawing) {
  struct Case {
    const char* name;
    GenOpts o;
    errs::Error want;
  };
  // Gives every case a valid 8..16 range, so only the field the lambda changes can cause the
  // error.
  auto opts = [](auto f) {
    GenOpts o;
    o.LengthMin = 8;
    o.LengthMax = 16;
    f(o);
    return o;
  };
  const Case cases[] = {
      {"upper count without letters", opts([](GenOpts& o) { o.Numeric = true, o.CountUpper = 1; }),
       ErrIncompatCharsetFilter},
      {"lower count without letters", opts([](GenOpts& o) { o.Numeric = true, o.CountLower = 1; }),
       ErrIncompatCharsetFilter},
      {"digit count without digits", opts([](GenOpts& o) { o.Alpha = true, o.CountNumbers = 1; }),
       ErrIncompatCharsetFilter},
      {"symbol count 2 without symbols", opts([](GenOpts& o) { o.Alpha = true, o.CountSymbols = 2; }),
       ErrIncompatCharsetFilter},
      {"extended count without extended", opts([](GenOpts& o) { o.Alpha = true, o.CountExtended = 1; }),
       ErrIncompatCharsetFilter},
      {"counts 10 over max 8", opts([](GenOpts& o) {
         // Fields are set in one statement with the comma operator. LengthMin drops to 4 so the
         // range itself stays valid and only the count sum exceeds LengthMax.
         o.Alpha = o.Numeric = true, o.CountUpper = 5, o.CountNumbers = 5, o.LengthMin = 4, o.LengthMax = 8;
       }),
       ErrTooSmall},
      {"min 20 max 12", opts([](GenOpts& o) { o.Alpha = true, o.LengthMin = 20, o.LengthMax = 12; }),
       ErrSwitchedLenLimits},
      {"no class enabled", opts([](GenOpts&) {}), ErrEmptyCharsets},
      {"only a minimum length given",
       [] {
         // A fresh GenOpts without the 8..16 range: only LengthMin is set, and the missing classes
         // are still what gets reported.
         GenOpts o;
         o.LengthMin = 12;
         return o;
       }(),
       ErrEmptyCharsets},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GenOpts o = c.o;
    auto r = Generate(o);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(errs::Is(r.error(), c.want)) << r.error().Text();
    EXPECT_EQ(r.error().Text(), c.want.Text());
  }
}

// When every character a class could give is disabled, GenerateOnce must return
// ErrAllCharsDisabled rather than draw forever. The text names either the required class or the
// combined set.
TEST(PwGenChecks, FullyDisabledSetsFailInsteadOfLooping) {
  struct Case {
    const char* name;
    GenOpts o;
    std::string want;
  };
  GenOpts digitsRequired;
  digitsRequired.Alpha = digitsRequired.Numeric = true;
  digitsRequired.CountNumbers = 2;
  digitsRequired.DisabledChars = UnmarshalText("0123456789");
  digitsRequired.LengthMin = digitsRequired.LengthMax = 8;
  GenOpts allDisabled;
  allDisabled.Numeric = true;
  // Listed in reverse to show that the order of DisabledChars doesn't matter.
  allDisabled.DisabledChars = UnmarshalText("9876543210");
  allDisabled.LengthMin = allDisabled.LengthMax = 8;
  const Case cases[] = {
      {"required class disabled", digitsRequired, "numeric: every character of the character set is disabled"},
      {"combined set disabled", allDisabled, "combined set: every character of the character set is disabled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GenOpts o = c.o;
    auto r = GenerateOnce(o);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(errs::Is(r.error(), ErrAllCharsDisabled));
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

// 2000 passwords of 16 characters from 62 letters and digits give each character about 2000 × 16 /
// 62 ≈ 516 hits. The accepted band 0.7..1.3 is about 361..671.
TEST(PwGenDraw, BuiltInOptionsGiveSixteenUniformLettersAndDigits) {
  GenOpts o;
  o.Alpha = o.Numeric = true;
  o.LengthMin = o.LengthMax = 16;
  std::map<Char, int> freq;
  const int n = 2000;
  for (int i = 0; i < n; ++i) {
    auto pw = GenerateOnce(o);
    ASSERT_TRUE(pw.has_value()) << pw.error().Text();
    // Decoding to code points makes the size check count characters, not bytes.
    CharSet cs = UnmarshalText(*pw);
    ASSERT_EQ(cs.size(), 16u) << *pw;
    for (Char c : cs) ++freq[c];
  }
  CharSet all = alpha();
  all.insert(all.end(), numeric().begin(), numeric().end());
  // Exactly the 62 expected characters appear, and no others.
  EXPECT_EQ(freq.size(), 62u);
  const double expected = n * 16.0 / 62.0;  // about 516; sd about 22
  for (Char c : all) {
    SCOPED_TRACE(String({c}));
    EXPECT_GT(freq[c], expected * 0.7);
    EXPECT_LT(freq[c], expected * 1.3);
  }
}

// Lengths 12..20 inclusive are 9 values. 4500 draws give 500 per length, and 350..650 is accepted.
TEST(PwGenDraw, EveryLengthOfTheRangeIsReachedUniformly) {
  GenOpts o;
  o.Alpha = true;
  o.LengthMin = 12;
  o.LengthMax = 20;
  std::map<size_t, int> lens;
  const int n = 4500;  // 500 expected per length, sd about 21
  for (int i = 0; i < n; ++i) {
    auto pw = GenerateOnce(o);
    ASSERT_TRUE(pw.has_value());
    ++lens[pw->size()];
  }
  ASSERT_EQ(lens.size(), 9u);
  for (size_t l = 12; l <= 20; ++l) {
    SCOPED_TRACE(l);
    EXPECT_GT(lens[l], 350);
    EXPECT_LT(lens[l], 650);
  }
}

// Generate returns a list of passwords. With Count, LengthMin and LengthMax all zero, it makes one
// password and writes Count = 1 and LengthMax = 256 back into o, leaving LengthMin at 0. The 3000
// later draws still never produce an empty password.
TEST(PwGenDraw, ZeroLimitsMeanOneTo256AndDefaultsAreWrittenBack) {
  GenOpts o;
  o.Numeric = true;
  auto one = Generate(o);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->size(), 1u);
  EXPECT_EQ(o.Count, 1u);
  EXPECT_EQ(o.LengthMax, 256u);
  EXPECT_EQ(o.LengthMin, 0u);

  o.Count = 3000;
  auto many = Generate(o);
  ASSERT_TRUE(many.has_value());
  ASSERT_EQ(many->size(), 3000u);
  // The shortest length starts at 1000, above any allowed length, so the first password always
  // replaces it.
  size_t shortest = 1000, longest = 0;
  for (const auto& pw : *many) {
    shortest = std::min(shortest, pw.size());
    longest = std::max(longest, pw.size());
  }
  EXPECT_GE(shortest, 1u);
  EXPECT_LE(shortest, 5u);  // P(all of 3000 draws above 5) is about 1e-25
  EXPECT_LE(longest, 256u);
  EXPECT_GE(longest, 250u);
}

// Calls generatePassword directly with prebuilt sets, bypassing Generate's option checks. A drawn
// length of 4..7, below the 4 + 4 required characters, therefore reaches the per-password
// ErrTooSmall instead of being rejected up front.
TEST(PwGenDraw, DrawnLengthBelowRequiredCountFailsOtherwiseRequirementsHold) {
  GenOpts o;
  o.Alpha = o.Numeric = true;
  o.CountUpper = 4;
  o.CountNumbers = 4;
  o.LengthMin = 4;
  o.LengthMax = 10;
  // Builds the character sets once; all 400 draws reuse them.
  auto chars = Chars(o);
  ASSERT_TRUE(chars.has_value());
  int tooSmall = 0, made = 0;
  for (int i = 0; i < 400; ++i) {
    auto pw = generatePassword(o, *chars);
    if (!pw) {
      EXPECT_TRUE(errs::Is(pw.error(), ErrTooSmall));
      ++tooSmall;
      continue;
    }
    ++made;
    CharSet cs = UnmarshalText(*pw);
    EXPECT_GE(cs.size(), 8u);
    EXPECT_LE(cs.size(), 10u);
    EXPECT_GE(countIn(cs, upper()), 4u) << *pw;
    EXPECT_GE(countIn(cs, numeric()), 4u) << *pw;
  }
  // Lengths 4..7 fail, 8..10 succeed: about 4/7 and 3/7 of the draws.
  EXPECT_GT(tooSmall, 150);
  // Of 400 draws, about 229 should fail and about 171 succeed; the thresholds leave a wide margin.
  EXPECT_GT(made, 100);
}

// Each case demands a minimum from one class in 8-character passwords, drawn 300 times. More than
// the minimum may appear. In "8 extended" the required count fills every place, so each password
// is entirely extended symbols.
TEST(PwGenDraw, RequiredClassesArePresent) {
  struct Case {
    const char* name;
    GenOpts o;
    const CharSet* cls;
    size_t min;
  };
  auto mk = [](auto f) {
    GenOpts o;
    o.LengthMin = o.LengthMax = 8;
    f(o);
    return o;
  };
  const Case cases[] = {
      {"3 upper of letters", mk([](GenOpts& o) { o.Alpha = true, o.CountUpper = 3; }), &upper(), 3},
      {"6 lower of letters+digits", mk([](GenOpts& o) { o.Alpha = o.Numeric = true, o.CountLower = 6; }), &lower(), 6},
      {"2 digits of letters+digits", mk([](GenOpts& o) { o.Alpha = o.Numeric = true, o.CountNumbers = 2; }), &numeric(),
       2},
      {"2 symbols", mk([](GenOpts& o) { o.Alpha = o.Symbols = true, o.CountSymbols = 2; }), &symbols(), 2},
      {"8 extended", mk([](GenOpts& o) { o.Alpha = o.ExtendedSymbols = true, o.CountExtended = 8; }),
       &extendedSymbols(), 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 300; ++i) {
      GenOpts o = c.o;
      auto pw = GenerateOnce(o);
      ASSERT_TRUE(pw.has_value()) << pw.error().Text();
      CharSet cs = UnmarshalText(*pw);
      EXPECT_EQ(cs.size(), 8u);
      // ASSERT stops at the first miss so one bad case doesn't print 300 failures.
      ASSERT_GE(countIn(cs, *c.cls), c.min) << *pw;
    }
  }
}

TEST(PwGenDraw, RequiredCharactersLandAnywhere) {
  // One digit among seven letters: after the shuffle it sits at each of the
  // eight places about equally often.
  GenOpts o;
  o.Alpha = o.Numeric = true;
  o.CountNumbers = 1;
  o.DisabledChars = UnmarshalText("0123456789");
  o.DisabledChars.erase(o.DisabledChars.begin() + 7);  // keep '7' only
  o.LengthMin = o.LengthMax = 8;
  std::map<size_t, int> firstSeven;
  for (int i = 0; i < 1600; ++i) {
    GenOpts g = o;
    auto pw = GenerateOnce(g);
    ASSERT_TRUE(pw.has_value());
    // At least one '7' is required, so find never returns npos and the position is always 0..7.
    ++firstSeven[pw->find('7')];
  }
  // '7' may also be drawn for other places, so the first one leans early;
  // still every place must be seen often.
  for (size_t p = 0; p < 8; ++p) EXPECT_GT(firstSeven[p], 60) << "position " << p;
}

// requiredNines copies the look-alike setup but replaces its DisabledChars, leaving '9' as the
// only digit, so three '9's are needed in each password. The extended case disables part of the
// extended set while still requiring four of its characters.
TEST(PwGenDraw, DisabledCharactersNeverAppear) {
  struct Case {
    const char* name;
    GenOpts o;
  };
  GenOpts lookalikes;
  lookalikes.Alpha = lookalikes.Numeric = true;
  lookalikes.DisabledChars = UnmarshalText("0O1lI");
  lookalikes.LengthMin = lookalikes.LengthMax = 32;
  GenOpts requiredNines = lookalikes;
  requiredNines.CountNumbers = 3;
  requiredNines.DisabledChars = UnmarshalText("012345678");
  GenOpts extended;
  extended.ExtendedSymbols = true;
  extended.CountExtended = 4;
  extended.DisabledChars = UnmarshalText("€‚ƒ„…†‡ˆ‰Š‹ŒŽ");
  extended.LengthMin = extended.LengthMax = 32;
  const Case cases[] = {{"look-alikes", lookalikes}, {"required digits", requiredNines}, {"extended", extended}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto banned = asSet(c.o.DisabledChars);
    GenOpts o = c.o;
    o.Count = 500;
    auto pws = Generate(o);
    ASSERT_TRUE(pws.has_value()) << pws.error().Text();
    for (const auto& pw : *pws) {
      CharSet cs = UnmarshalText(pw);
      for (Char ch : cs) ASSERT_FALSE(banned.contains(ch)) << pw;
      // The four classes don't overlap, so the sum equals the number of characters in any of them.
      // A sum at least the password length means no symbol or other character slipped in.
      ASSERT_GE(countIn(cs, upper()) + countIn(cs, lower()) + countIn(cs, numeric()) + countIn(cs, extendedSymbols()),
                cs.size());
    }
  }
}

// Every extended character is above 0x7F and takes at least two bytes in UTF-8, so 40 of them need
// at least 80 bytes. Re-encoding the decoded code points must give back the same bytes, which
// fails if a sequence was cut apart.
TEST(PwGenDraw, ExtendedSymbolsStayWholeCharacters) {
  GenOpts o;
  o.ExtendedSymbols = true;
  o.LengthMin = o.LengthMax = 40;
  o.Count = 200;
  auto pws = Generate(o);
  ASSERT_TRUE(pws.has_value());
  auto ext = asSet(extendedSymbols());
  for (const auto& pw : *pws) {
    CharSet cs = UnmarshalText(pw);
    ASSERT_EQ(cs.size(), 40u) << pw;
    EXPECT_GE(pw.size(), 80u);  // two or three bytes each
    for (Char c : cs) ASSERT_TRUE(ext.contains(c)) << "U+" << std::hex << c;
    EXPECT_EQ(String(cs), pw);  // valid UTF-8: nothing replaced
  }
}

TEST(PwGenShuffle, PermutationsAreUniform) {
  std::map<std::string, int> seen;
  const int n = 24000;  // 1000 per permutation, sd about 31
  for (int i = 0; i < n; ++i) {
    auto s = passwordShuffle("abcd");
    ASSERT_TRUE(s.has_value());
    ++seen[*s];
  }
  ASSERT_EQ(seen.size(), 24u);
  for (const auto& [perm, k] : seen) {
    SCOPED_TRACE(perm);
    EXPECT_GT(k, 800);
    EXPECT_LT(k, 1200);
  }
}

// Compares the sorted code points before and after shuffling. A shuffle that split a multi-byte
// sequence would produce replacement characters and change the multiset.
TEST(PwGenShuffle, MultiByteCharactersAreMovedWhole) {
  const std::string text = "a€b¥cŸ";
  for (int i = 0; i < 200; ++i) {
    auto s = passwordShuffle(text);
    ASSERT_TRUE(s.has_value());
    CharSet got = UnmarshalText(*s), want = UnmarshalText(text);
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    ASSERT_EQ(got, want) << *s;
  }
}

TEST(PwGenRandom, SaferRandIntRangeAndUniformity) {
  // Any limit of 1 or less, including 0 and negatives, yields 0 rather than an error.
  for (int64_t m : {int64_t{0}, int64_t{-5}, int64_t{1}}) {
    auto r = saferRandInt(m);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 0) << m;
  }
  std::map<int64_t, int> freq;
  // Results must lie in [0, 7). 7000 draws give about 1000 per value, and 800..1200 is accepted.
  for (int i = 0; i < 7000; ++i) {
    auto r = saferRandInt(7);
    ASSERT_TRUE(r.has_value());
    ASSERT_GE(*r, 0);
    ASSERT_LT(*r, 7);
    ++freq[*r];
  }
  for (int64_t v = 0; v < 7; ++v) {
    EXPECT_GT(freq[v], 800) << v;
    EXPECT_LT(freq[v], 1200) << v;
  }
  // An empty set is reported as ErrEmptyCharsets rather than drawn from.
  auto e = RandChar({});
  ASSERT_FALSE(e.has_value());
  EXPECT_TRUE(errs::Is(e.error(), ErrEmptyCharsets));
}

// With a source that always fails, Generate still attempts each of its 3 passwords. It joins one
// error per password with newlines instead of stopping at the first failure. GenerateOnce and
// saferRandInt pass the source's error through unchanged.
TEST(PwGenRandom, FailingRandomSourceFailsEachPassword) {
  SourceGuard guard;
  const errs::Error broken("getrandom: Function not implemented");
  SetRandomSource([&](void*, size_t) -> errs::Status { return errs::Fail(broken); });
  GenOpts o;
  o.Alpha = true;
  o.LengthMin = o.LengthMax = 8;
  o.Count = 3;
  auto r = Generate(o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "getrandom: Function not implemented\ngetrandom: Function not implemented\n"
            "getrandom: Function not implemented");
  auto once = GenerateOnce(o);
  ASSERT_FALSE(once.has_value());
  EXPECT_EQ(once.error().Text(), broken.Text());
  auto i = saferRandInt(10);
  ASSERT_FALSE(i.has_value());
  EXPECT_EQ(i.error().Text(), broken.Text());
}

// Decoding replaces each byte of a malformed sequence with one 0xFFFD. Valid multi-byte sequences
// become one code point each.
TEST(PwGenText, UnmarshalTextAndString) {
  struct Case {
    std::string in;
    CharSet want;
  };
  const Case cases[] = {
      {"", {}},
      {"aab", {'a', 'a', 'b'}},
      {"0O1lI", {'0', 'O', '1', 'l', 'I'}},
      {"é€", {0xE9, 0x20AC}},
      {"\xF0\x9F\x98\x80", {0x1F600}},
      {"\xFF", {0xFFFD}},
      {"a\xE2\x82", {'a', 0xFFFD, 0xFFFD}},                    // truncated sequence
      {"\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},              // surrogate
      {"\xC0\xAF", {0xFFFD, 0xFFFD}},                          // overlong
      {"\xF4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},  // above U+10FFFF
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(UnmarshalText(c.in), c.want);
  }
  EXPECT_EQ(String({'a', 0xE9, 0x20AC, 0x1F600}), "aé€\xF0\x9F\x98\x80");
  // Values that are not valid code points (a surrogate, a negative value, or one above the Unicode
  // maximum) are each encoded as one replacement character.
  EXPECT_EQ(String({0xD800, -1, 0x110000}), "\uFFFD\uFFFD\uFFFD");
}

}  // namespace
}  // namespace pwgenerator
