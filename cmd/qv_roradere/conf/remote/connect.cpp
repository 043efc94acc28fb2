/*
 * Opens an SSH connection to one peer. dialTcp resolves the name and tries each address against a
 * single deadline. connect() then hands the socket to a libssh session configured by setOptions,
 * runs the handshake, and checks the host key through hostkeyCb. After that it authenticates with
 * the configured keys and, when asked, starts SFTP. Each blocking library call runs inside a
 * WatchedStep on the Conn's Watchdog. Every failure passes through Conn::close(), which frees
 * SFTP, then the SSH session, then a socket the session never took over.
 */
#include "cmd/qv_roradere/conf/remote/connect.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "cmd/qv_roradere/conf/consts.hpp"
#include "cmd/qv_roradere/conf/funcs_auth.hpp"
#include "cmd/qv_roradere/conf/remote/hostkey.hpp"
#include "cmd/qv_roradere/conf/remote/logger.hpp"

namespace conf {
namespace {

using Clock = std::chrono::steady_clock;

std::string joinHostPort(const std::string& host, uint16_t port) {
  // A colon means an IPv6 literal; brackets keep the port separable, so "::1" and 22 give
  // "[::1]:22".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// Milliseconds left until `deadline`, rounded up, at least 0.
int msLeft(Clock::time_point deadline) {
  // Rounding up means 0.4 ms left becomes 1 rather than 0, which poll would treat as "return at
  // once". The clamp fits poll's int timeout.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
}

// Owns the address list; it is freed by whoever drops the last shared_ptr, the caller or the
// resolver thread.
struct Resolved {
  int rc = 0;
  addrinfo* list = nullptr;
  ~Resolved() {
    if (list != nullptr) freeaddrinfo(list);
  }
};

// getaddrinfo on a thread of its own, so that a resolver that does not
// answer cannot hold the caller past its deadline. A late answer is freed by
// that thread.
errs::Result<std::shared_ptr<Resolved>> resolve(const std::string& host, uint16_t port, Clock::time_point deadline) {
  // Shared by the caller and the detached thread, so it outlives whichever of them finishes first.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::shared_ptr<Resolved> res = std::make_shared<Resolved>();
  };
  auto sh = std::make_shared<Shared>();
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // The port is always numeric, so no service lookup happens.
  hints.ai_flags = AI_NUMERICSERV;
  // An address needs no resolver.
  hints.ai_flags |= AI_NUMERICHOST;
  const std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &sh->res->list) == 0) return sh->res;
  // Reset so the destructor never frees whatever the failed numeric attempt left there.
  sh->res->list = nullptr;
  hints.ai_flags &= ~AI_NUMERICHOST;
  try {
    // Everything is captured by value, because the thread may outlive this call.
    std::thread([sh, host, service, hints] {
      addrinfo* list = nullptr;
      int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
      std::lock_guard<std::mutex> g(sh->mu);
      sh->res->rc = rc;
      sh->res->list = list;
      sh->done = true;
      sh->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return errs::Fail(std::string("lookup ") + host + ": " + e.what());
  }
  std::unique_lock<std::mutex> lk(sh->mu);
  // On timeout the thread keeps running; its later answer lands in sh->res and is freed when the
  // thread's reference goes.
  if (!sh->cv.wait_until(lk, deadline, [&] { return sh->done; })) return errs::Fail("lookup " + host + ": i/o timeout");
  if (sh->res->rc != 0) return errs::Fail("lookup " + host + ": " + gai_strerror(sh->res->rc));
  return sh->res;
}

// One address: 0 and the connected socket, or the errno (ETIMEDOUT when the
// deadline passed).
int dialOne(const addrinfo& ai, Clock::time_point deadline, int& out) {
  // The socket is nonblocking so that the wait for connect can be bounded by the deadline through
  // poll.
  int fd = socket(ai.ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  int rc = ::connect(fd, ai.ai_addr, ai.ai_addrlen);
  if (rc != 0 && errno != EINPROGRESS) {
    int e = errno;
    close(fd);
    return e;
  }
  if (rc != 0) {
    pollfd p{fd, POLLOUT, 0};
    for (;;) {
      int n = poll(&p, 1, msLeft(deadline));
      // The wait is retried after a signal, with the time recomputed from the deadline.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int e = errno;
        close(fd);
        return e;
      }
      if (n == 0) {
        close(fd);
        return ETIMEDOUT;
      }
      break;
    }
    int soErr = 0;
    socklen_t len = sizeof(soErr);
    // Writability only says the attempt ended; SO_ERROR says whether it succeeded.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
    if (soErr != 0) {
      close(fd);
      return soErr;
    }
  }
  int flags = fcntl(fd, F_GETFL);
  // The caller gets a blocking socket, as dialTcp promises; later time limits come from the
  // watchdog and the session timeout.
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    int e = errno;
    close(fd);
    return e;
  }
  // Requests and answers are small and go back and forth.
  int one = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  out = fd;
  return 0;
}

// The peer's socket address as text: "127.0.0.1:22", "[::1]:22".
std::string peerAddr(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "unknown address";
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof(buf));
    return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof(buf));
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return "unknown address";
}

void ensureLibssh() {
  static std::once_flag once;
  // call_once runs ssh_init once per process, even with concurrent first callers.
  std::call_once(once, [] { (void)ssh_init(); });
}

// Comma-separated, the form SSH_OPTIONS_HOSTKEYS takes: {"a","b"} gives "a,b".
std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) {
    if (!out.empty()) out += ",";
    out += s;
  }
  return out;
}

// The session's settings: nothing from the user's ~/.ssh/config, no
// identity but the configured keys, the known-hosts files of the effective
// user and of the system, the host-key algorithms of the configuration.
errs::Status setOptions(const Remote& r, ssh_session s, int fd) {
  const SshState& cfg = *r.cfg;
  auto limit = stepLimit(r) + std::chrono::seconds(1);  // the watchdog acts first
  long secs = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
  // With a 2.5 s step limit, the limit here is 3.5 s, giving secs 3 and usecs 500000; a 30 s limit
  // gives 31 and 0.
  long usecs = static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(limit).count() % 1000000);
  bool readConfigFiles = false;
  int verbosity = SSH_LOG_NOLOG;
  // Without a home directory this path is used, so no per-user keys or known hosts are found.
  std::string sshDir = "/nonexistent";
  if (auto u = lookupProcessUser(); u && !u->home.empty()) sshDir = u->home + "/.ssh";
  const std::string known = sshDir + "/known_hosts";
  // Local copies, because ssh_options_set reads the int and socket values through pointers.
  int port = cfg.port;
  socket_t sock = fd;
  struct Opt {
    ssh_options_e what;
    const void* value;
    const char* name;
  };
  // Held as a table so one loop sets every option and its error names the one that failed.
  const Opt opts[] = {
      {SSH_OPTIONS_PROCESS_CONFIG, &readConfigFiles, "config processing"},
      {SSH_OPTIONS_LOG_VERBOSITY, &verbosity, "log verbosity"},
      {SSH_OPTIONS_HOST, cfg.host.c_str(), "host"},
      {SSH_OPTIONS_PORT, &port, "port"},
      {SSH_OPTIONS_USER, cfg.user.c_str(), "user"},
      {SSH_OPTIONS_SSH_DIR, sshDir.c_str(), "ssh directory"},
      {SSH_OPTIONS_KNOWNHOSTS, known.c_str(), "known-hosts file"},
      {SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/etc/ssh/ssh_known_hosts", "global known-hosts file"},
      {SSH_OPTIONS_TIMEOUT, &secs, "timeout"},
      {SSH_OPTIONS_TIMEOUT_USEC, &usecs, "timeout"},
      {SSH_OPTIONS_FD, &sock, "socket"},
  };
  for (const Opt& o : opts) {
    if (ssh_options_set(s, o.what, o.value) != SSH_OK) {
      return errs::Fail(std::string("ssh: cannot set the ") + o.name + ": " + ssh_get_error(s));
    }
  }
  // An empty or absent list leaves libssh's default host-key algorithms in place.
  if (cfg.hostKeyAlgos && !cfg.hostKeyAlgos->empty()) {
    const std::string algos = joined(*cfg.hostKeyAlgos);
    if (ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, algos.c_str()) != SSH_OK) {
      return errs::Fail("ssh: cannot use the host-key algorithms '" + algos + "': " + ssh_get_error(s));
    }
  }
  return {};
}

// Public-key authentication offering the configured keys in order, then
// the banner the peer sent, if any.
errs::Status authenticate(const Remote& r, Conn& c) {
  const sshAuthMethod& m = r.cfg->auth;
  // Starts as denied, so with no keys the error reads "none of the 0 offered key(s)".
  int rc = SSH_AUTH_DENIED;
  {
    WatchedStep step(*c.watch, "authentication");
    for (const auto& key : m.keys) {
      rc = ssh_userauth_publickey(c.client, nullptr, key.get());
      // Success or a hard error ends the loop; any other result, partial included, moves on to the
      // next key.
      if (rc == SSH_AUTH_SUCCESS || rc == SSH_AUTH_ERROR) break;
    }
  }
  // The banner is fetched whatever the outcome, after the watched step has ended.
  if (char* banner = ssh_get_issue_banner(c.client); banner != nullptr) {
    (void)bannerCb(r, banner);
    ssh_string_free_char(banner);
  }
  if (rc == SSH_AUTH_SUCCESS) return {};
  if (rc == SSH_AUTH_ERROR) return errs::Fail(connError(c, "ssh: authentication failed"));
  return errs::Fail("ssh: unable to authenticate as '" + r.cfg->user + "': the peer accepted none of the " +
                    std::to_string(m.keys.size()) + " offered key(s)");
}

}  // namespace

std::chrono::nanoseconds stepLimit(const Remote& r) {
  // The timeout is in nanoseconds. Without a cfg, or with a value of zero or below, defaultTimeout
  // applies.
  int64_t ns = r.cfg && r.cfg->connectTimeout > 0 ? r.cfg->connectTimeout : defaultTimeout;
  return std::chrono::nanoseconds(ns);
}

errs::Result<int> dialTcp(const std::string& host, uint16_t port, std::chrono::nanoseconds limit) {
  const std::string what = "dial tcp " + joinHostPort(host, port);
  const auto deadline = Clock::now() + limit;
  auto res = resolve(host, port, deadline);
  if (!res) return errs::Fail(what + ": " + res.error().Text());
  // ENOENT stands when the resolver returned no addresses at all.
  int lastErr = ENOENT;
  for (const addrinfo* ai = (*res)->list; ai != nullptr; ai = ai->ai_next) {
    int fd = -1;
    lastErr = dialOne(*ai, deadline, fd);
    if (lastErr == 0) return fd;
    // The deadline is shared, so after a timeout the remaining addresses would have no time. Other
    // errors move on to the next address.
    if (lastErr == ETIMEDOUT) break;
  }
  if (lastErr == ETIMEDOUT) return errs::Fail(what + ": i/o timeout after " + limitText(limit));
  return errs::Fail(errs::FromErrno(what + ": connect", lastErr));
}

std::string sftpErrorText(int code) {
  switch (code) {
    case SSH_FX_EOF:
      return "end of file";
    case SSH_FX_NO_SUCH_FILE:
      return "no such file";
    case SSH_FX_PERMISSION_DENIED:
      return "permission denied";
    case SSH_FX_FAILURE:
      return "failure";
    case SSH_FX_BAD_MESSAGE:
      return "bad message";
    case SSH_FX_NO_CONNECTION:
      return "no connection";
    case SSH_FX_CONNECTION_LOST:
      return "connection lost";
    case SSH_FX_OP_UNSUPPORTED:
      return "operation unsupported";
    default:
      // Codes not listed come back as their number, e.g. "error 42".
      return "error " + std::to_string(code);
  }
}

errs::Error connError(const Conn& c, std::string_view what) {
  // When the watchdog cut the step, the library's own error is only a consequence, so the timeout
  // is reported instead.
  if (c.watch && c.watch->fired()) return errs::Error::Wrap(what, c.watch->timeoutError());
  const char* text = c.client != nullptr ? ssh_get_error(c.client) : nullptr;
  if (text == nullptr || *text == '\0') text = "unknown error";
  return errs::Error(std::string(what) + ": " + text);
}

void Conn::closeSftp() {
  if (sftpClient == nullptr) return;
  // Freeing the SFTP session can block on the peer, so it is run as a watched step.
  if (watch) watch->begin("closing the SFTP session");
  sftp_free(sftpClient);
  sftpClient = nullptr;
  if (watch) watch->end();
}

void Conn::close() {
  closeSftp();
  if (client != nullptr) {
    if (watch) watch->begin("closing the connection");
    ssh_disconnect(client);
    ssh_free(client);
    client = nullptr;
    if (watch) watch->end();
  }
  // The session closes the socket it took over; one it never took (a
  // failure before the handshake began) is closed here.
  if (sock >= 0 && watch && watch->watches(sock)) ::close(sock);
  // Cleared so that a second close() finds nothing to release.
  sock = -1;
  // Dropped last, after every watched step above has ended.
  watch.reset();
}

errs::Status connect(const Remote& r, bool doSftp, Conn& c) {
  ensureLibssh();
  logging::Logger& log = loggerOf(r);
  (void)log.Debug("conf.Remote.connect: Connecting to '{}'.", r.connStr);
  // Every early exit goes through here, so `c` is always left closed and the error logged.
  auto fail = [&](const errs::Error& e) -> errs::Status {
    (void)log.Err("conf.Remote.connect: Received error sshing to remote host '{}': {}", r.connStr, e.Text());
    c.close();
    return errs::Fail(e);
  };
  if (!r.cfg) return fail(errs::Error("the peer's SSH client is not configured"));
  const auto limit = stepLimit(r);

  auto fd = dialTcp(r.cfg->host, r.cfg->port, limit);
  if (!fd) return fail(fd.error());
  // Stored at once, so any later failure lets close() reach the socket.
  c.sock = *fd;
  c.watch = std::make_unique<Watchdog>(*fd, limit);
  // Read now, while the socket is certainly open and connected.
  const std::string remote = peerAddr(*fd);
  c.client = ssh_new();
  if (c.client == nullptr) return fail(errs::Error("ssh: cannot make a session"));
  if (auto st = setOptions(r, c.client, *fd); !st) return fail(st.error());
  int rc;
  {
    WatchedStep step(*c.watch, "the SSH handshake");
    rc = ssh_connect(c.client);
  }
  // fail() closes the connection and its watchdog: never inside a step.
  if (rc != SSH_OK) return fail(connError(c, "ssh: handshake failed"));
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(c.client, &key) != SSH_OK || key == nullptr) {
    return fail(connError(c, "ssh: handshake failed: no host key"));
  }
  // The known-hosts lookup is deferred into a callback, so it runs only when hostkeyCb needs it.
  // The key is freed right after, whatever the result.
  auto hk = hostkeyCb(r, r.DialAddr(), remote, key, [&c] { return ssh_session_is_known_server(c.client); });
  ssh_key_free(key);
  if (!hk) return fail(errs::Error::Wrap("ssh: handshake failed", hk.error()));
  if (auto st = authenticate(r, c); !st) return fail(st.error());

  if (doSftp) {
    errs::Status st;
    {
      WatchedStep step(*c.watch, "the SFTP start");
      c.sftpClient = sftp_new(c.client);
      if (c.sftpClient == nullptr) {
        st = errs::Fail(connError(c, "sftp: cannot open the SFTP channel"));
      } else if (sftp_init(c.sftpClient) != SSH_OK) {
        // After a watchdog cut, the timeout error is used. Otherwise the SFTP status text is
        // paired with libssh's own message.
        st = errs::Fail(c.watch->fired()
                            ? connError(c, "sftp: start failed")
                            : errs::Error("sftp: start failed: " + sftpErrorText(sftp_get_error(c.sftpClient)) + " (" +
                                          ssh_get_error(c.client) + ")"));
      }
    }
    // Logged and closed only after the step has ended, since close() must not run inside a step.
    if (!st) {
      (void)log.Err("conf.Remote.connect: Received error sftping for remote host '{}': {}", r.connStr,
                    st.error().Text());
      c.close();
      return st;
    }
  }
  (void)log.Debug("conf.Remote.connect: Connected to '{}'.", r.connStr);
  return {};
}

}  // namespace conf
