#include "cmd/qv_roradere/conf/export_json.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

namespace conf {
namespace {

// ---- calendar ----

int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = floorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civilFromDays(int64_t z, int64_t& y, int& m, int& d) {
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

// Appends the RFC 3339 text of `i`; false (nothing usable appended) when
// its year is outside 0 to 9999.
// Writes `v` as exactly `width` decimal digits.
char* digits(char* p, int64_t v, int width) {
  for (int k = width - 1; k >= 0; --k) {
    p[k] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return p + width;
}

bool appendRFC3339(const Instant& i, std::string& out) {
  // Far outside the range the arithmetic below could overflow.
  constexpr int64_t limit = 400LL * 1000 * 366 * 86400;
  if (i.sec > limit || i.sec < -limit) return false;
  const int64_t local = i.sec + i.offset;
  const int64_t days = floorDiv(local, 86400);
  const int64_t secs = local - days * 86400;
  int64_t y;
  int m, d;
  civilFromDays(days, y, m, d);
  if (y < 0 || y > 9999) return false;
  char buf[48];
  char* p = digits(buf, y, 4);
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
  out.append(buf, static_cast<size_t>(p - buf));
  return true;
}

errs::Error yearError(const Instant& i) {
  return errs::Error(fmt::format("encoding instant {}s: year outside of range [0,9999]", i.sec));
}

// ---- writer ----

// Bytes that leave the fast path: controls, '"', '\\', '<', '>', '&' and
// everything from 0x80 on.
constexpr std::array<bool, 256> kSpecial = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[static_cast<size_t>(c)] = c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80;
  }
  return t;
}();

// Length of the valid UTF-8 sequence at the start of `s` (which starts with
// a byte >= 0x80), or 0 when it is not valid.
size_t utf8Len(const unsigned char* s, size_t n) {
  auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < n && s[k] >= lo && s[k] <= hi;
  };
  unsigned char c = s[0];
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

void appendString(std::string_view s, std::string& out) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t run = 0;  // start of the bytes not yet copied
  size_t i = 0;
  while (i < n) {
    unsigned char c = b[i];
    if (!kSpecial[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      size_t len = utf8Len(b + i, n - i);
      if (len == 3 && c == 0xE2 && b[i + 1] == 0x80 && (b[i + 2] == 0xA8 || b[i + 2] == 0xA9)) {
        out.append(s.data() + run, i - run);
        out.append(b[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
        i += 3;
        run = i;
      } else if (len == 0) {
        out.append(s.data() + run, i - run);
        out.append("\xEF\xBF\xBD");  // U+FFFD as such, so a decoded text encodes the same again
        i += 1;
        run = i;
      } else {
        i += len;
      }
      continue;
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:  // other controls, '<', '>', '&'
        out.append("\\u00");
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xF]);
        break;
    }
    ++i;
    run = i;
  }
  out.append(s.data() + run, n - run);
  out.push_back('"');
}

template <class Int>
void appendInt(Int v, std::string& out) {
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;  // 24 bytes hold every 64-bit integer
  out.append(buf, static_cast<size_t>(p - buf));
}

// Appends `,"k":`.
void appendKey(std::string_view k, std::string& out) {
  out.append(",\"");
  out.append(k);
  out.append("\":");
}

void appendOptInt(const std::optional<int64_t>& v, std::string& out) {
  if (v) {
    appendInt(*v, out);
  } else {
    out.append("null");
  }
}

bool appendOptInstant(const std::optional<Instant>& v, std::string& out) {
  if (!v) {
    out.append("null");
    return true;
  }
  out.push_back('"');
  if (!appendRFC3339(*v, out)) return false;
  out.push_back('"');
  return true;
}

void appendStrings(const Names& v, std::string& out) {
  if (!v) {
    out.append("null");
    return;
  }
  out.push_back('[');
  for (size_t i = 0; i < v->size(); ++i) {
    if (i > 0) out.push_back(',');
    appendString((*v)[i], out);
  }
  out.push_back(']');
}

errs::Status writeUser(const NixUser& u, std::string& out) {
  out.append("{\"Public\":");
  if (const auto& p = u.Public) {
    out.append("{\"Username\":");
    appendString(p->Username, out);
    out.append(",\"SaltedHash\":");
    appendString(p->SaltedHash, out);
    out.append(",\"UID\":");
    appendInt(p->UID, out);
    out.append(",\"GID\":");
    appendInt(p->GID, out);
    out.append(",\"GECOS\":");
    appendString(p->GECOS, out);
    out.append(",\"HomeDir\":");
    appendString(p->HomeDir, out);
    out.append(",\"Shell\":");
    appendString(p->Shell, out);
    out.push_back('}');
  } else {
    out.append("null");
  }
  out.append(",\"Private\":");
  if (const auto& p = u.Private) {
    out.append("{\"Username\":");
    appendString(p->Username, out);
    out.append(",\"SaltedHash\":");
    appendString(p->SaltedHash, out);
    out.append(",\"LastChange\":");
    if (!appendOptInstant(p->LastChange, out)) return errs::Fail(yearError(*p->LastChange));
    out.append(",\"Minimum\":");
    appendOptInt(p->Minimum, out);
    out.append(",\"Maximum\":");
    appendOptInt(p->Maximum, out);
    out.append(",\"Warning\":");
    appendOptInt(p->Warning, out);
    out.append(",\"GracePeriod\":");
    appendOptInt(p->GracePeriod, out);
    out.append(",\"Expiration\":");
    if (!appendOptInstant(p->Expiration, out)) return errs::Fail(yearError(*p->Expiration));
    out.push_back('}');
  } else {
    out.append("null");
  }
  out.push_back('}');
  return {};
}

void writeGroup(const NixGroup& g, std::string& out) {
  out.append("{\"Public\":");
  if (const auto& p = g.Public) {
    out.append("{\"Groupname\":");
    appendString(p->Groupname, out);
    out.append(",\"SaltedHash\":");
    appendString(p->SaltedHash, out);
    out.append(",\"GID\":");
    appendInt(p->GID, out);
    out.append(",\"Members\":");
    appendStrings(p->Members, out);
    out.push_back('}');
  } else {
    out.append("null");
  }
  out.append(",\"Private\":");
  if (const auto& p = g.Private) {
    out.append("{\"Groupname\":");
    appendString(p->Groupname, out);
    out.append(",\"SaltedHash\":");
    appendString(p->SaltedHash, out);
    out.append(",\"Admins\":");
    appendStrings(p->Admins, out);
    out.append(",\"Members\":");
    appendStrings(p->Members, out);
    out.push_back('}');
  } else {
    out.append("null");
  }
  out.push_back('}');
}

errs::Status checkInstant(const Instant& i) {
  std::string scratch;
  if (!appendRFC3339(i, scratch)) return errs::Fail(yearError(i));
  return {};
}

errs::Status checkInstants(const SysAuth& s) {
  for (const Instant* i : {&s.PasswdUpdated, &s.ShadowUpdated, &s.GroupUpdated, &s.GshadowUpdated}) {
    if (auto st = checkInstant(*i); !st) return st;
  }
  for (const auto& u : s.Users) {
    if (!u || !u->Private) continue;
    for (const auto* i : {&u->Private->LastChange, &u->Private->Expiration}) {
      if (!*i) continue;
      if (auto st = checkInstant(**i); !st) return st;
    }
  }
  return {};
}

}  // namespace

errs::Result<std::string> FormatRFC3339(const Instant& i) {
  std::string out;
  if (!appendRFC3339(i, out)) return errs::Fail(yearError(i));
  return out;
}

errs::Status EncodeUser(const NixUser& u, std::string& out) { return writeUser(u, out); }

errs::Status EncodeGroup(const NixGroup& g, std::string& out) {
  writeGroup(g, out);
  return {};
}

errs::Status EncodeSysAuth(const SysAuth& s, const Sink& sink) {
  if (auto st = checkInstants(s); !st) return st;
  constexpr size_t piece = 64 * 1024;
  std::string buf;
  buf.reserve(piece * 2);
  auto flush = [&](bool always) -> errs::Status {
    if (buf.empty() || (!always && buf.size() < piece)) return {};
    auto st = sink(buf);
    buf.clear();
    return st;
  };
  buf.append("{\"Users\":");
  if (s.Users.empty()) {
    buf.append("null");
  } else {
    buf.push_back('[');
    for (size_t i = 0; i < s.Users.size(); ++i) {
      if (i > 0) buf.push_back(',');
      if (s.Users[i]) {
        if (auto st = writeUser(*s.Users[i], buf); !st) return st;
      } else {
        buf.append("null");
      }
      if (auto st = flush(false); !st) return st;
    }
    buf.push_back(']');
  }
  buf.append(",\"Groups\":");
  if (s.Groups.empty()) {
    buf.append("null");
  } else {
    buf.push_back('[');
    for (size_t i = 0; i < s.Groups.size(); ++i) {
      if (i > 0) buf.push_back(',');
      if (s.Groups[i]) {
        writeGroup(*s.Groups[i], buf);
      } else {
        buf.append("null");
      }
      if (auto st = flush(false); !st) return st;
    }
    buf.push_back(']');
  }
  const std::pair<std::string_view, const Instant*> times[] = {{"PasswdUpdated", &s.PasswdUpdated},
                                                               {"ShadowUpdated", &s.ShadowUpdated},
                                                               {"GroupUpdated", &s.GroupUpdated},
                                                               {"GshadowUpdated", &s.GshadowUpdated}};
  for (const auto& [key, t] : times) {
    appendKey(key, buf);
    buf.push_back('"');
    (void)appendRFC3339(*t, buf);  // checked above
    buf.push_back('"');
  }
  buf.push_back('}');
  return flush(true);
}

errs::Result<std::string> MarshalSysAuth(const SysAuth& s) {
  std::string out;
  auto st = EncodeSysAuth(s, [&out](std::string_view piece) -> errs::Status {
    out.append(piece);
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

// ---- reader ----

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
  int64_t y, mo, d, h, mi, sec;
  if (!digits(0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' || !digits(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't') || !digits(11, 2, h) || s[13] != ':' || !digits(14, 2, mi) || s[16] != ':' ||
      !digits(17, 2, sec)) {
    return bad();
  }
  if (mo < 1 || mo > 12 || d < 1 || d > daysInMonth(y, static_cast<int>(mo)) || h > 23 || mi > 59 || sec > 59) {
    return bad();
  }
  size_t at = 19;
  int64_t nsec = 0;
  if (s[at] == '.') {
    size_t start = ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    size_t n = at - start;
    if (n == 0 || n > 9) return bad();
    int64_t frac;
    (void)digits(start, n, frac);
    for (size_t k = n; k < 9; ++k) frac *= 10;
    nsec = frac;
  }
  int32_t offset = 0;
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z') && at + 1 == s.size()) {
    offset = 0;
  } else if (at + 6 == s.size() && (s[at] == '+' || s[at] == '-') && s[at + 3] == ':') {
    int64_t oh, om;
    if (!digits(at + 1, 2, oh) || !digits(at + 4, 2, om) || oh > 23 || om > 59) return bad();
    offset = static_cast<int32_t>((oh * 3600 + om * 60) * (s[at] == '-' ? -1 : 1));
  } else {
    return bad();
  }
  Instant out;
  out.sec = daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec - offset;
  out.nsec = static_cast<int32_t>(nsec);
  out.offset = offset;
  return out;
}

namespace {

enum class Field {
  Unknown,
  Users,
  Groups,
  PasswdUpdated,
  ShadowUpdated,
  GroupUpdated,
  GshadowUpdated,
  Public,
  Private,
  Username,
  Groupname,
  SaltedHash,
  UID,
  GID,
  GECOS,
  HomeDir,
  Shell,
  LastChange,
  Minimum,
  Maximum,
  Warning,
  GracePeriod,
  Expiration,
  Members,
  Admins,
};

// What an open object or array is.
enum class Ctx { Top, UserList, GroupList, User, Group, PubUser, PrivUser, PubGroup, PrivGroup, Strings, Skip };

struct KeyName {
  std::string_view folded;
  Field f;
  std::string_view name;
};
constexpr KeyName kKeys[] = {
    {"users", Field::Users, "Users"},
    {"groups", Field::Groups, "Groups"},
    {"passwdupdated", Field::PasswdUpdated, "PasswdUpdated"},
    {"shadowupdated", Field::ShadowUpdated, "ShadowUpdated"},
    {"groupupdated", Field::GroupUpdated, "GroupUpdated"},
    {"gshadowupdated", Field::GshadowUpdated, "GshadowUpdated"},
    {"public", Field::Public, "Public"},
    {"private", Field::Private, "Private"},
    {"username", Field::Username, "Username"},
    {"groupname", Field::Groupname, "Groupname"},
    {"saltedhash", Field::SaltedHash, "SaltedHash"},
    {"uid", Field::UID, "UID"},
    {"gid", Field::GID, "GID"},
    {"gecos", Field::GECOS, "GECOS"},
    {"homedir", Field::HomeDir, "HomeDir"},
    {"shell", Field::Shell, "Shell"},
    {"lastchange", Field::LastChange, "LastChange"},
    {"minimum", Field::Minimum, "Minimum"},
    {"maximum", Field::Maximum, "Maximum"},
    {"warning", Field::Warning, "Warning"},
    {"graceperiod", Field::GracePeriod, "GracePeriod"},
    {"expiration", Field::Expiration, "Expiration"},
    {"members", Field::Members, "Members"},
    {"admins", Field::Admins, "Admins"},
};

// Keys compare without regard to case: ASCII letters, and the two non-ASCII
// letters that fold to ASCII ones (long s, Kelvin sign).
std::string foldKey(std::string_view k) {
  std::string out;
  out.reserve(k.size());
  for (size_t i = 0; i < k.size(); ++i) {
    char c = k[i];
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (k.substr(i, 2) == "\xC5\xBF") {
      out.push_back('s');
      i += 1;
    } else if (k.substr(i, 3) == "\xE2\x84\xAA") {
      out.push_back('k');
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool fieldOf(Ctx ctx, Field f) {
  switch (ctx) {
    case Ctx::Top:
      return f == Field::Users || f == Field::Groups || f == Field::PasswdUpdated || f == Field::ShadowUpdated ||
             f == Field::GroupUpdated || f == Field::GshadowUpdated;
    case Ctx::User:
    case Ctx::Group:
      return f == Field::Public || f == Field::Private;
    case Ctx::PubUser:
      return f == Field::Username || f == Field::SaltedHash || f == Field::UID || f == Field::GID ||
             f == Field::GECOS || f == Field::HomeDir || f == Field::Shell;
    case Ctx::PrivUser:
      return f == Field::Username || f == Field::SaltedHash || f == Field::LastChange || f == Field::Minimum ||
             f == Field::Maximum || f == Field::Warning || f == Field::GracePeriod || f == Field::Expiration;
    case Ctx::PubGroup:
      return f == Field::Groupname || f == Field::SaltedHash || f == Field::GID || f == Field::Members;
    case Ctx::PrivGroup:
      return f == Field::Groupname || f == Field::SaltedHash || f == Field::Admins || f == Field::Members;
    default:
      return false;
  }
}

std::string_view fieldName(Field f) {
  for (const auto& k : kKeys) {
    if (k.f == f) return k.name;
  }
  return "?";
}

struct Frame {
  Ctx ctx;
  void* target = nullptr;  // the record, half or list filled by this frame
  Field pending = Field::Unknown;
  bool havePending = false;  // a key was read and its value not yet
  size_t count = 0;          // elements seen (arrays); depth (Skip)
};

// Fills a SysAuth, a NixUser or a NixGroup from the parser's events,
// checking the shape as it goes.
class Decoder : public nlohmann::json_sax<nlohmann::json> {
 public:
  Decoder(Ctx root, void* target, AuthStore& store) : rootCtx_(root), rootTarget_(target), store_(store) {}

  const std::string& error() const { return err_; }

  bool null() override {
    if (frames_.empty()) return fail("the document is not an object");
    if (skipping()) return true;
    Frame& f = frames_.back();
    if (f.ctx == Ctx::Strings) {
      static_cast<std::vector<std::string_view>*>(f.target)->emplace_back();
      ++f.count;
      return true;
    }
    if (f.ctx == Ctx::UserList || f.ctx == Ctx::GroupList) return fail("null in place of a record");
    if (!f.havePending) return fail("unexpected null");
    f.havePending = false;
    if (f.pending == Field::Unknown) return true;
    setNull(f);
    return true;
  }

  bool boolean(bool) override { return scalar("a boolean"); }
  bool number_float(double, const std::string&) override { return scalar("a non-integer number"); }
  bool binary(binary_t&) override { return fail("binary value"); }

  bool number_integer(int64_t v) override {
    // Only negative integers (and -0) arrive here.
    if (frames_.empty() || skipping()) return scalar("a negative number");
    if (optDuration(frames_.back()) != nullptr) return setDuration(v);
    return scalar("a negative number");
  }

  bool number_unsigned(uint64_t v) override {
    if (frames_.empty() || skipping()) return scalar("a number");
    if (optDuration(frames_.back()) != nullptr) {
      if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return fail("duration out of range");
      return setDuration(static_cast<int64_t>(v));
    }
    Frame& f = frames_.back();
    if (!f.havePending || f.pending == Field::Unknown) return scalar("a number");
    if (f.pending == Field::UID || f.pending == Field::GID) {
      f.havePending = false;
      if (f.ctx == Ctx::PubUser) {
        auto* p = static_cast<publicNixUser*>(f.target);
        (f.pending == Field::UID ? p->UID : p->GID) = v;
        return true;
      }
      if (f.ctx == Ctx::PubGroup) {
        static_cast<publicNixGroup*>(f.target)->GID = v;
        return true;
      }
    }
    return scalar("a number");
  }

  bool string(string_t& v) override {
    if (frames_.empty() || skipping()) return scalar("a string");
    Frame& f = frames_.back();
    if (f.ctx == Ctx::Strings) {
      static_cast<std::vector<std::string_view>*>(f.target)->push_back(store_.save(v));
      ++f.count;
      return true;
    }
    if (!f.havePending) return fail("unexpected string");
    if (f.pending == Field::Unknown) {
      f.havePending = false;
      return true;
    }
    if (std::string_view* t = stringField(f)) {
      *t = store_.save(v);
      f.havePending = false;
      return true;
    }
    if (Instant* t = instantField(f)) {
      auto i = ParseRFC3339(v);
      if (!i) return fail(i.error().Text());
      *t = *i;
      f.havePending = false;
      return true;
    }
    return fail("a string in place of " + wanted(f.pending));
  }

  bool start_object(std::size_t) override {
    if (frames_.empty()) {
      if (done_) return fail("more than one document");
      frames_.push_back(Frame{rootCtx_, rootTarget_});
      return true;
    }
    if (skipping()) {
      ++frames_.back().count;
      return true;
    }
    Frame& f = frames_.back();
    if (f.ctx == Ctx::UserList) {
      auto* list = static_cast<std::vector<NixUser*>*>(f.target);
      list->push_back(store_.newUser());
      ++f.count;
      frames_.push_back(Frame{Ctx::User, list->back()});
      return true;
    }
    if (f.ctx == Ctx::GroupList) {
      auto* list = static_cast<std::vector<NixGroup*>*>(f.target);
      list->push_back(store_.newGroup());
      ++f.count;
      frames_.push_back(Frame{Ctx::Group, list->back()});
      return true;
    }
    if (!f.havePending) return fail("unexpected object");
    f.havePending = false;
    if (f.pending == Field::Unknown) return startSkip();
    if (f.ctx == Ctx::User && f.pending == Field::Public) {
      auto& h = static_cast<NixUser*>(f.target)->Public;
      if (!h) h.emplace();
      frames_.push_back(Frame{Ctx::PubUser, &*h});
      return true;
    }
    if (f.ctx == Ctx::User && f.pending == Field::Private) {
      auto& h = static_cast<NixUser*>(f.target)->Private;
      if (!h) h.emplace();
      frames_.push_back(Frame{Ctx::PrivUser, &*h});
      return true;
    }
    if (f.ctx == Ctx::Group && f.pending == Field::Public) {
      auto& h = static_cast<NixGroup*>(f.target)->Public;
      if (!h) h.emplace();
      frames_.push_back(Frame{Ctx::PubGroup, &*h});
      return true;
    }
    if (f.ctx == Ctx::Group && f.pending == Field::Private) {
      auto& h = static_cast<NixGroup*>(f.target)->Private;
      if (!h) h.emplace();
      frames_.push_back(Frame{Ctx::PrivGroup, &*h});
      return true;
    }
    return fail("an object in place of " + wanted(f.pending));
  }

  bool key(string_t& k) override {
    if (skipping()) return true;
    Frame& f = frames_.back();
    std::string folded = foldKey(k);
    f.pending = Field::Unknown;
    for (const auto& known : kKeys) {
      if (known.folded == folded && fieldOf(f.ctx, known.f)) {
        f.pending = known.f;
        break;
      }
    }
    f.havePending = true;
    return true;
  }

  bool end_object() override { return end(); }

  bool start_array(std::size_t) override {
    if (frames_.empty()) return fail("the document is not an object");
    if (skipping()) {
      ++frames_.back().count;
      return true;
    }
    Frame& f = frames_.back();
    if (f.ctx == Ctx::Strings || f.ctx == Ctx::UserList || f.ctx == Ctx::GroupList) return fail("nested array");
    if (!f.havePending) return fail("unexpected array");
    f.havePending = false;
    if (f.pending == Field::Unknown) return startSkip();
    if (f.ctx == Ctx::Top && f.pending == Field::Users) {
      auto* s = static_cast<SysAuth*>(f.target);
      s->Users.clear();
      frames_.push_back(Frame{Ctx::UserList, &s->Users});
      return true;
    }
    if (f.ctx == Ctx::Top && f.pending == Field::Groups) {
      auto* s = static_cast<SysAuth*>(f.target);
      s->Groups.clear();
      frames_.push_back(Frame{Ctx::GroupList, &s->Groups});
      return true;
    }
    if (auto* list = listField(f)) {
      list->emplace();
      frames_.push_back(Frame{Ctx::Strings, &**list});
      return true;
    }
    return fail("an array in place of " + wanted(f.pending));
  }

  bool end_array() override { return end(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    if (err_.empty()) err_ = ex.what();
    return false;
  }

 private:
  bool skipping() {
    if (frames_.empty() || frames_.back().ctx != Ctx::Skip) return false;
    return true;
  }

  // The value of an unknown key: everything down to its end is ignored
  // (count is the depth of nesting within it).
  bool startSkip() {
    frames_.push_back(Frame{Ctx::Skip, nullptr});
    frames_.back().count = 1;
    return true;
  }

  bool end() {
    if (frames_.empty()) return fail("unbalanced document");
    Frame& f = frames_.back();
    if (f.ctx == Ctx::Skip && --f.count > 0) return true;
    frames_.pop_back();
    if (frames_.empty()) done_ = true;
    return true;
  }

  bool scalar(const char* what) {
    if (frames_.empty()) return fail("the document is not an object");
    if (skipping()) return true;
    Frame& f = frames_.back();
    if (f.havePending && f.pending == Field::Unknown) {
      f.havePending = false;
      return true;
    }
    if (f.havePending) return fail(std::string(what) + " in place of " + wanted(f.pending));
    if (f.ctx == Ctx::Strings) return fail(std::string(what) + " in place of a name");
    if (f.ctx == Ctx::UserList || f.ctx == Ctx::GroupList) return fail(std::string(what) + " in place of a record");
    return fail(std::string("unexpected ") + what);
  }

  std::string wanted(Field f) const {
    switch (f) {
      case Field::Users:
      case Field::Groups:
        return "a list of records";
      case Field::Public:
      case Field::Private:
        return "a record half";
      case Field::UID:
      case Field::GID:
        return "an unsigned integer id";
      case Field::Minimum:
      case Field::Maximum:
      case Field::Warning:
      case Field::GracePeriod:
        return "an integer count of nanoseconds";
      case Field::Members:
      case Field::Admins:
        return "a list of names";
      case Field::PasswdUpdated:
      case Field::ShadowUpdated:
      case Field::GroupUpdated:
      case Field::GshadowUpdated:
      case Field::LastChange:
      case Field::Expiration:
        return "an RFC 3339 time";
      default:
        return "a string";
    }
  }

  std::string_view* stringField(Frame& f) {
    switch (f.ctx) {
      case Ctx::PubUser: {
        auto* p = static_cast<publicNixUser*>(f.target);
        switch (f.pending) {
          case Field::Username:
            return &p->Username;
          case Field::SaltedHash:
            return &p->SaltedHash;
          case Field::GECOS:
            return &p->GECOS;
          case Field::HomeDir:
            return &p->HomeDir;
          case Field::Shell:
            return &p->Shell;
          default:
            return nullptr;
        }
      }
      case Ctx::PrivUser: {
        auto* p = static_cast<privateNixUser*>(f.target);
        if (f.pending == Field::Username) return &p->Username;
        if (f.pending == Field::SaltedHash) return &p->SaltedHash;
        return nullptr;
      }
      case Ctx::PubGroup: {
        auto* p = static_cast<publicNixGroup*>(f.target);
        if (f.pending == Field::Groupname) return &p->Groupname;
        if (f.pending == Field::SaltedHash) return &p->SaltedHash;
        return nullptr;
      }
      case Ctx::PrivGroup: {
        auto* p = static_cast<privateNixGroup*>(f.target);
        if (f.pending == Field::Groupname) return &p->Groupname;
        if (f.pending == Field::SaltedHash) return &p->SaltedHash;
        return nullptr;
      }
      default:
        return nullptr;
    }
  }

  // An instant that must be present (the set's times) or an optional one.
  Instant* instantField(Frame& f) {
    if (f.ctx == Ctx::Top) {
      auto* s = static_cast<SysAuth*>(f.target);
      switch (f.pending) {
        case Field::PasswdUpdated:
          return &s->PasswdUpdated;
        case Field::ShadowUpdated:
          return &s->ShadowUpdated;
        case Field::GroupUpdated:
          return &s->GroupUpdated;
        case Field::GshadowUpdated:
          return &s->GshadowUpdated;
        default:
          return nullptr;
      }
    }
    if (f.ctx == Ctx::PrivUser) {
      auto* p = static_cast<privateNixUser*>(f.target);
      if (f.pending == Field::LastChange) return &p->LastChange.emplace();
      if (f.pending == Field::Expiration) return &p->Expiration.emplace();
    }
    return nullptr;
  }

  Names* listField(Frame& f) {
    if (f.ctx == Ctx::PubGroup && f.pending == Field::Members) return &static_cast<publicNixGroup*>(f.target)->Members;
    if (f.ctx == Ctx::PrivGroup) {
      auto* p = static_cast<privateNixGroup*>(f.target);
      if (f.pending == Field::Members) return &p->Members;
      if (f.pending == Field::Admins) return &p->Admins;
    }
    return nullptr;
  }

  std::optional<int64_t>* optDuration(Frame& f) {
    if (f.ctx != Ctx::PrivUser || !f.havePending) return nullptr;
    auto* p = static_cast<privateNixUser*>(f.target);
    switch (f.pending) {
      case Field::Minimum:
        return &p->Minimum;
      case Field::Maximum:
        return &p->Maximum;
      case Field::Warning:
        return &p->Warning;
      case Field::GracePeriod:
        return &p->GracePeriod;
      default:
        return nullptr;
    }
  }

  bool setDuration(int64_t v) {
    Frame& f = frames_.back();
    *optDuration(f) = v;
    f.havePending = false;
    return true;
  }

  // A null value: absent where the field may be absent, the zero value
  // elsewhere.
  void setNull(Frame& f) {
    if (std::string_view* t = stringField(f)) {
      *t = {};
    } else if (auto* d = optDuration(f)) {
      d->reset();
    } else if (auto* l = listField(f)) {
      l->reset();
    } else if (f.ctx == Ctx::Top) {
      auto* s = static_cast<SysAuth*>(f.target);
      if (f.pending == Field::Users) s->Users.clear();
      if (f.pending == Field::Groups) s->Groups.clear();
      if (Instant* i = instantField(f)) *i = Instant{};
    } else if (f.ctx == Ctx::PrivUser && f.pending == Field::LastChange) {
      static_cast<privateNixUser*>(f.target)->LastChange.reset();
    } else if (f.ctx == Ctx::PrivUser && f.pending == Field::Expiration) {
      static_cast<privateNixUser*>(f.target)->Expiration.reset();
    } else if (f.ctx == Ctx::User && f.pending == Field::Public) {
      static_cast<NixUser*>(f.target)->Public.reset();
    } else if (f.ctx == Ctx::User && f.pending == Field::Private) {
      static_cast<NixUser*>(f.target)->Private.reset();
    } else if (f.ctx == Ctx::Group && f.pending == Field::Public) {
      static_cast<NixGroup*>(f.target)->Public.reset();
    } else if (f.ctx == Ctx::Group && f.pending == Field::Private) {
      static_cast<NixGroup*>(f.target)->Private.reset();
    } else if (f.ctx == Ctx::PubUser && f.pending == Field::UID) {
      static_cast<publicNixUser*>(f.target)->UID = 0;
    } else if (f.ctx == Ctx::PubUser && f.pending == Field::GID) {
      static_cast<publicNixUser*>(f.target)->GID = 0;
    } else if (f.ctx == Ctx::PubGroup && f.pending == Field::GID) {
      static_cast<publicNixGroup*>(f.target)->GID = 0;
    }
  }

  std::string path() const {
    std::string out;
    for (size_t i = 0; i < frames_.size(); ++i) {
      const Frame& f = frames_[i];
      if (f.ctx == Ctx::UserList || f.ctx == Ctx::GroupList || f.ctx == Ctx::Strings) {
        // Inside an element the count includes it; at the list itself the
        // failing element is the next one.
        bool inside = i + 1 < frames_.size();
        out += fmt::format("[{}]", inside && f.count > 0 ? f.count - 1 : f.count);
        continue;
      }
      if (f.havePending || i + 1 < frames_.size()) {
        if (f.ctx == Ctx::Skip) break;
        if (!out.empty()) out.push_back('.');
        out.append(fieldName(f.pending));
      }
    }
    return out;
  }

  bool fail(std::string what) {
    if (err_.empty()) {
      std::string at = path();
      err_ = at.empty() ? what : at + ": " + what;
    }
    return false;
  }

  Ctx rootCtx_;
  void* rootTarget_;
  AuthStore& store_;
  std::vector<Frame> frames_;
  bool done_ = false;
  std::string err_;
};

errs::Status decode(std::string_view text, Ctx root, void* target, AuthStore& store) {
  Decoder d(root, target, store);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &d);
  } catch (const std::exception& e) {
    return errs::Fail(std::string("decoding export: ") + e.what());
  }
  if (!ok) return errs::Fail("decoding export: " + (d.error().empty() ? std::string("invalid document") : d.error()));
  return {};
}

}  // namespace

errs::Result<SysAuth> DecodeSysAuth(std::string_view text) {
  SysAuth s;
  if (auto st = decode(text, Ctx::Top, &s, *s.store); !st) return std::unexpected(st.error());
  return s;
}

errs::Result<NixUser*> DecodeUser(std::string_view text, AuthStore& store) {
  NixUser* u = store.newUser();
  if (auto st = decode(text, Ctx::User, u, store); !st) return std::unexpected(st.error());
  return u;
}

errs::Result<NixGroup*> DecodeGroup(std::string_view text, AuthStore& store) {
  NixGroup* g = store.newGroup();
  if (auto st = decode(text, Ctx::Group, g, store); !st) return std::unexpected(st.error());
  return g;
}

}  // namespace conf
