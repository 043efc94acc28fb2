// The create command: a new backup user made with useradd and chpasswd, its
// home handed to the user and the backup administrators' group, its chroot
// home built with the owners and modes a chroot needs, then the sync.
#include <fmt/format.h>
#include <string.h>

#include <array>
#include <charconv>
#include <iostream>
#include <optional>

#include "cmd/qv_roradere/conf/sysauth/home_guard.hpp"
#include "cmd/qv_roradere/conf/sysauth/local_file.hpp"
#include "cmd/qv_roradere/conf/sysauth/read.hpp"
#include "cmd/qv_roradere/conf/sysauth/records.hpp"
#include "cmd/qv_roradere/conf/sysauth/tools.hpp"
#include "cmd/qv_roradere/conf/sysauth/tree_walk.hpp"
#include "cmd/qv_roradere/consts.hpp"
#include "cmd/qv_roradere/funcs.hpp"
#include "cmd/qv_roradere/retcodes.hpp"
#include "logging/fatal.hpp"
#include "paths/paths.hpp"

namespace roradere {
namespace {

// Home and regular files are open to the owner and the owning group. The chroot root is read and
// search only. Directories between the root and the home give others search only, and directories
// above the root get 0755.
constexpr uint32_t kHomeMode = 0770;
constexpr uint32_t kFileMode = 0660;
constexpr uint32_t kChrootRootMode = 0555;
constexpr uint32_t kIntermediateMode = 0751;
constexpr uint32_t kAncestorMode = 0755;

// Wraps a status and an error as a failed CmdResult.
CmdResult fail(int status, errs::Error err) { return std::unexpected(CmdFailure{status, std::move(err)}); }

// The fields of the first line of an account file (passwd: 7 fields, group:
// 4) whose first field is `name`.
template <size_t N>
errs::Result<std::array<std::string, N>> findRecord(std::string_view path, std::string_view name,
                                                    std::string_view kind) {
  // Reads the file directly and copies the first matching line's fields into owned strings,
  // because the views die with `file`. Example: kind "user" and name "bob" not found give "user:
  // unknown user bob".
  auto file = conf::getLocalFile(std::string(path));
  if (!file) return std::unexpected(file.error());
  std::optional<std::array<std::string, N>> out;
  conf::ForEachRecord<N>(file->content, N, [&](const std::array<std::string_view, N>& f) {
    if (f[0] != name) return true;
    out.emplace();
    for (size_t i = 0; i < N; ++i) (*out)[i] = std::string(f[i]);
    return false;
  });
  if (out) return *out;
  return errs::Fail(fmt::format("{}: unknown {} {}", kind, kind, name));
}

// Same parsing as a whole-text from_chars, but a failure carries a message. Example: "12x" gives
// "invalid number '12x'".
errs::Result<long long> toInt(const std::string& s) {
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
    return errs::Fail(fmt::format("invalid number '{}'", s));
  }
  return v;
}

std::string joinClean(const std::string& root, const std::string& home) {
  // An empty home maps to the chroot root itself. Otherwise root and home are joined with "/" and
  // passed to paths::Clean.
  if (home.empty()) return root;
  return paths::Clean(root + "/" + home);
}

// A directory found without following a link anywhere on the way; `e`
// views `name` and `clean`, so a DirAt stays where it was made.
struct DirAt {
  // Holds the open parent directory, so the entry is reached through a descriptor rather than by
  // looking the path up again.
  conf::UniqueFd parent;
  std::string name, clean;
  conf::TreeEntry e;
};
errs::Status openDir(const std::string& path, DirAt& d) {
  auto e = conf::OpenEntry(path, d.parent, d.name, d.clean);
  if (!e) return std::unexpected(e.error());
  // A non-directory entry fails with ENOTDIR, so the chown and chmod that follow only ever touch a
  // directory.
  if (!S_ISDIR(e->st.st_mode)) return std::unexpected(conf::SysError(fmt::format("open {}", d.clean), ENOTDIR));
  d.e = *e;
  return {};
}

// Sets the owner, then the mode of the directory at `path`; `between` runs
// after the owner is set.
struct DirFix {
  errs::Status owner;
  errs::Status mode;
};
template <class F>
DirFix fixDir(const std::string& path, uid_t uid, gid_t gid, uint32_t mode, F&& between) {
  DirAt d;
  DirFix r;
  r.owner = openDir(path, d);
  if (r.owner) r.owner = conf::ChownEntry(d.e, uid, gid);
  if (!r.owner) return r;
  between();
  // The status read before the owner changed still names the same file.
  r.mode = conf::ChmodEntry(d.e, mode);
  return r;
}
DirFix fixDir(const std::string& path, uid_t uid, gid_t gid, uint32_t mode) {
  // The same fix with nothing run between the two steps.
  return fixDir(path, uid, gid, mode, [] {});
}

void wipe(std::string& s) {
  explicit_bzero(s.data(), s.size());
  s.clear();
}

}  // namespace

CmdResult opCreate(const runtimeUser& u, bool authd, const ModOpts& o, conf::Config& cfg, logging::Logger& log) {
  if (!authd) return std::unexpected(refuse(u, log, "opCreate: User '{}' does not have create permissions."));

  std::string uname = o.User;
  if (uname.empty()) {
    auto n = getUname();
    if (!n) return std::unexpected(unameFailure(n.error(), log, "opCreate: Received error prompting for username: {}"));
    uname = std::move(*n);
  }
  // PartialMatch succeeds on a match anywhere in the name, so only an anchored pattern such as
  // "^[a-z]+$" constrains the whole name.
  if (cfg.ValidUname && !re2::RE2::PartialMatch(uname, *cfg.ValidUname)) {
    (void)log.Err("opCreate: The username '{}' does not match specified regex '{}'.", uname, cfg.ValidUname->pattern());
    return fail(RetFailed, errs::ErrBadUname);
  }

  // The unfiltered set is read, so any existing account, not only a backup one, blocks the name.
  // CheckHome also uses this set later.
  auto all = readAccounts(cfg, log, false, conf::ReadOptions{.link = false, .keepPrivateText = false},
                          "opCreate: Received error getting users/groups: {}");
  if (!all) return std::unexpected(all.error());
  if (all->GetUser(uname) != nullptr) {
    (void)log.Err("opCreate: User '{}' already exists.", uname);
    return fail(RetFailed, errs::ErrUserExists);
  }

  // The password is decided only after the name is known to be free, so nobody is prompted for a
  // name that exists.
  auto choice = decidePasswd(o.Passwd, uname, [&cfg] { return genPassword(cfg); });
  if (!choice) {
    const PasswdFailure& f = choice.error();
    switch (f.kind) {
      case PasswdFailure::Kind::Prompt:
        (void)log.Err("opCreate: Received error prompting for password: {}", f.err.Text());
        break;
      case PasswdFailure::Kind::Generate:
        (void)log.Err("opCreate: Received error generating password: {}", f.err.Text());
        break;
      case PasswdFailure::Kind::LineBreak:
        (void)log.Err("opCreate: Refusing the given password for user '{}': {}", uname, f.err.Text());
        break;
    }
    return fail(f.status, f.err);
  }
  std::string passwd = std::move(choice->passwd);
  const bool pwauto = choice->pwauto;

  // The account.
  conf::ToolCall add{.program = "useradd", .args = {"--create-home", "--groups"}};
  // Groups are joined with commas, so ["backup","sftp"] gives "backup,sftp". Absent or empty
  // Groups still passes "" after --groups.
  std::string groups;
  for (const auto& g : cfg.Groups.value_or(std::vector<std::string>{})) {
    if (!groups.empty()) groups += ',';
    groups += g;
  }
  add.args.push_back(groups);
  if (cfg.UserShell) {
    add.args.push_back("--shell");
    add.args.push_back(*cfg.UserShell);
  }
  if (cfg.GECOS) {
    add.args.push_back("--comment");
    add.args.push_back(*cfg.GECOS);
  }
  // The account name is the last argument.
  add.args.push_back(uname);
  // From here on, any failure returns with the account left in place; nothing in this function
  // removes it.
  conf::ToolOutcome added = conf::Tools().Run(add);
  if (!added.ok()) {
    wipe(passwd);
    (void)log.Err("opCreate: Received error creating user '{}' with exit {}: {}\nSTDOUT:\n{}\nSTDERR:\n{}", uname,
                  added.exitCode, added.error->Text(), added.out, added.err);
    return fail(toolStatus(added.exitCode), *added.error);
  }
  if (added.out.find_first_not_of(" \t\r\n\v\f") != std::string::npos) {
    (void)log.Debug("opCreate: Created user '{}'.\nSTDOUT:\n{}", uname, added.out);
  }
  (void)log.Debug("opCreate: Created user '{}'.", uname);

  // chpasswd takes one "name:password" line. The copy in the tool input is wiped right after the
  // run.
  conf::ToolCall set{.program = "chpasswd", .args = {}, .input = uname + ":" + passwd};
  conf::ToolOutcome setOut = conf::Tools().Run(set);
  wipe(*set.input);
  if (!setOut.ok()) {
    wipe(passwd);
    (void)log.Err("opCreate: Received error setting password for user '{}' with exit {}: {}\nSTDOUT:\n{}\nSTDERR:\n{}",
                  uname, setOut.exitCode, setOut.error->Text(), setOut.out, setOut.err);
    return fail(toolStatus(setOut.exitCode), *setOut.error);
  }
  if (setOut.out.find_first_not_of(" \t\r\n\v\f") != std::string::npos) {
    (void)log.Debug("opCreate: Set password for user '{}'.\nSTDOUT:\n{}", uname, setOut.out);
  }
  (void)log.Debug("opCreate: Set password for user '{}'.", uname);

  // The new account as the user database has it.
  auto pw = findRecord<7>(passwdFile, uname, "user");
  // passwdFile is read directly to learn the uid, gid and home that useradd assigned.
  if (!pw) {
    wipe(passwd);
    (void)log.Err("opCreate: Received error fetching new user '{}': {}", uname, pw.error().Text());
    return fail(RetFailed, pw.error());
  }
  // Passwd fields used: 0 name, 2 uid, 3 gid, 5 home. The references stay valid while `pw` lives.
  const std::string& account = (*pw)[0];
  const std::string& uidText = (*pw)[2];
  const std::string& gidText = (*pw)[3];
  const std::string& home = (*pw)[5];
  auto uid = toInt(uidText);
  if (!uid) {
    wipe(passwd);
    (void)log.Err("opCreate: Received error casting UID '{}' to int: {}", uidText, uid.error().Text());
    return fail(RetFailed, uid.error());
  }
  auto gid = toInt(gidText);
  if (!gid) {
    wipe(passwd);
    (void)log.Err("opCreate: Received error casting GID '{}' to int: {}", gidText, gid.error().Text());
    return fail(RetFailed, gid.error());
  }
  // Only the GECOS text before its first comma is logged. Example: "Backup User,room 1" logs
  // "Backup User".
  const std::string& gecos = (*pw)[4];
  (void)log.Debug("opCreate: Found created user '{}' ('{}', '{}', {}:{}, {})", uname, account,
                  gecos.substr(0, gecos.find(',')), *uid, *gid, home);
  const long long chrootUid = *uid;
  long long chrootGid = *gid;

  // The first admin group's gid replaces the user's primary gid as the group owner. Example: user
  // gid 1001 and admin group gid 990 give owner group 990. Without admin groups, the primary gid
  // stays.
  if (!cfg.AdminGroups.empty()) {
    const std::string& adminName = cfg.AdminGroups.front();
    auto gr = findRecord<4>(groupFile, adminName, "group");
    if (!gr) {
      wipe(passwd);
      (void)log.Err("opCreate: Received error fetching backup admin group '{}': {}", adminName, gr.error().Text());
      return fail(RetFailed, gr.error());
    }
    auto adminGid = toInt((*gr)[2]);
    if (!adminGid) {
      wipe(passwd);
      (void)log.Err("opCreate: Received error casting GID '{}' to int: {}", (*gr)[2], adminGid.error().Text());
      return fail(RetFailed, adminGid.error());
    }
    (void)log.Debug("opCreate: Changed active GID for chown for user '{}' from GID {} to admin backup group GID {}.",
                    account, *gid, *adminGid);
    chrootGid = *adminGid;
  }
  const auto ownUid = static_cast<uid_t>(chrootUid);
  const auto ownGid = static_cast<gid_t>(chrootGid);

  // The home directory, then everything below it; not when useradd chose
  // (or found) a home that cannot be the user's own, such as another
  // account's home or a system directory.
  if (auto st = conf::CheckHome(account, home, *all); !st) {
    // CheckHome decides against every account, so a home that is another account's or a system
    // directory stops the command before any chown.
    wipe(passwd);
    (void)log.Err("opCreate: Received error checking home '{}' of user '{}': {}", home, account, st.error().Text());
    return fail(RetFailed, st.error());
  }
  {
    // The home itself is fixed first, through the no-follow open, before anything below it is
    // touched.
    DirFix fix = fixDir(home, ownUid, ownGid, kHomeMode);
    if (!fix.owner) {
      wipe(passwd);
      (void)log.Err("opCreate: Received error chowning home '{}': {}", home, fix.owner.error().Text());
      return fail(RetFailed, fix.owner.error());
    }
    if (!fix.mode) {
      wipe(passwd);
      (void)log.Err("opCreate: Received error chmodding home '{}' to '{}': {}", home, conf::OctalMode(kHomeMode),
                    fix.mode.error().Text());
      return fail(RetFailed, fix.mode.error());
    }
  }
  conf::WalkHooks hooks;
  // Every entry is chowned. Then the home and each directory get 0770 and regular files get 0660.
  // Other kinds, such as links or devices, keep their mode.
  hooks.visit = [&](const conf::TreeEntry& e) -> errs::Result<conf::WalkStep> {
    if (auto st = conf::ChownEntry(e, ownUid, ownGid); !st) {
      (void)log.Err("opCreate: Received error chowning home path '{}': {}", e.path, st.error().Text());
      return std::unexpected(st.error());
    }
    uint32_t fsMode = 0;
    if (e.depth == 0 || S_ISDIR(e.st.st_mode)) {
      fsMode = kHomeMode;
    } else if (S_ISREG(e.st.st_mode)) {
      fsMode = kFileMode;
    } else {
      return conf::WalkStep::Continue;
    }
    if (auto st = conf::ChmodEntry(e, fsMode); !st) {
      (void)log.Err("opCreate: Received error chmodding home path '{}'to {}: {}", e.path, conf::SymbolicMode(fsMode),
                    st.error().Text());
      return std::unexpected(st.error());
    }
    return conf::WalkStep::Continue;
  };
  // A directory that cannot be listed keeps its contents as they are.
  hooks.unreadable = [](const conf::TreeEntry&, const errs::Error&) -> errs::Status { return {}; };
  // A directory that cannot be listed does not stop the walk, because the unreadable hook returns
  // success.
  auto walked = conf::WalkTree(home, hooks);
  // A home that is gone when the walk starts is reported as an ENOENT error, not as success.
  if (walked && *walked == conf::WalkResult::RootMissing) {
    walked = std::unexpected(conf::SysError(fmt::format("lstat {}", home), ENOENT));
  }
  if (!walked) {
    wipe(passwd);
    (void)log.Err("opCreate: Received error walking home '{}': {}", home, walked.error().Text());
    return fail(RetFailed, walked.error());
  }

  // A generated password is shown only after the home is fully set up, and is wiped right after.
  if (pwauto) {
    std::cout << fmt::format("Generated password for '{}' (save this, it will not be retrievable later!):\n{}\n", uname,
                             passwd)
              << std::flush;
  }
  wipe(passwd);

  // The chrooted home.
  std::string chrootHome;
  // The chroot part runs only when a non-empty Chroot is configured. Failures past this point
  // leave `passwd` already wiped.
  if (cfg.Chroot && !cfg.Chroot->empty()) {
    (void)log.Debug("opCreate: Creating chrooted home for '{}' under chroot root '{}'.", uname, *cfg.Chroot);
    // Trailing slashes are removed, so "/srv/chroot/" becomes "/srv/chroot".
    std::string root = conf::TrimTrailingSlashes(*cfg.Chroot);
    // RealPath serves only as a check: its result is not kept, and a failure ends the command.
    if (auto st = paths::RealPath(root); !st) {
      (void)log.Err("opCreate: Received error when canonizing chroot path '{}': {}", *cfg.Chroot, st.error().Text());
      return fail(RetFailed, st.error());
    }
    // `cfg` is changed in place, so the later opSync sees the trimmed root.
    cfg.Chroot = root;
    chrootHome = joinClean(root, home);
    (void)log.Debug("opCreate: Creating chroot home for '{}' at '{}'.", account, chrootHome);

    // The root is created without following links and made 0555 when missing. The fix below
    // applies root:root and 0555 even when it already existed.
    if (auto st = conf::MakeDirsNoFollow(root, kChrootRootMode); !st) {
      (void)log.Err("opCreate: Received error ensuring existing chroot root '{}': {}", root, st.error().Text());
      return fail(RetFailed, st.error());
    }
    DirFix fix = fixDir(root, 0, 0, kChrootRootMode);
    if (!fix.owner) {
      (void)log.Err("opCreate: Received error ensuring existing chroot root '{}' owned '0:0': {}", root,
                    fix.owner.error().Text());
      return fail(RetFailed, fix.owner.error());
    }
    if (!fix.mode) {
      (void)log.Err("opCreate: Received error ensuring existing chroot root '{}' is mode 0o0555: {}", root,
                    fix.mode.error().Text());
      return fail(RetFailed, fix.mode.error());
    }
    if (auto st = conf::MakeDirsNoFollow(chrootHome, kHomeMode); !st) {
      (void)log.Err("opCreate: Received error ensuring existing chroot home for '{}' at '{}': {}", account, chrootHome,
                    st.error().Text());
      return fail(RetFailed, st.error());
    }
    // Of the directories UpwardDirs gives, the home gets the user and owner group with 0770, and
    // every other one gets root:root with 0751. Example: root "/srv/chroot" and home "/home/bob"
    // make "/srv/chroot/home/bob" the user's.
    for (const std::string& dir : conf::UpwardDirs(chrootHome, root)) {
      // Compared with trailing slashes trimmed, so a chrootHome ending in "/" still matches.
      const bool isHome = dir == conf::TrimTrailingSlashes(chrootHome);
      const long long dUid = isHome ? chrootUid : 0;
      const long long dGid = isHome ? chrootGid : 0;
      const uint32_t dMode = isHome ? kHomeMode : kIntermediateMode;
      (void)log.Debug("opCreate: Chowning chroot home '{}' intermediate '{}' as '{}:{}' for user '{}'.", chrootHome,
                      dir, dUid, dGid, account);
      // The hook only logs between the owner and mode steps.
      DirFix f = fixDir(dir, static_cast<uid_t>(dUid), static_cast<gid_t>(dGid), dMode, [&] {
        (void)log.Debug("opCreate: Chmodding chroot home '{}' intermediate '{}' as '{}' for user '{}'.", chrootHome,
                        dir, conf::OctalMode(dMode), account);
      });
      if (!f.owner) {
        (void)log.Err(
            "opCreate: Received error enforcing ownership '{}:{}' on '{}' for user '{}' chroot home "
            "intermediate: {}",
            dUid, dGid, dir, account, f.owner.error().Text());
        return fail(RetFailed, f.owner.error());
      }
      if (!f.mode) {
        (void)log.Err("opCreate: Received error enforcing mode '{}' on '{}' for user '{}' chroot home intermediate: {}",
                      conf::OctalMode(dMode), dir, account, f.mode.error().Text());
        return fail(RetFailed, f.mode.error());
      }
    }
    // Each directory from the root's parent up to "/" is forced to root:root and 0755, existing
    // system directories included.
    for (const std::string& dir : conf::UpwardDirs(conf::ParentDir(root), "/")) {
      (void)log.Debug("opCreate: Chowning chroot root '{}' parent '{}' as '{}:{}' for user '{}'.", root, dir, 0, 0,
                      account);
      DirFix f = fixDir(dir, 0, 0, kAncestorMode, [&] {
        (void)log.Debug("opCreate: Chmodding chroot root '{}' parent '{}' as '{}' for user '{}'.", root, dir,
                        conf::OctalMode(kAncestorMode), account);
      });
      if (!f.owner) {
        (void)log.Err(
            "opCreate: Received error enforcing ownership '{}:{}' on '{}' for user '{}' chroot root parent: {}", 0, 0,
            dir, account, f.owner.error().Text());
        return fail(RetFailed, f.owner.error());
      }
      if (!f.mode) {
        (void)log.Err("opCreate: Received error enforcing mode '{}' on '{}' for user '{}' chroot root parent: {}",
                      conf::OctalMode(kAncestorMode), dir, account, f.mode.error().Text());
        return fail(RetFailed, f.mode.error());
      }
    }
  }

  // Success is reported before the sync. A failed sync still returns an error for an account that
  // now exists.
  std::cout << fmt::format("User '{}' created successfully.\n", uname) << std::flush;
  (void)log.Info("User '{}' created user '{}' ({}:{}, Home: '{}', Chroot Home: '{}', generated password: {})", u.uname,
                 account, uidText, gidText, home, chrootHome, pwauto);

  // When LocalOnly is set or no hosts are configured, there is no sync. Otherwise sync runs with
  // authd true, as the create rights were already checked.
  if (o.LocalOnly || !cfg.Hosts || cfg.Hosts->empty()) return {};
  std::cout << fmt::format("Syncing user '{}'...\n", uname) << std::flush;
  auto synced = opSync(u, true, cfg, log);
  if (!synced) {
    (void)log.Err("opCreate: Received error when syncing user '{}': {}", uname, synced.error().err.Text());
    return synced;
  }
  return {};
}

}  // namespace roradere
