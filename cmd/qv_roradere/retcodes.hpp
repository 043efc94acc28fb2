// Exit statuses of the whole program. An account tool that ends with status
// s makes the command end with s | RetToolBase (255 when it did not start or
// was killed by a signal).
#pragma once

namespace roradere {

inline constexpr int RetSuccess = 0;
inline constexpr int RetUserLookup = 1;  // invoking user not identified
inline constexpr int RetNoCommand = 2;   // also every error exit with debug on
inline constexpr int RetArgs = 3;        // command-line or environment value error
inline constexpr int RetVersion = 4;
inline constexpr int RetWouldChange = 5;  // sync --dry-run: the sync would change something
inline constexpr int RetLogging = 8;
inline constexpr int RetConfig = 16;
inline constexpr int RetBadPerms = 32;
inline constexpr int RetPrompt = 64;  // prompt failed or user name declined
inline constexpr int RetFailed = 128;
inline constexpr int RetToolBase = 128;
inline constexpr int RetToolNotRun = 255;

// The command status for an account tool's exit status (-1: not started or
// killed by a signal).
[[nodiscard]] constexpr int toolStatus(int exitStatus) {
  return exitStatus < 0 || exitStatus > 255 ? RetToolNotRun : (exitStatus | RetToolBase);
}

}  // namespace roradere
