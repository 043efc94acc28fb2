// The six command operations, the prompts and the invoking user. Each
// operation runs on the main thread; it returns success or the status and
// error to end the run with (the front end prints and exits).
#pragma once

#include <unistd.h>

#include <expected>
#include <functional>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/qv_roradere/conf/sysauth/read.hpp"
#include "cmd/qv_roradere/conf/types.hpp"
#include "cmd/qv_roradere/types.hpp"
#include "logging/logger.hpp"

namespace roradere {

struct DriftOpts;  // args.hpp

// The invoking user (real uid) from /etc/passwd and /etc/group.
[[nodiscard]] errs::Result<runtimeUser> getCurrent();
// The account with user id `uid` and its groups, read from the given files
// only (no other name service). Blank and "#" lines and lines with too few
// fields are skipped; a missing account or group, or a group id that does not
// convert, is an error.
[[nodiscard]] errs::Result<runtimeUser> getCurrentFrom(long long uid, const std::string& passwdPath,
                                                       const std::string& groupPath);
// (authdAdmin, authdExport) for `u`.
[[nodiscard]] std::pair<bool, bool> getAuth(const runtimeUser& u, const std::vector<std::string>& adminGroups,
                                            const std::vector<std::string>& exportGroups);

// The common refusal: prints the refusal line on standard output, logs
// `logLine` (a format with one "{}" for the user name) at error level and
// returns status 32 with errs::ErrBadPerms.
[[nodiscard]] CmdFailure refuse(const runtimeUser& u, logging::Logger& log, std::string_view logLine);

// Ends the process with `retCode` after writing "ERROR: <text>" on standard
// error. With `debug`, writes the text behind the local date and time and a
// stack trace instead, and ends with status 2. Standard output is flushed
// first; nothing else is released.
[[noreturn]] void handleErr(const errs::Error& err, int retCode, bool debug);

// Asks for a user name on `out` and reads it from `in` (a raw descriptor,
// read unbuffered). The name is the first line without its line feed;
// nothing else is trimmed. Success with nothing means the user declined the
// name at the confirmation. A read error, or the end of input before the
// name's line feed, is an error; the end of input at the confirmation
// accepts.
[[nodiscard]] errs::Result<std::optional<std::string>> promptUname(int in, std::ostream& out);
// promptUname with a declined name as the error ErrUnameDeclined.
[[nodiscard]] errs::Result<std::string> getUname(int in = STDIN_FILENO, std::ostream& out = std::cout);
// The user name declined at the confirmation prompt.
extern const errs::Error ErrUnameDeclined;
// What a command does when getUname fails: a declined name ends the run at
// once with status 64 (quiet); any other failure logs `logLine` (a format
// with one "{}" for the error's text) at error level and fails with 64.
[[nodiscard]] CmdFailure unameFailure(const errs::Error& err, logging::Logger& log, std::string_view logLine);

// This host's account set under the lock (Export: narrowed to the backup
// accounts when `filtered`). A failure of the lock file ends the run; any
// other failure is logged with `logLine` (a format with one "{}" for the
// error's text) at error level and fails with status 128.
[[nodiscard]] std::expected<conf::SysAuth, CmdFailure> readAccounts(const conf::Config& cfg, logging::Logger& log,
                                                                    bool filtered, conf::ReadOptions opts,
                                                                    std::string_view logLine);

// Asks twice for a new password for `uname`, reading from the terminal on
// `in` with echo off, until both entries are equal. Fails when `in` is no
// terminal or the terminal reports an error or the end of input. The
// terminal's settings are restored after each read.
[[nodiscard]] errs::Result<std::string> getPasswd(const std::string& uname, int in = STDIN_FILENO,
                                                  std::ostream& out = std::cout);

// One password from the configuration's generator options (the built-in
// options when the configuration has none).
[[nodiscard]] errs::Result<std::string> genPassword(const conf::Config& cfg);

// The password of `create` and `chpass`, decided from the `Passwd` option.
struct PasswdChoice {
  std::string passwd;
  bool pwauto = false;  // generated: shown once after it is set
};
struct PasswdFailure {
  enum class Kind {
    Prompt,     // getPasswd failed (status 64)
    LineBreak,  // the given password holds a line feed or carriage return (128)
    Generate,   // the generator failed (128)
  };
  Kind kind;
  int status;
  errs::Error err;
};
using PasswdGenerator = std::function<errs::Result<std::string>()>;
// Absent: prompted with getPasswd on `in`/`out`; present and empty:
// generated with `gen`; a value: used as given, unless it holds a line break.
[[nodiscard]] std::expected<PasswdChoice, PasswdFailure> decidePasswd(const std::optional<std::string>& given,
                                                                      const std::string& uname,
                                                                      const PasswdGenerator& gen, int in = STDIN_FILENO,
                                                                      std::ostream& out = std::cout);

// The error of a given password that holds a line break.
extern const errs::Error ErrPasswdLineBreak;

// Privileges of child processes. The tool is installed setuid root and its
// rights are judged by the real user id. startedByRoot() tells whether the
// real user id was 0 when it was first called (main calls it at start-up).
[[nodiscard]] bool startedByRoot();
// Call before running an account tool. When started by another user, makes
// sure every id is root's (becomeRoot) and gives the clean child environment; when started by root, gives the
// process environment. Each entry is "NAME=value".
[[nodiscard]] errs::Result<std::vector<std::string>> prepareChildProcesses();
// prepareChildProcesses with the start-up state given (a seam for tests).
[[nodiscard]] errs::Result<std::vector<std::string>> prepareChildProcessesFor(bool byRoot);
// The environment for account tools: `envp` when `byRoot`, else only
// PATH=/usr/sbin:/usr/bin:/sbin:/bin and LANG=C.
[[nodiscard]] std::vector<std::string> childEnvironment(bool byRoot, char* const* envp);

[[nodiscard]] CmdResult opList(const runtimeUser& u, bool authd, const ListOpts& o, const conf::Config& cfg,
                               logging::Logger& log);
[[nodiscard]] CmdResult opExport(const runtimeUser& u, bool authd, const conf::Config& cfg, logging::Logger& log);
// `create` replaces the configured chroot root with its canonical form.
[[nodiscard]] CmdResult opCreate(const runtimeUser& u, bool authd, const ModOpts& o, conf::Config& cfg,
                                 logging::Logger& log);
[[nodiscard]] CmdResult opDelete(const runtimeUser& u, bool authd, const DeleteOpts& o, const conf::Config& cfg,
                                 logging::Logger& log);
[[nodiscard]] CmdResult opChpass(const runtimeUser& u, bool authd, const ModOpts& o, const conf::Config& cfg,
                                 logging::Logger& log);
[[nodiscard]] CmdResult opSync(const runtimeUser& u, bool authd, const conf::Config& cfg, logging::Logger& log);
// The dry run of sync: the same peer choice and import plan, nothing
// changed; the plan is printed on standard output. Succeeds when nothing
// would change; a quiet failure with RetWouldChange when something would.
[[nodiscard]] CmdResult opSyncDryRun(const runtimeUser& u, bool authd, const conf::Config& cfg, logging::Logger& log);
// Every backup user and group of this host and of every peer in one table
// (or one JSON document), with the accounts the hosts disagree on marked.
[[nodiscard]] CmdResult opDrift(const runtimeUser& u, bool authd, const DriftOpts& o, const conf::Config& cfg,
                                logging::Logger& log);

}  // namespace roradere
