// NullLogger: a Logger that records nothing. Every operation succeeds;
// GetDebug always answers true and GetPrefix the empty text. Stateless, so
// safe from any thread.
#pragma once

#include "logging/logger.hpp"

namespace logging {

class NullLogger : public Logger {
 public:
  errs::Status Log(Level, std::string_view) override { return {}; }
  errs::Status DoDebug(bool) override { return {}; }
  [[nodiscard]] bool GetDebug() override { return true; }
  [[nodiscard]] errs::Result<std::string> GetPrefix() override { return std::string(); }
  errs::Status SetPrefix(std::string) override { return {}; }
  [[nodiscard]] errs::Status Setup() override { return {}; }
  errs::Status Shutdown() override { return {}; }
  // A line logger (no prefix, no flags) on a nullWriter; `prio` is ignored.
  [[nodiscard]] std::unique_ptr<LineLogger> ToLogger(logPrio prio) override;
};

}  // namespace logging
