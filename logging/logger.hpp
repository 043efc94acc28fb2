// The abstract Logger every subsystem writes through, the priority flags, and
// the logging component's error values. Level operations format with fmt
// ("{}") when given arguments and record the text literally when given none.
// Implementations must be safe to call from several threads at once.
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

#define QV_LEVEL_OP(Name, Lvl)                                                 \
  errs::Status Name(std::string_view s) { return Log(Level::Lvl, s); }       \
  template <class... A>                                                        \
    requires(sizeof...(A) > 0)                                                 \
  errs::Status Name(fmt::format_string<A...> f, A&&... a) {                    \
    return Log(Level::Lvl, fmt::format(f, std::forward<A>(a)...));             \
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

// Error values of the logging component (texts exact).
extern const errs::Error ErrExistingLogger;
extern const errs::Error ErrNoEntry;
extern const errs::Error ErrNoSysD;
extern const errs::Error ErrNoSyslog;
extern const errs::Error ErrInvalidDevLog;
extern const errs::Error ErrInvalidRune;
extern const errs::Error ErrInvalidFile;

}  // namespace logging
