/*
 * Works out how a peer runs this program over SSH. The argv[0] and start directory recorded at
 * start-up, or the binary found through /proc/self/exe, feed ProgramPath. ShellQuote turns that
 * path into the remote command line. SetInvocation must run before recordedInvocation, or the
 * reader gets empty strings. The read bound used by remote reads is kept here as an atomic.
 */
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "cmd/qv_roradere/conf/remote/fetch.hpp"
#include "cmd/qv_roradere/conf/remote/funcs_remote.hpp"
#include "paths/paths.hpp"

namespace conf {
namespace {

// Both fields change together under mu, so a reader never pairs the argv0 of one call with the
// startCwd of another.
struct Invocation {
  std::mutex mu;
  std::string argv0;
  std::string startCwd;
};

Invocation& invocation() {
  static Invocation inv;
  return inv;
}

std::atomic<size_t> readLimit{defaultReadLimit};

// Characters a POSIX shell takes literally, so a word made only of them needs no quotes.
bool literalInShell(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '@' || c == '%' ||
         c == '+' || c == '=' || c == ':' || c == ',' || c == '.' || c == '/' || c == '-' || c == '_';
}

}  // namespace

void SetInvocation(std::string argv0, std::string startCwd) {
  Invocation& inv = invocation();
  std::lock_guard<std::mutex> g(inv.mu);
  inv.argv0 = std::move(argv0);
  inv.startCwd = std::move(startCwd);
}

// The recorded invocation, for the SSH way.
std::pair<std::string, std::string> recordedInvocation() {
  Invocation& inv = invocation();
  std::lock_guard<std::mutex> g(inv.mu);
  return {inv.argv0, inv.startCwd};
}

// Zero restores defaultReadLimit instead of allowing no data at all.
void SetReadLimit(size_t bytes) { readLimit = bytes == 0 ? defaultReadLimit : bytes; }
size_t ReadLimit() { return readLimit; }

errs::Result<std::string> RunningExecutable() {
  std::vector<char> buf(4096);
  for (;;) {
    // readlink writes no terminating NUL, and a result that fills the buffer may be cut, so only a
    // count below the buffer size is trusted.
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return errs::Fail(errs::FromErrno("readlink /proc/self/exe", errno));
    if (static_cast<size_t>(n) < buf.size()) {
      std::string p(buf.data(), static_cast<size_t>(n));
      constexpr std::string_view kDeleted = " (deleted)";
      // Linux shows a removed executable with " (deleted)" appended; the suffix is dropped so the
      // path names where the file was.
      if (p.size() > kDeleted.size() && p.ends_with(kDeleted)) p.resize(p.size() - kDeleted.size());
      return p;
    }
    // The buffer doubles from 4096 through 65536; a path that still fills 64 KiB is refused.
    if (buf.size() >= (1u << 16)) return errs::Fail("readlink /proc/self/exe: path too long");
    buf.resize(buf.size() * 2);
  }
}

errs::Result<std::string> ProgramPath(const std::optional<std::string>& remoteSync, std::string_view argv0,
                                      std::string_view startCwd, const ExecutableLookup& exe) {
  if (remoteSync) return *remoteSync;
  if (argv0.find('/') == std::string_view::npos) {
    // Started by a bare name through the search path: the current
    // directory joined with it would name a file that hardly ever exists.
    if (!exe) return errs::Fail("no way to find the running executable");
    return exe();
  }
  std::string p(argv0);
  if (p.starts_with("~")) {
    if (auto st = paths::ExpandHome(p); !st) return std::unexpected(st.error());
  }
  if (!p.starts_with("/")) {
    // A relative argv0 needs an absolute base; e.g. "bin/tool" with startCwd "/srv" becomes
    // "/srv/bin/tool", then cleaned.
    if (!startCwd.empty() && !startCwd.starts_with("/")) {
      return errs::Fail("start directory '" + std::string(startCwd) + "' is not absolute");
    }
    if (startCwd.empty()) {
      // With no recorded start directory, p goes through paths::RealPath and is returned as it
      // stands after that call.
      if (auto st = paths::RealPath(p); !st) return std::unexpected(st.error());
      return p;
    }
    p = std::string(startCwd) + "/" + p;
  }
  return paths::Clean(p);
}

std::string ShellQuote(std::string_view s) {
  // An empty string is never plain, so it comes out as ''.
  bool plain = !s.empty();
  for (char c : s) plain = plain && literalInShell(c);
  if (plain) return std::string(s);
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // A quote is closed, escaped and reopened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

std::string RemoteCommandLine(bool useSudo, std::string_view program) {
  // E.g. sudo with "/opt/my tool" gives: sudo '/opt/my tool' export.
  return std::string(useSudo ? "sudo " : "") + ShellQuote(program) + " export";
}

}  // namespace conf
