// LineLogger: a plain line logger. Each line gets a header chosen by flag
// bits (date, time, source location, prefix) and reaches its output in one
// Write, so lines from concurrent callers never mix. Prefix, flags, output
// and clock may be changed while other threads write; a line uses the values
// read when its writing starts.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>

#include "errs/errs.hpp"
#include "logging/logger.hpp"

namespace logging {

// Header flags.
inline constexpr int LogDate = 1;          // 2009/01/23 (local date)
inline constexpr int LogTime = 2;          // 01:23:23 (local time)
inline constexpr int LogMicroseconds = 4;  // 01:23:23.123123 (implies LogTime)
inline constexpr int LogLongFile = 8;      // /a/b/c.cpp:23
inline constexpr int LogShortFile = 16;    // c.cpp:23 (wins over LogLongFile)
inline constexpr int LogUTC = 32;          // date and time in UTC
inline constexpr int LogMsgPrefix = 64;    // prefix right before the text, not at the line start

// The statement that hands a line over. An empty file means unknown ("???:0").
struct CallSite {
  std::string_view file;
  unsigned line = 0;
  static CallSite Of(const std::source_location& l) { return {l.file_name(), static_cast<unsigned>(l.line())}; }
};

class LineLogger {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // `out` may be null: lines then go nowhere.
  LineLogger(std::shared_ptr<Writer> out, std::string prefix, int flags);

  // Writes prefix/date/time/location/prefix as the flags ask, then `text`,
  // then a line feed unless `text` ends with one. Returns the output's error.
  errs::Status Output(std::string_view text, CallSite site);
  // Output with the caller's location.
  errs::Status Print(std::string_view text, const std::source_location& loc = std::source_location::current()) {
    return Output(text, CallSite::Of(loc));
  }

  [[nodiscard]] std::string Prefix() const;
  void SetPrefix(std::string prefix);
  [[nodiscard]] int Flags() const;
  void SetFlags(int flags);
  [[nodiscard]] std::shared_ptr<logging::Writer> GetOutput() const;
  void SetOutput(std::shared_ptr<logging::Writer> out);
  // Seam for tests: where the line's instant comes from (default: now).
  void SetClock(Clock clock);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<logging::Writer> out_;
  std::string prefix_;
  int flags_;
  Clock clock_;
};

// Writes to a file descriptor it does not own (standard output or error).
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  [[nodiscard]] errs::Result<size_t> Write(std::string_view b) override;

 private:
  int fd_;
};

// Writes each piece to every sink in order, stopping at the first failure.
class TeeWriter : public Writer {
 public:
  TeeWriter(std::shared_ptr<logging::Writer> first, std::shared_ptr<logging::Writer> second)
      : first_(std::move(first)), second_(std::move(second)) {}
  [[nodiscard]] errs::Result<size_t> Write(std::string_view b) override;

 private:
  std::shared_ptr<logging::Writer> first_, second_;
};

// Writes all of `b` to `fd`, retrying short writes and EINTR.
[[nodiscard]] errs::Result<size_t> WriteFd(int fd, std::string_view b, std::string_view what);

}  // namespace logging
