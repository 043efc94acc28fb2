// Fetching a peer's account set, over SSH (the peer's own tool prints its
// export document) or over SFTP (the peer's four account files). Peers are
// fetched one after another on the calling thread; each fetch opens its own
// connection and closes it before it returns.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/qv_roradere/conf/sysauth/types.hpp"
#include "cmd/qv_roradere/conf/types.hpp"
#include "errs/errs.hpp"

namespace conf {

// The account set of peer `r`: over SSH when r.SshOnly is set, else over
// SFTP, with the peer's four file times. r must be set up (Setup). Failure:
// the connection, the command or a file read failed, took longer than the
// peer's time limit, sent more than the read bound, or what came back does
// not decode; every failure is logged on r.log, naming the peer.
[[nodiscard]] errs::Result<SysAuth> GetSysAuth(const Remote& r);

// How this process was started: its first command-line argument and the
// working directory it started in (before a setuid run moved to "/").
// Recorded once at start-up, before any fetch; read by the SSH way to name
// the program the peer runs when the peer has no RemoteSync.
void SetInvocation(std::string argv0, std::string startCwd);

// The most a fetch reads from a peer: standard output, standard error and
// each file. Far above any real account set; crossing it fails the peer
// instead of exhausting memory.
inline constexpr size_t defaultReadLimit = size_t{1} << 30;
// Replaces the bound (tests); 0 restores the default. Set before fetching.
void SetReadLimit(size_t bytes);
[[nodiscard]] size_t ReadLimit();

// The path of the running executable (/proc/self/exe, without the
// " (deleted)" mark of a replaced file).
[[nodiscard]] errs::Result<std::string> RunningExecutable();

// The program the peer runs for its export: `remoteSync` when present;
// else, when `argv0` holds a "/", argv0 with a leading "~" expanded and
// made absolute against `startCwd` (the current directory when startCwd is
// empty), normalised; else (a bare name found through the search path, or
// no argument at all) the path of the running executable from `exe`.
// Failure: the home of a "~" cannot be found, or `exe` fails.
using ExecutableLookup = std::function<errs::Result<std::string>()>;
[[nodiscard]] errs::Result<std::string> ProgramPath(const std::optional<std::string>& remoteSync,
                                                    std::string_view argv0, std::string_view startCwd,
                                                    const ExecutableLookup& exe = RunningExecutable);

// `s` quoted for the POSIX shell: unchanged when it is not empty and holds
// only characters the shell takes literally (letters, digits and
// "@%+=:,./-_"), else in single quotes with each "'" written as '\''.
[[nodiscard]] std::string ShellQuote(std::string_view s);

// The command line the peer runs: "sudo " when `useSudo`, the quoted
// program path, " export".
[[nodiscard]] std::string RemoteCommandLine(bool useSudo, std::string_view program);

}  // namespace conf
