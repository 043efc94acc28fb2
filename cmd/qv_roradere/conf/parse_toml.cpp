// TOML reader of the configuration. Keys match regardless of letter case; an
// exact match wins over a case-insensitive one. Unknown keys are ignored.
// Modes are integers (0o660 or decimal); a timeout is an integer number of
// nanoseconds or a duration text ("30s").
#include <toml++/toml.h>

#include <limits>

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

}  // namespace

errs::Status parseToml(std::string_view b, Config& c) {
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
