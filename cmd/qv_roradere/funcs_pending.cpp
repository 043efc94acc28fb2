// TEMPORARY: commands whose operations are not written yet. Each still makes
// the refusal check of its right, then fails with status 128; none pretends
// to succeed. Remove a definition when its real operation lands.
#include "cmd/qv_roradere/funcs.hpp"
#include "cmd/qv_roradere/retcodes.hpp"

namespace roradere {
namespace {

CmdResult notYet(std::string_view name) {
  return std::unexpected(CmdFailure{RetFailed, errs::Error(fmt::format("the {} command is not available yet", name))});
}

}  // namespace

CmdResult opCreate(const runtimeUser& u, bool authd, const ModOpts&, conf::Config&, logging::Logger& log) {
  if (!authd) return std::unexpected(refuse(u, log, "opCreate: User '{}' does not have create permissions."));
  return notYet("create");
}

CmdResult opDelete(const runtimeUser& u, bool authd, const DeleteOpts&, const conf::Config&, logging::Logger& log) {
  if (!authd) return std::unexpected(refuse(u, log, "opDelete: User '{}' does not have delete permissions."));
  return notYet("delete");
}

CmdResult opChpass(const runtimeUser& u, bool authd, const ModOpts&, const conf::Config&, logging::Logger& log) {
  if (!authd) return std::unexpected(refuse(u, log, "opChpass: User '{}' does not have chpass permissions."));
  return notYet("chpass");
}

CmdResult opSync(const runtimeUser& u, bool authd, const conf::Config&, logging::Logger& log) {
  if (!authd) return std::unexpected(refuse(u, log, "opSync: User '{}' does not have sync permissions."));
  return notYet("sync");
}

}  // namespace roradere
