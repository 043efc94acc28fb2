#include "cmd/qv_roradere/conf/sysauth/dirs.hpp"

#include <errno.h>
#include <fmt/format.h>
#include <grp.h>
#include <sys/stat.h>

#include <charconv>
#include <limits>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

#include "cmd/qv_roradere/conf/sysauth/select.hpp"
#include "cmd/qv_roradere/conf/sysauth/tree_walk.hpp"
#include "multierr/multierr.hpp"
#include "paths/paths.hpp"

namespace conf {
namespace {

// The GID of group `name` in the system's group database, as text.
errs::Result<std::string> systemGroupGid(const std::string& name) {
  struct group gr {};
  struct group* res = nullptr;
  std::vector<char> buf(16384);
  int rc;
  for (;;) {
    rc = ::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &res);
    if (rc == EINTR) continue;
    if (rc == ERANGE && buf.size() < (size_t{1} << 24)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    break;
  }
  if (rc != 0) return errs::Fail(errs::FromErrno(fmt::format("group: lookup of '{}'", name), rc));
  if (res == nullptr) return errs::Fail("group: unknown group " + name);
  return std::to_string(gr.gr_gid);
}

// A group id from its decimal text; (gid_t)-1 means "no change" to chown
// and is no id.
errs::Result<gid_t> gidFromText(std::string_view t) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) {
    return errs::Fail(fmt::format("parsing '{}': not a decimal integer", t));
  }
  if (v < 0 || v >= static_cast<int64_t>(std::numeric_limits<gid_t>::max())) {
    return errs::Fail(fmt::format("parsing '{}': out of the range of group ids", t));
  }
  return static_cast<gid_t>(v);
}

// `err`, the failure to make or open the directories of `path`, or a plain
// text when the first entry on the way that is no directory is a link.
errs::Error linkOnTheWay(const std::string& path, const errs::Error& err) {
  if (const int e = ErrnoOf(err); e != ELOOP && e != ENOTDIR) return err;
  const std::vector<std::string> up = UpwardDirs(paths::Clean(path), "/");
  for (auto it = up.rbegin(); it != up.rend(); ++it) {
    UniqueFd parent;
    std::string name, clean;
    auto at = OpenEntry(*it, parent, name, clean);
    if (at && S_ISDIR(at->st.st_mode)) continue;
    if (at && S_ISLNK(at->st.st_mode)) return errs::Error(fmt::format("{} is a symbolic link; not followed", *it));
    break;
  }
  return err;
}

// The directories that hold the homes (such as /home), each made and
// opened once per applyDirs call, without following a link on the way,
// and shared by the tasks, which only open or make entries relative to
// them. Safe for concurrent use.
class ParentDirs {
 public:
  // The descriptor of the directory `dir` (absolute and clean), made with
  // its missing parents with `mode` on first use; -1 when that fails (the
  // caller then takes the path from "/", which reports the failure). The
  // descriptor lives as long as this object.
  int get(const std::string& dir, mode_t mode) {
    const std::lock_guard<std::mutex> lock(mu_);
    auto it = open_.find({dir, mode});
    if (it != open_.end()) return it->second.get();
    auto fd = MakeAndOpenDirs(dir, mode);
    if (!fd) return -1;
    const int raw = fd->get();
    open_.emplace(std::make_pair(dir, mode), std::move(*fd));
    return raw;
  }

 private:
  std::mutex mu_;
  std::map<std::pair<std::string, mode_t>, UniqueFd> open_;
};

// Gives the directory at `path` the owner uid:gid and the modes throughout,
// as enforceTree does, through the walk of the directory open at `root`.
errs::Status walkAndFix(UniqueFd root, const std::string& path, uid_t uid, gid_t gid, uint32_t fileMode,
                        uint32_t dirMode) {
  WalkHooks hooks;
  hooks.visit = [&](const TreeEntry& e) -> errs::Result<WalkStep> {
    auto fixed = FixEntry(e, uid, gid, S_ISDIR(e.st.st_mode) ? dirMode : fileMode);
    if (!fixed) return std::unexpected(fixed.error());
    if (*fixed == FixResult::Swapped) return WalkStep::Again;
    return *fixed == FixResult::Gone ? WalkStep::SkipDir : WalkStep::Continue;
  };
  // A directory that cannot be opened or listed stops the walk.
  hooks.unreadable = [](const TreeEntry&, const errs::Error& err) -> errs::Status { return std::unexpected(err); };
  hooks.revisitSwapped = true;
  return WalkDir(std::move(root), path, hooks);
}

// enforceTree, with the directory that holds `path` taken from `parents`
// when one is given and it can be opened.
errs::Status enforceHome(const std::string& path, uid_t uid, gid_t gid, uint32_t fileMode, uint32_t dirMode,
                         ParentDirs* parents) {
  if (parents == nullptr || !path.starts_with('/') || (path + "/").find("/../") != std::string::npos) {
    return enforceTree(path, uid, gid, fileMode, dirMode);
  }
  const std::string clean = paths::Clean(path);
  const std::string dir = ParentDir(clean);
  if (dir.empty() || dir == "/") return enforceTree(path, uid, gid, fileMode, dirMode);
  const mode_t mode = static_cast<mode_t>(dirMode & 07777);
  const int parentFd = parents->get(dir, mode);
  if (parentFd < 0) return enforceTree(path, uid, gid, fileMode, dirMode);
  const std::string name = clean.substr(dir.size() + 1);
  auto root = MakeAndOpenDirAt(parentFd, name, clean, mode);
  if (!root) return errs::Fail(linkOnTheWay(path, root.error()));
  return walkAndFix(std::move(*root), path, uid, gid, fileMode, dirMode);
}

// applyDirs of one user, the parents of the homes taken from `parents`
// when it is given.
errs::Status applyUserDirs(const NixUser& u, uint64_t gid, const std::optional<Perms>& modes,
                           const std::optional<std::string>& chroot, const std::optional<Perms>& chrootModes,
                           ParentDirs* parents) {
  if (!u.Public) return errs::Fail("user record without its passwd half");
  const publicNixUser& p = *u.Public;
  std::string home(p.HomeDir);
  if (auto st = paths::RealPath(home); !st) return st;
  if (!modes) return errs::Fail(errs::ErrMissingMode);
  if (!modes->FileMode) return errs::Fail(errs::ErrMissingFmode);
  if (!modes->DirMode) return errs::Fail(errs::ErrMissingDmode);
  const Perms eff = effectiveChrootModes(*modes, chrootModes);
  // (uid_t)-1 and (gid_t)-1 mean "no change" to chown.
  constexpr uint64_t kNoId = std::numeric_limits<uid_t>::max();
  if (p.UID >= kNoId) return errs::Fail(fmt::format("UID {} of user '{}' is out of range", p.UID, p.Username));
  if (gid >= kNoId) return errs::Fail(fmt::format("GID {} for user '{}' is out of range", gid, p.Username));
  const auto uid = static_cast<uid_t>(p.UID);
  const auto g = static_cast<gid_t>(gid);

  if (auto st = enforceHome(home, uid, g, *modes->FileMode, *modes->DirMode, parents); !st) return st;
  if (!chroot) return {};
  std::string root = *chroot;
  if (auto st = paths::RealPath(root); !st) return st;
  return enforceHome(chrootHomeOf(root, p.HomeDir), uid, g, *eff.FileMode, *eff.DirMode, parents);
}

}  // namespace

Perms effectiveChrootModes(const Perms& modes, const std::optional<Perms>& chrootModes) {
  Perms eff = modes;
  if (chrootModes) {
    if (chrootModes->FileMode) eff.FileMode = chrootModes->FileMode;
    if (chrootModes->DirMode) eff.DirMode = chrootModes->DirMode;
  }
  return eff;
}

std::string chrootHomeOf(const std::string& root, std::string_view home) {
  return paths::Clean(root + "/" + std::string(home));
}

errs::Status enforceTree(const std::string& path, uid_t uid, gid_t gid, uint32_t fileMode, uint32_t dirMode) {
  if (path.starts_with('/') && (path + "/").find("/../") != std::string::npos) {
    return errs::Fail(fmt::format("not a clean path: '{}'", path));
  }
  auto root = MakeAndOpenDirs(path, static_cast<mode_t>(dirMode & 07777));
  if (!root) return errs::Fail(linkOnTheWay(path, root.error()));
  return walkAndFix(std::move(*root), path, uid, gid, fileMode, dirMode);
}

errs::Status applyDirs(const NixUser& u, uint64_t gid, const std::optional<Perms>& modes,
                       const std::optional<std::string>& chroot, const std::optional<Perms>& chrootModes) {
  return applyUserDirs(u, gid, modes, chroot, chrootModes, nullptr);
}

errs::Status applyDirs(const Config& c, const DirsEnv& env) {
  logging::Logger* log = c.log;
  if (log != nullptr) (void)log->Debug("conf.Config.applyDirs: Applying directory ownership/permissions.");
  if (namesNoGroup(c)) {
    // The whole account set would be the backup set: the homes of root and
    // of the system accounts are never handed over.
    if (log != nullptr) {
      (void)log->Warning(
          "conf.Config.applyDirs: No Groups, AdminGroups or ExportGroups are configured; no directories are "
          "enforced.");
    }
    return {};
  }
  errs::Result<SysAuth> set =
      env.local != nullptr ? *env.local : exportLocked(c, true, env.paths, ReadOptions{.keepPrivateText = false});
  if (!set) return std::unexpected(set.error());
  if (env.local != nullptr) filterSysAuth(*set, c);

  std::optional<gid_t> common;
  if (!c.AdminGroups.empty()) {
    const std::string& name = c.AdminGroups.front();
    auto text = env.groupGid ? env.groupGid(name) : systemGroupGid(name);
    if (!text) {
      if (log != nullptr) {
        (void)log->Err("conf.Config.applyDirs: Received error fetching admin group '{}': {}", name,
                       text.error().Text());
      }
      return std::unexpected(text.error());
    }
    auto gid = gidFromText(*text);
    if (!gid) {
      if (log != nullptr) {
        (void)log->Err("conf.Config.applyDirs: Received error converting GID '{}' to int: {}", *text,
                       gid.error().Text());
      }
      return std::unexpected(gid.error());
    }
    common = *gid;
  }

  const HomeGuard guard(*set, ReadUidMin(env.loginDefs));
  const std::optional<Perms> modes = c.Modes;
  std::vector<std::optional<errs::Error>> failed(set->Users.size());
  ParentDirs parents;
  ParallelFor(
      set->Users.size(),
      [&](size_t i) {
        const NixUser& u = *set->Users[i];
        if (!u.Public) return;
        const std::string_view name = u.Public->Username;
        if (log != nullptr) (void)log->Debug("conf.Config.applyDirs: Applying directories for user '{}'.", name);
        const uint64_t gid = common ? *common : u.Public->GID;
        auto st = guard.Check(name, u.Public->HomeDir);
        if (st) st = applyUserDirs(u, gid, modes, c.Chroot, c.ChrootModes, &parents);
        if (!st) {
          if (log != nullptr) {
            (void)log->Err("conf.Config.applyDirs: Received error applying directories for user '{}': {}", name,
                           st.error().Text());
          }
          failed[i] = st.error();
        }
      },
      env.workers);

  auto all = multierr::NewMultiError();
  for (const auto& e : failed) all->AddError(e);
  if (!all->IsEmpty()) return errs::Fail(multierr::AsError(all));
  if (log != nullptr) (void)log->Debug("conf.Config.applyDirs: Finished applying directory ownership/permissions.");
  return {};
}

}  // namespace conf
