// Peers: connection strings, inherited authentication, and the load-time SSH
// client configuration (login user, keys, host-key algorithms, connect
// limit). Runs on the start-up thread only.
#pragma once

#include "cmd/qv_roradere/conf/types.hpp"
#include "errs/errs.hpp"

namespace conf {

// Forms r.connStr ("addr:port", a port of 0 counting as 22) and gives the
// peer its authentication: its own record set up against `defaultAuth`, else
// a copy of `defaultAuth`, else none (a warning; validation then fails).
// r.log must be set.
[[nodiscard]] errs::Status setup(Remote& r, const Auth* defaultAuth);

// Prepares r.cfg anew from the set-up and validated record: login user (a
// login user other than "root" makes the peer SSH-only), host-key algorithms,
// connect limit and the private keys. Failure: a key file that cannot be read
// or parsed. r.log must be set.
[[nodiscard]] errs::Status config(Remote& r);

}  // namespace conf
