// SyslogLogger: records to the local syslog service over eight datagram
// connections to /dev/log, one per level, facility user, tagged with the
// prefix. A record that cannot be sent stops the process (status 2). Each
// connection serialises its own writes, so level operations may run
// concurrently; Setup, Shutdown, SetPrefix and DoDebug may not overlap them.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "logging/logger.hpp"

namespace logging {

inline constexpr std::string_view kDevLog = "/dev/log";

// One connection to the local syslog service at a fixed priority and tag.
// Each record goes out as "<PRI>Mmm dd HH:MM:SS tag[pid]: message\n".
class syslogConn {
 public:
  [[nodiscard]] static errs::Result<std::unique_ptr<syslogConn>> Dial(std::string path, int priority, std::string tag);
  ~syslogConn();
  syslogConn(const syslogConn&) = delete;
  syslogConn& operator=(const syslogConn&) = delete;

  // Sends one record. A failed send is retried once on a fresh connection
  // (the service may have been restarted); the second failure is returned.
  [[nodiscard]] errs::Status Write(std::string_view msg);
  errs::Status Close();

 private:
  syslogConn(std::string path, int priority, std::string tag, int fd)
      : path_(std::move(path)), priority_(priority), tag_(std::move(tag)), fd_(fd) {}
  std::mutex mu_;
  std::string path_;
  int priority_;
  std::string tag_;
  int fd_;
};

// The local form of one record (no hostname), line feed added unless present.
[[nodiscard]] std::string SyslogLine(int priority, std::string_view tag, int pid, std::string_view msg);

class SyslogLogger : public Logger {
 public:
  // `socketPath` is the syslog service's socket (a seam for tests).
  SyslogLogger(bool enableDebug, std::string prefix, std::string socketPath = std::string(kDevLog));

  // Sends the message (no level word, no prefix) over the level's connection.
  // A failed send, or no open connection for the level, stops the process
  // with "could not write <msg> to syslog USER:<LEVEL> facility/level".
  errs::Status Log(Level lvl, std::string_view msg) override;
  errs::Status DoDebug(bool d) override;
  [[nodiscard]] bool GetDebug() override { return EnableDebug; }
  [[nodiscard]] errs::Result<std::string> GetPrefix() override { return Prefix; }
  // Stores the prefix unchanged, then closes and reopens all eight
  // connections with it as tag.
  errs::Status SetPrefix(std::string prefix) override;
  // Opens the eight connections (alert, crit, debug, emerg, err, info, notice,
  // warning); each replaces the earlier one. Failed opens are aggregated and
  // leave their level without a connection.
  [[nodiscard]] errs::Status Setup() override;
  // Closes the open connections in the same order; close errors aggregated.
  errs::Status Shutdown() override;

  bool EnableDebug;
  std::string Prefix;

 private:
  std::string socketPath_;
  std::array<std::unique_ptr<syslogConn>, 8> conns_;  // indexed by severity
};

}  // namespace logging
