/*
 * Converts between epoch seconds and text: local offsets through a per-thread cache, a readable
 * local form, and RFC 3339 encoding and parsing. An Instant holds seconds, nanoseconds and an
 * offset east of UTC in seconds; LocalInstant fills the offset through LocalOffset. The RFC 3339
 * writer turns the offset-shifted seconds into a civil date with day-count arithmetic, and the
 * parser goes back through daysFromCivil. After the process's zone changes, LocalZoneChanged has
 * to be called so the caches drop offsets looked up under the old zone.
 */
#include "cmd/qv_roradere/conf/sysauth/time_text.hpp"

#include <fmt/format.h>
#include <time.h>

#include <array>
#include <atomic>
#include <cstdio>

namespace conf {

namespace {
// Bumped by LocalZoneChanged; a thread whose cache was filled under an older count empties its
// whole cache on its next lookup.
std::atomic<uint64_t> zoneGeneration{0};
}  // namespace

void LocalZoneChanged() { zoneGeneration.fetch_add(1, std::memory_order_relaxed); }

int32_t LocalOffset(int64_t sec) {
  // Shadow day counts repeat a lot (the same change date for many users), so
  // each thread remembers the offsets it looked up, one entry per day number
  // modulo the table size: dates a few years apart never collide.
  struct Entry {
    int64_t sec;
    int32_t off;
    bool valid;
  };
  thread_local std::array<Entry, 4096> cache{};
  thread_local uint64_t generation = 0;
  if (const uint64_t now = zoneGeneration.load(std::memory_order_relaxed); now != generation) {
    cache.fill(Entry{});
    generation = now;
  }
  // Negative seconds map to positive day numbers so the modulo stays in range: sec -1 gives -(0)+1
  // = 1, sec -86400 gives 2. A date 5000 days after the epoch uses slot 5000 % 4096 = 904.
  const auto day = static_cast<uint64_t>(sec >= 0 ? sec / 86400 : -(sec / 86400) + 1);
  Entry& e = cache[day % cache.size()];
  // A hit needs the exact second, since an offset can change within a day; seconds of one day
  // share one slot and replace each other.
  if (e.valid && e.sec == sec) return e.off;
  time_t t = static_cast<time_t>(sec);
  struct tm tm {};
  int32_t off = 0;
  if (localtime_r(&t, &tm) != nullptr) off = static_cast<int32_t>(tm.tm_gmtoff);
  e = Entry{sec, off, true};
  return off;
}

Instant LocalInstant(int64_t sec, int32_t nsec) { return Instant{sec, nsec, LocalOffset(sec)}; }

Instant UnixEpoch() {
  static const Instant epoch = LocalInstant(0, 0);
  return epoch;
}

std::string FormatLocal(const Instant& i) {
  time_t t = static_cast<time_t>(i.sec);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return "";
  char buf[96];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                        tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<size_t>(n));
  // Trailing zeros are dropped: nsec 500000000 gives ".5"; a zero nsec writes no fraction.
  if (i.nsec != 0) {
    std::snprintf(buf, sizeof buf, ".%09d", i.nsec);
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof buf, " %c%02ld%02ld %s", sign, off / 3600, off / 60 % 60,
                tm.tm_zone != nullptr ? tm.tm_zone : "");
  return out + buf;
}

namespace {

// ---- calendar ----

int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years count from March so the leap day ends a year. 1970-01-01 gives y 1969, era 4, yoe 369,
  // doy 306, doe 135080, and 4*146097 + 135080 - 719468 = 0.
  y -= m <= 2 ? 1 : 0;
  const int64_t era = floorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  // Inverse of daysFromCivil: month indexes 10 and 11 of the March-based year are January and
  // February of the next year.
  z += 719468;
  const int64_t era = floorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2 ? 1 : 0);
}

bool leapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int64_t y, int m) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leapYear(y) ? 29 : days[m - 1];
}

// Writes `v` as exactly `width` decimal digits.
char* digits(char* p, int64_t v, int width) {
  // Fills from the last digit backwards; digits above width are dropped.
  for (int k = width - 1; k >= 0; --k) {
    p[k] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return p + width;
}

// The local times (seconds since the epoch, shifted by the offset) whose
// year lies in 0 to 9999: the range RFC 3339 text can show.
constexpr int64_t kFirstSecond = -62167219200;  // 0000-01-01T00:00:00
constexpr int64_t kEndSecond = 253402300800;    // 10000-01-01T00:00:00

bool encodable(const Instant& i) {
  const int64_t local = i.sec + i.offset;  // |sec| is far below overflow once in range
  return i.sec > -kEndSecond * 2 && i.sec < kEndSecond * 2 && local >= kFirstSecond && local < kEndSecond;
}

// Writes the RFC 3339 text of an encodable `i`.
char* putRFC3339(char* p, const Instant& i) {
  const int64_t local = i.sec + i.offset;
  // floorDiv keeps secs in 0..86399 before 1970: local -1 gives day -1 and 86399 seconds,
  // 1969-12-31T23:59:59.
  const int64_t days = floorDiv(local, 86400);
  const int64_t secs = local - days * 86400;
  int64_t y = 0;
  int m = 0, d = 0;
  civilFromDays(days, y, m, d);
  p = digits(p, y, 4);
  *p++ = '-';
  p = digits(p, m, 2);
  *p++ = '-';
  p = digits(p, d, 2);
  *p++ = 'T';
  p = digits(p, secs / 3600, 2);
  *p++ = ':';
  p = digits(p, secs / 60 % 60, 2);
  *p++ = ':';
  p = digits(p, secs % 60, 2);
  if (i.nsec != 0) {
    *p++ = '.';
    char* frac = p;
    p = digits(p, i.nsec, 9);
    while (p > frac && p[-1] == '0') --p;
  }
  // A zero offset is written as Z; otherwise only whole minutes appear, e.g. 3600 gives +01:00.
  if (i.offset == 0) {
    *p++ = 'Z';
  } else {
    int32_t off = i.offset;
    *p++ = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    p = digits(p, off / 3600, 2);
    *p++ = ':';
    p = digits(p, off / 60 % 60, 2);
  }
  return p;
}

errs::Error yearError(const Instant& i) {
  return errs::Error(fmt::format("encoding instant {}s: year outside of range [0,9999]", i.sec));
}

}  // namespace

bool RFC3339Encodable(const Instant& i) { return encodable(i); }
char* PutRFC3339(char* p, const Instant& i) { return putRFC3339(p, i); }
errs::Error RFC3339YearError(const Instant& i) { return yearError(i); }

errs::Result<std::string> FormatRFC3339(const Instant& i) {
  if (!encodable(i)) return errs::Fail(yearError(i));
  char buf[kRFC3339Max];
  return std::string(buf, putRFC3339(buf, i));
}

errs::Result<Instant> ParseRFC3339(std::string_view s) {
  auto bad = [&s] { return errs::Fail(fmt::format("parsing time \"{}\": not RFC 3339", s)); };
  auto digits = [&s](size_t at, size_t n, int64_t& v) {
    if (at + n > s.size()) return false;
    v = 0;
    for (size_t k = at; k < at + n; ++k) {
      if (s[k] < '0' || s[k] > '9') return false;
      v = v * 10 + (s[k] - '0');
    }
    return true;
  };
  int64_t y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  // The length check may follow the year because digits checks its own bounds. Twenty characters
  // are the least a date-time plus Z needs, and they make every fixed index up to 19 readable.
  if (!digits(0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' || !digits(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't') || !digits(11, 2, h) || s[13] != ':' || !digits(14, 2, mi) || s[16] != ':' ||
      !digits(17, 2, sec)) {
    return bad();
  }
  // Seconds above 59 are refused, so a leap second 60 fails; the day is checked against the
  // month's length in that year.
  if (mo < 1 || mo > 12 || d < 1 || d > daysInMonth(y, static_cast<int>(mo)) || h > 23 || mi > 59 || sec > 59) {
    return bad();
  }
  size_t at = 19;
  int64_t nsec = 0;
  if (s[at] == '.') {
    size_t start = ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    size_t n = at - start;
    // One to nine fraction digits, padded to nanoseconds: ".5" becomes 500000000.
    if (n == 0 || n > 9) return bad();
    int64_t frac = 0;
    (void)digits(start, n, frac);
    for (size_t k = n; k < 9; ++k) frac *= 10;
    nsec = frac;
  }
  int32_t offset = 0;
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z') && at + 1 == s.size()) {
    offset = 0;
  } else if (at + 6 == s.size() && (s[at] == '+' || s[at] == '-') && s[at + 3] == ':') {
    int64_t oh = 0, om = 0;
    if (!digits(at + 1, 2, oh) || !digits(at + 4, 2, om) || oh > 23 || om > 59) return bad();
    offset = static_cast<int32_t>((oh * 3600 + om * 60) * (s[at] == '-' ? -1 : 1));
  } else {
    return bad();
  }
  Instant out;
  // The offset is subtracted to reach UTC: 1970-01-01T01:00:00+01:00 gives 3600 - 3600 = 0, while
  // offset keeps 3600 for writing back.
  out.sec = daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec - offset;
  out.nsec = static_cast<int32_t>(nsec);
  out.offset = offset;
  return out;
}

}  // namespace conf
