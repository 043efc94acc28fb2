#include "cmd/qv_roradere/setuid.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace roradere {
namespace {

// Open-files limits of a root login on Debian 12, and its stack.
constexpr rlim_t kNoFileSoft = 1024;
constexpr rlim_t kNoFileHard = 1048576;
constexpr rlim_t kStack = 8u << 20;

errs::Status standardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    int n = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (n < 0) return errs::Fail(errs::FromErrno("open /dev/null", errno));
    if (n != fd) {
      // Lower descriptors are open, so open() returned the lowest free one.
      ::close(n);
      return errs::Fail("open /dev/null: descriptor " + std::to_string(fd) + " not restored");
    }
  }
  return {};
}

void closeInherited() {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, 3u, ~0u, 0u) == 0) return;
#endif
  struct rlimit rl {};
  rlim_t top = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY ? rl.rlim_cur : 65536;
  for (rlim_t fd = 3; fd < top; ++fd) ::close(static_cast<int>(fd));
}

void defaultSignals() {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    (void)::sigaction(sig, &sa, nullptr);  // fails only for numbers glibc keeps for itself
  }
  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
}

void raiseLimit(int resource, rlim_t soft, rlim_t hard) {
  struct rlimit rl {};
  if (::getrlimit(resource, &rl) != 0) return;
  auto higher = [](rlim_t have, rlim_t want) {
    if (have == RLIM_INFINITY || want == RLIM_INFINITY) return RLIM_INFINITY;
    return have > want ? have : want;
  };
  struct rlimit want {
    higher(rl.rlim_cur, soft), higher(rl.rlim_max, hard)
  };
  if (::setrlimit(resource, &want) == 0) return;
  // Without CAP_SYS_RESOURCE (a container may withhold it even from root)
  // the hard limit stays: the soft one goes as far as it allows. A limit
  // that stays low shows when a tool fails.
  auto lower = [](rlim_t a, rlim_t b) {
    if (a == RLIM_INFINITY) return b;
    if (b == RLIM_INFINITY) return a;
    return a < b ? a : b;
  };
  want = {lower(want.rlim_cur, rl.rlim_max), rl.rlim_max};
  (void)::setrlimit(resource, &want);
}

}  // namespace

errs::Status resetCallerState() {
  if (::getuid() == 0) return {};
  ::umask(022);
  if (::chdir("/") != 0) return errs::Fail(errs::FromErrno("chdir /", errno));
  if (auto st = standardDescriptors(); !st) return st;
  closeInherited();
  defaultSignals();
  raiseLimit(RLIMIT_FSIZE, RLIM_INFINITY, RLIM_INFINITY);
  raiseLimit(RLIMIT_CPU, RLIM_INFINITY, RLIM_INFINITY);
  raiseLimit(RLIMIT_NOFILE, kNoFileSoft, kNoFileHard);
  raiseLimit(RLIMIT_STACK, kStack, kStack);
  return {};
}

errs::Status becomeRoot() {
  if (::getuid() == 0 || ::geteuid() != 0) return {};
  if (::setgroups(0, nullptr) != 0) return errs::Fail(errs::FromErrno("setgroups", errno));
  if (::setresgid(0, 0, 0) != 0) return errs::Fail(errs::FromErrno("setresgid", errno));
  if (::setresuid(0, 0, 0) != 0) return errs::Fail(errs::FromErrno("setresuid", errno));
  return {};
}

}  // namespace roradere
