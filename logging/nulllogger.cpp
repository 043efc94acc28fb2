/*
 * Gives NullLogger line loggers that discard every line, whatever the priority.
 */
#include "logging/nulllogger.hpp"

#include "logging/linelogger.hpp"

namespace logging {

std::unique_ptr<LineLogger> NullLogger::ToLogger(logPrio) {
  return std::make_unique<LineLogger>(std::make_shared<nullWriter>(), "", 0);
}

}  // namespace logging
