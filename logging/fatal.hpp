// The fatal stop: for states the process cannot go on from (a log record that
// cannot be written, a broken lock file, any error exit while debugging).
// Safe to call from any thread; it never returns.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace logging {

// Writes "YYYY/MM/DD HH:MM:SS <msg>" (local time) as one line to standard
// error, then a trace of the running program, and ends the process with exit
// status 2 at once: no destructors, no cleanup (a held lock file stays).
// Buffered standard output is flushed first so earlier results are not lost.
[[noreturn]] void FatalStop(std::string_view msg);

// "YYYY/MM/DD HH:MM:SS" of `t` in the local zone.
[[nodiscard]] std::string LocalDateTime(std::chrono::system_clock::time_point t);

}  // namespace logging
