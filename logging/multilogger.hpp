// MultiLogger: a Logger that owns named loggers and hands every call to all of
// them, one concurrent task per logger, waiting for all before it returns.
// Also the choice of the default destination (GetLogger): the journal, else
// syslog, else the first usable log file, else the standard streams.
//
// The MultiLogger has no lock of its own: registering, removing, DoDebug and
// SetPrefix must not run at the same time as any other call on it. Level
// operations may be called from several threads at once.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/journallogger.hpp"
#include "logging/logger.hpp"
#include "logging/sysloglogger.hpp"

namespace logging {

// Where the host's logging services live (a seam for tests).
struct Endpoints {
  std::string journalSocket{kJournalSocket};
  std::string devLog{kDevLog};
};

// The prefix a logger built by GetLogger holds until SetPrefix.
inline constexpr std::string_view kDefaultPrefix = "qv_roradere";

// Candidate log files of GetLogger when its caller gives no list.
extern const std::vector<std::string> defLogPaths;

// Trial open: opens `path` as OpenLogFile does (write-only, create, append,
// mode 0600 for a new file, never through a link, only a file root would
// have made) and closes it again. A missing file is thus created empty.
[[nodiscard]] errs::Status testOpen(const std::string& path);

// What GetLogger returns: the logger (also present with a SetPrefix or Setup
// error: the logger that failed) and the error, if any.
struct LoggerChoice {
  std::unique_ptr<Logger> logger;
  std::optional<errs::Error> err;
};

// Chooses, builds, prefixes (unless `prefix` is a single NUL byte) and sets up
// the default logger: the journal when its socket accepts a connection; else
// syslog when /dev/log is there and not a regular file; else a FileLogger on
// the first candidate of `logPaths` (or defLogPaths when absent) that
// OpenLogFile accepts, creating a missing file's directory (MakeLogDir); else a StdLogger with both
// streams off. A candidate whose "~" cannot be resolved is skipped. Fails
// only with an unreadable /dev/log status (no logger) or with the SetPrefix
// or Setup error of the chosen logger.
[[nodiscard]] LoggerChoice GetLogger(bool enableDebug, std::string prefix, int logConfigFlags,
                                     std::optional<std::vector<std::string>> logPaths,
                                     const Endpoints& endpoints = Endpoints{});

class MultiLogger : public Logger {
 public:
  MultiLogger(bool enableDebug, std::string prefix) : EnableDebug(enableDebug), Prefix(std::move(prefix)) {}

  // Fan-out operations: the same call on every registered logger at once.
  // Each failing logger adds two entries to the returned aggregate: the line
  // "error on <Op> for logger <id>; follows (may be out of order):" and its
  // error. With no loggers they succeed and record nothing.
  errs::Status Log(Level lvl, std::string_view msg) override;
  errs::Status DoDebug(bool d) override;  // stores d first
  [[nodiscard]] bool GetDebug() override { return EnableDebug; }
  [[nodiscard]] errs::Result<std::string> GetPrefix() override { return Prefix; }
  errs::Status SetPrefix(std::string prefix) override;  // stores prefix first
  [[nodiscard]] errs::Status Setup() override;
  errs::Status Shutdown() override;

  // Registering operations. An empty identifier gets a fresh random UUID (v4);
  // a taken one fails with ErrExistingLogger and changes nothing. The new
  // logger inherits EnableDebug and Prefix, is stored, set up (a Setup error
  // is returned; the logger stays registered) and writes at debug level
  // "logger initialized of type <T> with prefix <p>" through itself alone.
  [[nodiscard]] errs::Status AddDefaultLogger(std::string identifier, int logFlags,
                                              std::optional<std::vector<std::string>> logPaths);
  [[nodiscard]] errs::Status AddStdLogger(std::string identifier, bool enableStdOut, bool enableStdErr, int logFlags);
  // Resolves the path ("~", absolute); a missing file is created by a trial
  // open, its directory is not.
  [[nodiscard]] errs::Status AddFileLogger(std::string identifier, int logFlags, std::string logfilePath);
  // ErrNoSyslog when /dev/log is missing, ErrInvalidDevLog when it is a
  // regular file.
  [[nodiscard]] errs::Status AddSyslogLogger(std::string identifier);
  // ErrNoSysD when the journal's socket does not accept a connection.
  [[nodiscard]] errs::Status AddSysdLogger(std::string identifier);
  [[nodiscard]] errs::Status AddNullLogger(std::string identifier);
  // Forgets a logger (ErrNoEntry when unknown) and hands it back without
  // shutting it down: its destinations stay open while the caller keeps it.
  [[nodiscard]] errs::Result<std::unique_ptr<Logger>> RemoveLogger(const std::string& identifier);

  bool EnableDebug;
  std::string Prefix;
  std::map<std::string, std::unique_ptr<Logger>> Loggers;
  // The host's logging services; tests point these elsewhere.
  Endpoints endpoints;

 private:
  template <class F>
  errs::Status fanOut(std::string_view op, F&& call);
  errs::Result<std::string> claimIdentifier(std::string identifier);
  errs::Status registerLogger(const std::string& identifier, std::unique_ptr<Logger> l);
};

// A new MultiLogger with no loggers; `prefix` is stored unchanged.
[[nodiscard]] std::unique_ptr<MultiLogger> GetMultiLogger(bool enableDebug, std::string prefix);

}  // namespace logging
