// The connection's time limit and TCP dial, and GetSysAuth against peers
// that refuse or never speak (no SSH server needed; the system tests run
// real ones).
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "cmd/qv_roradere/conf/funcs_auth.hpp"
#include "cmd/qv_roradere/conf/funcs_remote.hpp"
#include "cmd/qv_roradere/conf/remote/connect.hpp"
#include "cmd/qv_roradere/conf/remote/funcs_remote.hpp"
#include "cmd/qv_roradere/conf/remote/watchdog.hpp"
#include "tests/unit/test_util.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using logging::Level;

// Counts the entries of /proc/self/fd other than "." and "..". It subtracts one for the descriptor
// opendir holds while listing. Tests compare counts before and after a call to catch leaked
// descriptors.
int openFds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n - 1;
}

// A TCP listener on 127.0.0.1 that never accepts: the kernel completes
// connections into its backlog, and nobody ever speaks on them.
class SilentListener {
 public:
  explicit SilentListener(int backlog = 16) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves port 0, so the kernel chooses a free port; getsockname reads it
    // back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    EXPECT_EQ(listen(fd_, backlog), 0);
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { close(fd_); }
  [[nodiscard]] uint16_t port() const { return port_; }
  [[nodiscard]] int fd() const { return fd_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A port on 127.0.0.1 where nothing listens.
uint16_t closedPort() {
  // The listener is destroyed on return, closing its socket, so connects to the port it was given
  // are refused.
  SilentListener l;
  return l.port();
}

// A peer set up as the configuration loader sets it up: no keys, no host-key
// list, the given time limit.
conf::Remote peerAt(uint16_t port, int64_t timeoutNs, logging::Logger* log) {
  conf::Remote r;
  r.Addr = "127.0.0.1";
  r.Port = port;
  r.connStr = "127.0.0.1:" + std::to_string(port);
  r.Auth.emplace();
  r.Auth->User = "root";
  // An empty key list, set explicitly rather than left unset.
  r.Auth->AuthKeys = std::vector<std::string>{};
  r.Auth->Timeout = timeoutNs;
  r.log = log;
  // config must succeed before GetSysAuth can dial. UnconfiguredPeer shows what happens without
  // it. The limit is in nanoseconds: 2'000'000'000 is 2s.
  EXPECT_TRUE(conf::config(r));
  return r;
}

}  // namespace

// After begin with no progress, the watchdog shuts the connection once 50ms pass. The other end
// then reads end of file, and timeoutError names both the limit and the step label.
TEST(RemoteWatchdog, CutsAStepThatWaitsTooLong) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  {
    conf::Watchdog w(sv[0], 50ms);
    ASSERT_TRUE(w.ok());
    EXPECT_TRUE(w.watches(sv[0]));
    EXPECT_FALSE(w.watches(sv[1]));
    const auto t0 = Clock::now();
    w.begin("a test step");
    // The other end sees the connection end.
    pollfd p{sv[1], POLLIN, 0};
    // Waits at most 5s, so a watchdog that never fires fails the test instead of hanging it.
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    char c;
    EXPECT_EQ(read(sv[1], &c, 1), 0);
    EXPECT_GE(Clock::now() - t0, 50ms);
    EXPECT_TRUE(w.fired());
    EXPECT_EQ(w.timeoutError().Text(), "no answer from the peer within 50ms during a test step");
  }
  // The watched descriptor stays open; only the watchdog's copy is closed.
  EXPECT_EQ(fcntl(sv[0], F_GETFD), FD_CLOEXEC);
  close(sv[0]);
  close(sv[1]);
}

// progress every 10ms over about 300ms keeps resetting the 80ms limit. After end, sleeping well
// past the limit fires nothing. The descriptor count and the successful write show the watchdog
// leaves no descriptor behind and the connection open.
TEST(RemoteWatchdog, ProgressAndEndKeepTheConnection) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  const int before = openFds();
  {
    conf::Watchdog w(sv[0], 80ms);
    w.begin("a busy step");
    for (int i = 0; i < 30; ++i) {
      std::this_thread::sleep_for(10ms);
      w.progress();
    }
    w.end();
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(w.fired());
    // A step that ends in time leaves nothing armed either.
    w.begin("a short step");
    w.end();
    std::this_thread::sleep_for(150ms);
    EXPECT_FALSE(w.fired());
  }
  EXPECT_EQ(openFds(), before);
  EXPECT_EQ(write(sv[0], "x", 1), 1);
  close(sv[0]);
  close(sv[1]);
}

TEST(RemoteDial, ConnectsRefusesAndTimesOut) {
  {
    SilentListener l;
    auto fd = conf::dialTcp("127.0.0.1", l.port(), 2s);
    ASSERT_TRUE(fd) << fd.error().Text();
    // dialTcp returns a blocking descriptor with close-on-exec set.
    EXPECT_EQ(fcntl(*fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(fcntl(*fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    close(*fd);
    // A name from /etc/hosts.
    auto named = conf::dialTcp("localhost", l.port(), 2s);
    // The name lookup may fail on some hosts, so its result isn't asserted; it is only closed if
    // it worked.
    if (named) close(*named);
  }
  {
    const uint16_t port = closedPort();
    const auto t0 = Clock::now();
    auto fd = conf::dialTcp("127.0.0.1", port, 5s);
    ASSERT_FALSE(fd);
    // A refused connect must return at once, well inside the 5s limit.
    EXPECT_LT(Clock::now() - t0, 1s);
    EXPECT_EQ(fd.error().Text(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: Connection refused");
  }
  {
    // A listener whose queue is full drops further connection attempts, so
    // they hang until the limit.
    SilentListener l(0);
    // Non-blocking connects fill the zero-length backlog; their results are ignored.
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
      int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(l.port());
      (void)::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
      fillers.push_back(s);
    }
    // Gives the filler connections time to occupy the queue before the timed dial starts.
    std::this_thread::sleep_for(50ms);
    const auto t0 = Clock::now();
    auto fd = conf::dialTcp("127.0.0.1", l.port(), 300ms);
    const auto took = Clock::now() - t0;
    for (int s : fillers) close(s);
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error().Text(), "dial tcp 127.0.0.1:" + std::to_string(l.port()) + ": i/o timeout after 300ms");
    // 290ms allows a little timer slack below the 300ms limit.
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 1300ms);
  }
}

// The refusal from dialTcp reaches the caller unchanged. The log shows two debug lines and then
// one error line each from connect and GetSysAuth, and no descriptor is left open.
TEST(RemoteGetSysAuth, RefusedPeer) {
  testutil::RecordingLogger log;
  const uint16_t port = closedPort();
  conf::Remote r = peerAt(port, 2'000'000'000, &log);
  const int before = openFds();
  auto s = conf::GetSysAuth(r);
  ASSERT_FALSE(s);
  EXPECT_EQ(openFds(), before);
  const std::string peer = "127.0.0.1:" + std::to_string(port);
  const std::string why = "dial tcp " + peer + ": connect: Connection refused";
  EXPECT_EQ(s.error().Text(), why);
  EXPECT_TRUE(log.Has(Level::Debug, "conf.Remote.GetSysAuth: Fetching system auth information for '" + peer + "'."));
  EXPECT_TRUE(log.Has(Level::Debug, "conf.Remote.connect: Connecting to '" + peer + "'."));
  EXPECT_TRUE(log.Has(Level::Err, "conf.Remote.connect: Received error sshing to remote host '" + peer + "': " + why))
      << log.All();
  EXPECT_TRUE(
      log.Has(Level::Err, "conf.Remote.GetSysAuth: Received error connecting to remote host '" + peer + "': " + why))
      << log.All();
}

// Both the SSH-only and SFTP ways must be cut by the 300ms watchdog during the handshake, with the
// same error.
TEST(RemoteGetSysAuth, PeerThatNeverSpeaksEndsWithinItsLimit) {
  for (bool sftp : {false, true}) {
    SCOPED_TRACE(sftp ? "SFTP way" : "SSH way");
    testutil::RecordingLogger log;
    SilentListener l;
    conf::Remote r = peerAt(l.port(), 300'000'000, &log);
    r.SshOnly = !sftp;
    const int before = openFds();
    const auto t0 = Clock::now();
    auto s = conf::GetSysAuth(r);
    const auto took = Clock::now() - t0;
    ASSERT_FALSE(s);
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 1300ms);
    EXPECT_EQ(openFds(), before);
    EXPECT_EQ(s.error().Text(), "ssh: handshake failed: no answer from the peer within 300ms during the SSH handshake");
    EXPECT_TRUE(
        log.HasPrefix(Level::Err, "conf.Remote.GetSysAuth: Received error connecting to remote host '127.0.0.1:" +
                                      std::to_string(l.port()) + "': ssh: handshake failed"))
        << log.All();
  }
}

TEST(RemoteGetSysAuth, PeerThatIsNotAnSshServer) {
  testutil::RecordingLogger log;
  SilentListener l;
  // Accepts one connection, writes text that isn't an SSH greeting and closes. The thread is
  // joined after GetSysAuth returns.
  std::thread server([&l] {
    int c = accept(l.fd(), nullptr, nullptr);
    if (c < 0) return;
    const char junk[] = "HTTP/1.0 400 Bad Request\r\n\r\n";
    (void)write(c, junk, sizeof(junk) - 1);
    close(c);
  });
  conf::Remote r = peerAt(l.port(), 5'000'000'000, &log);
  const auto t0 = Clock::now();
  auto s = conf::GetSysAuth(r);
  server.join();
  ASSERT_FALSE(s);
  EXPECT_LT(Clock::now() - t0, 4s);
  // Only the prefix is checked; the rest comes from the SSH library's message.
  EXPECT_TRUE(s.error().Text().starts_with("ssh: handshake failed: ")) << s.error().Text();
}

TEST(RemoteGetSysAuth, SessionThatCannotBeSetUpClosesTheSocket) {
  // The socket is connected but never handed over to a handshake.
  testutil::RecordingLogger log;
  SilentListener l;
  conf::Remote r = peerAt(l.port(), 2'000'000'000, &log);
  // An unknown host-key algorithm makes session setup fail after the socket is connected. The
  // descriptor count shows that socket is closed.
  r.cfg->hostKeyAlgos = std::vector<std::string>{"no-such-algorithm"};
  const int before = openFds();
  auto s = conf::GetSysAuth(r);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Text().starts_with("ssh: cannot use the host-key algorithms 'no-such-algorithm': "))
      << s.error().Text();
  EXPECT_EQ(openFds(), before);
}

TEST(RemoteGetSysAuth, UnconfiguredPeer) {
  testutil::RecordingLogger log;
  // config was never run on this peer, so GetSysAuth fails without dialing, and connStr still
  // appears in the log.
  conf::Remote r;
  r.connStr = "nowhere:22";
  r.log = &log;
  auto s = conf::GetSysAuth(r);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "the peer's SSH client is not configured");
  EXPECT_TRUE(log.Has(Level::Err,
                      "conf.Remote.connect: Received error sshing to remote host 'nowhere:22': the peer's SSH client "
                      "is not configured"));
}
