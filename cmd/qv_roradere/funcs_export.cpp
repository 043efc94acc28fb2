#include <iostream>

#include "cmd/qv_roradere/conf/export_json.hpp"
#include "cmd/qv_roradere/conf/funcs.hpp"
#include "cmd/qv_roradere/funcs.hpp"
#include "cmd/qv_roradere/listexport.hpp"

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
  if (!out) return errs::Fail("writing the export document failed");
  return {};
}

CmdResult opExport(const runtimeUser& u, bool authd, const conf::Config& cfg, logging::Logger& log) {
  if (!authd) return std::unexpected(refuse(u, log, "opExport: User '{}' does not have export permissions."));
  auto s = conf::Export(cfg, true, {}, conf::Detail::Records);  // the document needs no links
  if (!s) {
    (void)log.Err("opExport: Received error getting filtered users/groups: {}", s.error().Text());
    return std::unexpected(CmdFailure{128, s.error()});
  }
  if (auto st = writeExport(*s, std::cout); !st) {
    (void)log.Err("opExport: Received error exporting auth info to JSON: {}", st.error().Text());
    return std::unexpected(CmdFailure{128, st.error()});
  }
  conf::KeepUntilExit(std::move(*s));
  (void)log.Info("User '{}' exported.", u.uname);
  return {};
}

}  // namespace roradere
