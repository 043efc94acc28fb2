/*
 * Walks, changes and removes directory trees by descriptor rather than by path, so no step follows
 * a symbolic link or reaches outside the tree through a name swapped in meanwhile. A path is
 * opened from "/" one component at a time with O_NOFOLLOW. Each entry is stat'ed with
 * AT_SYMLINK_NOFOLLOW relative to its parent's descriptor. Before a file is changed or a directory
 * entered, the newly opened descriptor is compared by device, inode and type with that earlier
 * stat, and a mismatch gives ESTALE. DirStack keeps the current branch for walkFrom, which serves
 * WalkTree and WalkDir, and for RemoveTreeNoFollow. Errors carry their errno in a SysErrorNode,
 * which ErrnoOf reads back so callers can tell ENOENT, ESTALE and the rest apart.
 */
#include "cmd/qv_roradere/conf/sysauth/tree_walk.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "paths/paths.hpp"

namespace conf {
namespace {

// Keeps the errno beside the message, so ErrnoOf can recover it after the error has been passed
// on.
class SysErrorNode final : public errs::ErrorNode {
 public:
  SysErrorNode(std::string text, int errnum) : text_(std::move(text)), errnum_(errnum) {}
  [[nodiscard]] std::string Text() const override { return text_; }
  [[nodiscard]] int errnum() const { return errnum_; }

 private:
  std::string text_;
  int errnum_;
};

// Retries a system call interrupted by a signal.
template <class F>
auto retry(F&& f) {
  for (;;) {
    auto r = f();
    if (r >= 0 || errno != EINTR) return r;
  }
}

// With O_DIRECTORY and O_NOFOLLOW, openat fails (ENOTDIR or ELOOP) when the name is now a link or
// not a directory.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

// The path components of a clean absolute path.
std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// The type is compared too, so a recycled inode number with another file type still counts as a
// different file.
bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT);
}

// Example: ("/", "x") gives "/x"; ("/a", "x") gives "/a/x".
std::string joinPath(std::string_view dir, std::string_view name) {
  std::string p(dir);
  if (p.empty() || p.back() != '/') p += '/';
  p += name;
  return p;
}

// The names in the directory open at `fd`, sorted by bytes. The listing
// works on a duplicate, so `fd` stays open and usable.
errs::Result<std::vector<std::string>> listNames(int fd, std::string_view path) {
  // fdopendir takes ownership of its descriptor and closedir closes it, so the listing works on a
  // duplicate.
  int dupFd = retry([&] { return fcntl(fd, F_DUPFD_CLOEXEC, 0); });
  if (dupFd < 0) return std::unexpected(SysError(fmt::format("open {}", path), errno));
  DIR* d = fdopendir(dupFd);
  if (d == nullptr) {
    int e = errno;
    close(dupFd);
    return std::unexpected(SysError(fmt::format("open {}", path), e));
  }
  std::unique_ptr<DIR, int (*)(DIR*)> dir(d, closedir);
  // A duplicate shares its read position with `fd`, so an earlier listing through the same open
  // directory would otherwise leave it at the end.
  rewinddir(d);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on error; only errno tells them apart.
    errno = 0;
    struct dirent* ent = readdir(d);
    if (ent == nullptr) {
      if (errno == 0) break;
      if (errno == EINTR) continue;
      return std::unexpected(SysError(fmt::format("readdirent {}", path), errno));
    }
    std::string_view n = ent->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  // Byte order makes the walk order the same from run to run, whatever order the file system lists
  // in.
  std::sort(names.begin(), names.end());
  return names;
}

// The directories of the branch a walk is in, root first, each with its
// sorted names. Only the deepest kOpenMax (and the first) keep a
// descriptor, so a deep tree cannot use up the process's descriptors; a
// closed one is opened again from the nearest open one above it, name by
// name without following links, and must still be the directory that was
// listed (same device and inode).
class DirStack {
 public:
  static constexpr size_t kOpenMax = 48;
  struct Frame {
    // Invalid while the frame is closed; topFd opens it again.
    UniqueFd fd;
    std::string name;  // in the directory of the frame before, or the root's parent
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
    std::vector<std::string> names;
    // Index in `names` of the next entry to visit.
    size_t next = 0;
    size_t depth = 0;  // of its entries
  };

  [[nodiscard]] bool empty() const { return frames_.empty(); }
  [[nodiscard]] Frame& top() { return frames_.back(); }
  void pop() { frames_.pop_back(); }

  // Opens the directory `name` in `parentFd`, which must still be the one
  // `st` describes, lists it and makes it the top. A SysError otherwise
  // (ENOENT when it is gone).
  errs::Status push(int parentFd, std::string_view name, std::string_view path, const struct stat& st, size_t depth) {
    const std::string n(name);
    UniqueFd fd(retry([&] { return openat(parentFd, n.c_str(), kDirFlags); }));
    if (!fd.valid()) return std::unexpected(SysError(fmt::format("open {}", path), errno));
    struct stat now {};
    if (fstat(fd.get(), &now) != 0) return std::unexpected(SysError(fmt::format("stat {}", path), errno));
    if (!sameFile(now, st)) return std::unexpected(SysError(fmt::format("open {}", path), ESTALE));
    auto names = listNames(fd.get(), path);
    if (!names) return std::unexpected(names.error());
    frames_.push_back(Frame{std::move(fd), n, std::string(path), st.st_dev, st.st_ino, std::move(*names), 0, depth});
    // Closes descriptors from frame size-kOpenMax-1 downward, and stops at the first one already
    // closed, since earlier pushes closed those below it. Example: with 50 frames, i starts at 1,
    // so frame 1 closes and frames 0 and 2 to 49 stay open. With 49 frames or fewer, i is 0 and
    // nothing closes.
    for (size_t i = frames_.size() > kOpenMax + 1 ? frames_.size() - kOpenMax - 1 : 0; i >= 1; --i) {
      if (!frames_[i].fd.valid()) break;
      frames_[i].fd = UniqueFd();
    }
    return {};
  }

  // The descriptor of the top directory, opened again when it was closed.
  errs::Result<int> topFd() {
    // Finds the nearest open frame, then opens each closed frame above it from the one just
    // opened, in turn, checking device and inode.
    size_t open = frames_.size() - 1;
    while (!frames_[open].fd.valid()) --open;  // the first frame is never closed
    for (size_t i = open + 1; i < frames_.size(); ++i) {
      Frame& f = frames_[i];
      UniqueFd fd(retry([&] { return openat(frames_[i - 1].fd.get(), f.name.c_str(), kDirFlags); }));
      if (!fd.valid()) return std::unexpected(SysError(fmt::format("open {}", f.path), errno));
      struct stat now {};
      if (fstat(fd.get(), &now) != 0) return std::unexpected(SysError(fmt::format("stat {}", f.path), errno));
      if (now.st_dev != f.dev || now.st_ino != f.ino) {
        return std::unexpected(SysError(fmt::format("open {}", f.path), ESTALE));
      }
      f.fd = std::move(fd);
    }
    return frames_.back().fd.get();
  }

 private:
  std::vector<Frame> frames_;
};

}  // namespace

// The self check keeps `o.release()` from handing back a descriptor that was just closed.
UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) close(fd_);
    fd_ = o.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) close(fd_);
}

// Example text: "open /x: No such file or directory".
errs::Error SysError(std::string_view what, int errnum) {
  return errs::Error(std::make_shared<SysErrorNode>(fmt::format("{}: {}", what, std::strerror(errnum)), errnum));
}

// 0 for errors not built by SysError, such as those from errs::Fail.
int ErrnoOf(const errs::Error& err) {
  const auto* n = err.As<SysErrorNode>();
  return n == nullptr ? 0 : n->errnum();
}

// Every component but the last is opened with kDirFlags, so a link among them fails the call
// (ELOOP or ENOTDIR). The last is only lstat'ed, never opened. For "/" the name is "." in the
// root's own descriptor. e.parentFd borrows the descriptor moved into `parent`, so `parent` must
// outlive the entry.
errs::Result<TreeEntry> OpenEntry(const std::string& path, UniqueFd& parent, std::string& name,
                                  std::string& cleanPath) {
  if (path.empty() || path[0] != '/') return errs::Fail(fmt::format("not an absolute path: '{}'", path));
  cleanPath = paths::Clean(path);
  auto parts = components(cleanPath);
  UniqueFd dir(retry([] { return open("/", kDirFlags); }));
  if (!dir.valid()) return std::unexpected(SysError("open /", errno));
  name = ".";
  if (!parts.empty()) {
    std::string sofar;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      sofar += '/';
      sofar += parts[i];
      const std::string comp(parts[i]);
      UniqueFd next(retry([&] { return openat(dir.get(), comp.c_str(), kDirFlags); }));
      if (!next.valid()) return std::unexpected(SysError(fmt::format("open {}", sofar), errno));
      dir = std::move(next);
    }
    name = std::string(parts.back());
  }
  TreeEntry e;
  if (retry([&] { return fstatat(dir.get(), name.c_str(), &e.st, AT_SYMLINK_NOFOLLOW); }) != 0) {
    return std::unexpected(SysError(fmt::format("lstat {}", cleanPath), errno));
  }
  parent = std::move(dir);
  e.parentFd = parent.get();
  e.name = name;
  e.path = cleanPath;
  return e;
}

// Only directories and regular files are opened; any other type gives EINVAL. A name now holding a
// link gives ELOOP, and one now holding another file gives ESTALE. `now` gets the descriptor's
// fresh stat.
errs::Result<UniqueFd> OpenSame(const TreeEntry& e, struct stat* now) {
  const bool isDir = S_ISDIR(e.st.st_mode);
  if (!isDir && !S_ISREG(e.st.st_mode)) return std::unexpected(SysError(fmt::format("open {}", e.path), EINVAL));
  const std::string name(e.name);
  const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (isDir ? O_DIRECTORY : 0);
  UniqueFd fd(retry([&] { return openat(e.parentFd, name.c_str(), flags); }));
  if (!fd.valid()) return std::unexpected(SysError(fmt::format("open {}", e.path), errno));
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return std::unexpected(SysError(fmt::format("stat {}", e.path), errno));
  if (!sameFile(st, e.st)) return std::unexpected(SysError(fmt::format("open {}", e.path), ESTALE));
  if (now != nullptr) *now = st;
  return fd;
}

// Compares against the walk's stat and does nothing when both ids already match. Directories and
// regular files are changed through a checked descriptor. Other types go through fchownat with
// AT_SYMLINK_NOFOLLOW, which changes a link itself and not its target. An OpenSame failure keeps
// its errno under a "chown" message.
errs::Status ChownEntry(const TreeEntry& e, uid_t uid, gid_t gid) {
  if (e.st.st_uid == uid && e.st.st_gid == gid) return {};
  const std::string what = fmt::format("chown {}", e.path);
  if (S_ISDIR(e.st.st_mode) || S_ISREG(e.st.st_mode)) {
    auto fd = OpenSame(e);
    if (!fd) return std::unexpected(SysError(what, ErrnoOf(fd.error())));
    if (retry([&] { return fchown(fd->get(), uid, gid); }) != 0) return std::unexpected(SysError(what, errno));
    return {};
  }
  const std::string name(e.name);
  if (retry([&] { return fchownat(e.parentFd, name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW); }) != 0) {
    return std::unexpected(SysError(what, errno));
  }
  return {};
}

// Other file types return success unchanged. Only the permission, set-id and sticky bits (07777)
// are compared and set.
errs::Status ChmodEntry(const TreeEntry& e, uint32_t mode) {
  if (!S_ISDIR(e.st.st_mode) && !S_ISREG(e.st.st_mode)) return {};
  if ((e.st.st_mode & 07777) == (mode & 07777)) return {};
  const std::string what = fmt::format("chmod {}", e.path);
  auto fd = OpenSame(e);
  if (!fd) return std::unexpected(SysError(what, ErrnoOf(fd.error())));
  if (retry([&] { return fchmod(fd->get(), static_cast<mode_t>(mode & 07777)); }) != 0) {
    return std::unexpected(SysError(what, errno));
  }
  return {};
}

// Gone means the entry vanished, and Swapped means its name now holds another file. Example: a
// directory replaced by a link makes OpenSame fail with ELOOP, giving Swapped. Non-directory,
// non-regular entries get only their owner changed, without following links.
errs::Result<FixResult> FixEntry(const TreeEntry& e, uid_t uid, gid_t gid, uint32_t mode) {
  auto ownerDiffers = [&](const struct stat& st) { return st.st_uid != uid || st.st_gid != gid; };
  if (!S_ISDIR(e.st.st_mode) && !S_ISREG(e.st.st_mode)) {
    if (!ownerDiffers(e.st)) return FixResult::Done;
    const std::string name(e.name);
    if (retry([&] { return fchownat(e.parentFd, name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW); }) != 0) {
      if (errno == ENOENT) return FixResult::Gone;
      return std::unexpected(SysError(fmt::format("lchown {}", e.path), errno));
    }
    return FixResult::Done;
  }
  mode &= 07777;
  if (!ownerDiffers(e.st) && (e.st.st_mode & 07777) == mode) return FixResult::Done;
  struct stat st {};
  auto fd = OpenSame(e, &st);
  if (!fd) {
    switch (ErrnoOf(fd.error())) {
      case ENOENT:
        return FixResult::Gone;
      case ESTALE:
      case ELOOP:
      case ENOTDIR:
        return FixResult::Swapped;
      default:
        return std::unexpected(fd.error());
    }
  }
  // Compared against the fresh stat from OpenSame rather than e.st, since the file may have
  // changed since the walk saw it.
  if (ownerDiffers(st)) {
    if (retry([&] { return fchown(fd->get(), uid, gid); }) != 0) {
      return std::unexpected(SysError(fmt::format("chown {}", e.path), errno));
    }
    // Stat again because chown may clear the set-user-ID and set-group-ID bits, so the mode check
    // must see the mode as it now is.
    if (fstat(fd->get(), &st) != 0) return std::unexpected(SysError(fmt::format("stat {}", e.path), errno));
  }
  if ((st.st_mode & 07777) != mode && retry([&] { return fchmod(fd->get(), static_cast<mode_t>(mode)); }) != 0) {
    return std::unexpected(SysError(fmt::format("chmod {}", e.path), errno));
  }
  return FixResult::Done;
}

namespace {

// ESTALE comes from a device or inode mismatch; ENOTDIR and ELOOP come from kDirFlags when the
// name now holds a file or a link.
bool swapped(const errs::Error& err) {
  const int e = ErrnoOf(err);
  return e == ESTALE || e == ENOTDIR || e == ELOOP;
}

// The walk below `first` (whose parentFd and name must stay valid while it
// runs).
errs::Status walkFrom(TreeEntry first, const WalkHooks& hooks) {
  DirStack stack;

  // Visits `e` (again while the hook asks, once) and, for a directory the
  // hook lets us enter, pushes it. `e.name` is NUL-terminated.
  auto handle = [&](TreeEntry& e) -> errs::Status {
    for (;;) {
      // Again, or a directory that push finds swapped while revisitSwapped is set, leads to one
      // fresh lstat and one more visit. A second request fails the walk. An entry that vanished
      // before the fresh lstat is skipped.
      auto step = hooks.visit(e);
      if (!step) return std::unexpected(step.error());
      if (*step != WalkStep::Again) {
        if (*step == WalkStep::SkipDir || !S_ISDIR(e.st.st_mode)) return {};
        auto pushed = stack.push(e.parentFd, e.name, e.path, e.st, e.depth + 1);
        // A directory removed between the lstat and the open is skipped without error.
        if (pushed || ErrnoOf(pushed.error()) == ENOENT) return {};
        if (!hooks.revisitSwapped || !swapped(pushed.error())) {
          // With no unreadable hook, the directory is skipped silently.
          return hooks.unreadable ? hooks.unreadable(e, pushed.error()) : errs::Status{};
        }
      }
      if (e.again) return errs::Fail(fmt::format("{} changed while it was being walked", e.path));
      e.again = true;
      if (retry([&] { return fstatat(e.parentFd, e.name.data(), &e.st, AT_SYMLINK_NOFOLLOW); }) != 0) {
        if (errno == ENOENT) return {};
        return std::unexpected(SysError(fmt::format("lstat {}", e.path), errno));
      }
    }
  };
  // Only the root's entry is visited here; if it is a directory the hook lets in, it becomes the
  // first frame.
  if (auto st = handle(first); !st) return st;

  std::string name, path;  // of the entry at hand; reused, so a walk allocates per directory, not per entry
  while (!stack.empty()) {
    auto dirFd = stack.topFd();
    if (!dirFd) return std::unexpected(dirFd.error());
    // Taken after topFd, and not used after handle, because a push in handle may grow frames_ and
    // move its elements.
    DirStack::Frame& f = stack.top();
    if (f.next == f.names.size()) {
      stack.pop();
      continue;
    }
    name = f.names[f.next++];
    path = f.path;
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
    TreeEntry e;
    e.parentFd = *dirFd;
    e.name = name;
    e.path = path;
    // push set the frame's depth to its directory's depth plus one, so every entry of a frame
    // shares that depth.
    e.depth = f.depth;
    if (retry([&] { return fstatat(e.parentFd, name.c_str(), &e.st, AT_SYMLINK_NOFOLLOW); }) != 0) {
      // An entry deleted since the listing is skipped.
      if (errno == ENOENT) continue;
      return std::unexpected(SysError(fmt::format("lstat {}", path), errno));
    }
    if (auto st = handle(e); !st) return st;
  }
  return {};
}

}  // namespace

// ENOENT on any component of the root path counts as RootMissing, not as an error. `parent` stays
// alive in this frame for the whole walk.
errs::Result<WalkResult> WalkTree(const std::string& root, const WalkHooks& hooks) {
  UniqueFd parent;
  std::string rootName, rootPath;
  auto first = OpenEntry(root, parent, rootName, rootPath);
  if (!first) {
    if (ErrnoOf(first.error()) == ENOENT) return WalkResult::RootMissing;
    return std::unexpected(first.error());
  }
  if (auto st = walkFrom(*first, hooks); !st) return std::unexpected(st.error());
  return WalkResult::Done;
}

// The root is "." in `dir` itself, so entering it opens `dir` again through openat and checks the
// result against this fstat. `dir` stays open until the walk returns.
errs::Status WalkDir(UniqueFd dir, const std::string& path, const WalkHooks& hooks) {
  TreeEntry root;
  if (fstat(dir.get(), &root.st) != 0) return std::unexpected(SysError(fmt::format("stat {}", path), errno));
  root.parentFd = dir.get();
  root.name = ".";
  root.path = path;
  return walkFrom(root, hooks);
}

errs::Status MakeDirsNoFollow(const std::string& path, mode_t mode) {
  auto dir = MakeAndOpenDirs(path, mode);
  if (!dir) return std::unexpected(dir.error());
  return {};
}

// EEXIST is accepted, even for a file or a link; the following openat then fails with ENOTDIR or
// ELOOP. Directories that already exist keep their mode, and mkdirat applies the umask to `mode`.
// For "/" the root's descriptor is returned.
errs::Result<UniqueFd> MakeAndOpenDirs(const std::string& path, mode_t mode) {
  if (path.empty() || path[0] != '/') return errs::Fail(fmt::format("not an absolute path: '{}'", path));
  const std::string clean = paths::Clean(path);
  UniqueFd dir(retry([] { return open("/", kDirFlags); }));
  if (!dir.valid()) return std::unexpected(SysError("open /", errno));
  std::string sofar;
  for (std::string_view part : components(clean)) {
    sofar += '/';
    sofar += part;
    const std::string comp(part);
    if (retry([&] { return mkdirat(dir.get(), comp.c_str(), mode); }) != 0 && errno != EEXIST) {
      return std::unexpected(SysError(fmt::format("mkdir {}", sofar), errno));
    }
    UniqueFd next(retry([&] { return openat(dir.get(), comp.c_str(), kDirFlags); }));
    if (!next.valid()) return std::unexpected(SysError(fmt::format("open {}", sofar), errno));
    dir = std::move(next);
  }
  return dir;
}

errs::Result<UniqueFd> MakeAndOpenDirAt(int parentFd, const std::string& name, const std::string& path, mode_t mode) {
  if (retry([&] { return mkdirat(parentFd, name.c_str(), mode); }) != 0 && errno != EEXIST) {
    return std::unexpected(SysError(fmt::format("mkdir {}", path), errno));
  }
  UniqueFd dir(retry([&] { return openat(parentFd, name.c_str(), kDirFlags); }));
  if (!dir.valid()) return std::unexpected(SysError(fmt::format("open {}", path), errno));
  return dir;
}

// A missing path counts as success, and "/" is refused. A non-directory, even a link, is unlinked
// itself. A directory is emptied depth first and each directory is removed once its listed names
// are done. Names created after a directory was listed are not seen, so removing it then fails
// with ENOTEMPTY.
errs::Status RemoveTreeNoFollow(const std::string& path) {
  UniqueFd parent;
  std::string rootName, rootPath;
  auto root = OpenEntry(path, parent, rootName, rootPath);
  if (!root) return ErrnoOf(root.error()) == ENOENT ? errs::Status{} : std::unexpected(root.error());
  if (root->name == ".") return errs::Fail("refusing to remove /");

  auto unlinkIn = [](int dirFd, const std::string& name, const std::string& p, int flags) -> errs::Status {
    if (retry([&] { return unlinkat(dirFd, name.c_str(), flags); }) != 0 && errno != ENOENT) {
      return std::unexpected(SysError(fmt::format("remove {}", p), errno));
    }
    return {};
  };
  if (!S_ISDIR(root->st.st_mode)) return unlinkIn(parent.get(), rootName, rootPath, 0);

  DirStack stack;
  auto pushed = stack.push(parent.get(), rootName, rootPath, root->st, 1);
  // The root vanished or was swapped after the lstat: ENOENT counts as success, while other
  // errors, ESTALE among them, are returned.
  if (!pushed) return ErrnoOf(pushed.error()) == ENOENT ? errs::Status{} : pushed;
  while (!stack.empty()) {
    auto dirFd = stack.topFd();
    if (!dirFd) return std::unexpected(dirFd.error());
    DirStack::Frame& f = stack.top();
    if (f.next == f.names.size()) {
      // Copied because pop destroys the frame these strings live in.
      const std::string name = f.name;
      const std::string p = f.path;
      stack.pop();
      // The removed directory's parent is the new top, or the root's own parent once the stack is
      // empty.
      auto parentFd = stack.empty() ? errs::Result<int>(parent.get()) : stack.topFd();
      if (!parentFd) return std::unexpected(parentFd.error());
      if (auto st = unlinkIn(*parentFd, name, p, AT_REMOVEDIR); !st) return st;
      continue;
    }
    const std::string name = f.names[f.next++];
    const std::string p = joinPath(f.path, name);
    struct stat st {};
    if (retry([&] { return fstatat(*dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW); }) != 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(SysError(fmt::format("lstat {}", p), errno));
    }
    if (!S_ISDIR(st.st_mode)) {
      if (auto done = unlinkIn(*dirFd, name, p, 0); !done) return done;
      continue;
    }
    auto in = stack.push(*dirFd, name, p, st, 0);
    // A subdirectory removed meanwhile is skipped; any other failure, a swap included, stops the
    // removal.
    if (!in && ErrnoOf(in.error()) != ENOENT) return in;
  }
  return {};
}

// Example: "/a/b//" gives "/a/b", and "/" gives "".
std::string TrimTrailingSlashes(std::string_view p) {
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return std::string(p);
}

// Examples: "a" gives "", "/a" gives "/", and "/a//b" gives "/a".
std::string ParentDir(std::string_view p) {
  const size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  if (slash == 0) return "/";
  return TrimTrailingSlashes(p.substr(0, slash));
}

// `stop` is compared as text and is never included. Example: ("/a/b/c", "/a") gives "/a/b/c" and
// "/a/b". A stop that never matches lets the climb run until it reaches "/", which is left out.
std::vector<std::string> UpwardDirs(std::string_view from, std::string_view stop) {
  std::vector<std::string> out;
  std::string cur = TrimTrailingSlashes(from);
  while (!cur.empty() && cur != stop && cur != "/") {
    out.push_back(cur);
    cur = ParentDir(cur);
  }
  return out;
}

// Example: 0755 gives "0o755".
std::string OctalMode(uint32_t mode) { return fmt::format("0o{:o}", mode); }

// Shows only the low nine bits: the type is always '-' and the set-id and sticky bits are not
// shown. Example: 0750 gives "-rwxr-x---".
std::string SymbolicMode(uint32_t mode) {
  std::string s = "-rwxrwxrwx";
  for (int i = 0; i < 9; ++i) {
    if ((mode & (1u << (8 - i))) == 0) s[static_cast<size_t>(i) + 1] = '-';
  }
  return s;
}

}  // namespace conf
