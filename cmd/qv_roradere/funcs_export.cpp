/*
 * Writes the account set as an export document on standard output for callers with export rights.
 * opExport reads the set without links and hands it to writeExport, whose sink streams each
 * encoded piece and returns a failure at the first bad write.
 */
#include <iostream>

#include "cmd/qv_roradere/conf/sysauth/export_writer.hpp"
#include "cmd/qv_roradere/conf/sysauth/read.hpp"
#include "cmd/qv_roradere/funcs.hpp"
#include "cmd/qv_roradere/listexport.hpp"
#include "cmd/qv_roradere/retcodes.hpp"
#include "logging/fatal.hpp"

namespace roradere {

errs::Status writeExport(const conf::SysAuth& s, std::ostream& out) {
  auto sink = [&out](std::string_view piece) -> errs::Status {
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    if (!out) return errs::Fail("writing the export document failed");
    return {};
  };
  if (auto st = conf::EncodeSysAuth(s, sink); !st) return st;
  out.put('\n');
  out.flush();
  // A failed put or flush shows up only here, since neither call reports an error itself.
  if (!out) return errs::Fail("writing the export document failed");
  return {};
}

CmdResult opExport(const runtimeUser& u, bool authd, const conf::Config& cfg, logging::Logger& log) {
  if (!authd) return std::unexpected(refuse(u, log, "opExport: User '{}' does not have export permissions."));
  // The document needs no links.
  auto s = conf::Export(cfg, true, {}, conf::ReadOptions{.link = false, .untilExit = true});
  if (!s) {
    // Lock errors go to logging::FatalStop instead of the logged RetFailed return below.
    if (conf::IsLockError(s.error())) logging::FatalStop(s.error().Text());
    (void)log.Err("opExport: Received error getting filtered users/groups: {}", s.error().Text());
    return std::unexpected(CmdFailure{RetFailed, s.error()});
  }
  if (auto st = writeExport(*s, std::cout); !st) {
    (void)log.Err("opExport: Received error exporting auth info to JSON: {}", st.error().Text());
    return std::unexpected(CmdFailure{RetFailed, st.error()});
  }
  (void)log.Info("User '{}' exported.", u.uname);
  return {};
}

}  // namespace roradere
