// YAML reader of the configuration. Keys match exactly; unknown keys are
// ignored. Integers, modes and durations are parsed by our own code from the
// scalar text: a plain scalar "0660" or "0o660" is octal, "660" decimal; a
// duration must carry units ("30s"), a bare integer is refused.
#include <yaml-cpp/anchor.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <limits>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "cmd/qv_roradere/conf/parse.hpp"
#include "pwgenerator/pwgenerator.hpp"

namespace conf {
namespace {

using Node = YAML::Node;

errs::Error valErr(std::string_view key, std::string_view what) {
  return errs::Error("yaml: key '" + std::string(key) + "': " + std::string(what));
}

// A plain (unquoted, untagged) scalar: only these carry numbers and booleans.
bool isPlain(const Node& n) { return n.IsScalar() && (n.Tag() == "?" || n.Tag().empty()); }

errs::Result<std::string> getString(std::string_view key, const Node& n) {
  if (!n.IsScalar()) return errs::Fail(valErr(key, "expected a scalar"));
  return n.Scalar();
}

errs::Result<bool> getBool(std::string_view key, const Node& n) {
  if (isPlain(n)) {
    const std::string& s = n.Scalar();
    if (s == "true" || s == "True" || s == "TRUE") return true;
    if (s == "false" || s == "False" || s == "FALSE") return false;
  }
  return errs::Fail(valErr(key, "expected a boolean"));
}

errs::Result<uint64_t> getUint(std::string_view key, const Node& n, uint64_t max) {
  if (!isPlain(n)) return errs::Fail(valErr(key, "expected an integer"));
  auto u = parseUintText(n.Scalar(), max);
  if (!u) return std::unexpected(valErr(key, u.error().Text()));
  return *u;
}

errs::Result<int64_t> getDuration(std::string_view key, const Node& n) {
  if (!n.IsScalar()) return errs::Fail(valErr(key, "expected a duration"));
  if (isPlain(n) &&
      parseIntText(n.Scalar(), std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max())) {
    return errs::Fail(valErr(key, "a duration needs a unit, got the bare integer '" + n.Scalar() + "'"));
  }
  auto d = parseDurationText(n.Scalar());
  if (!d) return std::unexpected(valErr(key, d.error().Text()));
  return *d;
}

errs::Result<std::vector<std::string>> getStrings(std::string_view key, const Node& n) {
  if (!n.IsSequence()) return errs::Fail(valErr(key, "expected a sequence"));
  std::vector<std::string> out;
  for (const Node& e : n) {
    auto s = getString(key, e);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

// Calls `f(key, value)` for each entry of the mapping `n` whose value is not
// null. A null `n` is an empty mapping.
template <class F>
errs::Status eachEntry(std::string_view what, const Node& n, F&& f) {
  if (n.IsNull()) return {};
  if (!n.IsMap()) return errs::Fail(valErr(what, "expected a mapping"));
  for (auto it = n.begin(); it != n.end(); ++it) {
    if (!it->first.IsScalar() || it->second.IsNull()) continue;
    if (auto st = f(it->first.Scalar(), it->second); !st) return st;
  }
  return {};
}

#define QV_TRY_SET(dst, expr)                    \
  do {                                           \
    auto r_ = (expr);                            \
    if (!r_) return std::unexpected(r_.error()); \
    dst = std::move(*r_);                        \
  } while (0)

errs::Status decodePerms(std::string_view what, const Node& n, Perms& p) {
  return eachEntry(what, n, [&p](const std::string& k, const Node& v) -> errs::Status {
    if (k == "Files") QV_TRY_SET(p.FileMode, getUint(k, v, std::numeric_limits<uint32_t>::max()));
    if (k == "Directories") QV_TRY_SET(p.DirMode, getUint(k, v, std::numeric_limits<uint32_t>::max()));
    return {};
  });
}

errs::Status decodeGenOpts(const Node& n, pwgenerator::GenOpts& g) {
  constexpr uint64_t u64 = std::numeric_limits<uint64_t>::max();
  return eachEntry("Password Generation", n, [&g](const std::string& k, const Node& v) -> errs::Status {
    if (k == "Letters") QV_TRY_SET(g.Alpha, getBool(k, v));
    if (k == "Numbers") QV_TRY_SET(g.Numeric, getBool(k, v));
    if (k == "Symbols") QV_TRY_SET(g.Symbols, getBool(k, v));
    if (k == "Extended Symbols") QV_TRY_SET(g.ExtendedSymbols, getBool(k, v));
    if (k == "Number of Uppercase Letters") QV_TRY_SET(g.CountUpper, getUint(k, v, u64));
    if (k == "Number of Lowercase Letters") QV_TRY_SET(g.CountLower, getUint(k, v, u64));
    if (k == "Number of Numeric Characters") QV_TRY_SET(g.CountNumbers, getUint(k, v, u64));
    if (k == "Number of Symbols") QV_TRY_SET(g.CountSymbols, getUint(k, v, u64));
    if (k == "Number of Extended Symbols") QV_TRY_SET(g.CountExtended, getUint(k, v, u64));
    if (k == "Disabled CharSet") {
      auto s = getString(k, v);
      if (!s) return std::unexpected(s.error());
      g.DisabledChars = pwgenerator::UnmarshalText(*s);
    }
    if (k == "Minimum Length") QV_TRY_SET(g.LengthMin, getUint(k, v, u64));
    if (k == "Maximum Length") QV_TRY_SET(g.LengthMax, getUint(k, v, u64));
    if (k == "Number of Passwords") QV_TRY_SET(g.Count, getUint(k, v, u64));
    return {};
  });
}

errs::Status decodeAuth(std::string_view what, const Node& n, Auth& a) {
  return eachEntry(what, n, [&a](const std::string& k, const Node& v) -> errs::Status {
    if (k == "Remote User") QV_TRY_SET(a.User, getString(k, v));
    if (k == "Authentication Keys") QV_TRY_SET(a.AuthKeys, getStrings(k, v));
    if (k == "Known Hostkeys") {
      if (!v.IsSequence()) return errs::Fail(valErr(k, "expected a sequence"));
      std::vector<Hostkey> keys;
      for (const Node& e : v) {
        Hostkey hk;
        auto st = eachEntry(k, e, [&hk](const std::string& kk, const Node& vv) -> errs::Status {
          if (kk == "Key Type") QV_TRY_SET(hk.KeyType, getString(kk, vv));
          if (kk == "Key") QV_TRY_SET(hk.Key, getString(kk, vv));
          return {};
        });
        if (!st) return st;
        keys.push_back(std::move(hk));
      }
      a.Hostkeys = std::move(keys);
    }
    if (k == "Connection Timeout") QV_TRY_SET(a.Timeout, getDuration(k, v));
    return {};
  });
}

errs::Status decodeRemote(const Node& n, Remote& r) {
  return eachEntry("Remote Hosts", n, [&r](const std::string& k, const Node& v) -> errs::Status {
    if (k == "Address") QV_TRY_SET(r.Addr, getString(k, v));
    if (k == "Port") QV_TRY_SET(r.Port, getUint(k, v, std::numeric_limits<uint16_t>::max()));
    if (k == "Authentication") {
      if (!r.Auth) r.Auth.emplace();
      if (auto st = decodeAuth(k, v, *r.Auth); !st) return st;
    }
    if (k == "Remote Sync Binary Path") QV_TRY_SET(r.RemoteSync, getString(k, v));
    if (k == "SSH Only?") QV_TRY_SET(r.SshOnly, getBool(k, v));
    if (k == "Use Sudo?") QV_TRY_SET(r.UseSudo, getBool(k, v));
    return {};
  });
}

errs::Status decodeConfig(const Node& root, Config& c) {
  return eachEntry("config", root, [&c](const std::string& k, const Node& v) -> errs::Status {
    if (k == "Password Generation") {
      if (!c.PwGenOpts) c.PwGenOpts.emplace();
      if (auto st = decodeGenOpts(v, *c.PwGenOpts); !st) return st;
    }
    if (k == "Valid Username") {
      auto s = getString(k, v);
      if (!s) return std::unexpected(s.error());
      QV_TRY_SET(c.ValidUname, compileRegex(*s));
    }
    if (k == "User Shell") QV_TRY_SET(c.UserShell, getString(k, v));
    if (k == "GECOS") QV_TRY_SET(c.GECOS, getString(k, v));
    if (k == "Home Permissions") {
      if (auto st = decodePerms(k, v, c.Modes); !st) return st;
    }
    if (k == "Chroot Root") QV_TRY_SET(c.Chroot, getString(k, v));
    if (k == "Chroot Home Permissions") {
      if (!c.ChrootModes) c.ChrootModes.emplace();
      if (auto st = decodePerms(k, v, *c.ChrootModes); !st) return st;
    }
    if (k == "Groups") QV_TRY_SET(c.Groups, getStrings(k, v));
    if (k == "Admin Groups") QV_TRY_SET(c.AdminGroups, getStrings(k, v));
    if (k == "Exporter Groups") QV_TRY_SET(c.ExportGroups, getStrings(k, v));
    if (k == "Default Authentication") {
      if (!c.Auth) c.Auth.emplace();
      if (auto st = decodeAuth(k, v, *c.Auth); !st) return st;
    }
    if (k == "Remote Hosts") {
      if (!v.IsSequence()) return errs::Fail(valErr(k, "expected a sequence"));
      std::vector<Remote> hosts;
      for (const Node& e : v) {
        Remote r;
        if (auto st = decodeRemote(e, r); !st) return st;
        hosts.push_back(std::move(r));
      }
      c.Hosts = std::move(hosts);
    }
    return {};
  });
}

#undef QV_TRY_SET

// How much content all aliases of a document may stand for together: the
// decoder copies an aliased node once per alias that reaches it, so a few
// nested aliases would otherwise make it copy without end. Each node counts
// 1, each scalar 1 more per byte.
constexpr uint64_t maxAliasExpansion = uint64_t{1} << 20;

// Thrown by Limits to stop the parser.
struct Refused {
  errs::Error err;
};

// Follows the parser's events of the first document without building
// anything: refuses a collection nested more than maxNesting levels deep
// (when it starts, so the parser's own recursion never goes further), an
// alias of a node that contains it, and aliases that stand for more than
// maxAliasExpansion in all.
class Limits : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override { leaf(anchor, 1); }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, const std::string& value) override {
    leaf(anchor, 1 + value.size());
  }
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    auto it = sizes_.find(anchor);
    if (it == sizes_.end()) throw Refused{errs::Error("yaml: an alias refers to a node that contains it")};
    expanded_ = std::min(expanded_ + it->second, maxAliasExpansion + 1);
    if (expanded_ > maxAliasExpansion) {
      throw Refused{errs::Error("yaml: aliases stand for more than " + std::to_string(maxAliasExpansion) +
                                " nodes and scalar bytes")};
    }
    add(it->second);
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(anchor);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    open(anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  struct Open {
    YAML::anchor_t anchor;
    uint64_t size;  // of the collection so far, aliases expanded
  };

  void open(YAML::anchor_t anchor) {
    if (open_.size() >= maxNesting) throw Refused{errs::Error::Wrap("yaml", ErrNestingTooDeep)};
    open_.push_back(Open{anchor, 1});
  }
  void close() {
    Open o = open_.back();
    open_.pop_back();
    if (o.anchor != YAML::NullAnchor) sizes_[o.anchor] = o.size;
    add(o.size);
  }
  void leaf(YAML::anchor_t anchor, uint64_t size) {
    if (anchor != YAML::NullAnchor) sizes_[anchor] = size;
    add(size);
  }
  // Sizes saturate just above the limit, so no sum overflows.
  void add(uint64_t size) {
    if (!open_.empty()) open_.back().size = std::min(open_.back().size + size, maxAliasExpansion + 1);
  }

  std::vector<Open> open_;
  std::unordered_map<YAML::anchor_t, uint64_t> sizes_;  // of finished anchored nodes
  uint64_t expanded_ = 0;
};

}  // namespace

errs::Status parseYaml(std::string_view b, Config& c) {
  try {
    // First the limits, from the parser's events; only then the node tree
    // (yaml-cpp parses by recursive descent, one level per collection).
    const std::string text(b);
    {
      std::istringstream in(text);
      YAML::Parser p(in);
      Limits limits;
      p.HandleNextDocument(limits);
    }
    Node root = YAML::Load(text);
    return decodeConfig(root, c);
  } catch (const Refused& r) {
    return errs::Fail(r.err);
  } catch (const std::exception& e) {
    return errs::Fail(std::string("yaml: ") + e.what());
  }
}

}  // namespace conf
