// JSON reader of the configuration. Keys match regardless of letter case; an
// exact match wins over a case-insensitive one. Unknown keys and null values
// are ignored.
#include <nlohmann/json.hpp>

#include <functional>
#include <limits>
#include <vector>

#include "cmd/qv_roradere/conf/parse.hpp"
#include "pwgenerator/pwgenerator.hpp"

namespace conf {
namespace {

using J = nlohmann::ordered_json;
using Setter = std::function<errs::Status(const J&)>;
// Pairs a key with the setter that decodes a value into its bound destination; decodeObject picks
// the setter by key.
struct Field {
  std::string_view key;
  Setter set;
};

errs::Error typeErr(std::string_view key, std::string_view want, const J& v) {
  return errs::Error("json: key '" + std::string(key) + "': expected " + std::string(want) + ", got " +
                     std::string(v.type_name()));
}

// Keys are handled in document order, which ordered_json keeps. An exact match is tried over the
// whole list before any case-insensitive one, so "User" still reaches "user". The first failing
// setter stops decoding, and fields already set keep their values.
errs::Status decodeObject(const J& j, std::string_view what, const std::vector<Field>& fields) {
  if (!j.is_object()) return errs::Fail(typeErr(what, "an object", j));
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    const Field* match = nullptr;
    for (const Field& f : fields) {
      if (f.key == k) {
        match = &f;
        break;
      }
    }
    if (match == nullptr) {
      for (const Field& f : fields) {
        if (equalFold(f.key, k)) {
          match = &f;
          break;
        }
      }
    }
    // A null leaves the destination exactly as it was, including an optional that is already
    // present.
    if (match == nullptr || it.value().is_null()) continue;
    if (auto st = match->set(it.value()); !st) return st;
  }
  return {};
}

errs::Result<std::string> getString(std::string_view key, const J& v) {
  if (!v.is_string()) return errs::Fail(typeErr(key, "a string", v));
  return v.get<std::string>();
}

errs::Result<bool> getBool(std::string_view key, const J& v) {
  if (!v.is_boolean()) return errs::Fail(typeErr(key, "a boolean", v));
  return v.get<bool>();
}

errs::Result<uint64_t> getUint(std::string_view key, const J& v, uint64_t max) {
  // Non-negative JSON integers are stored as unsigned numbers and negative ones as signed; floats
  // such as 1.0 are neither, so they get the type error.
  if (!v.is_number_unsigned()) {
    if (v.is_number_integer()) return errs::Fail("json: key '" + std::string(key) + "': negative value");
    return errs::Fail(typeErr(key, "an unsigned integer", v));
  }
  uint64_t u = v.get<uint64_t>();
  // The cap comes from the destination type; for a uint16_t field, 70000 fails here instead of
  // being truncated.
  if (u > max) return errs::Fail("json: key '" + std::string(key) + "': " + std::to_string(u) + " out of range");
  return u;
}

errs::Result<int64_t> getInt64(std::string_view key, const J& v) {
  // An unsigned value above INT64_MAX is refused; smaller ones convert exactly.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return errs::Fail("json: key '" + std::string(key) + "': " + std::to_string(u) + " out of range");
    }
    return static_cast<int64_t>(u);
  }
  if (!v.is_number_integer()) return errs::Fail(typeErr(key, "an integer", v));
  return v.get<int64_t>();
}

// The whole list is built before assignment, so a bad element leaves the destination unchanged.
errs::Result<std::vector<std::string>> getStrings(std::string_view key, const J& v) {
  if (!v.is_array()) return errs::Fail(typeErr(key, "an array", v));
  std::vector<std::string> out;
  for (const J& e : v) {
    auto s = getString(key, e);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

// Helpers binding a key to a destination.
Field str(std::string_view k, std::string& dst) {
  // The destination is captured by reference, so the Field is only valid while that record lives;
  // every caller uses it at once inside decodeObject.
  return {k, [k, &dst](const J& v) -> errs::Status {
            auto s = getString(k, v);
            if (!s) return std::unexpected(s.error());
            dst = std::move(*s);
            return {};
          }};
}
Field optStr(std::string_view k, std::optional<std::string>& dst) {
  return {k, [k, &dst](const J& v) -> errs::Status {
            auto s = getString(k, v);
            if (!s) return std::unexpected(s.error());
            dst = std::move(*s);
            return {};
          }};
}
Field boolean(std::string_view k, bool& dst) {
  return {k, [k, &dst](const J& v) -> errs::Status {
            auto b = getBool(k, v);
            if (!b) return std::unexpected(b.error());
            dst = *b;
            return {};
          }};
}
template <class T>
Field uint(std::string_view k, T& dst) {
  return {k, [k, &dst](const J& v) -> errs::Status {
            auto u = getUint(k, v, std::numeric_limits<T>::max());
            if (!u) return std::unexpected(u.error());
            // getUint has already checked against T's maximum, so this cast cannot truncate.
            dst = static_cast<T>(*u);
            return {};
          }};
}
// JSON has no octal literals, so a mode must be written in decimal: 0755 is 493.
Field mode(std::string_view k, std::optional<uint32_t>& dst) {
  return {k, [k, &dst](const J& v) -> errs::Status {
            auto u = getUint(k, v, std::numeric_limits<uint32_t>::max());
            if (!u) return std::unexpected(u.error());
            dst = static_cast<uint32_t>(*u);
            return {};
          }};
}
Field strings(std::string_view k, std::vector<std::string>& dst) {
  return {k, [k, &dst](const J& v) -> errs::Status {
            auto l = getStrings(k, v);
            if (!l) return std::unexpected(l.error());
            dst = std::move(*l);
            return {};
          }};
}
Field optStrings(std::string_view k, std::optional<std::vector<std::string>>& dst) {
  return {k, [k, &dst](const J& v) -> errs::Status {
            auto l = getStrings(k, v);
            if (!l) return std::unexpected(l.error());
            dst = std::move(*l);
            return {};
          }};
}

errs::Status decodePerms(const J& j, std::string_view what, Perms& p) {
  return decodeObject(j, what, {mode("files", p.FileMode), mode("dirs", p.DirMode)});
}

errs::Status decodeGenOpts(const J& j, pwgenerator::GenOpts& g) {
  return decodeObject(j, "pwgen",
                      {boolean("do_alpha", g.Alpha),
                       boolean("do_numeric", g.Numeric),
                       boolean("do_symbols", g.Symbols),
                       boolean("do_extended", g.ExtendedSymbols),
                       uint("uppers", g.CountUpper),
                       uint("lowers", g.CountLower),
                       uint("numbers", g.CountNumbers),
                       uint("symbols", g.CountSymbols),
                       uint("extended", g.CountExtended),
                       {"disabled_chars",
                        [&g](const J& v) -> errs::Status {
                          auto s = getString("disabled_chars", v);
                          if (!s) return std::unexpected(s.error());
                          g.DisabledChars = pwgenerator::UnmarshalText(*s);
                          return {};
                        }},
                       uint("length_min", g.LengthMin),
                       uint("length_max", g.LengthMax),
                       uint("count", g.Count)});
}

errs::Status decodeAuth(const J& j, std::string_view what, Auth& a) {
  return decodeObject(
      j, what,
      {optStr("user", a.User),
       optStrings("auth_keys", a.AuthKeys),
       {"hostkeys",
        [&a](const J& v) -> errs::Status {
          // A hostkeys value replaces the whole list. Each element is decoded into a fresh
          // Hostkey, and the first bad element fails the key.
          if (!v.is_array()) return errs::Fail(typeErr("hostkeys", "an array", v));
          std::vector<Hostkey> keys;
          for (const J& e : v) {
            Hostkey hk;
            if (auto st = decodeObject(e, "hostkeys", {str("type", hk.KeyType), str("key", hk.Key)}); !st) return st;
            keys.push_back(std::move(hk));
          }
          a.Hostkeys = std::move(keys);
          return {};
        }},
       {"timeout", [&a](const J& v) -> errs::Status {
          auto t = getInt64("timeout", v);
          if (!t) return std::unexpected(t.error());
          a.Timeout = *t;
          return {};
        }}});
}

errs::Status decodeRemote(const J& j, Remote& r) {
  return decodeObject(j, "hosts",
                      {str("addr", r.Addr),
                       uint("port", r.Port),
                       {"auth",
                        [&r](const J& v) -> errs::Status {
                          // Emplacing only when absent means decoded fields are added to an
                          // existing Auth rather than resetting it.
                          if (!r.Auth) r.Auth.emplace();
                          return decodeAuth(v, "auth", *r.Auth);
                        }},
                       optStr("sync", r.RemoteSync),
                       boolean("ssh_only", r.SshOnly),
                       boolean("use_sudo", r.UseSudo)});
}

}  // namespace

errs::Status parseJson(std::string_view b, Config& c) {
  // The parser counts the open arrays and objects for us; the callback stops
  // it at the first one beyond the limit, before the value is built.
  struct TooDeep {};
  // nlohmann passes the number of containers already open, so the outermost object arrives with
  // depth 0. The container that arrives with depth 256 is therefore level 257 and is refused.
  auto limit = [](int depth, J::parse_event_t ev, J&) {
    if ((ev == J::parse_event_t::object_start || ev == J::parse_event_t::array_start) &&
        static_cast<size_t>(depth) >= maxNesting) {
      // Throwing from the callback aborts the parse. The private type lets this case be told apart
      // from ordinary parse errors.
      throw TooDeep{};
    }
    return true;
  };
  J doc;
  try {
    doc = J::parse(b.begin(), b.end(), limit);
  } catch (const TooDeep&) {
    return errs::Fail(errs::Error::Wrap("json", ErrNestingTooDeep));
  } catch (const std::exception& e) {
    // Syntax errors from the library arrive as exceptions and are returned with a "json:" prefix.
    return errs::Fail(std::string("json: ") + e.what());
  }
  // A document that is just null sets nothing and leaves c untouched.
  if (doc.is_null()) return {};
  // Any exception thrown while decoding is turned into a "json:" error rather than leaving the
  // reader.
  try {
    return decodeObject(doc, "config",
                        {{"pwgen",
                          [&c](const J& v) -> errs::Status {
                            if (!c.PwGenOpts) c.PwGenOpts.emplace();
                            return decodeGenOpts(v, *c.PwGenOpts);
                          }},
                         {"valid_uname",
                          [&c](const J& v) -> errs::Status {
                            auto s = getString("valid_uname", v);
                            if (!s) return std::unexpected(s.error());
                            // The pattern is compiled at load, so a bad username regex fails the
                            // whole parse.
                            auto re = compileRegex(*s);
                            if (!re) return std::unexpected(re.error());
                            c.ValidUname = *re;
                            return {};
                          }},
                         optStr("user_shell", c.UserShell),
                         optStr("gecos", c.GECOS),
                         {"home_perms", [&c](const J& v) { return decodePerms(v, "home_perms", c.Modes); }},
                         optStr("chroot", c.Chroot),
                         {"chroot_perms",
                          [&c](const J& v) -> errs::Status {
                            if (!c.ChrootModes) c.ChrootModes.emplace();
                            return decodePerms(v, "chroot_perms", *c.ChrootModes);
                          }},
                         optStrings("groups", c.Groups),
                         strings("admin_groups", c.AdminGroups),
                         strings("export_groups", c.ExportGroups),
                         {"default_auth",
                          [&c](const J& v) -> errs::Status {
                            if (!c.Auth) c.Auth.emplace();
                            return decodeAuth(v, "default_auth", *c.Auth);
                          }},
                         {"hosts", [&c](const J& v) -> errs::Status {
                            // Each element is decoded into a fresh Remote, so peers never inherit
                            // one another's fields. The first bad peer fails the key, and c.Hosts
                            // is replaced only when all of them decode.
                            if (!v.is_array()) return errs::Fail(typeErr("hosts", "an array", v));
                            std::vector<Remote> hosts;
                            for (const J& e : v) {
                              Remote r;
                              if (auto st = decodeRemote(e, r); !st) return st;
                              hosts.push_back(std::move(r));
                            }
                            c.Hosts = std::move(hosts);
                            return {};
                          }}});
  } catch (const std::exception& e) {
    return errs::Fail(std::string("json: ") + e.what());
  }
}

}  // namespace conf
