/*
 * Returns the record's own logger, or one process-wide discarding logger when r.log is null.
 */
#include "cmd/qv_roradere/conf/remote/logger.hpp"

#include "logging/nulllogger.hpp"

namespace conf {

logging::Logger& loggerOf(const Remote& r) {
  static logging::NullLogger discard;
  return r.log != nullptr ? *r.log : discard;
}

}  // namespace conf
