// The connection to one peer: TCP within the peer's time limit, the SSH
// handshake with the prepared client configuration, the host-key check,
// public-key authentication and, when asked for, an SFTP session. Every
// blocking step runs under the connection's watchdog. A connection serves
// one fetch on one thread.
#pragma once

#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "cmd/qv_roradere/conf/remote/watchdog.hpp"
#include "cmd/qv_roradere/conf/types.hpp"
#include "errs/errs.hpp"

namespace conf {

// An open connection and its SFTP session. close(), and the destructor,
// close the SFTP session first, then the SSH connection; both are safe to
// call on a connection that is closed or was never opened.
class Conn {
 public:
  Conn() = default;
  ~Conn() { close(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  void closeSftp();
  void close();

  ssh_session client = nullptr;
  sftp_session sftpClient = nullptr;
  int sock = -1;                    // the TCP connection (the session's once the handshake began)
  std::unique_ptr<Watchdog> watch;  // set once the TCP connection stands
};

// Opens the connection to `r` into `c` (which must be closed), with an SFTP
// session when `doSftp` is set. r.cfg must be set up. Failure: the TCP
// connection, the handshake, the host key, the authentication or the SFTP
// start failed or took longer than the peer's time limit; `c` is then
// closed. Logs on r.log.
[[nodiscard]] errs::Status connect(const Remote& r, bool doSftp, Conn& c);

// The time limit of every step on the connection to `r`: its configured
// Timeout, the built-in 30 s when that is not positive.
[[nodiscard]] std::chrono::nanoseconds stepLimit(const Remote& r);

// A TCP connection to `host` (a name or an address) and `port` within
// `limit`, name resolution included; every address the name has is tried in
// turn with what remains of the limit. Returns the connected socket
// (blocking, close-on-exec). Errors read "dial tcp <host:port>: <reason>".
[[nodiscard]] errs::Result<int> dialTcp(const std::string& host, uint16_t port, std::chrono::nanoseconds limit);

// The error of a failed library call on the connection: the watchdog's
// when it cut the step, else `what` and the library's text.
[[nodiscard]] errs::Error connError(const Conn& c, std::string_view what);

// The text of an SFTP status code ("no such file").
[[nodiscard]] std::string sftpErrorText(int code);

}  // namespace conf
