#include "logging/journallogger.hpp"

// Entries carry exactly their five fields: no CODE_FILE/CODE_LINE/CODE_FUNC.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>

#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "logging/fatal.hpp"

namespace logging {

bool JournalAvailable(const std::string& socketPath) {
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<const struct sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

errs::Status SystemDLogger::Log(Level lvl, std::string_view msg) {
  if (lvl == Level::Debug && !EnableDebug) return {};
  // Field values are passed as they stand (no printf formatting); libsystemd
  // encodes values holding line feeds in its binary form.
  std::string fields[] = {
      "PRIORITY=" + std::to_string(static_cast<int>(lvl)),
      "MESSAGE=" + std::string(msg),
      "DOCUMENTATION=" + std::string(kJournalDocumentation),
      "SYSLOG_FACILITY=1",
      "SYSLOG_IDENTIFIER=" + Prefix,
  };
  std::array<struct iovec, 5> iov{};
  for (size_t i = 0; i < iov.size(); ++i) {
    iov[i].iov_base = fields[i].data();
    iov[i].iov_len = fields[i].size();
  }
  if (sd_journal_sendv(iov.data(), static_cast<int>(iov.size())) < 0) FatalStop("could not send to Journald");
  return {};
}

}  // namespace logging
