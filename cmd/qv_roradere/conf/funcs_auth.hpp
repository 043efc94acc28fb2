// Authentication records: inheritance from the default authentication, and
// the load-time half of each peer's SSH client configuration (the private
// keys read and checked, the host-key algorithm list). Runs on the start-up
// thread only; a prepared SshState is read-only afterwards.
#pragma once

#include <libssh/libssh.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/qv_roradere/conf/types.hpp"
#include "errs/errs.hpp"
#include "logging/logger.hpp"

namespace conf {

// Public-key authentication offering the private keys read from AuthKeys, in
// list order. The keys are shared (copies of the method share them).
struct sshAuthMethod {
  std::vector<std::string> paths;                     // where each key came from
  std::vector<std::shared_ptr<ssh_key_struct>> keys;  // private keys, same order
};

// A peer's prepared SSH client configuration (Remote::cfg).
struct SshState {
  std::string user;                                      // login user on the peer
  sshAuthMethod auth;                                    // the one authentication method
  std::optional<std::vector<std::string>> hostKeyAlgos;  // accepted host-key algorithms; unset = library default
  int64_t connectTimeout = 0;                            // TCP connect limit, nanoseconds
  std::string host;                                      // address to dial, unbracketed
  uint16_t port = 0;
};

// The user the process runs as (effective uid): name and home directory.
struct processUser {
  std::string name;
  std::string home;
};
using UserLookup = std::function<errs::Result<processUser>()>;
// Test seam: replaces the look-up of the process's user; returns the previous
// one. The default reads the password database for geteuid().
UserLookup SetUserLookup(UserLookup fn);
[[nodiscard]] errs::Result<processUser> lookupProcessUser();

// Fills what `a` lacks from `defaultAuth` (may be null), the login user
// (default's, else the process's user when present-but-empty, else "root"),
// the built-in key file, and canonicalises every key path in place. Failure:
// the process's user cannot be looked up, or a key path cannot be made
// absolute. `log` is used for the duration of the call.
[[nodiscard]] errs::Status setup(Auth& a, logging::Logger& log, const Auth* defaultAuth);

// Reads and parses every key file of `a.AuthKeys`. Failure: the first file
// that cannot be read, or that is not an unencrypted private key (a
// passphrase-protected key is refused without ever prompting); the error
// names the file.
[[nodiscard]] errs::Result<sshAuthMethod> toSshAuth(const Auth& a, logging::Logger& log);

// The host-key algorithms to accept, from the configured host-key types in
// order, each once; "ssh-rsa" stands for "rsa-sha2-512", "rsa-sha2-256",
// "ssh-rsa". Unset when the Hostkeys list is absent.
[[nodiscard]] std::optional<std::vector<std::string>> toHkTypeSlice(const Auth& a);

}  // namespace conf
