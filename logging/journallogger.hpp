// SystemDLogger: records to the systemd journal through libsystemd, one entry
// per record with the fields PRIORITY, MESSAGE, DOCUMENTATION,
// SYSLOG_FACILITY and SYSLOG_IDENTIFIER. A failed send stops the process
// (status 2). Entries are sent independently, so level operations may run
// concurrently; SetPrefix and DoDebug may not overlap them.
#pragma once

#include <string>
#include <string_view>

#include "logging/logger.hpp"

namespace logging {

inline constexpr std::string_view kJournalSocket = "/run/systemd/journal/socket";
inline constexpr std::string_view kJournalDocumentation = "man:qv_roradere(8)";

// True when a datagram socket of our own can be connected to `socketPath`.
[[nodiscard]] bool JournalAvailable(const std::string& socketPath = std::string(kJournalSocket));

class SystemDLogger : public Logger {
 public:
  SystemDLogger(bool enableDebug, std::string prefix) : EnableDebug(enableDebug), Prefix(std::move(prefix)) {}

  // Sends one entry (PRIORITY = severity 0-7, MESSAGE = msg, the prefix as
  // SYSLOG_IDENTIFIER). On failure writes "could not send to Journald" and
  // stops the process.
  errs::Status Log(Level lvl, std::string_view msg) override;
  errs::Status DoDebug(bool d) override {
    EnableDebug = d;
    return {};
  }
  [[nodiscard]] bool GetDebug() override { return EnableDebug; }
  [[nodiscard]] errs::Result<std::string> GetPrefix() override { return Prefix; }
  errs::Status SetPrefix(std::string prefix) override {
    Prefix = std::move(prefix);
    return {};
  }
  [[nodiscard]] errs::Status Setup() override { return {}; }
  errs::Status Shutdown() override { return {}; }

  bool EnableDebug;
  std::string Prefix;
};

}  // namespace logging
