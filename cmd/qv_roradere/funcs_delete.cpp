// The delete command: a backup user removed with userdel, what is left of
// its home handed to root and the backup administrators' group, its chroot
// home purged on request, then the sync.
#include <errno.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <iostream>

#include "cmd/qv_roradere/conf/sysauth/home_guard.hpp"
#include "cmd/qv_roradere/conf/sysauth/read.hpp"
#include "cmd/qv_roradere/conf/sysauth/tools.hpp"
#include "cmd/qv_roradere/conf/sysauth/tree_walk.hpp"
#include "cmd/qv_roradere/funcs.hpp"
#include "cmd/qv_roradere/retcodes.hpp"
#include "logging/fatal.hpp"
#include "paths/paths.hpp"

namespace roradere {
namespace {

// Wraps a status and an error into the unexpected side of CmdResult, so each failure path in
// opDelete returns in one line.
CmdResult fail(int status, errs::Error err) { return std::unexpected(CmdFailure{status, std::move(err)}); }

// An empty home yields the root alone. A root that is empty or relative is joined as text and
// never cleaned. Only an absolute root goes through paths::Clean. Because home is normally
// absolute, the joined text has a double slash, as in "/srv/c" + "/" + "/home/bob" =
// "/srv/c//home/bob", before cleaning.
std::string joinClean(const std::string& root, const std::string& home) {
  if (home.empty()) return root;
  if (root.empty() || root[0] != '/') return root + "/" + home;
  return paths::Clean(root + "/" + home);
}

}  // namespace

CmdResult opDelete(const runtimeUser& u, bool authd, const DeleteOpts& o, const conf::Config& cfg,
                   logging::Logger& log) {
  // The permission check comes before anything is read or prompted for.
  if (!authd) return std::unexpected(refuse(u, log, "opDelete: User '{}' does not have delete permissions."));

  // An empty User option means the name is asked for through getUname. A prompt failure ends the
  // command.
  std::string uname = o.User;
  if (uname.empty()) {
    auto n = getUname();
    if (!n) return std::unexpected(unameFailure(n.error(), log, "main: Received error prompting for username: {}"));
    uname = std::move(*n);
  }

  // The narrowed set still has every account of the host in its tables,
  // which the home guard needs.
  auto s =
      readAccounts(cfg, log, true, conf::ReadOptions{}, "opDelete: Received error getting filtered users/groups: {}");
  if (!s) return std::unexpected(s.error());
  // The loop does not stop at the first match, so if two records carry the name, the last one
  // wins. acct points into s, which must stay alive while acct is used.
  const conf::publicNixUser* acct = nullptr;
  for (const conf::NixUser* nu : s->Users) {
    if (nu != nullptr && nu->Public && nu->Public->Username == uname) acct = &*nu->Public;
  }
  if (acct == nullptr) {
    (void)log.Err("opDelete: User '{}' not found.", uname);
    return fail(RetFailed, errs::ErrUserNotExists);
  }
  // UID, GID and home are copied out now because they are still needed for the walk and the log
  // after userdel has removed the account.
  const uint64_t uid = acct->UID;
  const uint64_t gid = acct->GID;
  const std::string home(acct->HomeDir);

  // It stays 0 when no admin groups are configured, and then what remains of the home ends up
  // owned by 0:0.
  uint64_t chownGid = 0;
  // Only the first configured admin group is used. An unknown name fails here, before the account
  // is touched.
  if (!cfg.AdminGroups.empty()) {
    const std::string& adminName = cfg.AdminGroups.front();
    const conf::NixGroup* g = s->GetGroup(adminName);
    if (g == nullptr || !g->Public) {
      errs::Error err(fmt::format("group: unknown group {}", adminName));
      (void)log.Err("opDelete: Received error fetching backup admin group '{}': {}", adminName, err.Text());
      return fail(RetFailed, err);
    }
    chownGid = g->Public->GID;
  }

  // userdel --remove takes the home with it and the walk below hands over
  // what is left: neither may touch a home that cannot be the user's own
  // ("/", a top-level or system directory, another account's home).
  if (!o.NoRemove) {
    // This check is skipped with NoRemove, because then neither userdel --remove nor the ownership
    // walk runs. It is checked against the full account set s.
    if (auto st = conf::CheckHome(uname, home, *s); !st) {
      (void)log.Err("opDelete: Received error checking home '{}' of user '{}': {}", home, uname, st.error().Text());
      return fail(RetFailed, st.error());
    }
  }

  (void)log.Debug("opDelete: Deleting user '{}'.", uname);
  conf::ToolCall del{.program = "userdel", .args = {}, .input = std::nullopt, .discardOutput = true};
  // With NoRemove this runs "userdel bob". Otherwise it runs "userdel --remove --force bob", with
  // the name always last.
  if (!o.NoRemove) del.args = {"--remove", "--force"};
  del.args.push_back(uname);
  conf::ToolOutcome deleted = conf::Tools().Run(del);
  if (!deleted.ok()) {
    (void)log.Err("opDelete: Received error deleting user '{}' with exit {}: {}", uname, deleted.exitCode,
                  deleted.error->Text());
    // toolStatus turns userdel's exit code into the command's status, so the caller sees the
    // tool's failure code rather than RetFailed.
    return fail(toolStatus(deleted.exitCode), *deleted.error);
  }
  (void)log.Debug("opDelete: Deleted user '{}'.", uname);

  if (!o.NoRemove) {
    (void)log.Debug("opDelete: Primary group for '{}' deleted; chowning to 0:{}.", uname, chownGid);
    const auto toGid = static_cast<gid_t>(chownGid);
    // ENOENT is accepted because entries may already be gone after userdel --remove. Any other
    // error is logged and stops the walk.
    auto chownFailed = [&](std::string_view path, const errs::Error& err) -> errs::Status {
      if (conf::ErrnoOf(err) == ENOENT) return {};
      (void)log.Err("opDelete: Received error chowning '{}' to 0:{}: {}", path, chownGid, err.Text());
      return std::unexpected(err);
    };
    conf::WalkHooks hooks;
    // When a chown failure is tolerated (ENOENT), the walk skips that entry's subtree instead of
    // descending into it.
    hooks.visit = [&](const conf::TreeEntry& e) -> errs::Result<conf::WalkStep> {
      if (auto st = conf::ChownEntry(e, 0, toGid); !st) {
        if (auto bad = chownFailed(e.path, st.error()); !bad) return std::unexpected(bad.error());
        return conf::WalkStep::SkipDir;
      }
      return conf::WalkStep::Continue;
    };
    hooks.unreadable = [&](const conf::TreeEntry& e, const errs::Error& err) { return chownFailed(e.path, err); };
    // Any error the walk returns, including one raised by the hooks, ends the command with
    // RetFailed after userdel has already succeeded.
    auto walked = conf::WalkTree(home, hooks);
    if (!walked) {
      (void)log.Err("opDelete: Received error walking home '{}': {}", home, walked.error().Text());
      return fail(RetFailed, walked.error());
    }

    (void)log.Debug("opDelete: Primary group for user '{}' deleted; chmodding homedir ('{}') to 0o0770 (if it exists).",
                    uname, home);
    conf::UniqueFd parent;
    std::string name, clean;
    auto e = conf::OpenEntry(home, parent, name, clean);
    // An open failure is folded into the same Status, so a single ENOENT test covers both a
    // missing home and a chmod on an entry that has vanished.
    errs::Status chmodded = e ? conf::ChmodEntry(*e, 0770) : errs::Status(std::unexpected(e.error()));
    if (!chmodded && conf::ErrnoOf(chmodded.error()) != ENOENT) {
      (void)log.Err("opDelete: Received error chmodding home '{}' to 0o0770: {}", home, chmodded.error().Text());
      return fail(RetFailed, chmodded.error());
    }
  }

  std::string chrootHome;
  // A configured but empty chroot path counts as no chroot.
  const bool chroot = cfg.Chroot && !cfg.Chroot->empty();
  if (chroot) {
    // The chroot home is computed even without DoPurge, because the final log line reports it.
    chrootHome = joinClean(*cfg.Chroot, home);
    (void)log.Debug("opDelete: Performing maintenance on chroot home ('{}') for user '{}'.", chrootHome, uname);
    if (o.DoPurge) {
      (void)log.Debug("opDelete: Purging chroot home for user '{}' ('{}').", uname, chrootHome);
      // The chroot home is only removed with DoPurge. Without it, the chroot copy is left
      // untouched.
      if (auto st = conf::RemoveTreeNoFollow(chrootHome); !st) {
        (void)log.Err("opDelete: Received error removing chroot home '{}' for user '{}': {}", chrootHome, uname,
                      st.error().Text());
        return fail(RetFailed, st.error());
      }
    }
  }

  // Success is printed before the sync, so a later sync failure still follows an account that was
  // really deleted.
  std::cout << fmt::format("User '{}' deleted successfully.\n", uname) << std::flush;
  if (chroot) {
    (void)log.Info("User '{}' deleted user '{}' ({}:{}) (keep: {}, purge: {}; Home: '{}', Chroot Home: '{}').", u.uname,
                   uname, uid, gid, o.NoRemove, o.DoPurge, home, chrootHome);
  } else {
    (void)log.Info("User '{}' deleted user '{}' ({}:{}) (keep: {}, Home: '{}').", u.uname, uname, uid, gid, o.NoRemove,
                   home);
  }

  // The sync is skipped with LocalOnly or when no hosts are configured, and the deletion alone
  // counts as success.
  if (o.LocalOnly || !cfg.Hosts || cfg.Hosts->empty()) return {};
  std::cout << fmt::format("Syncing user '{}'...\n", uname) << std::flush;
  // authd is passed as true because permission was already checked at the top. A sync failure is
  // returned unchanged, so the exit status becomes the sync's even though the user is gone.
  auto synced = opSync(u, true, cfg, log);
  if (!synced) {
    (void)log.Err("opDelete: Received error when syncing user '{}': {}", uname, synced.error().err.Text());
    return synced;
  }
  return {};
}

}  // namespace roradere
