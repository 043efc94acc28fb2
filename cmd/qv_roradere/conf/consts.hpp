// Constants of the configuration: built-in defaults, the host-key type names
// a configuration may name, and the SSH client's fixed settings.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "pwgenerator/types.hpp"

namespace conf {

// Modes of a backup user's files and directories when the file gives none.
inline constexpr uint32_t defaultFileMode = 0660;
inline constexpr uint32_t defaultDirMode = 0770;
// The private key offered when no key file is configured; "~" is the home of
// the user the process runs as.
inline constexpr std::string_view defaultAuthKey = "~/.ssh/id_ed25519";
// Time allowed for the TCP connection to a peer (nanoseconds).
inline constexpr int64_t defaultTimeout = 30'000'000'000;
inline constexpr uint16_t defaultPort = 22;
// The login user of a peer when neither its own nor the default
// authentication names one.
inline constexpr std::string_view defaultRemoteUser = "root";

// The version string the client would announce. libssh announces its own
// version string instead and cannot be told otherwise while keeping the
// rsa-sha2 algorithms; kept here for the log and for a later library.
inline constexpr std::string_view sshClientVersion = "SSH-2.0-sftproradere";

// Host-key format names accepted in a configuration.
inline constexpr std::array<std::string_view, 9> validHostkeyTypes = {
    "ssh-rsa",
    "ecdsa-sha2-nistp256",
    "sk-ecdsa-sha2-nistp256@openssh.com",
    "ecdsa-sha2-nistp384",
    "ecdsa-sha2-nistp521",
    "ssh-ed25519",
    "sk-ssh-ed25519@openssh.com",
    "rsa-sha2-256",
    "rsa-sha2-512",
};

// Built-in generator options: 16 letters and digits, one password.
inline const pwgenerator::GenOpts defaultPwGen = [] {
  pwgenerator::GenOpts o;
  o.Alpha = true;
  o.Numeric = true;
  o.LengthMin = 16;
  o.LengthMax = 16;
  o.Count = 1;
  return o;
}();

}  // namespace conf
