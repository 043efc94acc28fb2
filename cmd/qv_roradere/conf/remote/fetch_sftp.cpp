/*
 * Fetches a peer's account set over SFTP. getSysAuthSftp reads the four account files under /etc
 * one after another through getFile, closes the SFTP session, and hands the contents and
 * modification times to joinAccountFiles. getFile opens a file read-only and reads it whole
 * through readWhole, using an SftpSource that turns each range request into a seek and an
 * asynchronous read. It then takes the modification time and size from the open handle. Every
 * blocking SFTP call runs inside a WatchedStep on the connection's watchdog, and sftpFailure picks
 * which error a failed call reports.
 */
#include <fcntl.h>

#include <array>

#include "cmd/qv_roradere/conf/remote/decode.hpp"
#include "cmd/qv_roradere/conf/remote/fetch.hpp"
#include "cmd/qv_roradere/conf/remote/funcs_remote.hpp"
#include "cmd/qv_roradere/conf/remote/logger.hpp"

namespace conf {
namespace {

// The error of a failed SFTP call: the watchdog's when it cut the wait, the
// connection's when it broke, else the SFTP status of the answer.
errs::Error sftpFailure(const Conn& c, const std::string& what) {
  // A fired watchdog, a missing client or a fatal session error put the fault on the connection,
  // so the connection's error is reported and the SFTP status is not consulted.
  if ((c.watch && c.watch->fired()) || c.client == nullptr || ssh_get_error_code(c.client) == SSH_FATAL) {
    return connError(c, what);
  }
  // With no SFTP session the status counts as 0. An OK status gives no reason, so the connection's
  // error is used instead.
  int code = c.sftpClient != nullptr ? sftp_get_error(c.sftpClient) : 0;
  if (code == SSH_FX_OK) return connError(c, what);
  return errs::Error(what + ": " + sftpErrorText(code));
}

// Reads of one open file, pipelined: each request names its offset.
class SftpSource : public ReadSource {
 public:
  SftpSource(const Conn& c, sftp_file f, const std::string& path) : c_(c), f_(f), what_("read " + path) {}

  errs::Result<uint32_t> request(uint64_t off, uint32_t len) override {
    // The seek sets the offset that the following read begins at, so each request carries its own
    // offset. This lets readWhole ask again for the rest of a short answer.
    if (sftp_seek64(f_, off) < 0) return errs::Fail(sftpFailure(c_, what_));
    int id = sftp_async_read_begin(f_, len);
    if (id < 0) return errs::Fail(sftpFailure(c_, what_));
    return static_cast<uint32_t>(id);
  }
  errs::Result<size_t> answer(uint32_t id, char* dst, uint32_t len) override {
    // The library's result is a count of bytes, 0 at the end of the file, or negative on failure.
    int n = sftp_async_read(f_, dst, len, id);
    if (n < 0) return errs::Fail(sftpFailure(c_, what_));
    return static_cast<size_t>(n);
  }

 private:
  const Conn& c_;
  sftp_file f_;
  std::string what_;
};

}  // namespace

errs::Result<RemoteFile> getFile(const Remote& r, Conn& c, const std::string& fPath) {
  logging::Logger& log = loggerOf(r);
  (void)log.Debug("conf.Remote.getFile: Fetching file '{}' on '{}'.", fPath, r.connStr);
  // Both a session and a watchdog are required, because every step below is watched.
  if (c.sftpClient == nullptr || !c.watch) {
    errs::Error err("no SFTP session");
    (void)log.Err("conf.Remote.getFile: Received error opening file '{}' on '{}': {}", fPath, r.connStr, err.Text());
    return errs::Fail(err);
  }
  Watchdog& w = *c.watch;
  sftp_file f = nullptr;
  {
    WatchedStep step(w, "an SFTP open");
    f = sftp_open(c.sftpClient, fPath.c_str(), O_RDONLY, 0);
  }
  if (f == nullptr) {
    errs::Error err = sftpFailure(c, "open " + fPath);
    (void)log.Err("conf.Remote.getFile: Received error opening file '{}' on '{}': {}", fPath, r.connStr, err.Text());
    return errs::Fail(err);
  }
  // Closes the handle on every return after a successful open, including read and status failures.
  // The close is watched like the other steps.
  struct CloseFile {
    Watchdog& w;
    sftp_file f;
    ~CloseFile() {
      WatchedStep step(w, "an SFTP close");
      (void)sftp_close(f);
    }
  } closeFile{w, f};

  RemoteFile out;
  {
    // A single watched step covers the whole read. The callback reports every answer to the
    // watchdog through progress().
    WatchedStep step(w, "an SFTP read");
    SftpSource src(c, f, fPath);
    const size_t limit = ReadLimit();
    auto content = readWhole(src, limit, {}, [&w] { w.progress(); });
    if (!content) {
      errs::Error err = content.error();
      // An overlong file's error is wrapped to name the file, the peer and the bound. Any other
      // error passes through unchanged.
      if (errs::Is(err, ErrReadLimit)) {
        err = errs::Error::Wrap(
            "file " + fPath + " on '" + r.connStr + "' holds more than " + std::to_string(limit) + " bytes", err);
      }
      (void)log.Err("conf.Remote.getFile: Received error reading file '{}' on '{}': {}", fPath, r.connStr, err.Text());
      return errs::Fail(err);
    }
    out.content = std::move(*content);
  }
  // The status is taken from the open handle, not from the path, so it describes the file that was
  // just read.
  sftp_attributes a = nullptr;
  {
    WatchedStep step(w, "an SFTP status request");
    a = sftp_fstat(f);
  }
  errs::Status st;
  if (a == nullptr) {
    st = errs::Fail(sftpFailure(c, "stat " + fPath));
  } else if ((a->flags & SSH_FILEXFER_ATTR_ACMODTIME) == 0) {
    st = errs::Fail("stat " + fPath + ": the peer reported no modification time");
  } else {
    out.mtime = static_cast<int64_t>(a->mtime);
    out.size = a->size;
  }
  // The attributes are freed before either return.
  if (a != nullptr) sftp_attributes_free(a);
  if (!st) {
    (void)log.Err("conf.Remote.getFile: Received error reading stat for '{}' on '{}': {}", fPath, r.connStr,
                  st.error().Text());
    return std::unexpected(st.error());
  }
  (void)log.Debug("conf.Remote.getFile: Fetched file '{}' on '{}'.", fPath, r.connStr);
  return out;
}

errs::Result<SysAuth> getSysAuthSftp(const Remote& r, Conn& c) {
  logging::Logger& log = loggerOf(r);
  (void)log.Debug("conf.Remote.GetSysAuth: Fetching system auth information for '{}'.", r.connStr);
  // Closes the session on every return, including a failed read of any of the four files.
  struct CloseSftp {
    Conn& c;
    ~CloseSftp() { c.closeSftp(); }
  } closeSftp{c};

  // This order is the passwd, shadow, group, gshadow order joinAccountFiles expects, and files[i]
  // lines up with kNames[i].
  static constexpr std::array<const char*, 4> kNames = {"passwd", "shadow", "group", "gshadow"};
  std::array<RemoteFile, 4> files;
  for (size_t i = 0; i < kNames.size(); ++i) {
    auto f = getFile(r, c, std::string("/etc/") + kNames[i]);
    if (!f) {
      (void)log.Err("conf.Remote.getSysAuthSftp: Error reading {} for '{}': {}", kNames[i], r.connStr,
                    f.error().Text());
      return std::unexpected(f.error());
    }
    files[i] = std::move(*f);
  }
  c.closeSftp();  // done with the peer; parsing needs no session

  std::array<AccountFile, 4> parts;
  // The views point into the buffers in files, which live until the join has returned.
  for (size_t i = 0; i < files.size(); ++i) parts[i] = {files[i].content.view(), files[i].mtime};
  auto s = joinAccountFiles(parts, &log);
  if (!s) {
    (void)log.Err("conf.Remote.getSysAuthSftp: Error getting users and groups from '{}': {}", r.connStr,
                  s.error().Text());
    return std::unexpected(s.error());
  }
  (void)log.Debug("conf.Remote.GetSysAuth: Fetched system auth information for '{}'.", r.connStr);
  return s;
}

}  // namespace conf
