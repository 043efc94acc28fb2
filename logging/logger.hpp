// The abstract Logger every subsystem writes through, the priority flags, the
// raw writer that feeds plain text to any Logger, and the logging component's
// error values. Level operations format with fmt ("{}") when given arguments
// and record the text literally when given none ("100%" and "{" stay).
// Level operations of every implementation may run from several threads at
// once; Setup, Shutdown, SetPrefix and DoDebug are start-up/exit calls and must
// not overlap other calls on the same logger.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "errs/errs.hpp"

namespace logging {

using logPrio = uint64_t;
inline constexpr logPrio PriorityEmergency = 1;
inline constexpr logPrio PriorityAlert = 2;
inline constexpr logPrio PriorityCritical = 4;
inline constexpr logPrio PriorityError = 8;
inline constexpr logPrio PriorityWarning = 16;
inline constexpr logPrio PriorityNotice = 32;
inline constexpr logPrio PriorityInformational = 64;
inline constexpr logPrio PriorityDebug = 128;

// True when `set` shares at least one bit with `prio`.
[[nodiscard]] constexpr bool HasFlag(logPrio set, logPrio prio) { return (set & prio) != 0; }

// The eight levels, most severe first (value = syslog/journal severity).
enum class Level : int { Emerg = 0, Alert, Crit, Err, Warning, Notice, Info, Debug };

class LineLogger;
class logWriter;

// A byte sink: the output of a LineLogger (a stream, a file, a raw writer, a
// null writer). Write takes all of `b` and returns how many bytes it took.
// A `b` whose data() is null is the absent buffer (nothing to write).
class Writer {
 public:
  virtual ~Writer() = default;
  [[nodiscard]] virtual errs::Result<size_t> Write(std::string_view b) = 0;
};

class Logger {
 public:
  virtual ~Logger() = default;

  // Records `msg` (already formatted; recorded as it stands) at `lvl`.
  // Debug records are dropped unless debug output is on.
  virtual errs::Status Log(Level lvl, std::string_view msg) = 0;

  virtual errs::Status DoDebug(bool d) = 0;
  [[nodiscard]] virtual bool GetDebug() = 0;
  [[nodiscard]] virtual errs::Result<std::string> GetPrefix() = 0;
  virtual errs::Status SetPrefix(std::string prefix) = 0;
  [[nodiscard]] virtual errs::Status Setup() = 0;
  virtual errs::Status Shutdown() = 0;
  // A plain line logger whose lines feed this logger at `prio`. The logger
  // must outlive it.
  [[nodiscard]] virtual std::unique_ptr<LineLogger> ToLogger(logPrio prio);
  // A raw writer that feeds this logger at `prio`. The logger must outlive it.
  [[nodiscard]] virtual std::unique_ptr<logWriter> ToRaw(logPrio prio);

#define QV_LEVEL_OP(Name, Lvl)                                                         \
  errs::Status Name(std::string_view s) { return Log(Level::Lvl, s); }                 \
  template <class... A>                                                                \
  requires(sizeof...(A) > 0) errs::Status Name(fmt::format_string<A...> f, A&&... a) { \
    return Log(Level::Lvl, fmt::format(f, std::forward<A>(a)...));                     \
  }
  QV_LEVEL_OP(Emerg, Emerg)
  QV_LEVEL_OP(Alert, Alert)
  QV_LEVEL_OP(Crit, Crit)
  QV_LEVEL_OP(Err, Err)
  QV_LEVEL_OP(Warning, Warning)
  QV_LEVEL_OP(Notice, Notice)
  QV_LEVEL_OP(Info, Info)
  QV_LEVEL_OP(Debug, Debug)
#undef QV_LEVEL_OP
};

// The raw writer: every piece of text written is recorded literally on
// `backend` once for each level selected in `prio`, most severe first (debug
// only while the backend's debug switch is on). A failing level does not stop
// the others; their errors come back together and the count is then 0.
// The backend is borrowed and must outlive the writer.
class logWriter : public Writer {
 public:
  logWriter(Logger* backend, logPrio prio) : backend(backend), prio(prio) {}

  [[nodiscard]] errs::Result<size_t> Write(std::string_view b) override;
  [[nodiscard]] errs::Result<size_t> WriteString(std::string_view t);
  [[nodiscard]] errs::Status WriteByte(unsigned char c);
  // ErrInvalidRune for anything that is not a Unicode scalar value.
  [[nodiscard]] errs::Result<size_t> WriteRune(int32_t r);
  // The backend's Shutdown.
  errs::Status Close();

  Logger* backend;
  logPrio prio;
};

// A byte sink that discards everything and reports full success.
class nullWriter : public Writer {
 public:
  [[nodiscard]] errs::Result<size_t> Write(std::string_view b) override { return b.size(); }
  [[nodiscard]] errs::Result<size_t> WriteString(std::string_view t) { return t.size(); }
  [[nodiscard]] errs::Status WriteByte(unsigned char) { return {}; }
  [[nodiscard]] errs::Result<size_t> WriteRune(int32_t r);
  errs::Status Close() { return {}; }
};

// The UTF-8 encoding of `r`, or ErrInvalidRune when `r` is negative, a
// surrogate (D800-DFFF) or above 10FFFF.
[[nodiscard]] errs::Result<std::string> EncodeRune(int32_t r);

// The name of a logger's dynamic type as log lines show it, e.g.
// "*logging.FileLogger".
[[nodiscard]] std::string TypeName(const Logger& l);

// Error values of the logging component (texts exact).
extern const errs::Error ErrExistingLogger;
extern const errs::Error ErrNoEntry;
extern const errs::Error ErrNoSysD;
extern const errs::Error ErrNoSyslog;
extern const errs::Error ErrInvalidDevLog;
extern const errs::Error ErrInvalidRune;
extern const errs::Error ErrInvalidFile;

}  // namespace logging
