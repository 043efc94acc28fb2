// The six command operations, the prompts and the invoking user. Each
// operation runs on the main thread; it returns success or the status and
// error to end the run with (the front end prints and exits).
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "cmd/qv_roradere/conf/types.hpp"
#include "cmd/qv_roradere/types.hpp"
#include "logging/logger.hpp"

namespace roradere {

// The invoking user (real uid) from /etc/passwd and /etc/group.
[[nodiscard]] errs::Result<runtimeUser> getCurrent();
// (authdAdmin, authdExport) for `u`.
[[nodiscard]] std::pair<bool, bool> getAuth(const runtimeUser& u, const std::vector<std::string>& adminGroups,
                                            const std::vector<std::string>& exportGroups);

// The common refusal: prints the refusal line on standard output, logs
// `logLine` (a format with one "{}" for the user name) at error level and
// returns status 32 with errs::ErrBadPerms.
[[nodiscard]] CmdFailure refuse(const runtimeUser& u, logging::Logger& log, std::string_view logLine);

[[nodiscard]] CmdResult opList(const runtimeUser& u, bool authd, const ListOpts& o, const conf::Config& cfg,
                               logging::Logger& log);
[[nodiscard]] CmdResult opExport(const runtimeUser& u, bool authd, const conf::Config& cfg, logging::Logger& log);

}  // namespace roradere
