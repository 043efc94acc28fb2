/*
 * Parses single lines of the passwd, shadow, group and gshadow formats into record halves whose
 * text fields view the caller's line. Each parser first requires an exact colon-separated field
 * count, then converts ids with parseInt and ageing fields with dayCount. Member and admin lists
 * come from splitList. Conversion errors name the field and quote its text, and the first failing
 * field ends the parse.
 */
#include "cmd/qv_roradere/conf/sysauth/line_formats.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <expected>
#include <vector>

#include "cmd/qv_roradere/conf/sysauth/scan.hpp"
#include "cmd/qv_roradere/conf/sysauth/time_text.hpp"
#include "cmd/qv_roradere/conf/text.hpp"

namespace conf {
namespace {

// Splits `line` on ':' into exactly N fields (empty ones kept).
template <size_t N>
bool splitFields(std::string_view line, std::array<std::string_view, N>& out) {
  // SplitFields must report exactly N fields, so a line with a missing or an extra colon fails.
  return SplitFields(line, ':', out) == N;
}

// A member or administrator list: absent when empty, else every
// comma-separated entry, empty ones included.
Names splitList(std::string_view field) {
  // An empty field has no list. Otherwise "a,,b" yields "a", "", "b", and "a," yields "a", "".
  if (field.empty()) return std::nullopt;
  std::vector<std::string_view> out;
  out.reserve(CountByte(field, ',') + 1);
  size_t start = 0;
  (void)ForEachByte(field, ',', [&](size_t pos) {
    out.push_back(field.substr(start, pos - start));
    start = pos + 1;
    return true;
  });
  out.push_back(field.substr(start));
  return out;
}

enum class IntError { Syntax, Range };

// A decimal integer with an optional sign, within the signed 64-bit range.
std::expected<int64_t, IntError> parseInt(std::string_view s) {
  std::string_view d = s;
  bool plus = !d.empty() && d[0] == '+';
  if (plus) d.remove_prefix(1);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(d.data(), d.data() + d.size(), v);
  // The whole text must be consumed, so "12x" and "" are syntax errors. Range is reported only for
  // text that is otherwise a complete number.
  bool whole = ptr == d.data() + d.size() && !d.empty() && !(plus && d[0] == '-');
  if (whole && ec == std::errc::result_out_of_range) return std::unexpected(IntError::Range);
  if (!whole || ec != std::errc()) return std::unexpected(IntError::Syntax);
  return v;
}

// An id field; `what` names it in the error.
errs::Result<uint64_t> parseID(std::string_view s, std::string_view what) {
  auto v = parseInt(s);
  if (!v) {
    return errs::Fail(fmt::format("parsing {} \"{}\": {}", what, s,
                                  v.error() == IntError::Range ? "value out of range" : "invalid syntax"));
  }
  // Negative ids wrap modulo 2^64, so "-1" becomes 18446744073709551615.
  return static_cast<uint64_t>(*v);
}

// 106751 days is 9,223,286,400 s, about 9.2233e18 ns and under INT64_MAX. 106752 days would exceed
// it.
constexpr int64_t kMaxDays = 106751;  // the most whole days whose nanoseconds fit 64 bits

errs::Result<int64_t> dayCount(std::string_view s, std::string_view what) {
  auto n = parseInt(s);
  // A syntax error keeps its own message. A range error from parseInt and a count beyond ±kMaxDays
  // share the bounded message.
  if (!n && n.error() == IntError::Syntax) return errs::Fail(fmt::format("parsing {} \"{}\": invalid syntax", what, s));
  if (!n || *n < -kMaxDays || *n > kMaxDays) {
    return errs::Fail(
        fmt::format("parsing {} \"{}\": value out of range (-{} to {} days)", what, s, kMaxDays, kMaxDays));
  }
  // The bound checked above keeps this product within int64_t.
  return *n * nanosPerDay;
}

// An ageing field: absent when empty, else a day count.
errs::Status optionalDays(std::string_view s, std::string_view what, OptDuration& out) {
  if (s.empty()) return {};
  auto d = dayCount(s, what);
  if (!d) return std::unexpected(d.error());
  out = *d;
  return {};
}

errs::Status optionalDate(std::string_view s, std::string_view what, OptInstant& out) {
  if (s.empty()) return {};
  auto d = dayCount(s, what);
  if (!d) return std::unexpected(d.error());
  // The nanoseconds go back to whole seconds after the epoch, so "2" gives the instant 172800 s
  // after it.
  out = LocalInstant(UnixEpoch().sec + *d / 1'000'000'000, 0);
  return {};
}

}  // namespace

errs::Result<int64_t> nixStrToDuration(std::string_view s) { return dayCount(s, "day count"); }

errs::Result<publicNixUser> publicUserFromString(std::string_view line) {
  std::array<std::string_view, 7> f;
  // Surrounding whitespace is trimmed before splitting.
  if (!splitFields(TrimSpace(line), f)) return errs::Fail(errs::ErrBadPubUser);
  auto uid = parseID(f[2], "UID");
  if (!uid) return std::unexpected(uid.error());
  auto gid = parseID(f[3], "GID");
  if (!gid) return std::unexpected(gid.error());
  publicNixUser u;
  u.Username = f[0];
  u.SaltedHash = f[1];
  u.UID = *uid;
  u.GID = *gid;
  u.GECOS = f[4];
  u.HomeDir = f[5];
  u.Shell = f[6];
  return u;
}

errs::Result<privateNixUser> privateUserFromString(std::string_view line) {
  std::array<std::string_view, 9> f;
  if (!splitFields(TrimSpace(line), f)) return errs::Fail(errs::ErrBadPrivUser);
  privateNixUser u;
  // Each later field is parsed only while st is still good, and on a failure no name is set.
  errs::Status st = optionalDate(f[2], "last change", u.LastChange);
  if (st) st = optionalDays(f[3], "minimum age", u.Minimum);
  if (st) st = optionalDays(f[4], "maximum age", u.Maximum);
  if (st) st = optionalDays(f[5], "warning period", u.Warning);
  if (st) st = optionalDays(f[6], "inactivity period", u.GracePeriod);
  if (st) st = optionalDate(f[7], "expiration", u.Expiration);
  if (!st) return std::unexpected(st.error());
  u.Username = f[0];
  u.SaltedHash = f[1];
  u.reserved = f[8];
  return u;
}

errs::Result<publicNixGroup> publicGroupFromString(std::string_view line) {
  std::array<std::string_view, 4> f;
  if (!splitFields(TrimSpace(line), f)) return errs::Fail(errs::ErrBadPubGrp);
  auto gid = parseID(f[2], "GID");
  if (!gid) return std::unexpected(gid.error());
  publicNixGroup g;
  g.Groupname = f[0];
  g.SaltedHash = f[1];
  g.GID = *gid;
  g.Members = splitList(f[3]);
  return g;
}

errs::Result<privateNixGroup> privateGroupFromString(std::string_view line) {
  std::array<std::string_view, 4> f;
  // The gshadow line is split untrimmed, unlike the other three formats.
  if (!splitFields(line, f)) return errs::Fail(errs::ErrBadPrivGrp);
  privateNixGroup g;
  g.Groupname = f[0];
  g.SaltedHash = f[1];
  g.Admins = splitList(f[2]);
  g.Members = splitList(f[3]);
  return g;
}

}  // namespace conf
