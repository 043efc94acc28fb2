// Fixed values of the front end: logging set-up, file locations, environment
// variable names and the texts every command shares.
#pragma once

#include <string_view>

namespace roradere {

inline constexpr std::string_view programName = "qv_roradere";

// Logging.
inline constexpr std::string_view logPrefix = "QuorvelRoraDere";
inline constexpr std::string_view defaultLoggerId = "default";
inline constexpr std::string_view logPathSystem = "/var/log/qv_roradere/qv_roradere.log";
inline constexpr std::string_view logPathHome = "~/logs/qv_roradere.log";
// Line header flags: date (1) + time (2) + prefix before the message (64);
// with debug also the full source location (8).
inline constexpr int logFlagsRuntime = 67;
inline constexpr int logFlagsRuntimeDebug = 75;

// Configuration.
inline constexpr std::string_view defaultCfgPath = "/etc/qv_roradere/config.ini";

// Environment variables.
inline constexpr std::string_view envCfg = "VAZEDAR_CFG";
inline constexpr std::string_view envDebug = "VAZEDAR_DEBUG";
inline constexpr std::string_view envLocal = "VAZEDAR_LOCAL";
inline constexpr std::string_view envUser = "VAZEDAR_USER";
inline constexpr std::string_view envPasswd = "VAZEDAR_PASSWD";
inline constexpr std::string_view envDryRun = "VAZEDAR_DRY_RUN";

// Account files read for the invoking user.
inline constexpr std::string_view passwdFile = "/etc/passwd";
inline constexpr std::string_view groupFile = "/etc/group";

// Environment of account tools when started by a non-root user.
inline constexpr std::string_view cleanPath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
inline constexpr std::string_view cleanLang = "LANG=C";

// Shared texts.
inline constexpr std::string_view refusalText =
    "You are not in one of the authorized groups for this operation. Exiting.\n";

}  // namespace roradere
