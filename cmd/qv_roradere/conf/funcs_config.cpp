/*
 * Turns configuration bytes or a file into a ready Config. The bytes are tried against each syntax
 * the suffix allows, and the first parser that accepts them produces a Config that Setup then
 * completes. Setup runs in a fixed order: the default auth, then each remote against it, then
 * built-in defaults, validation, and finally the configuring of every remote, stopping at the
 * first error. NewConfig canonicalises the path, reads the file, and records the path only on
 * success.
 */
#include "cmd/qv_roradere/conf/funcs_config.hpp"

#include <optional>

#include "cmd/qv_roradere/conf/consts.hpp"
#include "cmd/qv_roradere/conf/dump.hpp"
#include "cmd/qv_roradere/conf/funcs_auth.hpp"
#include "cmd/qv_roradere/conf/funcs_remote.hpp"
#include "cmd/qv_roradere/conf/parse.hpp"
#include "cmd/qv_roradere/conf/validate.hpp"
#include "logging/nulllogger.hpp"
#include "paths/paths.hpp"

namespace conf {
namespace {

// The trailing return covers a Syntax value outside the four listed.
errs::Status decode(Syntax s, std::string_view b, Config& c) {
  switch (s) {
    case Syntax::JSON:
      return parseJson(b, c);
    case Syntax::XML:
      return parseXml(b, c);
    case Syntax::TOML:
      return parseToml(b, c);
    case Syntax::YAML:
      return parseYaml(b, c);
  }
  return errs::Fail("unknown syntax");
}

void applyDefaults(Perms& p) {
  if (!p.FileMode) p.FileMode = defaultFileMode;
  if (!p.DirMode) p.DirMode = defaultDirMode;
}

void applyDefaults(Auth& a) {
  if (a.Timeout == 0) a.Timeout = defaultTimeout;
}

// Ports are defaulted only for remotes present in Hosts; a port of 0 counts as unset.
void applyDefaults(Config& c) {
  applyDefaults(c.Modes);
  if (c.ChrootModes) applyDefaults(*c.ChrootModes);
  if (c.Auth) applyDefaults(*c.Auth);
  if (c.Hosts) {
    for (Remote& r : *c.Hosts) {
      if (r.Port == 0) r.Port = defaultPort;
      if (r.Auth) applyDefaults(*r.Auth);
    }
  }
}

// A process-lifetime null logger lets Setup always log through c.log, and the pointer stays valid.
logging::Logger& discardLogger() {
  static logging::NullLogger l;
  return l;
}

}  // namespace

// Returns the suffix from the last dot, dot included. A dot followed by a slash belongs to a
// directory: "a.d/conf" gives "", "cfg.json" gives ".json", and a path without a dot gives "".
std::string suffixOf(std::string_view path) {
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return {};
  if (path.find('/', dot) != std::string_view::npos) return {};
  return std::string(path.substr(dot));
}

// A known suffix selects one parser. Anything else, the empty suffix included, tries all four in
// the order JSON, XML, TOML, YAML.
std::vector<Syntax> syntaxesFor(std::string_view sfx) {
  if (sfx == ".json") return {Syntax::JSON};
  if (sfx == ".xml") return {Syntax::XML};
  if (sfx == ".yml" || sfx == ".yaml") return {Syntax::YAML};
  if (sfx == ".toml" || sfx == ".ini" || sfx == ".conf") return {Syntax::TOML};
  return {Syntax::JSON, Syntax::XML, Syntax::TOML, Syntax::YAML};
}

errs::Status Setup(Config& c) {
  if (c.log == nullptr) c.log = &discardLogger();
  logging::Logger& log = *c.log;
  log.Debug("conf.Config.Setup: Starting setup.\nBefore setup:\n{}", dumpConfig(c));

  if (!c.PwGenOpts) c.PwGenOpts = defaultPwGen;

  if (c.Auth) {
    // The default auth is set up with no default of its own, so its empty fields fall back to the
    // process's user or the built-in values.
    if (auto st = setup(*c.Auth, log, nullptr); !st) {
      log.Err("conf.Config.Setup: Received error when setting up default auth: {}", st.error().Text());
      return st;
    }
    log.Debug("conf.Config.Setup: Default auth post-setup:\n{}", dumpAuth(&*c.Auth, 1));
  }

  // Taken after the default auth's setup, so remotes inherit its resolved user and canonical key
  // paths.
  const Auth* def = c.Auth ? &*c.Auth : nullptr;
  if (c.Hosts) {
    for (Remote& r : *c.Hosts) {
      r.log = c.log;
      if (auto st = setup(r, def); !st) {
        log.Err("conf.Config.Setup: Received error when setting up remote '{}:{}': {}", r.Addr, r.Port,
                st.error().Text());
        return st;
      }
    }
  }
  log.Debug("conf.Config.Setup: Remotes post-setup:\n{}", dumpRemotes(c.Hosts));

  // Built-in defaults are applied after the remotes' setup and before validation, so validation
  // sees filled modes, ports and timeouts.
  applyDefaults(c);
  log.Debug("conf.Config.Setup: Post default:\n{}", dumpConfig(c));

  if (auto st = validateConfig(c); !st) {
    log.Err("conf.Config.Setup: Received error when validating config: {}", st.error().Text());
    return st;
  }

  // Remotes are configured only once the whole configuration has validated.
  if (c.Hosts) {
    for (Remote& r : *c.Hosts) {
      if (auto st = config(r); !st) {
        log.Err("conf.Config.Setup: Received error when configuring remote '{}': {}", r.connStr, st.error().Text());
        return st;
      }
    }
  }
  log.Debug("conf.Config.Setup: Remotes post-config:\n{}", dumpRemotes(c.Hosts));
  log.Debug("conf.Config.Setup: Finished setup.");
  return {};
}

errs::Result<std::unique_ptr<Config>> NewConfigBytes(std::string_view b, const std::string& sfxHint,
                                                     logging::Logger& log) {
  const std::string sfx = suffixOf(sfxHint);
  log.Debug("conf.NewConfigBytes: Parsing {} config bytes with sfxHint '{}'.", b.size(), sfx);
  const std::vector<Syntax> syntaxes = syntaxesFor(sfx);
  log.Debug("conf.NewConfigBytes: Parsing config via {} parsers'.", syntaxes.size());
  // A reader that found its syntax nested too deeply says more than "no
  // syntax": when no other reader takes the document, that is the error.
  std::optional<errs::Error> tooDeep;
  // Each guess parses into a fresh Config, so fields set by a failed parser never reach the next
  // one.
  for (size_t i = 0; i < syntaxes.size(); ++i) {
    const size_t guess = i + 1;
    log.Debug("conf.NewConfigBytes: Parsing guess #{}...", guess);
    auto c = std::make_unique<Config>();
    if (auto st = decode(syntaxes[i], b, *c); !st) {
      log.Debug("conf.NewConfigBytes: Parsing guess #{} failed: {}", guess, st.error().Text());
      // Only the first nesting error is kept.
      if (!tooDeep && errs::Is(st.error(), ErrNestingTooDeep)) tooDeep = st.error();
      continue;
    }
    log.Debug("conf.NewConfigBytes: Succeeded on parser #{}.", guess);
    c->log = &log;
    // A Setup failure is returned at once, because the first syntax that parses decides. The
    // remaining syntaxes are not tried.
    if (auto st = Setup(*c); !st) {
      log.Err("conf.NewConfigBytes: Received error configuring Config: {}", st.error().Text());
      return std::unexpected(st.error());
    }
    log.Debug("conf.NewConfigBytes: Finished parsing {} config bytes with sfxHint '{}'.", b.size(), sfx);
    return c;
  }
  log.Err("conf.NewConfigBytes: Failed to properly parse config.");
  // When no parser accepts the bytes, a nesting error wins over the generic ErrBadConf.
  return errs::Fail(tooDeep ? *tooDeep : errs::ErrBadConf);
}

errs::Result<std::unique_ptr<Config>> NewConfig(const std::string& path, logging::Logger& log) {
  log.Debug("conf.NewConfig: Parsing config file '{}'.", path);
  std::string canon = path;
  // The canonical path is used for the read, for the suffix that chooses parsers, and for fpath.
  if (auto st = paths::RealPath(canon); !st) {
    log.Err("conf.NewConfig: Received error canonizing '{}': {}", path, st.error().Text());
    return std::unexpected(st.error());
  }
  auto content = readFileBytes(canon);
  if (!content) {
    log.Err("conf.NewConfig: Received error reading '{}': {}", canon, content.error().Text());
    return std::unexpected(content.error());
  }
  auto c = NewConfigBytes(*content, suffixOf(canon), log);
  if (!c) {
    log.Err("conf.NewConfig: Received error parsing '{}': {}", canon, c.error().Text());
    return c;
  }
  (*c)->fpath = canon;
  log.Debug("conf.NewConfig: Finished parsing config file '{}'.", canon);
  return c;
}

}  // namespace conf
