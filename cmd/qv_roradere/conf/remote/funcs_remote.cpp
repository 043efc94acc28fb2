/*
 * Runs one whole fetch of a peer's account set. It connects, asking for an SFTP session unless
 * r.SshOnly is set, then uses either the SSH export command or the SFTP file read. Every failure
 * is logged with the peer's name, and the connection is closed explicitly once a fetch succeeds.
 */
#include "cmd/qv_roradere/conf/remote/funcs_remote.hpp"

#include "cmd/qv_roradere/conf/remote/connect.hpp"
#include "cmd/qv_roradere/conf/remote/fetch.hpp"
#include "cmd/qv_roradere/conf/remote/logger.hpp"

namespace conf {

errs::Result<SysAuth> GetSysAuth(const Remote& r) {
  logging::Logger& log = loggerOf(r);
  (void)log.Debug("conf.Remote.GetSysAuth: Fetching system auth information for '{}'.", r.connStr);
  Conn c;  // closed on every way out: the SFTP session first, then SSH
  // The second argument asks for an SFTP session only when the SFTP way will follow.
  if (auto st = connect(r, !r.SshOnly, c); !st) {
    (void)log.Err("conf.Remote.GetSysAuth: Received error connecting to remote host '{}': {}", r.connStr,
                  st.error().Text());
    return std::unexpected(st.error());
  }
  if (r.SshOnly) {
    auto s = getSysAuthSsh(r, c);
    if (!s) {
      (void)log.Err("conf.Remote.GetSysAuth: Received error getting system auth via SSH for '{}': {}", r.connStr,
                    s.error().Text());
      // The failed result is returned as it came, so callers see the fetch's own error.
      return s;
    }
    c.close();
    (void)log.Debug("conf.Remote.GetSysAuth: Finished fetching system auth information for '{}'.", r.connStr);
    return s;
  }
  auto s = getSysAuthSftp(r, c);
  if (!s) {
    (void)log.Err("conf.Remote.GetSysAuth: Received error getting system auth via SFTP for '{}': {}", r.connStr,
                  s.error().Text());
    return s;
  }
  c.close();
  (void)log.Debug("conf.Remote.GetSysAuth: Finished fetching system auth information for '{}'.", r.connStr);
  return s;
}

}  // namespace conf
