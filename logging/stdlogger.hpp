// The line back ends: StdLogger writes "[LEVEL] message" lines to standard
// output and/or standard error, FileLogger to a log file. Both render through
// a LineLogger (header flags in linelogger.hpp). Their level operations never
// fail: a failed write is ignored. Level operations may run concurrently;
// Setup, Shutdown, SetPrefix and DoDebug may not overlap them.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "logging/linelogger.hpp"
#include "logging/logger.hpp"

namespace logging {

// "EMERGENCY", "ALERT", "CRITICAL", "ERROR", "WARNING", "NOTICE", "INFO", "DEBUG".
[[nodiscard]] std::string_view LevelWord(Level lvl);

// An empty prefix stays empty; any other loses its trailing spaces and gets
// exactly one.
[[nodiscard]] std::string NormalizePrefix(std::string_view prefix);

class StdLogger : public Logger {
 public:
  StdLogger(bool enableDebug, std::string prefix, int logFlags, bool enableStdOut, bool enableStdErr);

  // One line "[WORD] msg" plus a line feed (a message ending in a line feed is
  // thus followed by an empty line). Nothing before a successful Setup, and
  // Debug only while debug output is on. Always succeeds.
  errs::Status Log(Level lvl, std::string_view msg) override;
  errs::Status DoDebug(bool d) override;
  [[nodiscard]] bool GetDebug() override { return EnableDebug; }
  [[nodiscard]] errs::Result<std::string> GetPrefix() override { return Prefix; }
  // Stores the normalised prefix and hands it to the line logger, if any.
  errs::Status SetPrefix(std::string prefix) override;
  // Normalises the prefix and makes a new line logger on the selected
  // streams (stdout then stderr when both; none when neither: discards).
  [[nodiscard]] errs::Status Setup() override;
  errs::Status Shutdown() override { return {}; }

  // The line logger made by the last successful Setup, or null. Owned here.
  [[nodiscard]] LineLogger* GetLineLogger() { return line_.get(); }

  bool EnableDebug;
  std::string Prefix;
  int LogFlags;
  bool EnableStdOut;
  bool EnableStdErr;

 protected:
  std::unique_ptr<LineLogger> line_;
};

// A log file opened for appending (never truncated), owned. Writes after
// Close fail instead of reaching whatever file reuses the descriptor.
class FileWriter : public Writer {
 public:
  // Opens `path` with OpenLogFile (appending, created with mode 0600 if
  // missing, never through a link).
  [[nodiscard]] static errs::Result<std::shared_ptr<FileWriter>> Open(const std::string& path);
  ~FileWriter() override;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  [[nodiscard]] errs::Result<size_t> Write(std::string_view b) override;
  // Closes the file; closing an already closed file succeeds.
  errs::Status Close();

 private:
  FileWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  std::mutex mu_;
  int fd_;
  std::string path_;
};

class FileLogger : public StdLogger {
 public:
  FileLogger(bool enableDebug, std::string prefix, int logFlags, std::string path);

  // Normalises the prefix and opens Path (append, 0600, the directory is
  // never created). On failure the file is none and the open error is
  // returned; a line logger of an earlier Setup stays. On success the file
  // and line logger of an earlier Setup are replaced (and released).
  [[nodiscard]] errs::Status Setup() override;
  // Closes the file. No open file: an invalid-argument error; a file closed
  // before: success.
  errs::Status Shutdown() override;

  std::string Path;

 private:
  std::shared_ptr<FileWriter> writer_;
};

}  // namespace logging
