/*
 * Builds each peer's dial address, connection string, inherited authentication and SSH client
 * state. setup runs first: it forms connStr and gives the peer an Auth, either its own record set
 * up against the default or a copy of the default. config then reads that Auth into a freshly made
 * SshState (host, port, login user, host-key algorithms, connect limit, key-based auth method) and
 * stores it in r.cfg. config depends on setup having run, and both dereference r.log without
 * checking it.
 */
#include "cmd/qv_roradere/conf/funcs_remote.hpp"

#include <arpa/inet.h>

#include "cmd/qv_roradere/conf/consts.hpp"
#include "cmd/qv_roradere/conf/dump.hpp"
#include "cmd/qv_roradere/conf/funcs_auth.hpp"

namespace conf {
namespace {

// inet_pton reads c_str() only up to the first NUL, so a text such as "::1" followed by a NUL and
// more bytes would parse as "::1"; refusing any embedded NUL stops such a truncated text from
// counting as IPv6.
bool isIPv6(const std::string& addr) {
  unsigned char buf[16];
  return addr.find('\0') == std::string::npos && inet_pton(AF_INET6, addr.c_str(), buf) == 1;
}

}  // namespace

// IPv6 literals get brackets so the port colon stays unambiguous: Addr "::1" with Port 2222 gives
// "[::1]:2222", while "host" with Port 0 gives "host:" followed by defaultPort.
std::string Remote::DialAddr() const {
  uint16_t port = Port == 0 ? defaultPort : Port;
  if (isIPv6(Addr)) return "[" + Addr + "]:" + std::to_string(port);
  return Addr + ":" + std::to_string(port);
}

errs::Status setup(Remote& r, const Auth* def) {
  logging::Logger& log = *r.log;
  // Unlike DialAddr, connStr never brackets IPv6 addresses; it only names the peer in log and
  // error text.
  r.connStr = r.Addr + ":" + std::to_string(r.Port == 0 ? defaultPort : r.Port);
  log.Debug("conf.Remote.setup: Starting setup for '{}'\nDefault auth:\n{}.", r.connStr, dumpAuth(def, 1));
  if (r.Auth) {
    log.Debug("conf.Remote.setup: Auth already defined for '{}'; setting up.", r.connStr);
    if (auto st = setup(*r.Auth, log, def); !st) {
      log.Err("conf.Remote.setup: Received error configuring auth for remote '{}': {}", r.connStr, st.error().Text());
      return st;
    }
  } else if (def != nullptr) {
    log.Debug("conf.Remote.setup: Auth undefined for '{}'; using default auth.", r.connStr);
    // The peer gets its own copy, so config later changing a.User (filling an empty user) changes
    // this peer only, not the default.
    r.Auth = *def;
  } else {
    log.Warning("conf.Remote.setup: Auth undefined for '{}' and no default auth specified.", r.connStr);
  }
  log.Debug("conf.Remote.setup: Finished setup for '{}':\n{}", r.connStr, dumpRemote(r, 1));
  return {};
}

errs::Status config(Remote& r) {
  logging::Logger& log = *r.log;
  log.Debug("conf.Remote.config: Starting configure for '{}'.", r.connStr);
  // A fresh state is made on every call, so a repeated Setup replaces the earlier configuration
  // instead of adding to it.
  auto st = std::make_shared<SshState>();
  r.cfg = st;
  st->host = r.Addr;
  st->port = r.Port == 0 ? defaultPort : r.Port;
  if (!r.Auth) {
    errs::Error err("remote '" + r.connStr + "' has no authentication");
    log.Err("conf.Remote.config: {}", err.Text());
    return errs::Fail(err);
  }
  Auth& a = *r.Auth;
  st->connectTimeout = a.Timeout;
  if (a.User) {
    // An empty user stands for the process's user. The looked-up name is written back into a.User,
    // so a later run finds it already filled.
    if (a.User->empty()) {
      auto cur = lookupProcessUser();
      if (!cur) {
        log.Err("conf.Remote.config: Received error fetching current user: {}", cur.error().Text());
        return std::unexpected(cur.error());
      }
      a.User = cur->name;
    }
    st->user = *a.User;
    // SshOnly is only ever set here, never cleared.
    if (st->user != defaultRemoteUser) r.SshOnly = true;
  } else {
    st->user = std::string(defaultRemoteUser);
  }
  // Host-key algorithms are set only when the list exists and is non-empty; otherwise SshState
  // keeps whatever it starts with.
  if (auto algos = toHkTypeSlice(a); algos && !algos->empty()) st->hostKeyAlgos = std::move(algos);
  auto method = toSshAuth(a, log);
  if (!method) {
    log.Err("conf.Remote.config: Received error turning the private keys of '{}' into an authentication method: {}",
            r.connStr, method.error().Text());
    return std::unexpected(method.error());
  }
  st->auth = std::move(*method);
  log.Debug("conf.Remote.config: Remote '{}' is configured.", r.connStr);
  return {};
}

}  // namespace conf
