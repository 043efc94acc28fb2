/*
 * Fans each Logger call out to a map of named loggers and picks the host's default logging
 * destination. GetLogger tries the journal socket, then the syslog path, then the candidate log
 * files, then the standard streams, and builds, prefixes and sets up the winner. Most Add methods
 * claim an identifier, build one logger kind and hand it to registerLogger, which stores it, sets
 * it up and announces it. Every fan-out operation goes through fanOut, which runs the call on all
 * loggers concurrently and joins every thread before collecting errors.
 */
#include "logging/multilogger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "logging/logfile.hpp"
#include "logging/nulllogger.hpp"
#include "logging/stdlogger.hpp"
#include "multierr/multierr.hpp"
#include "paths/paths.hpp"

namespace logging {

// Tried in order: the system-wide path first, then one under the user's home, whose "~"
// chooseLogFile resolves.
const std::vector<std::string> defLogPaths = {"/var/log/qv_roradere/qv_roradere.log",
                                              "~/.local/log/qv_roradere/qv_roradere.log"};

namespace {

// Names the level operation in fanOut's error text, e.g. "error on Err for logger x".
constexpr std::string_view levelOpName(Level lvl) {
  switch (lvl) {
    case Level::Emerg:
      return "Emerg";
    case Level::Alert:
      return "Alert";
    case Level::Crit:
      return "Crit";
    case Level::Err:
      return "Err";
    case Level::Warning:
      return "Warning";
    case Level::Notice:
      return "Notice";
    case Level::Info:
      return "Info";
    case Level::Debug:
      return "Debug";
  }
  return "?";
}

std::string newUUID() {
  uuid_t u;
  uuid_generate_random(u);
  char text[37];
  uuid_unparse_lower(u, text);
  return text;
}

enum class DevLogKind { Missing, Regular, Other };

// The kind of file at the syslog socket path. A failed existence check counts
// as missing; a path that exists but whose status cannot be read is an error.
errs::Result<DevLogKind> devLogKind(std::string path) {
  auto exists = paths::RealPathExists(path);
  if (!exists || !*exists) return DevLogKind::Missing;
  struct stat sb {};
  if (::stat(path.c_str(), &sb) != 0) return errs::Fail(errs::FromErrno("stat " + path, errno));
  return S_ISREG(sb.st_mode) ? DevLogKind::Regular : DevLogKind::Other;
}

// Writes the registration line through `l` alone.
void logInitialized(Logger& l) {
  auto prefix = l.GetPrefix();
  // With no prefix, no line is written; the Debug record is dropped unless the logger's debug
  // output is on, and its status is ignored.
  if (!prefix) return;
  (void)l.Debug("logger initialized of type {} with prefix {}", TypeName(l), *prefix);
}

// The first usable candidate, resolved, or nothing.
std::optional<std::string> chooseLogFile(const std::vector<std::string>& candidates) {
  for (const auto& candidate : candidates) {
    std::string p = candidate;
    // An unresolvable "~" is skipped rather than used as a relative path.
    if (!paths::RealPath(p)) continue;
    auto exists = paths::RealPathExists(p);
    if (exists && *exists) {
      // An existing file must pass the same checks as OpenLogFile; otherwise the next candidate is
      // tried.
      if (testOpen(p)) return p;
      continue;
    }
    auto slash = p.rfind('/');
    // A file directly under the root gets "/" as its directory rather than an empty string.
    std::string dir = slash == 0 ? "/" : p.substr(0, slash);
    if (!MakeLogDir(dir)) continue;
    // The trial open creates the missing file, empty, after its directory has been made.
    if (testOpen(p)) return p;
  }
  return std::nullopt;
}

}  // namespace

errs::Status testOpen(const std::string& path) {
  auto fd = OpenLogFile(path);
  if (!fd) return std::unexpected(fd.error());
  // An EINTR from close is not counted as a failure.
  if (::close(*fd) != 0 && errno != EINTR) return errs::Fail(errs::FromErrno("close " + path, errno));
  return {};
}

LoggerChoice GetLogger(bool enableDebug, std::string prefix, int logConfigFlags,
                       std::optional<std::vector<std::string>> logPaths, const Endpoints& endpoints) {
  LoggerChoice out;
  // The chosen logger starts with the built-in prefix; the caller's prefix is applied afterwards
  // through SetPrefix.
  std::string defPrefix(kDefaultPrefix);
  if (JournalAvailable(endpoints.journalSocket)) {
    out.logger = std::make_unique<SystemDLogger>(enableDebug, defPrefix);
  } else {
    auto kind = devLogKind(endpoints.devLog);
    if (!kind) {
      out.err = kind.error();
      return out;
    }
    // Only a non-regular file at the syslog path, such as a socket, selects syslog; a missing or
    // regular one falls through to the file candidates.
    if (*kind == DevLogKind::Other) {
      out.logger = std::make_unique<SyslogLogger>(enableDebug, defPrefix, endpoints.devLog);
    } else if (auto file = chooseLogFile(logPaths ? *logPaths : defLogPaths)) {
      out.logger = std::make_unique<FileLogger>(enableDebug, defPrefix, logConfigFlags, *file);
    } else {
      out.logger = std::make_unique<StdLogger>(enableDebug, defPrefix, logConfigFlags, false, false);
    }
  }
  // A prefix of exactly one NUL byte keeps the default prefix; any other value, even an empty one,
  // replaces it.
  if (prefix != std::string_view("\0", 1)) {
    if (auto st = out.logger->SetPrefix(prefix); !st) {
      out.err = st.error();
      return out;
    }
  }
  // Setup runs after SetPrefix, and the registration line is written only when both succeeded.
  if (auto st = out.logger->Setup(); !st) {
    out.err = st.error();
    return out;
  }
  logInitialized(*out.logger);
  return out;
}

template <class F>
errs::Status MultiLogger::fanOut(std::string_view op, F&& call) {
  auto agg = multierr::NewMultiError();
  // Each failure adds its header line and then its error; entries from different threads may
  // interleave.
  auto task = [&](const std::string& id, Logger& l) {
    if (auto st = call(l); !st) {
      agg->AddError(errs::Error(fmt::format("error on {} for logger {}; follows (may be out of order):", op, id)));
      agg->AddError(st.error());
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(Loggers.size());
  size_t left = Loggers.size();
  for (auto& [id, l] : Loggers) {
    // The last logger runs on the calling thread, which waits for the others
    // anyway (the common case of one logger then needs no thread at all).
    if (--left == 0) {
      task(id, *l);
      break;
    }
    try {
      threads.emplace_back(task, std::cref(id), std::ref(*l));
    } catch (const std::system_error&) {
      task(id, *l);
    }
  }
  // Every thread is joined before agg is read, which also keeps the referenced id, logger and call
  // arguments alive for as long as the tasks run.
  for (auto& t : threads) t.join();
  if (!agg->IsEmpty()) return errs::Fail(multierr::AsError(agg));
  return {};
}

errs::Status MultiLogger::Log(Level lvl, std::string_view msg) {
  return fanOut(levelOpName(lvl), [&](Logger& l) { return l.Log(lvl, msg); });
}

errs::Status MultiLogger::DoDebug(bool d) {
  // Stored before the fan-out, so loggers registered later inherit it even when some current
  // logger fails.
  EnableDebug = d;
  return fanOut("DoDebug", [&](Logger& l) { return l.DoDebug(d); });
}

errs::Status MultiLogger::SetPrefix(std::string prefix) {
  Prefix = prefix;
  return fanOut("SetPrefix", [&](Logger& l) { return l.SetPrefix(prefix); });
}

errs::Status MultiLogger::Setup() {
  return fanOut("Setup", [](Logger& l) { return l.Setup(); });
}

errs::Status MultiLogger::Shutdown() {
  return fanOut("Shutdown", [](Logger& l) { return l.Shutdown(); });
}

errs::Result<std::string> MultiLogger::claimIdentifier(std::string identifier) {
  // Only checks the identifier; nothing is reserved until the logger is stored.
  if (identifier.empty()) identifier = newUUID();
  if (Loggers.contains(identifier)) return errs::Fail(ErrExistingLogger);
  return identifier;
}

errs::Status MultiLogger::registerLogger(const std::string& identifier, std::unique_ptr<Logger> l) {
  Logger& ref = *l;
  // Stored before Setup, so a logger whose Setup fails stays registered.
  Loggers[identifier] = std::move(l);
  if (auto st = ref.Setup(); !st) return st;
  logInitialized(ref);
  return {};
}

errs::Status MultiLogger::AddDefaultLogger(std::string identifier, int logFlags,
                                           std::optional<std::vector<std::string>> logPaths) {
  auto id = claimIdentifier(std::move(identifier));
  if (!id) return std::unexpected(id.error());
  auto choice = GetLogger(EnableDebug, Prefix, logFlags, std::move(logPaths), endpoints);
  if (choice.err) return errs::Fail(*choice.err);
  // Not routed through registerLogger, because GetLogger already ran Setup and wrote the
  // registration line; on error the chosen logger is discarded and nothing is stored.
  Loggers[*id] = std::move(choice.logger);
  return {};
}

errs::Status MultiLogger::AddStdLogger(std::string identifier, bool enableStdOut, bool enableStdErr, int logFlags) {
  auto id = claimIdentifier(std::move(identifier));
  if (!id) return std::unexpected(id.error());
  return registerLogger(*id, std::make_unique<StdLogger>(EnableDebug, Prefix, logFlags, enableStdOut, enableStdErr));
}

errs::Status MultiLogger::AddFileLogger(std::string identifier, int logFlags, std::string logfilePath) {
  auto id = claimIdentifier(std::move(identifier));
  if (!id) return std::unexpected(id.error());
  auto exists = paths::RealPathExists(logfilePath);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) {
    // A missing file is created by the trial open; an existing one goes straight to the
    // FileLogger.
    if (auto st = testOpen(logfilePath); !st) return st;
  }
  return registerLogger(*id, std::make_unique<FileLogger>(EnableDebug, Prefix, logFlags, logfilePath));
}

errs::Status MultiLogger::AddSyslogLogger(std::string identifier) {
  auto id = claimIdentifier(std::move(identifier));
  if (!id) return std::unexpected(id.error());
  auto kind = devLogKind(endpoints.devLog);
  if (!kind) return std::unexpected(kind.error());
  if (*kind == DevLogKind::Missing) return errs::Fail(ErrNoSyslog);
  // A regular file at the syslog path is refused; any other kind, such as a socket, is accepted.
  if (*kind == DevLogKind::Regular) return errs::Fail(ErrInvalidDevLog);
  return registerLogger(*id, std::make_unique<SyslogLogger>(EnableDebug, Prefix, endpoints.devLog));
}

errs::Status MultiLogger::AddSysdLogger(std::string identifier) {
  auto id = claimIdentifier(std::move(identifier));
  if (!id) return std::unexpected(id.error());
  if (!JournalAvailable(endpoints.journalSocket)) return errs::Fail(ErrNoSysD);
  return registerLogger(*id, std::make_unique<SystemDLogger>(EnableDebug, Prefix));
}

errs::Status MultiLogger::AddNullLogger(std::string identifier) {
  auto id = claimIdentifier(std::move(identifier));
  if (!id) return std::unexpected(id.error());
  return registerLogger(*id, std::make_unique<NullLogger>());
}

errs::Result<std::unique_ptr<Logger>> MultiLogger::RemoveLogger(const std::string& identifier) {
  auto it = Loggers.find(identifier);
  if (it == Loggers.end()) return errs::Fail(ErrNoEntry);
  // Moved out before erase, so the logger survives its removal and goes to the caller.
  auto l = std::move(it->second);
  Loggers.erase(it);
  return l;
}

std::unique_ptr<MultiLogger> GetMultiLogger(bool enableDebug, std::string prefix) {
  return std::make_unique<MultiLogger>(enableDebug, std::move(prefix));
}

}  // namespace logging
