/*
 * Generates random passwords from Unicode character sets. Fixed sets of letters, digits, ASCII
 * symbols and extended symbols are built once and combined according to GenOpts. Every random draw
 * goes through uniformBelow, which reads 64-bit values from a replaceable random source (getrandom
 * by default) and removes modulo bias. Generate fills in defaults, validates with sanChk, builds
 * the combined set once and calls generatePassword for each password. That function draws the
 * required characters per category, fills up to a random length, and shuffles. Passwords are held
 * as code point vectors and encoded to UTF-8 only at the end.
 */
#include "pwgenerator/pwgenerator.hpp"

#include <errno.h>
#include <sys/random.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "multierr/multierr.hpp"
#include "utf8/utf8.hpp"

namespace pwgenerator {

const errs::Error ErrEmptyCharsets("empty character set/no character sets selected");
const errs::Error ErrIncompatCharsetFilter(
    "the selected minimum requirements are not possible with selected/enabled charsets");
const errs::Error ErrSwitchedLenLimits("the max password length is shorter than the minimum password length");
const errs::Error ErrTooSmall("password max length too short for specified required chars");
const errs::Error ErrAllCharsDisabled("every character of the character set is disabled");

namespace {

CharSet rangeSet(Char first, Char last) {
  CharSet s;
  // The range is inclusive: rangeSet('0', '9') holds ten characters.
  for (Char c = first; c <= last; ++c) s.push_back(c);
  return s;
}

CharSet concat(std::initializer_list<const CharSet*> parts) {
  CharSet s;
  for (const CharSet* p : parts) s.insert(s.end(), p->begin(), p->end());
  return s;
}

errs::Status getrandomSource(void* buf, size_t len) {
  auto* p = static_cast<unsigned char*>(buf);
  while (len > 0) {
    // getrandom may return fewer bytes than asked or be interrupted; the loop continues until len
    // bytes are filled.
    ssize_t n = getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errs::Fail(errs::FromErrno("getrandom", errno));
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return {};
}

std::mutex sourceMu;
RandomSource& source() {
  // Being a function-local static, the source is initialised on first use; every access to it is
  // guarded by sourceMu.
  static RandomSource s = getrandomSource;
  return s;
}

errs::Status fillRandom(void* buf, size_t len) {
  // The source is copied under the lock and called outside it. A slow source therefore does not
  // block SetRandomSource, and a concurrent swap does not affect a draw in progress.
  RandomSource src;
  {
    std::lock_guard<std::mutex> g(sourceMu);
    src = source();
  }
  return src(buf, len);
}

// Uniform in [0, n) for n > 0: rejection of the low values that would make
// the modulo biased.
errs::Result<uint64_t> uniformBelow(uint64_t n) {
  // For n of 0 or 1 the only result is 0, and no random bytes are read.
  if (n <= 1) return uint64_t{0};
  // Unsigned 0 - n wraps to 2^64 - n, which has the same remainder mod n. For n = 10 the threshold
  // is 6, so draws 0 to 5 are rejected and the accepted count is a multiple of 10.
  const uint64_t threshold = (0 - n) % n;  // 2^64 mod n
  for (;;) {
    uint64_t r = 0;
    if (auto st = fillRandom(&r, sizeof r); !st) return std::unexpected(st.error());
    if (r >= threshold) return r % n;
  }
}

uint64_t satAdd(uint64_t a, uint64_t b) {
  uint64_t s = a + b;
  // Wraparound shows as a sum smaller than an operand and is clamped to the maximum, so huge
  // counts cannot add up to a small total that passes the length check.
  return s < a ? std::numeric_limits<uint64_t>::max() : s;
}

uint64_t requiredSum(const GenOpts& o) {
  uint64_t s = 0;
  for (uint64_t c : {o.CountUpper, o.CountLower, o.CountNumbers, o.CountSymbols, o.CountExtended}) s = satAdd(s, c);
  return s;
}

// The order of set is kept; only exact code point matches are removed.
CharSet withoutDisabled(const CharSet& set, const std::unordered_set<Char>& disabled) {
  CharSet out;
  out.reserve(set.size());
  for (Char c : set) {
    if (!disabled.contains(c)) out.push_back(c);
  }
  return out;
}

errs::Status shuffleChars(CharSet& cs) {
  // Fisher–Yates: position i - 1 swaps with a uniform index in [0, i), so every permutation is
  // equally likely.
  for (size_t i = cs.size(); i > 1; --i) {
    auto j = uniformBelow(i);
    if (!j) return std::unexpected(j.error());
    std::swap(cs[i - 1], cs[*j]);
  }
  return {};
}

// A character that is no Unicode scalar value is written as U+FFFD.
void appendUtf8(std::string& out, Char c) { utf8::Append(out, utf8::IsScalar(c) ? static_cast<uint32_t>(c) : 0xFFFD); }

}  // namespace

const CharSet& upper() {
  static const CharSet s = rangeSet('A', 'Z');
  return s;
}
const CharSet& lower() {
  static const CharSet s = rangeSet('a', 'z');
  return s;
}
const CharSet& numeric() {
  static const CharSet s = rangeSet('0', '9');
  return s;
}
const CharSet& symbols() {
  static const CharSet s = [] {
    // The four ranges hold 15 + 7 + 6 + 4 = 32 characters.
    CharSet a = rangeSet(0x21, 0x2F), b = rangeSet(0x3A, 0x40), c = rangeSet(0x5B, 0x60), d = rangeSet(0x7B, 0x7E);
    return concat({&a, &b, &c, &d});
  }();
  return s;
}
const CharSet& extendedSymbols() {
  // Windows-1252 0x80-0x9F without its five unassigned bytes, then 0xA1-0xFE
  // (Latin-1 code points) without the soft hyphen 0xAD.
  static const CharSet s = [] {
    CharSet out = {0x20AC, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030,
                   0x0160, 0x2039, 0x0152, 0x017D, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
                   0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x017E, 0x0178};
    // The 27 listed code points plus 93 from this loop give 120 characters.
    for (Char c = 0xA1; c <= 0xFE; ++c) {
      if (c != 0xAD) out.push_back(c);
    }
    return out;
  }();
  return s;
}
const CharSet& alpha() {
  static const CharSet s = concat({&upper(), &lower()});
  return s;
}

RandomSource SetRandomSource(RandomSource src) {
  std::lock_guard<std::mutex> g(sourceMu);
  RandomSource prev = std::move(source());
  // A null source restores getrandom; the previous source is returned so that the caller can put
  // it back.
  source() = src ? std::move(src) : RandomSource(getrandomSource);
  return prev;
}

errs::Result<int64_t> saferRandInt(int64_t max) {
  // A non-positive max yields 0 without a draw; otherwise the result lies in [0, max).
  if (max <= 0) return int64_t{0};
  auto r = uniformBelow(static_cast<uint64_t>(max));
  if (!r) return std::unexpected(r.error());
  return static_cast<int64_t>(*r);
}

errs::Result<Char> RandChar(const CharSet& set) {
  if (set.empty()) return errs::Fail(ErrEmptyCharsets);
  auto i = uniformBelow(set.size());
  if (!i) return std::unexpected(i.error());
  return set[*i];
}

errs::Status sanChk(const GenOpts& o) {
  // Upper- and lowercase counts both depend on Alpha, since neither case has a separate flag.
  if (((o.CountUpper != 0 || o.CountLower != 0) && !o.Alpha) || (o.CountNumbers != 0 && !o.Numeric) ||
      (o.CountSymbols != 0 && !o.Symbols) || (o.CountExtended != 0 && !o.ExtendedSymbols)) {
    return errs::Fail(ErrIncompatCharsetFilter);
  }
  // The checks run in this order. Counts of 2 upper, 2 lower and 1 number with LengthMax 4 give
  // ErrTooSmall even when LengthMin is also above LengthMax.
  if (o.LengthMax < requiredSum(o)) return errs::Fail(ErrTooSmall);
  if (o.LengthMax < o.LengthMin) return errs::Fail(ErrSwitchedLenLimits);
  return {};
}

errs::Result<CharSet> Chars(const GenOpts& o) {
  if (auto st = sanChk(o); !st) return std::unexpected(st.error());
  CharSet s;
  // The combined set is letters (52), digits (10), symbols (32) and extended symbols (120), in
  // this order, with disabled characters still present. Any enabled flag adds characters, so the
  // empty check fires only when no flag is set.
  if (o.Alpha) s.insert(s.end(), alpha().begin(), alpha().end());
  if (o.Numeric) s.insert(s.end(), numeric().begin(), numeric().end());
  if (o.Symbols) s.insert(s.end(), symbols().begin(), symbols().end());
  if (o.ExtendedSymbols) s.insert(s.end(), extendedSymbols().begin(), extendedSymbols().end());
  if (s.empty()) return errs::Fail(ErrEmptyCharsets);
  return s;
}

errs::Result<std::string> generatePassword(const GenOpts& o, const CharSet& chars) {
  if (auto st = sanChk(o); !st) return std::unexpected(st.error());
  // A minimum of 0 is treated as 1, so an empty password is never drawn.
  const uint64_t trueMinLen = o.LengthMin == 0 ? 1 : o.LengthMin;
  if (o.LengthMax < trueMinLen) return errs::Fail(ErrSwitchedLenLimits);
  const uint64_t passLenGap = o.LengthMax - trueMinLen;
  // With LengthMin 8 and LengthMax 12 the gap is 4 and the length is 8 plus a uniform value in
  // 0..4. gap + 1 cannot overflow, because trueMinLen is at least 1.
  auto extra = uniformBelow(passLenGap + 1);
  if (!extra) return std::unexpected(extra.error());
  const uint64_t passLen = trueMinLen + *extra;
  const uint64_t required = requiredSum(o);
  if (required > passLen) return errs::Fail(ErrTooSmall);

  // Drawing from the sets with the disabled characters taken out gives the
  // same distribution as drawing and discarding, and always terminates.
  const std::unordered_set<Char> disabled(o.DisabledChars.begin(), o.DisabledChars.end());
  struct Need {
    const char* name;
    const CharSet& set;
    uint64_t count;
  };
  // The references name the function-static sets, which outlive this call.
  const Need needs[] = {{"upper", upper(), o.CountUpper},
                        {"lower", lower(), o.CountLower},
                        {"numeric", numeric(), o.CountNumbers},
                        {"symbols", symbols(), o.CountSymbols},
                        {"extended symbols", extendedSymbols(), o.CountExtended}};
  try {
    CharSet passAlloc;
    // An oversized length makes reserve throw std::length_error or std::bad_alloc, both caught
    // below.
    passAlloc.reserve(passLen);
    // Required characters are drawn per category in this fixed order, and the shuffle below mixes
    // them with the rest.
    for (const Need& n : needs) {
      if (n.count == 0) continue;
      CharSet allowed = withoutDisabled(n.set, disabled);
      // A category with a nonzero count whose characters are all disabled fails, with the error
      // wrapped in its name, such as "upper".
      if (allowed.empty()) return errs::Fail(errs::Error::Wrap(n.name, ErrAllCharsDisabled));
      for (uint64_t i = 0; i < n.count; ++i) {
        auto c = RandChar(allowed);
        if (!c) return std::unexpected(c.error());
        passAlloc.push_back(*c);
      }
    }
    // The characters up to passLen come from the combined set, which can add further characters of
    // any category.
    if (passLen > required) {
      CharSet allowed = withoutDisabled(chars, disabled);
      if (allowed.empty()) return errs::Fail(errs::Error::Wrap("combined set", ErrAllCharsDisabled));
      for (uint64_t i = required; i < passLen; ++i) {
        auto c = RandChar(allowed);
        if (!c) return std::unexpected(c.error());
        passAlloc.push_back(*c);
      }
    }
    if (auto st = shuffleChars(passAlloc); !st) return std::unexpected(st.error());
    return String(passAlloc);
  } catch (const std::bad_alloc&) {
    return errs::Fail("password length " + std::to_string(passLen) + " is too large");
  } catch (const std::length_error&) {
    return errs::Fail("password length " + std::to_string(passLen) + " is too large");
  }
}

errs::Result<std::vector<std::string>> Generate(GenOpts& o) {
  // Defaults are written back into o, so afterwards the caller sees Count 1 and LengthMax 256.
  if (o.Count == 0) o.Count = 1;
  if (o.LengthMax == 0) o.LengthMax = 256;
  // sanChk runs here on the defaulted options and again inside Chars and in each generatePassword
  // call.
  if (auto st = sanChk(o); !st) return std::unexpected(st.error());
  auto chars = Chars(o);
  if (!chars) return std::unexpected(chars.error());
  std::vector<std::string> out;
  auto agg = multierr::NewMultiError();
  for (uint64_t i = 0; i < o.Count; ++i) {
    auto pw = generatePassword(o, *chars);
    if (pw) {
      out.push_back(std::move(*pw));
    } else {
      // A failed password leaves an empty slot, but any failure discards the whole list and
      // returns only the aggregate.
      out.emplace_back();
      agg->AddError(pw.error());
    }
  }
  if (!agg->IsEmpty()) return errs::Fail(multierr::AsError(agg));
  return out;
}

errs::Result<std::string> GenerateOnce(GenOpts& o) {
  o.Count = 1;
  auto pws = Generate(o);
  if (!pws) {
    // The aggregate of a single password holds exactly its error: hand that
    // on, so callers can tell the cause (same text either way).
    if (const auto* m = pws.error().As<multierr::MultiError>(); m != nullptr && m->Count() == 1) {
      return errs::Fail(m->Errors.front());
    }
    return std::unexpected(pws.error());
  }
  // With Count forced to 1 and a successful Generate, the list holds exactly one password.
  return std::move(pws->front());
}

errs::Result<std::string> passwordShuffle(std::string_view password) {
  // Decoding to code points first moves each multi-byte character as a unit; invalid bytes come
  // back as U+FFFD.
  CharSet cs = UnmarshalText(password);
  if (auto st = shuffleChars(cs); !st) return std::unexpected(st.error());
  return String(cs);
}

CharSet UnmarshalText(std::string_view t) {
  CharSet out;
  size_t i = 0;
  // cont checks that the byte at k exists and lies in [lo, hi], by default the continuation range
  // 0x80–0xBF.
  auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    if (k >= t.size()) return false;
    auto b = static_cast<unsigned char>(t[k]);
    return b >= lo && b <= hi;
  };
  while (i < t.size()) {
    auto b0 = static_cast<unsigned char>(t[i]);
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    }
    size_t n = 0;
    uint32_t cp = 0;
    // Leads 0xC0 and 0xC1 could only encode overlong forms, so they are never accepted.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      if (cont(i + 1)) n = 2, cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      // The narrowed second-byte ranges reject overlong forms after 0xE0 and surrogates after
      // 0xED. Likewise, after 0xF0 they reject overlong forms and after 0xF4 values above
      // U+10FFFF.
      unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
      if (cont(i + 1, lo, hi) && cont(i + 2)) n = 3, cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      unsigned lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
      if (cont(i + 1, lo, hi) && cont(i + 2) && cont(i + 3)) n = 4, cp = b0 & 0x07;
    }
    // An invalid lead or a truncated sequence becomes one U+FFFD and advances a single byte, so ED
    // A0 80 gives three U+FFFD.
    if (n == 0) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    // Each continuation byte adds six bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(t[i + k]) & 0x3F);
    out.push_back(static_cast<Char>(cp));
    i += n;
  }
  return out;
}

std::string String(const CharSet& set) {
  std::string out;
  // One byte per character is only a lower bound; multi-byte characters grow the string further.
  out.reserve(set.size());
  for (Char c : set) appendUtf8(out, c);
  return out;
}

}  // namespace pwgenerator
