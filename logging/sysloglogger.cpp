/*
 * Sends each level's messages to the local syslog service as datagrams, one connection per
 * severity, kept in conns_ and indexed by the level's numeric value. syslogConn::Dial opens a Unix
 * datagram socket to the given path. Write formats a record with SyslogLine and sends it under the
 * connection's mutex, reconnecting once on failure. SyslogLogger::Setup dials all eight
 * connections in kConnOrder and Shutdown closes them in that order. Log needs a connection for its
 * level, so it must follow a successful Setup.
 */
#include "logging/sysloglogger.hpp"

#include <errno.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "logging/fatal.hpp"
#include "multierr/multierr.hpp"

namespace logging {
namespace {

// The priority sent is facility * 8 + severity, so a level with numeric value 3 gets <11>.
constexpr int kFacilityUser = 1;

// Opening (and closing) order of the connections.
constexpr std::array<Level, 8> kConnOrder = {Level::Alert, Level::Crit, Level::Debug,  Level::Emerg,
                                             Level::Err,   Level::Info, Level::Notice, Level::Warning};

constexpr std::array<std::string_view, 8> kLevelNames = {"EMERG",   "ALERT",  "CRIT", "ERR",
                                                         "WARNING", "NOTICE", "INFO", "DEBUG"};

errs::Result<int> connectUnixgram(const std::string& path) {
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  // sun_path needs room for the terminating NUL that memcpy copies below, so a path of exactly
  // sizeof sun_path bytes is rejected.
  if (path.size() >= sizeof addr.sun_path) {
    return errs::Fail(errs::FromErrno("syslog: connect to " + path, ENAMETOOLONG));
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errs::Fail(errs::FromErrno("syslog: socket", errno));
  if (::connect(fd, reinterpret_cast<const struct sockaddr*>(&addr), sizeof addr) != 0) {
    // errno is saved before close(), which may overwrite it.
    int e = errno;
    ::close(fd);
    return errs::Fail(errs::FromErrno("syslog: connect to " + path, e));
  }
  return fd;
}

// program_invocation_name is the GNU C library's copy of argv[0]; a null value gives an empty tag.
std::string defaultTag() { return program_invocation_name != nullptr ? program_invocation_name : ""; }

}  // namespace

std::string SyslogLine(int priority, std::string_view tag, int pid, std::string_view msg) {
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  struct tm tm {};
  // localtime_r fills tm without shared static storage, so concurrent writers do not clash; the
  // timestamp is in local time.
  localtime_r(&now, &tm);
  // For priority 14, tag "app", pid 42 and message "hi" at 09:07:03 on March 5 this yields
  // "<14>Mar  5 09:07:03 app[42]: hi", with the day padded to two columns by a space.
  std::string line = fmt::format("<{}>{} {:>2} {:02}:{:02}:{:02} {}[{}]: {}", priority, kMonths.at(tm.tm_mon),
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tag, pid, msg);
  if (msg.empty() || msg.back() != '\n') line += '\n';
  return line;
}

errs::Result<std::unique_ptr<syslogConn>> syslogConn::Dial(std::string path, int priority, std::string tag) {
  // An empty tag, including an empty Prefix from SyslogLogger, falls back to the program name.
  if (tag.empty()) tag = defaultTag();
  auto fd = connectUnixgram(path);
  if (!fd) return std::unexpected(fd.error());
  return std::unique_ptr<syslogConn>(new syslogConn(std::move(path), priority, std::move(tag), *fd));
}

syslogConn::~syslogConn() {
  if (fd_ >= 0) ::close(fd_);
}

errs::Status syslogConn::Write(std::string_view msg) {
  // The record, timestamp included, is built before taking the lock, so formatting does not hold
  // up other writers of this connection.
  std::string line = SyslogLine(priority_, tag_, static_cast<int>(::getpid()), msg);
  std::lock_guard<std::mutex> g(mu_);
  int lastErr = EBADF;
  // Attempt 0 sends on the current descriptor if there is one. Attempt 1 always reconnects first,
  // and a reconnect failure is returned at once instead of the send error.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
      auto fd = connectUnixgram(path_);
      if (!fd) return std::unexpected(fd.error());
      fd_ = *fd;
    }
    if (fd_ < 0) continue;
    ssize_t n;
    do {
      // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; the send is repeated while a signal
      // interrupts it.
      n = ::send(fd_, line.data(), line.size(), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) return {};
    lastErr = errno;
  }
  return errs::Fail(errs::FromErrno("syslog: write to " + path_, lastErr));
}

errs::Status syslogConn::Close() {
  std::lock_guard<std::mutex> g(mu_);
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
  // As in FileWriter::Close, the descriptor is marked closed first and EINTR counts as success.
  if (::close(fd) != 0 && errno != EINTR) return errs::Fail(errs::FromErrno("syslog: close", errno));
  return {};
}

SyslogLogger::SyslogLogger(bool enableDebug, std::string prefix, std::string socketPath)
    : EnableDebug(enableDebug), Prefix(std::move(prefix)), socketPath_(std::move(socketPath)) {}

errs::Status SyslogLogger::Log(Level lvl, std::string_view msg) {
  if (lvl == Level::Debug && !EnableDebug) return {};
  auto idx = static_cast<size_t>(lvl);
  auto& conn = conns_.at(idx);
  // A Status converts to false on failure; a level with no connection takes the same fatal path.
  if (!conn || !conn->Write(msg)) {
    FatalStop(fmt::format("could not write {} to syslog USER:{} facility/level", msg, kLevelNames.at(idx)));
  }
  return {};
}

errs::Status SyslogLogger::DoDebug(bool d) {
  EnableDebug = d;
  return {};
}

errs::Status SyslogLogger::SetPrefix(std::string prefix) {
  Prefix = std::move(prefix);
  // A failed Shutdown returns without Setup. By then Shutdown has reset every connection, so each
  // level stays without one until a later Setup.
  if (auto st = Shutdown(); !st) return st;
  return Setup();
}

errs::Status SyslogLogger::Setup() {
  auto agg = multierr::NewMultiError();
  for (Level lvl : kConnOrder) {
    auto& conn = conns_.at(static_cast<size_t>(lvl));
    // Resetting first closes the old connection before its replacement is dialled, so a failed
    // dial leaves the level empty rather than on the old socket.
    conn.reset();
    // The stored Prefix becomes the tag without normalisation.
    auto c = syslogConn::Dial(socketPath_, kFacilityUser * 8 + static_cast<int>(lvl), Prefix);
    if (!c) {
      agg->AddError(c.error());
      continue;
    }
    conn = std::move(*c);
  }
  if (!agg->IsEmpty()) return errs::Fail(multierr::AsError(agg));
  return {};
}

errs::Status SyslogLogger::Shutdown() {
  auto agg = multierr::NewMultiError();
  for (Level lvl : kConnOrder) {
    auto& conn = conns_.at(static_cast<size_t>(lvl));
    if (!conn) continue;
    if (auto st = conn->Close(); !st) agg->AddError(st.error());
    conn.reset();
  }
  if (!agg->IsEmpty()) return errs::Fail(multierr::AsError(agg));
  return {};
}

}  // namespace logging
