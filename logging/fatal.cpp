/*
 * Prints a stamped message and a backtrace straight to descriptor 2 with write(), then ends the
 * process at once with _exit(2). Standard output and the C streams are flushed first, because
 * _exit skips destructors, atexit handlers and stream flushing.
 */
#include "logging/fatal.hpp"

#include <execinfo.h>
#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

namespace logging {

std::string LocalDateTime(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&secs, &tm);
  // tm_year counts from 1900 and tm_mon from 0, hence the two offsets.
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

namespace {

// Loops over partial writes and retries on EINTR; any other error drops the rest, since the
// process is about to end anyway.
void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void FatalStop(std::string_view msg) {
  std::cout.flush();
  std::fflush(nullptr);
  std::string line = LocalDateTime(std::chrono::system_clock::now()) + " " + std::string(msg);
  if (line.empty() || line.back() != '\n') line += '\n';
  writeAll(STDERR_FILENO, line);
  void* frames[64];
  int n = backtrace(frames, 64);
  writeAll(STDERR_FILENO, "trace:\n");
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
  _exit(2);
}

}  // namespace logging
