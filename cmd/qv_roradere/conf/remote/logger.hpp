// The logger of a peer's messages.
#pragma once

#include "cmd/qv_roradere/conf/types.hpp"
#include "logging/logger.hpp"

namespace conf {

// r.log, or a logger that discards when the record has none.
[[nodiscard]] logging::Logger& loggerOf(const Remote& r);

}  // namespace conf
