// TOML reader of the configuration. Keys match regardless of letter case; an
// exact match wins over a case-insensitive one. Unknown keys are ignored.
// Modes are integers (0o660 or decimal); a timeout is an integer number of
// nanoseconds or a duration text ("30s").
#include <toml++/toml.h>

#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "cmd/qv_roradere/conf/parse.hpp"
#include "pwgenerator/pwgenerator.hpp"

namespace conf {
namespace {

errs::Error valErr(std::string_view key, std::string_view what) {
  return errs::Error("toml: key '" + std::string(key) + "': " + std::string(what));
}

// The value under `key` in `t`: the exact key, else the first key equal to it
// regardless of letter case; nullptr when none.
const toml::node* find(const toml::table& t, std::string_view key) {
  if (const toml::node* n = t.get(key)) return n;
  for (auto&& [k, v] : t) {
    if (equalFold(k.str(), key)) return &v;
  }
  return nullptr;
}

errs::Result<std::string> getString(std::string_view key, const toml::node& n) {
  if (const auto* s = n.as_string()) return s->get();
  return errs::Fail(valErr(key, "expected a string"));
}

errs::Result<bool> getBool(std::string_view key, const toml::node& n) {
  if (const auto* b = n.as_boolean()) return b->get();
  return errs::Fail(valErr(key, "expected a boolean"));
}

errs::Result<uint64_t> getUint(std::string_view key, const toml::node& n, uint64_t max) {
  const auto* i = n.as_integer();
  if (i == nullptr) return errs::Fail(valErr(key, "expected an integer"));
  int64_t v = i->get();
  if (v < 0 || static_cast<uint64_t>(v) > max) return errs::Fail(valErr(key, std::to_string(v) + " out of range"));
  return static_cast<uint64_t>(v);
}

errs::Result<int64_t> getDuration(std::string_view key, const toml::node& n) {
  if (const auto* i = n.as_integer()) return i->get();
  if (const auto* s = n.as_string()) {
    auto d = parseDurationText(s->get());
    if (!d) return std::unexpected(valErr(key, d.error().Text()));
    return *d;
  }
  return errs::Fail(valErr(key, "expected an integer or a duration text"));
}

errs::Result<std::vector<std::string>> getStrings(std::string_view key, const toml::node& n) {
  const auto* arr = n.as_array();
  if (arr == nullptr) return errs::Fail(valErr(key, "expected an array"));
  std::vector<std::string> out;
  for (const toml::node& e : *arr) {
    auto s = getString(key, e);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

const toml::table* getTable(std::string_view key, const toml::node& n, errs::Status& st) {
  const auto* t = n.as_table();
  if (t == nullptr) st = errs::Fail(valErr(key, "expected a table"));
  return t;
}

#define QV_TRY_SET(dst, expr)                    \
  do {                                           \
    auto r_ = (expr);                            \
    if (!r_) return std::unexpected(r_.error()); \
    dst = std::move(*r_);                        \
  } while (0)

// Runs `f(node)` when `key` is in `t`.
template <class F>
errs::Status with(const toml::table& t, std::string_view key, F&& f) {
  if (const toml::node* n = find(t, key)) return f(*n);
  return {};
}

errs::Status decodePerms(const toml::table& t, Perms& p) {
  constexpr uint64_t u32 = std::numeric_limits<uint32_t>::max();
  if (auto st = with(t, "Files",
                     [&](const toml::node& n) -> errs::Status {
                       QV_TRY_SET(p.FileMode, getUint("Files", n, u32));
                       return {};
                     });
      !st)
    return st;
  return with(t, "Dirs", [&](const toml::node& n) -> errs::Status {
    QV_TRY_SET(p.DirMode, getUint("Dirs", n, u32));
    return {};
  });
}

errs::Status decodeGenOpts(const toml::table& t, pwgenerator::GenOpts& g) {
  constexpr uint64_t u64 = std::numeric_limits<uint64_t>::max();
  struct B {
    std::string_view k;
    bool& dst;
  };
  for (B b : {B{"Letters", g.Alpha}, B{"Numbers", g.Numeric}, B{"Symbols", g.Symbols},
              B{"ExtendedSymbols", g.ExtendedSymbols}}) {
    if (auto st = with(t, b.k,
                       [&](const toml::node& n) -> errs::Status {
                         QV_TRY_SET(b.dst, getBool(b.k, n));
                         return {};
                       });
        !st)
      return st;
  }
  struct U {
    std::string_view k;
    uint64_t& dst;
  };
  for (U u : {U{"CountUpper", g.CountUpper}, U{"CountLower", g.CountLower}, U{"CountNumber", g.CountNumbers},
              U{"CountSymbol", g.CountSymbols}, U{"CountExtended", g.CountExtended}, U{"MinLength", g.LengthMin},
              U{"MaxLength", g.LengthMax}, U{"Count", g.Count}}) {
    if (auto st = with(t, u.k,
                       [&](const toml::node& n) -> errs::Status {
                         QV_TRY_SET(u.dst, getUint(u.k, n, u64));
                         return {};
                       });
        !st)
      return st;
  }
  return with(t, "DisabledCharSet", [&](const toml::node& n) -> errs::Status {
    auto s = getString("DisabledCharSet", n);
    if (!s) return std::unexpected(s.error());
    g.DisabledChars = pwgenerator::UnmarshalText(*s);
    return {};
  });
}

errs::Status decodeAuth(const toml::table& t, Auth& a) {
  errs::Status st = with(t, "RemoteUser", [&](const toml::node& n) -> errs::Status {
    QV_TRY_SET(a.User, getString("RemoteUser", n));
    return {};
  });
  if (st) {
    st = with(t, "AuthKeys", [&](const toml::node& n) -> errs::Status {
      QV_TRY_SET(a.AuthKeys, getStrings("AuthKeys", n));
      return {};
    });
  }
  if (st) {
    st = with(t, "Hostkey", [&](const toml::node& n) -> errs::Status {
      const auto* arr = n.as_array();
      if (arr == nullptr) return errs::Fail(valErr("Hostkey", "expected an array of tables"));
      std::vector<Hostkey> keys;
      for (const toml::node& e : *arr) {
        errs::Status es;
        const toml::table* et = getTable("Hostkey", e, es);
        if (et == nullptr) return es;
        Hostkey hk;
        if (auto* kt = find(*et, "KeyType")) QV_TRY_SET(hk.KeyType, getString("KeyType", *kt));
        if (auto* k = find(*et, "Key")) QV_TRY_SET(hk.Key, getString("Key", *k));
        keys.push_back(std::move(hk));
      }
      a.Hostkeys = std::move(keys);
      return {};
    });
  }
  if (st) {
    st = with(t, "Timeout", [&](const toml::node& n) -> errs::Status {
      QV_TRY_SET(a.Timeout, getDuration("Timeout", n));
      return {};
    });
  }
  return st;
}

errs::Status decodeRemote(const toml::table& t, Remote& r) {
  if (auto* n = find(t, "Address")) QV_TRY_SET(r.Addr, getString("Address", *n));
  if (auto* n = find(t, "Port")) QV_TRY_SET(r.Port, getUint("Port", *n, std::numeric_limits<uint16_t>::max()));
  if (auto* n = find(t, "Authentication")) {
    errs::Status st;
    const toml::table* at = getTable("Authentication", *n, st);
    if (at == nullptr) return st;
    r.Auth.emplace();
    if (auto s = decodeAuth(*at, *r.Auth); !s) return s;
  }
  if (auto* n = find(t, "RemoteSyncBin")) QV_TRY_SET(r.RemoteSync, getString("RemoteSyncBin", *n));
  if (auto* n = find(t, "SshOnly")) QV_TRY_SET(r.SshOnly, getBool("SshOnly", *n));
  if (auto* n = find(t, "UseSudo")) QV_TRY_SET(r.UseSudo, getBool("UseSudo", *n));
  return {};
}

errs::Status decodeConfig(const toml::table& t, Config& c) {
  if (auto* n = find(t, "PasswdGen")) {
    errs::Status st;
    const toml::table* pt = getTable("PasswdGen", *n, st);
    if (pt == nullptr) return st;
    c.PwGenOpts.emplace();
    if (auto s = decodeGenOpts(*pt, *c.PwGenOpts); !s) return s;
  }
  if (auto* n = find(t, "ValidUname")) {
    auto s = getString("ValidUname", *n);
    if (!s) return std::unexpected(s.error());
    QV_TRY_SET(c.ValidUname, compileRegex(*s));
  }
  if (auto* n = find(t, "UserShell")) QV_TRY_SET(c.UserShell, getString("UserShell", *n));
  if (auto* n = find(t, "GECOS")) QV_TRY_SET(c.GECOS, getString("GECOS", *n));
  if (auto* n = find(t, "HomePermissions")) {
    errs::Status st;
    const toml::table* pt = getTable("HomePermissions", *n, st);
    if (pt == nullptr) return st;
    if (auto s = decodePerms(*pt, c.Modes); !s) return s;
  }
  if (auto* n = find(t, "ChrootRoot")) QV_TRY_SET(c.Chroot, getString("ChrootRoot", *n));
  if (auto* n = find(t, "ChrootPerms")) {
    errs::Status st;
    const toml::table* pt = getTable("ChrootPerms", *n, st);
    if (pt == nullptr) return st;
    c.ChrootModes.emplace();
    if (auto s = decodePerms(*pt, *c.ChrootModes); !s) return s;
  }
  if (auto* n = find(t, "Groups")) QV_TRY_SET(c.Groups, getStrings("Groups", *n));
  if (auto* n = find(t, "AdminGroups")) QV_TRY_SET(c.AdminGroups, getStrings("AdminGroups", *n));
  if (auto* n = find(t, "ExporterGroups")) QV_TRY_SET(c.ExportGroups, getStrings("ExporterGroups", *n));
  if (auto* n = find(t, "DefaultAuth")) {
    errs::Status st;
    const toml::table* at = getTable("DefaultAuth", *n, st);
    if (at == nullptr) return st;
    c.Auth.emplace();
    if (auto s = decodeAuth(*at, *c.Auth); !s) return s;
  }
  if (auto* n = find(t, "RemoteHost")) {
    const auto* arr = n->as_array();
    if (arr == nullptr) return errs::Fail(valErr("RemoteHost", "expected an array of tables"));
    std::vector<Remote> hosts;
    for (const toml::node& e : *arr) {
      errs::Status st;
      const toml::table* ht = getTable("RemoteHost", e, st);
      if (ht == nullptr) return st;
      Remote r;
      if (auto s = decodeRemote(*ht, r); !s) return s;
      hosts.push_back(std::move(r));
    }
    c.Hosts = std::move(hosts);
  }
  return {};
}

#undef QV_TRY_SET

// Measures how deep the tables and arrays of a TOML document nest, without
// building them: toml++ creates the tables of dotted keys and headers
// without a limit and then frees and revisits them recursively, even when it
// fails further on. The scan follows the token rules (strings, comments,
// keys, headers, arrays, inline tables) and reads no scalar; text it cannot
// follow is refused, which happens only where the parser fails as well.
class NestingScan {
 public:
  explicit NestingScan(std::string_view s) : s_(s) {}

  // Fails with the nesting error or with the place the scan could not follow.
  errs::Status run() {
    if (s_.starts_with("\xEF\xBB\xBF")) i_ = 3;
    size_t table = 1;  // depth of the table the key/value lines fill
    for (;;) {
      skipBlank();
      if (eof()) return {};
      if (s_[i_] == '[') {
        const bool array = i_ + 1 < s_.size() && s_[i_ + 1] == '[';
        i_ += array ? 2 : 1;
        std::vector<std::string> parts;
        if (!key(&parts)) return malformed("table header");
        skipSpace();
        if (!eat(']') || (array && !eat(']'))) return malformed("table header");
        // The header's tables from the root; an array of tables adds the
        // array and its element, and a later header under it refers to its
        // latest element.
        size_t node = 0;
        table = 1;
        for (size_t k = 0; k < parts.size(); ++k) {
          node = child(node, std::move(parts[k]));
          if (array && k + 1 == parts.size()) {
            trie_[node].arrayOfTables = true;
            trie_[node].children.clear();
          }
          table += trie_[node].arrayOfTables ? 2 : 1;
          if (table > maxNesting) return tooDeep();
        }
      } else {
        size_t n = 0;
        if (!key(nullptr, &n)) return malformed("key");
        skipSpace();
        if (!eat('=')) return malformed("key/value pair");
        skipSpace();
        // A dotted key of n parts opens n-1 tables; a container value lies
        // one level further.
        if (table + n - 1 > maxNesting) return tooDeep();
        if (auto st = value(table + n); !st) return st;
      }
      // The rest of the line: white space, a comment, or the time of a date
      // written with a space; anything else is the parser's error.
      while (!eof() && s_[i_] != '\n') ++i_;
    }
  }

 private:
  struct PathNode {
    bool arrayOfTables = false;
    std::map<std::string, size_t, std::less<>> children;
  };

  bool eof() const { return i_ >= s_.size(); }
  bool eat(char c) {
    if (eof() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  void skipSpace() {
    while (!eof() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }
  // White space, line breaks and comments.
  void skipBlank() {
    while (!eof()) {
      char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++i_;
      } else if (c == '#') {
        while (!eof() && s_[i_] != '\n') ++i_;
      } else {
        return;
      }
    }
  }
  static bool endsToken(char c) {
    switch (c) {
      case ' ':
      case '\t':
      case '\r':
      case '\n':
      case ',':
      case '[':
      case ']':
      case '{':
      case '}':
      case '#':
      case '"':
      case '\'':
        return true;
      default:
        return false;
    }
  }

  size_t child(size_t node, std::string part) {
    auto& kids = trie_[node].children;
    if (auto it = kids.find(part); it != kids.end()) return it->second;
    kids.emplace(std::move(part), trie_.size());
    trie_.emplace_back();
    return trie_.size() - 1;
  }

  // Skips the string starting at i_ (any of the four kinds); false when it
  // does not end.
  bool string() {
    const char q = s_[i_];
    if (s_.substr(i_, 3) == std::string(3, q)) {
      // Multi-line: ends at the first run of three or more quotes (up to
      // two of them belong to the text).
      i_ += 3;
      while (!eof()) {
        if (s_[i_] == '\\' && q == '"') {
          i_ += 2;
        } else if (s_[i_] == q) {
          size_t run = 0;
          while (!eof() && s_[i_] == q) ++i_, ++run;
          if (run >= 3) return true;
        } else {
          ++i_;
        }
      }
      return false;
    }
    ++i_;
    while (!eof() && s_[i_] != '\n') {
      const char c = s_[i_];
      if (c == '\\' && q == '"') {
        i_ += 2;
        continue;
      }
      ++i_;
      if (c == q) return true;
    }
    return false;
  }

  // A dotted key at i_; its parts (strings decoded) go to `parts`, their
  // number to `count`.
  bool key(std::vector<std::string>* parts, size_t* count = nullptr) {
    for (;;) {
      skipSpace();
      if (eof()) return false;
      const char c = s_[i_];
      const size_t from = i_;
      std::string part;
      if (c == '"' || c == '\'') {
        if (s_.substr(i_, 3) == std::string(3, c) || !string()) return false;
        std::string_view body = s_.substr(from + 1, i_ - from - 2);
        if (parts != nullptr) part = c == '"' ? unescape(body) : std::string(body);
      } else {
        while (!eof() && !endsToken(s_[i_]) && s_[i_] != '.' && s_[i_] != '=') ++i_;
        if (i_ == from) return false;
        if (parts != nullptr) part = std::string(s_.substr(from, i_ - from));
      }
      if (parts != nullptr) parts->push_back(std::move(part));
      if (count != nullptr) ++*count;
      skipSpace();
      if (!eat('.')) return true;
    }
  }

  // The text of a basic string with its escapes resolved, so that every
  // spelling of a key names the same table. Escapes the parser refuses stay
  // as written.
  static std::string unescape(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] != '\\' || i + 1 == s.size()) {
        out.push_back(s[i]);
        continue;
      }
      const char e = s[++i];
      const size_t digits = e == 'u' ? 4 : e == 'U' ? 8 : 0;
      uint32_t cp = 0;
      bool hex = digits > 0 && i + digits < s.size();
      for (size_t k = 1; hex && k <= digits; ++k) {
        const char h = s[i + k];
        const int v = h >= '0' && h <= '9'   ? h - '0'
                      : h >= 'a' && h <= 'f' ? h - 'a' + 10
                      : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                             : -1;
        if (v < 0) hex = false;
        cp = cp * 16 + static_cast<uint32_t>(v < 0 ? 0 : v);
      }
      if (hex) {
        i += digits;
        appendUtf8(out, cp);
        continue;
      }
      switch (e) {
        case 'b':
          out.push_back('\b');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        default:
          out.push_back('\\');
          out.push_back(e);
      }
    }
    return out;
  }
  static void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | ((cp >> 18) & 0x07)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // One value at i_; a container value lies at `depth`. Arrays and inline
  // tables are followed with a stack of their depths, never by recursion.
  errs::Status value(size_t depth) {
    struct Open {
      char close;
      size_t depth;
    };
    std::vector<Open> open;
    size_t want = depth;
    for (;;) {
      if (eof()) return malformed("value");
      const char c = s_[i_];
      if (c == '[' || c == '{') {
        if (want > maxNesting) return tooDeep();
        open.push_back(Open{c == '[' ? ']' : '}', want});
        ++i_;
      } else if (c == '"' || c == '\'') {
        if (!string()) return malformed("string");
      } else {
        const size_t from = i_;
        // A scalar; a date and its time may stand apart by one space.
        while (!eof() && (!endsToken(s_[i_]) || (s_[i_] == ' ' && i_ > from && i_ + 1 < s_.size() &&
                                                 s_[i_ + 1] >= '0' && s_[i_ + 1] <= '9'))) {
          ++i_;
        }
        if (i_ == from) return malformed("value");
      }
      // Close what ends here and find where the next value starts.
      for (;;) {
        if (open.empty()) return {};
        const Open o = open.back();
        skipBlank();
        if (eof()) return malformed(o.close == ']' ? "array" : "inline table");
        if (eat(o.close)) {
          open.pop_back();
        } else if (eat(',')) {
        } else if (o.close == ']') {
          want = o.depth + 1;
          break;
        } else {
          size_t n = 0;
          if (!key(nullptr, &n)) return malformed("key");
          skipSpace();
          if (!eat('=')) return malformed("key/value pair");
          skipSpace();
          if (o.depth + n - 1 > maxNesting) return tooDeep();
          want = o.depth + n;
          break;
        }
      }
    }
  }

  errs::Status malformed(std::string_view what) const {
    size_t line = 1, lineStart = 0;
    for (size_t k = 0; k < i_ && k < s_.size(); ++k) {
      if (s_[k] == '\n') ++line, lineStart = k + 1;
    }
    return errs::Fail("toml: malformed " + std::string(what) + " at line " + std::to_string(line) + ", column " +
                      std::to_string(std::min(i_, s_.size()) - lineStart + 1));
  }
  static errs::Status tooDeep() { return errs::Fail(errs::Error::Wrap("toml", ErrNestingTooDeep)); }

  std::string_view s_;
  size_t i_ = 0;
  std::vector<PathNode> trie_{1};  // the tables headers name; [0] is the root
};

}  // namespace

errs::Status parseToml(std::string_view b, Config& c) {
  if (auto st = NestingScan(b).run(); !st) return st;
  try {
    toml::table t = toml::parse(b);
    return decodeConfig(t, c);
  } catch (const toml::parse_error& e) {
    const auto& src = e.source();
    return errs::Fail("toml: " + std::string(e.description()) + " at line " + std::to_string(src.begin.line) +
                      ", column " + std::to_string(src.begin.column));
  } catch (const std::exception& e) {
    return errs::Fail(std::string("toml: ") + e.what());
  }
}

}  // namespace conf
