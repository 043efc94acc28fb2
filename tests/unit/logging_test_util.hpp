// Fixtures shared by the logging unit tests: a temporary directory, a logger
// that records what reaches it (and can be told to fail), a datagram socket
// server, and a child process runner for code that ends the process or needs
// its own mount namespace.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "logging/logger.hpp"
#include "tests/unit/test_util.hpp"

namespace logtest {

using testutil::ReadFile;
using testutil::TempDir;

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// Records every call; an operation named in `failing` returns an error whose
// text is "<name> failed: <op>".
class RecordingLogger : public logging::Logger {
 public:
  explicit RecordingLogger(std::string name = "rec", std::set<std::string> failing = {})
      : name_(std::move(name)), failing_(std::move(failing)) {}

  errs::Status Log(logging::Level lvl, std::string_view msg) override {
    static const char* kOps[] = {"Emerg", "Alert", "Crit", "Err", "Warning", "Notice", "Info", "Debug"};
    {
      std::lock_guard<std::mutex> g(mu_);
      if (lvl != logging::Level::Debug || debug_) records_.emplace_back(lvl, std::string(msg));
    }
    return result(kOps[static_cast<int>(lvl)]);
  }
  errs::Status DoDebug(bool d) override {
    debug_ = d;
    return result("DoDebug");
  }
  bool GetDebug() override { return debug_; }
  errs::Result<std::string> GetPrefix() override { return prefix_; }
  errs::Status SetPrefix(std::string p) override {
    prefix_ = std::move(p);
    return result("SetPrefix");
  }
  errs::Status Setup() override {
    ++setups;
    return result("Setup");
  }
  errs::Status Shutdown() override {
    ++shutdowns;
    return result("Shutdown");
  }

  std::vector<std::pair<logging::Level, std::string>> Records() {
    std::lock_guard<std::mutex> g(mu_);
    return records_;
  }

  int setups = 0;
  int shutdowns = 0;
  bool debug_ = true;
  std::string prefix_;

 private:
  errs::Status result(const std::string& op) {
    if (failing_.contains(op)) return errs::Fail(name_ + " failed: " + op);
    return {};
  }
  std::string name_;
  std::set<std::string> failing_;
  std::mutex mu_;
  std::vector<std::pair<logging::Level, std::string>> records_;
};

// A datagram socket bound at a path, like the syslog and journal services.
class DgramServer {
 public:
  explicit DgramServer(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~DgramServer() { Close(); }
  DgramServer(const DgramServer&) = delete;
  DgramServer& operator=(const DgramServer&) = delete;

  [[nodiscard]] bool ok() const { return fd_ >= 0; }
  // The next datagram, or nothing within `timeoutMs`.
  std::optional<std::string> Recv(int timeoutMs = 2000) {
    struct pollfd p {
      fd_, POLLIN, 0
    };
    if (::poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
    std::string buf(256 * 1024, '\0');
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
  // Closes the socket, leaving its file in place (senders then get refused).
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

struct ChildResult {
  int status = -1;  // exit status, or -1 when killed by a signal
  std::string out;  // what the body wrote to its `out` descriptor
  std::string err;  // the child's standard error
  bool skipped = false;
};

// Runs `body` in a forked child with its standard error captured; the child
// exits 0 when the body returns. With `privateRun`, the child first gets its
// own mount namespace with a fresh tmpfs on /run (the machine's /run is never
// touched); where that is not permitted the result is `skipped`.
inline ChildResult RunChild(const std::function<void(int out)>& body, bool privateRun = false) {
  char outT[] = "/tmp/qvlogchild.XXXXXX";
  char errT[] = "/tmp/qvlogchild.XXXXXX";
  int outFd = ::mkstemp(outT);
  int errFd = ::mkstemp(errT);
  ::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(errFd, STDERR_FILENO);
    if (privateRun) {
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
        ::_exit(77);
      }
    }
    body(outFd);
    ::_exit(0);
  }
  ChildResult r;
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.skipped = privateRun && r.status == 77;
  r.out = ReadFile(outT);
  r.err = ReadFile(errT);
  ::close(outFd);
  ::close(errFd);
  ::unlink(outT);
  ::unlink(errT);
  return r;
}

// Writes a length-prefixed record to `fd` (read back with SplitRecords).
inline void PutRecord(int fd, const std::string& rec) {
  uint32_t n = static_cast<uint32_t>(rec.size());
  (void)!::write(fd, &n, sizeof n);
  (void)!::write(fd, rec.data(), rec.size());
}

inline std::vector<std::string> SplitRecords(const std::string& data) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i + sizeof(uint32_t) <= data.size()) {
    uint32_t n;
    std::memcpy(&n, data.data() + i, sizeof n);
    i += sizeof n;
    out.push_back(data.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace logtest
