/*
 * Runs a program as a child process through posix_spawn and collects what it prints. Run looks the
 * program up through the PATH entry of the tool environment: the one SetToolEnvironment stored,
 * else a copy of the process's own, and kDefaultPath when that has no PATH. It then makes pipes
 * for the streams the call wants and spawns the child with every signal at its default and none
 * blocked. Next, exchange feeds standard input and drains both outputs in one poll loop, and
 * waitpid turns the end status into exitCode and error. CommandLine uses the same lookup, so
 * messages name the path Run would start. Tools returns the host runner unless SetTools stored
 * another.
 */
#include "cmd/qv_roradere/conf/sysauth/tools.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

// Read by environment() when SetToolEnvironment has not been called.
extern char** environ;

namespace conf {
namespace {

// Searched only when the environment holds no "PATH=" entry.
constexpr std::string_view kDefaultPath = "/usr/sbin:/usr/bin:/sbin:/bin";
// What is kept of each captured stream; account tools write a few lines.
constexpr size_t kMaxCapture = size_t{16} << 20;

std::mutex envMu;
std::optional<std::vector<std::string>> toolEnv;  // guarded by envMu
ToolRunner* replaced = nullptr;

// Returns a copy, so Run can hand posix_spawn pointers into its own strings even if another thread
// replaces toolEnv meanwhile.
std::vector<std::string> environment() {
  std::lock_guard<std::mutex> g(envMu);
  if (toolEnv) return *toolEnv;
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

// The first "PATH=" entry wins. The view points into `env`, so `env` must outlive every use of the
// result; Run and CommandLine keep it as a local for the whole call.
std::string_view searchPath(const std::vector<std::string>& env) {
  for (const std::string& e : env) {
    if (e.starts_with("PATH=")) return std::string_view(e).substr(5);
  }
  return kDefaultPath;
}

// Owns one descriptor and closes it on reset or destruction. out() lets pipe2 and exchange write
// the raw number in place. Copying is deleted, so an Fd cannot be copied or moved.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  [[nodiscard]] int get() const { return fd_; }
  int* out() { return &fd_; }

 private:
  int fd_ = -1;
};

// Both ends are close-on-exec, so the child keeps only the ends dup2'd onto 0, 1 and 2; dup2
// clears that flag on the new number. On failure errno holds the reason and neither Fd is touched.
bool makePipe(Fd& r, Fd& w) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  *r.out() = p[0];
  *w.out() = p[1];
  return true;
}

std::string errnoText(int e) { return std::strerror(e); }

// exitCode keeps ToolOutcome's default of -1. Example: "cannot run useradd: not found in the
// search path".
ToolOutcome startFailure(const ToolCall& call, std::string why) {
  ToolOutcome o;
  o.error = errs::Error(fmt::format("cannot run {}: {}", call.program, why));
  return o;
}

// Writes the input and reads both outputs until the tool closes them.
void exchange(int in, int out, int err, std::string_view input, ToolOutcome& o) {
  size_t written = 0;
  // Nonblocking, so a write larger than the pipe can hold returns a partial count instead of
  // stalling while the outputs fill.
  if (in >= 0) (void)::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) | O_NONBLOCK);
  // poll ignores a negative descriptor, so -1 marks a stream that is absent or finished; the loop
  // ends once all three are -1.
  pollfd fds[3] = {{in, POLLOUT, 0}, {out, POLLIN, 0}, {err, POLLIN, 0}};
  std::string* sinks[3] = {nullptr, &o.out, &o.err};
  char buf[65536];
  for (;;) {
    bool any = false;
    for (const pollfd& p : fds) any = any || p.fd >= 0;
    if (!any) return;
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].fd >= 0 && fds[0].revents != 0) {
      ssize_t n = (fds[0].revents & POLLOUT) && written < input.size()
                      ? ::write(fds[0].fd, input.data() + written, input.size() - written)
                      : -1;
      if (n > 0) written += static_cast<size_t>(n);
      bool again = n < 0 && (errno == EAGAIN || errno == EINTR);
      // Done, or the tool stopped reading (EPIPE, POLLERR): close our end.
      if (written >= input.size() || (n < 0 && !again) || (fds[0].revents & (POLLERR | POLLHUP))) {
        ::close(fds[0].fd);
        fds[0].fd = -1;
      }
    }
    for (int i = 1; i < 3; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // Zero is end of file; an error also ends that stream.
      if (n <= 0) {
        fds[i].fd = -1;  // closed by the caller's Fd
        continue;
      }
      std::string& s = *sinks[i];
      // Example: with s at 100 bytes below the limit and n = 65536, only 100 bytes are appended.
      if (s.size() < kMaxCapture) s.append(buf, std::min(static_cast<size_t>(n), kMaxCapture - s.size()));
    }
  }
}

}  // namespace

// A name holding '/' is returned as it stands, without any check. Otherwise the path is split on
// ':' and only absolute entries are tried. Example: path "/usr/sbin::bin" with program "useradd"
// tries only "/usr/sbin/useradd". access checks with the real user and group.
std::optional<std::string> FindProgram(std::string_view program, std::string_view path) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string_view::npos) return std::string(program);
  size_t start = 0;
  for (;;) {
    size_t end = path.find(':', start);
    std::string_view dir = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // An empty entry would mean the working directory: never for root.
    if (!dir.empty() && dir.front() == '/') {
      std::string full = fmt::format("{}/{}", dir, program);
      struct stat st {};
      if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0) return full;
    }
    if (end == std::string_view::npos) return std::nullopt;
    start = end + 1;
  }
}

// Arguments are not quoted, so one argument holding a space reads like two.
std::string HostTools::CommandLine(const ToolCall& call) {
  auto env = environment();
  std::string line = FindProgram(call.program, searchPath(env)).value_or(call.program);
  for (const std::string& a : call.args) {
    line += ' ';
    line += a;
  }
  return line;
}

ToolOutcome HostTools::Run(const ToolCall& call) {
  std::vector<std::string> env = environment();
  auto path = FindProgram(call.program, searchPath(env));
  // Nothing was spawned, so exitCode stays -1 and out and err stay empty.
  if (!path) return startFailure(call, "not found in the search path");

  // Each pipe end is closed by its Fd on every return path.
  Fd inR, inW, outR, outW, errR, errW;
  if (call.input && !makePipe(inR, inW)) return startFailure(call, errnoText(errno));
  // With discardOutput no pipes are made, so outR and errR stay -1 and exchange skips them.
  if (!call.discardOutput && (!makePipe(outR, outW) || !makePipe(errR, errW))) {
    return startFailure(call, errnoText(errno));
  }

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  if (call.input) {
    posix_spawn_file_actions_adddup2(&fa, inR.get(), STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (call.discardOutput) {
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&fa, outW.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, errW.get(), STDERR_FILENO);
  }
  // The tool starts with every signal at its default and none blocked,
  // whatever this process ignores or blocks.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  // argv[0] is the resolved path rather than the bare name. posix_spawn takes non-const char*; the
  // strings live in `path`, `call` and `env` until the call returns.
  argv.push_back(const_cast<char*>(path->c_str()));
  for (const std::string& a : call.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path->c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number rather than setting errno.
  if (rc != 0) return startFailure(call, errnoText(rc));
  // The parent must close the child's ends: while outW and errW stay open here, reads of outR and
  // errR never see end of file.
  inR.reset();
  outW.reset();
  errW.reset();

  ToolOutcome o;
  {
    // A tool that stops reading its input must not end this process.
    sigset_t pipe, old;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // Blocked only in this thread. A write to a pipe the tool has closed then fails with EPIPE,
    // and the SIGPIPE stays pending instead of ending the process.
    pthread_sigmask(SIG_BLOCK, &pipe, &old);
    int in = call.input ? inW.get() : -1;
    exchange(in, outR.get(), errR.get(), call.input ? std::string_view(*call.input) : std::string_view(), o);
    if (in >= 0) *inW.out() = -1;  // closed by exchange
    // Discard a SIGPIPE raised by our writes before unblocking.
    timespec zero{0, 0};
    // With a zero timeout, sigtimedwait takes a pending SIGPIPE and returns its number, or returns
    // -1 once none is pending.
    while (sigtimedwait(&pipe, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  int status = 0;
  // Reaped only after exchange has drained both pipes, so a chatty tool cannot block on output
  // while this waits.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      o.error = errs::Error(fmt::format("waiting for {}: {}", call.program, errnoText(errno)));
      return o;
    }
  }
  if (WIFEXITED(status)) {
    o.exitCode = WEXITSTATUS(status);
    // Example: exit 1 gives error "exit status 1", while out and err keep what the tool printed.
    if (o.exitCode != 0) o.error = errs::Error(fmt::format("exit status {}", o.exitCode));
  } else if (WIFSIGNALED(status)) {
    o.exitCode = -1;
    o.error = errs::Error(fmt::format("killed by signal {} ({})", WTERMSIG(status), ::strsignal(WTERMSIG(status))));
  } else {
    o.exitCode = -1;
    o.error = errs::Error("ended without an exit status");
  }
  return o;
}

// The host runner is built on the first call.
ToolRunner& Tools() {
  static HostTools host;
  return replaced != nullptr ? *replaced : host;
}

void SetTools(ToolRunner* r) { replaced = r; }

// Later Run and CommandLine calls copy this list instead of the process environment.
void SetToolEnvironment(std::vector<std::string> env) {
  std::lock_guard<std::mutex> g(envMu);
  toolEnv = std::move(env);
}

}  // namespace conf
