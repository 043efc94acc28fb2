// The two ways of fetching a peer's set on an open connection, and the
// pieces they are made of: the run of the remote command with both output
// streams read together, and the pipelined read of a whole file over SFTP.
// One thread per connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cmd/qv_roradere/conf/remote/buffer.hpp"
#include "cmd/qv_roradere/conf/remote/connect.hpp"
#include "cmd/qv_roradere/conf/sysauth/types.hpp"
#include "cmd/qv_roradere/conf/types.hpp"
#include "errs/errs.hpp"

namespace conf {

// The peer's command wrote to standard error (even with status 0).
extern const errs::Error ErrRemoteStderr;
// More came from the peer than the read bound allows.
extern const errs::Error ErrReadLimit;

// The SSH way: runs the peer's export command and decodes its output.
[[nodiscard]] errs::Result<SysAuth> getSysAuthSsh(const Remote& r, Conn& c);
// The SFTP way: reads and parses the peer's four account files; closes the
// SFTP session on every way out.
[[nodiscard]] errs::Result<SysAuth> getSysAuthSftp(const Remote& r, Conn& c);

// One file read over the connection's SFTP session, with the status of the
// open file taken after the read.
struct RemoteFile {
  ByteBuffer content;
  int64_t mtime = 0;  // seconds since the epoch
  uint64_t size = 0;  // as the status of the open file reports it
};
[[nodiscard]] errs::Result<RemoteFile> getFile(const Remote& r, Conn& c, const std::string& fPath);

// The invocation recorded by SetInvocation: argv[0] and the start directory.
[[nodiscard]] std::pair<std::string, std::string> recordedInvocation();

// What a remote command left behind.
struct CommandRun {
  ByteBuffer out;  // bounded by the read bound
  std::string err;
  std::optional<int> status;          // the exit status, when the peer sent one
  std::optional<std::string> signal;  // the name of the signal that ended it ("TERM")
  bool closed = false;                // the peer closed the channel
};

// Appends `data` to `to` unless `to` would then hold more than `limit`
// bytes; false then, and nothing is appended.
[[nodiscard]] bool appendBounded(std::string& to, std::string_view data, size_t limit);

// The failure of a finished command, or none when it exited with status 0:
// "command exited with status 32", "command was killed by signal TERM",
// "command ended without an exit status".
[[nodiscard]] std::optional<errs::Error> exitError(const CommandRun& run);

// `text` for a log record: whole up to `max` bytes, else its first `max`
// bytes and a note of how many were left out.
[[nodiscard]] std::string clipForLog(std::string_view text, size_t max = 64 * 1024);

// A file read by requests of a range each, answered in the order they were
// made (SFTP reads in flight).
class ReadSource {
 public:
  virtual ~ReadSource() = default;
  // Asks for up to `len` bytes at `off`; returns the request's id.
  [[nodiscard]] virtual errs::Result<uint32_t> request(uint64_t off, uint32_t len) = 0;
  // Waits for the answer to request `id` (the oldest one not yet answered)
  // and copies it to `dst` (room for `len` bytes): the count of bytes, 0 at
  // or past the end of the file.
  [[nodiscard]] virtual errs::Result<size_t> answer(uint32_t id, char* dst, uint32_t len) = 0;
};

struct ReadShape {
  uint32_t chunk = 64 * 1024;  // bytes per request
  size_t depth = 32;           // requests in flight
};

// The whole file behind `src`, up to its first end: `shape.depth` requests
// of `shape.chunk` bytes in flight, the rest of a short answer asked for
// again. A file of more than `limit` bytes fails with ErrReadLimit once the
// byte past the bound has arrived; a failing request or answer fails with
// its error. `progress` (may be empty) is called after every answer.
[[nodiscard]] errs::Result<ByteBuffer> readWhole(ReadSource& src, size_t limit, ReadShape shape = {},
                                                 const std::function<void()>& progress = {});

}  // namespace conf
