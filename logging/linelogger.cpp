/*
 * Builds each record as one string: the header, the text and a line feed. The whole record goes to
 * the Writer in a single Write call, under a mutex that also guards the prefix, flags, output and
 * clock, so records from different threads do not interleave. FdWriter loops until the whole
 * buffer is written, and TeeWriter writes to its first writer and then its second.
 */
#include "logging/linelogger.hpp"

#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace logging {

LineLogger::LineLogger(std::shared_ptr<logging::Writer> out, std::string prefix, int flags)
    : out_(std::move(out)),
      prefix_(std::move(prefix)),
      flags_(flags),
      clock_([] { return std::chrono::system_clock::now(); }) {}

namespace {

void appendHeader(std::string& buf, const std::string& prefix, int flags, std::chrono::system_clock::time_point now,
                  CallSite site) {
  if ((flags & LogMsgPrefix) == 0) buf += prefix;
  if (flags & (LogDate | LogTime | LogMicroseconds)) {
    auto since = now.time_since_epoch();
    auto secs = std::chrono::floor<std::chrono::seconds>(since);
    // floor keeps the sub-second remainder in 0-999999 even for times before the epoch.
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since - secs).count();
    time_t t = static_cast<time_t>(secs.count());
    struct tm tm {};
    if (flags & LogUTC) {
      gmtime_r(&t, &tm);
    } else {
      localtime_r(&t, &tm);
    }
    if (flags & LogDate) {
      fmt::format_to(std::back_inserter(buf), "{:04}/{:02}/{:02} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    }
    // LogMicroseconds alone also prints the time of day.
    if (flags & (LogTime | LogMicroseconds)) {
      fmt::format_to(std::back_inserter(buf), "{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
      if (flags & LogMicroseconds) fmt::format_to(std::back_inserter(buf), ".{:06}", micros);
      buf += ' ';
    }
  }
  if (flags & (LogShortFile | LogLongFile)) {
    std::string_view file = site.file;
    unsigned line = site.line;
    if (file.empty()) {
      file = "???";
      line = 0;
    }
    if (flags & LogShortFile) {
      if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
    }
    fmt::format_to(std::back_inserter(buf), "{}:{}: ", file, line);
  }
  if (flags & LogMsgPrefix) buf += prefix;
}

}  // namespace

errs::Status LineLogger::Output(std::string_view text, CallSite site) {
  std::lock_guard<std::mutex> g(mu_);
  auto now = clock_();
  std::string buf;
  buf.reserve(text.size() + prefix_.size() + 48);
  appendHeader(buf, prefix_, flags_, now, site);
  buf += text;
  // A line feed is added only when the text lacks one, so empty text still yields a header-only
  // line.
  if (text.empty() || text.back() != '\n') buf += '\n';
  // With no output set, the record is formatted and then dropped, and the call succeeds.
  if (!out_) return {};
  auto n = out_->Write(buf);
  if (!n) return std::unexpected(n.error());
  return {};
}

std::string LineLogger::Prefix() const {
  std::lock_guard<std::mutex> g(mu_);
  return prefix_;
}

void LineLogger::SetPrefix(std::string prefix) {
  std::lock_guard<std::mutex> g(mu_);
  prefix_ = std::move(prefix);
}

int LineLogger::Flags() const {
  std::lock_guard<std::mutex> g(mu_);
  return flags_;
}

void LineLogger::SetFlags(int flags) {
  std::lock_guard<std::mutex> g(mu_);
  flags_ = flags;
}

std::shared_ptr<Writer> LineLogger::GetOutput() const {
  std::lock_guard<std::mutex> g(mu_);
  return out_;
}

void LineLogger::SetOutput(std::shared_ptr<logging::Writer> out) {
  std::lock_guard<std::mutex> g(mu_);
  out_ = std::move(out);
}

void LineLogger::SetClock(Clock clock) {
  std::lock_guard<std::mutex> g(mu_);
  clock_ = std::move(clock);
}

// Returns the full byte count once everything is written. An error other than EINTR fails with
// "write <what>: <strerror>", and the bytes already written are not reported.
errs::Result<size_t> WriteFd(int fd, std::string_view b, std::string_view what) {
  size_t done = 0;
  while (done < b.size()) {
    ssize_t n = ::write(fd, b.data() + done, b.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errs::Fail(errs::FromErrno(fmt::format("write {}", what), errno));
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

errs::Result<size_t> FdWriter::Write(std::string_view b) {
  // A default-constructed view (null data) writes nothing and returns 0.
  if (b.data() == nullptr) return 0;
  return WriteFd(fd_, b, fd_ == STDOUT_FILENO ? "/dev/stdout" : fd_ == STDERR_FILENO ? "/dev/stderr" : "fd");
}

errs::Result<size_t> TeeWriter::Write(std::string_view b) {
  auto n = first_->Write(b);
  // When the first writer fails, the second is never written; on success the second writer's count
  // is returned.
  if (!n) return n;
  return second_->Write(b);
}

}  // namespace logging
