/*
 * Holds the scalar helpers that every configuration reader shares. These are ASCII case-folded key
 * comparison, integer texts in several bases with range checks, duration texts converted to and
 * from nanoseconds, RE2 compilation, and whole-file reading with an optional size cap. They keep
 * no state between calls.
 */
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <string>

#include "cmd/qv_roradere/conf/parse.hpp"

namespace conf {

// The message is built from maxNesting, so it follows the constant if the constant changes.
const errs::Error ErrNestingTooDeep("nesting deeper than " + std::to_string(maxNesting) + " levels");

// Only A–Z are folded, and bytes of 0x80 and above compare as they are, so non-ASCII keys match
// only exactly.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

namespace {

// Value of an unsigned integer text without its sign; fails when malformed or
// beyond uint64. `whole` is the text as written, for the message.
errs::Result<uint64_t> magnitude(std::string_view s, std::string_view whole) {
  auto bad = [&] { return errs::Fail("invalid integer '" + std::string(whole) + "'"); };
  if (s.empty()) return bad();
  unsigned base = 10;
  // A leading "0" followed by another character picks the base, while a lone "0" stays decimal
  // zero. Examples: "010" is octal 8, "0x" alone fails as empty, and "09" fails because 9 is not
  // below base 8.
  if (s.size() > 1 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X') {
      base = 16, s.remove_prefix(2);
    } else if (p == 'o' || p == 'O') {
      base = 8, s.remove_prefix(2);
    } else if (p == 'b' || p == 'B') {
      base = 2, s.remove_prefix(2);
    } else {
      base = 8, s.remove_prefix(1);
    }
    if (s.empty()) return bad();
  }
  uint64_t v = 0;
  for (char ch : s) {
    unsigned d;
    if (ch >= '0' && ch <= '9') {
      d = static_cast<unsigned>(ch - '0');
    } else if (ch >= 'a' && ch <= 'f') {
      d = static_cast<unsigned>(ch - 'a' + 10);
    } else if (ch >= 'A' && ch <= 'F') {
      d = static_cast<unsigned>(ch - 'A' + 10);
    } else {
      return bad();
    }
    // Hex letters are accepted by the digit scan in every base and then rejected here, so "12a"
    // fails in base 10.
    if (d >= base) return bad();
    // This is v*base+d ≤ UINT64_MAX rearranged so the test itself cannot overflow; for instance,
    // in base 10 a v above (max−9)/10 fails before the multiply.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / base) {
      return errs::Fail("integer '" + std::string(whole) + "' out of range");
    }
    v = v * base + d;
  }
  return v;
}

}  // namespace

errs::Result<int64_t> parseIntText(std::string_view s, int64_t min, int64_t max) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  // The magnitude is read without the sign, but messages quote the full text s, sign included.
  auto m = magnitude(body, s);
  if (!m) return std::unexpected(m.error());
  auto range = [&] { return errs::Fail("integer '" + std::string(s) + "' out of range"); };
  int64_t v;
  if (neg) {
    // Negative values may reach 2^63, so "-9223372036854775808" fits. The unsigned 0 − m then
    // wraps to the matching two's-complement value, and "-0" gives 0.
    if (*m > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) return range();
    v = static_cast<int64_t>(0 - *m);
  } else {
    if (*m > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return range();
    v = static_cast<int64_t>(*m);
  }
  if (v < min || v > max) return range();
  return v;
}

errs::Result<uint64_t> parseUintText(std::string_view s, uint64_t max) {
  std::string_view body = s;
  // Only "+" is stripped here, so a leading "-" reaches magnitude and fails as an invalid integer.
  if (!body.empty() && body[0] == '+') body.remove_prefix(1);
  auto m = magnitude(body, s);
  if (!m) return std::unexpected(m.error());
  if (*m > max) return errs::Fail("integer '" + std::string(s) + "' out of range");
  return *m;
}

errs::Result<int64_t> parseDurationText(std::string_view whole) {
  auto bad = [&] { return errs::Fail("invalid duration '" + std::string(whole) + "'"); };
  auto range = [&] { return errs::Fail("duration '" + std::string(whole) + "' out of range"); };
  std::string_view s = whole;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare "0", "+0" or "-0" needs no unit; every other number must have one, so "5" fails with a
  // missing-unit error.
  if (s == "0") return int64_t{0};
  if (s.empty()) return bad();
  // The cap is 2^63 so that the negative minimum can be formed; the positive cap of 2^63−1 is
  // applied at the end.
  constexpr uint64_t limit = uint64_t{1} << 63;  // |min int64|
  uint64_t total = 0;
  while (!s.empty()) {
    // Number: digits, optionally "." and more digits; at least one digit.
    uint64_t whole_part = 0;
    bool overflow = false, anyDigit = false;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      anyDigit = true;
      unsigned d = static_cast<unsigned>(s[i] - '0');
      // Digits are still consumed after an overflow, so the text is reported as out of range
      // rather than malformed.
      if (whole_part > (limit - d) / 10) overflow = true;
      if (!overflow) whole_part = whole_part * 10 + d;
    }
    uint64_t frac = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        anyDigit = true;
        // Up to 18 fraction digits are kept (scale stops at 10^18), which is well past nanosecond
        // precision for any unit.
        if (scale <= limit / 10) {  // further digits are beyond nanosecond precision
          frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
          scale *= 10;
        }
      }
    }
    // A number needs a digit on at least one side of the point: ".5s" and "5.s" are accepted, but
    // ".s" fails.
    if (!anyDigit) return bad();
    if (overflow) return range();
    s.remove_prefix(i);
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && (s[u] < '0' || s[u] > '9')) ++u;
    std::string_view unitText = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit;
    if (unitText == "ns") {
      unit = 1;
    } else if (unitText == "us") {
      unit = 1'000;
    } else if (unitText == "ms") {
      unit = 1'000'000;
    } else if (unitText == "s") {
      unit = 1'000'000'000;
    } else if (unitText == "m") {
      unit = 60'000'000'000;
    } else if (unitText == "h") {
      unit = 3'600'000'000'000;
    } else if (unitText.empty()) {
      return errs::Fail("missing unit in duration '" + std::string(whole) + "'");
    } else {
      return errs::Fail("unknown unit '" + std::string(unitText) + "' in duration '" + std::string(whole) + "'");
    }
    // This rejects whole_part*unit beyond 2^63 before multiplying. For example, "2562048h" exceeds
    // limit/3.6e12 (about 2562047.8) and fails.
    if (whole_part > limit / unit) return range();
    uint64_t v = whole_part * unit;
    if (frac > 0) {
      // frac/scale < 1, so frac*unit/scale < unit; compute in long double-free
      // integer steps to keep nanosecond precision.
      unsigned __int128 f = static_cast<unsigned __int128>(frac) * unit / scale;
      v += static_cast<uint64_t>(f);
      if (v > limit) return range();
    }
    total += v;
    if (total > limit) return range();
  }
  // The positive range ends at 2^63−1, while a negative total may be exactly 2^63 (the int64
  // minimum).
  if (!neg && total > limit - 1) return range();
  return neg ? static_cast<int64_t>(0 - total) : static_cast<int64_t>(total);
}

std::string formatDuration(int64_t ns) {
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // The magnitude is negated in unsigned arithmetic, so the int64 minimum becomes 2^63 without
  // overflow.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  // Writes v/10^prec with its fraction, trailing zeros dropped.
  auto fixed = [](uint64_t v, int prec) {
    std::string whole = std::to_string(v);
    if (prec == 0) return whole;
    uint64_t p = 1;
    for (int i = 0; i < prec; ++i) p *= 10;
    std::string ip = std::to_string(v / p);
    std::string fp = std::to_string(v % p);
    // Left-padding restores leading fraction zeros: fixed(1005, 3) gives fp "5", padded to "005",
    // so the result is "1.005". fixed(1500, 3) trims "500" to "5", giving "1.5".
    fp.insert(0, static_cast<size_t>(prec) - fp.size(), '0');
    while (!fp.empty() && fp.back() == '0') fp.pop_back();
    return fp.empty() ? ip : ip + "." + fp;
  };
  std::string out;
  if (u < 1'000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1'000'000) {
    // The micro sign U+00B5 is emitted as UTF-8.
    out = fixed(u, 3) + "\u00b5s";
  } else if (u < 1'000'000'000) {
    out = fixed(u, 6) + "ms";
  } else {
    // From one second up, the value splits into hours, minutes and seconds: 90e9 gives "1m30s".
    // Once hours are present the minutes are always written, so 3600e9 gives "1h0m0s".
    uint64_t h = u / 3'600'000'000'000, rest = u % 3'600'000'000'000;
    uint64_t m = rest / 60'000'000'000, sec = rest % 60'000'000'000;
    if (h > 0) out += std::to_string(h) + "h";
    if (h > 0 || m > 0) out += std::to_string(m) + "m";
    out += fixed(sec, 9) + "s";
  }
  return neg ? "-" + out : out;
}

errs::Result<std::shared_ptr<const re2::RE2>> compileRegex(const std::string& pattern) {
  // With logging off, a bad pattern reaches the caller only through the returned error text.
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(pattern, opts);
  if (!re->ok()) return errs::Fail("invalid regular expression '" + pattern + "': " + re->error());
  return re;
}

errs::Result<std::string> readFileBytes(const std::string& path, size_t limit, std::string_view tooLarge) {
  // O_CLOEXEC keeps the descriptor out of child processes, and O_NOCTTY stops a terminal path from
  // becoming the controlling terminal.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return errs::Fail(errs::FromErrno("open " + path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is retried rather than reported.
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it.
      int e = errno;
      close(fd);
      return errs::Fail(errs::FromErrno("read " + path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // The cap is checked after each chunk, so a file of exactly `limit` bytes passes. A larger
    // file is abandoned after reading at most one buffer past the cap, and the default SIZE_MAX
    // never trips.
    if (out.size() > limit) {
      close(fd);
      return errs::Fail("read " + path + ": " + std::string(tooLarge));
    }
  }
  close(fd);
  return out;
}

}  // namespace conf
