// The chpass command: a backup user's new password set with chpasswd, shown
// once when it was generated, then the sync.
#include <fmt/format.h>
#include <string.h>

#include <iostream>

#include "cmd/qv_roradere/conf/sysauth/read.hpp"
#include "cmd/qv_roradere/conf/sysauth/tools.hpp"
#include "cmd/qv_roradere/funcs.hpp"
#include "cmd/qv_roradere/retcodes.hpp"
#include "logging/fatal.hpp"

namespace roradere {
namespace {

// Wraps a status and an error as a failed CmdResult.
CmdResult fail(int status, errs::Error err) { return std::unexpected(CmdFailure{status, std::move(err)}); }

void wipe(std::string& s) {
  // explicit_bzero is not removed by the optimiser, so the characters are overwritten before
  // clear() gives the buffer back for reuse.
  explicit_bzero(s.data(), s.size());
  s.clear();
}

}  // namespace

CmdResult opChpass(const runtimeUser& u, bool authd, const ModOpts& o, const conf::Config& cfg, logging::Logger& log) {
  // The refusal comes before any prompt or account read, so an unauthorised caller is never asked
  // for input.
  if (!authd) return std::unexpected(refuse(u, log, "opChpass: User '{}' does not have chpass permissions."));

  std::string uname = o.User;
  if (uname.empty()) {
    auto n = getUname();
    if (!n) return std::unexpected(unameFailure(n.error(), log, "opChpass: Received error prompting for username: {}"));
    uname = std::move(*n);
  }

  uint64_t uid = 0, gid = 0;
  {
    // Only the filtered (backup) accounts are searched, so chpass fails with ErrUserNotExists for
    // any account outside that set.
    auto s = readAccounts(cfg, log, true, conf::ReadOptions{.link = false, .keepPrivateText = false},
                          "opChpass: Received error getting filtered users/groups: {}");
    if (!s) return std::unexpected(s.error());
    bool found = false;
    // The loop does not stop at a match. If two entries share the name, the last one's uid and gid
    // are logged. Null entries and entries without public data are skipped.
    for (const conf::NixUser* nu : s->Users) {
      if (nu == nullptr || !nu->Public || nu->Public->Username != uname) continue;
      found = true;
      uid = nu->Public->UID;
      gid = nu->Public->GID;
    }
    if (!found) {
      (void)log.Err("opChpass: Backup user '{}' not found.", uname);
      return fail(RetFailed, errs::ErrUserNotExists);
    }
  }

  // The lambda runs only when decidePasswd chooses to generate, so the generator options are read
  // only then.
  auto choice = decidePasswd(o.Passwd, uname, [&cfg] { return genPassword(cfg); });
  if (!choice) {
    const PasswdFailure& f = choice.error();
    switch (f.kind) {
      case PasswdFailure::Kind::Prompt:
        (void)log.Err("opChpass: Received error prompting for password: {}", f.err.Text());
        break;
      case PasswdFailure::Kind::Generate:
        (void)log.Err("opChpass: Received error generating password: {}", f.err.Text());
        break;
      case PasswdFailure::Kind::LineBreak:
        (void)log.Err("opChpass: Refusing the given password for user '{}': {}", uname, f.err.Text());
        break;
    }
    // The status comes from decidePasswd: 64 for a prompt failure and 128 for a generator failure
    // or a line break.
    return fail(f.status, f.err);
  }
  std::string passwd = std::move(choice->passwd);

  // chpasswd reads "name:password" lines from its input. A line break in the password is already
  // rejected, so the input is exactly one line.
  conf::ToolCall set{.program = "chpasswd", .args = {}, .input = uname + ":" + passwd};
  conf::ToolOutcome setOut = conf::Tools().Run(set);
  // The copy held in the tool input is wiped whatever the outcome. `passwd` is kept only so a
  // generated password can still be shown.
  wipe(*set.input);
  if (!setOut.ok()) {
    wipe(passwd);
    (void)log.Err("opChpass: Received error setting password for user '{}' with exit {}: {}\nSTDOUT:\n{}\nSTDERR:\n{}",
                  uname, setOut.exitCode, setOut.error->Text(), setOut.out, setOut.err);
    return fail(toolStatus(setOut.exitCode), *setOut.error);
  }
  // Tool output is logged only when it holds more than whitespace.
  if (setOut.out.find_first_not_of(" \t\r\n\v\f") != std::string::npos) {
    (void)log.Debug("opChpass: Set password for user '{}'.\nSTDOUT:\n{}", uname, setOut.out);
  }
  (void)log.Debug("opChpass: Set password for user '{}'.", uname);

  if (choice->pwauto) {
    // A generated password is printed here once and wiped right after, so it cannot be shown
    // again.
    std::cout << fmt::format("Generated password for '{}' (save this, it will not be retrievable later!):\n{}\n", uname,
                             passwd);
  }
  wipe(passwd);
  std::cout << fmt::format("Password for user '{}' changed successfully.\n", uname) << std::flush;
  (void)log.Info("User '{}' changed password for user '{}' ({}:{}).", u.uname, uname, uid, gid);

  // When LocalOnly is set or no hosts are configured, there is no sync. Otherwise sync runs with
  // authd true because chpass rights were already checked. A failed sync is returned after the
  // local password has already changed.
  if (o.LocalOnly || !cfg.Hosts || cfg.Hosts->empty()) return {};
  std::cout << fmt::format("Syncing user '{}'...\n", uname) << std::flush;
  auto synced = opSync(u, true, cfg, log);
  if (!synced) {
    (void)log.Err("opChpass: Received error when syncing user '{}': {}", uname, synced.error().err.Text());
    return synced;
  }
  return {};
}

}  // namespace roradere
