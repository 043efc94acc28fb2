// Walking and changing a directory tree that its owner may change while we
// work on it (plant symbolic links, swap a directory for a link): no path is
// ever resolved through a symbolic link. Paths are opened one component at a
// time from "/", entries below a directory relative to the directory's
// descriptor, a link's own owner is changed (never its target), and a mode
// is set only through a descriptor of the very file whose status was read.
//
// Stateless; the functions may run on any thread, each walk on one thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errs/errs.hpp"

namespace conf {

// An owned file descriptor, closed when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// One entry of a tree: where it is and what it was when its status was read
// (links not followed). The references live for the call they are given to.
struct TreeEntry {
  int parentFd = -1;      // the directory that holds the entry
  std::string_view name;  // its name there ("." for "/")
  std::string_view path;  // the walk's root joined with the names on the way
  struct stat st {};      // its own status
  size_t depth = 0;       // 0 for the root
  bool again = false;     // a second visit, after the first asked for WalkStep::Again
};

// An error from a system call that keeps its errno, so callers can tell a
// vanished entry (ENOENT) from other failures. Text: "<what>: <strerror>".
[[nodiscard]] errs::Error SysError(std::string_view what, int errnum);
// The errno of a SysError in `err`'s chain; 0 for any other error.
[[nodiscard]] int ErrnoOf(const errs::Error& err);

// The entry at `path` (absolute; cleaned lexically first): every directory
// on the way opened without following a link, the entry itself not
// followed. `parent` receives the descriptor of the directory holding it.
// A missing component gives a SysError with ENOENT; a link on the way one
// with ELOOP or ENOTDIR.
[[nodiscard]] errs::Result<TreeEntry> OpenEntry(const std::string& path, UniqueFd& parent, std::string& name,
                                                std::string& cleanPath);

// Opens the entry for a change of owner or mode: no link followed, no
// blocking open, and only when it is still the regular file or directory
// described by e.st (same device, inode and type); otherwise a SysError
// (ESTALE when it was swapped). `now`, when given, receives the status
// read through the new descriptor.
[[nodiscard]] errs::Result<UniqueFd> OpenSame(const TreeEntry& e, struct stat* now = nullptr);

// Gives the entry the owner uid:gid unless it already has it: a regular
// file or directory through OpenSame, anything else (a link, a device, a
// pipe, a socket) through its parent without following it. Errors are
// SysErrors naming the path ("chown <path>: ...").
[[nodiscard]] errs::Status ChownEntry(const TreeEntry& e, uid_t uid, gid_t gid);
// Gives a regular file or directory the permission bits `mode` (all 12
// bits) unless it already has them, through OpenSame; other entries are
// left alone. Errors name the path ("chmod <path>: ...").
[[nodiscard]] errs::Status ChmodEntry(const TreeEntry& e, uint32_t mode);

enum class FixResult {
  Done,     // the entry has the owner and mode (now or already)
  Gone,     // it vanished; nothing was changed
  Swapped,  // it is no longer the entry whose status was read; nothing was changed
};

// Gives the entry the owner uid:gid and, when it is a regular file or a
// directory, the permission bits `mode` (all 12 bits), each only where it
// differs. A regular file or directory is changed through one descriptor
// from OpenSame, and its mode is judged after the change of owner (which
// may clear set-id bits); anything else gets the owner only, never through
// a link. Errors name the path ("chown <path>: ...", "lchown", "chmod",
// "open", "stat").
[[nodiscard]] errs::Result<FixResult> FixEntry(const TreeEntry& e, uid_t uid, gid_t gid, uint32_t mode);

enum class WalkStep {
  Continue,  // go on, into the entry when it is a directory
  SkipDir,   // do not enter this directory
  Again,     // read the entry's status once more and visit it again (it
             // changed under the hook); asked again on that visit, the walk
             // fails with "<path> changed while it was being walked"
};

struct WalkHooks {
  // Called for every entry: the root first, then depth first with the
  // entries of each directory in byte order of their names. An error stops
  // the walk and is its result.
  std::function<errs::Result<WalkStep>(const TreeEntry&)> visit;
  // A directory whose entries cannot be listed (also one swapped for
  // something else after visit saw it). The entry itself has been visited.
  // An error stops the walk; success skips its contents and goes on. When
  // unset, the contents are skipped.
  std::function<errs::Status(const TreeEntry&, const errs::Error&)> unreadable;
  // A directory swapped for something else after visit saw it is visited
  // again (as if visit had asked for Again) instead of being unreadable.
  bool revisitSwapped = false;
};

enum class WalkResult {
  Done,
  RootMissing,  // the root (or a directory on the way to it) does not exist; nothing was visited
};

// Walks the tree at `root` (absolute). Entries that vanish while the walk
// runs are passed over. A directory that cannot be opened or listed counts
// as unreadable. No recursion, and a bounded number of descriptors however
// deep the tree: a directory of the branch whose descriptor was given up is
// opened again by name and must still be the one that was listed, else the
// walk fails.
[[nodiscard]] errs::Result<WalkResult> WalkTree(const std::string& root, const WalkHooks& hooks);
// The same walk of the directory open at `dir`, whose path is `path`; the
// root entry is visited as "." in itself.
[[nodiscard]] errs::Status WalkDir(UniqueFd dir, const std::string& path, const WalkHooks& hooks);

// Makes the directory `path` (absolute) with every missing parent, each
// created with `mode` (less the umask), without following a link in the
// part that exists.
[[nodiscard]] errs::Status MakeDirsNoFollow(const std::string& path, mode_t mode);
// The same, and gives a descriptor of the directory at `path`.
[[nodiscard]] errs::Result<UniqueFd> MakeAndOpenDirs(const std::string& path, mode_t mode);
// Makes the directory `name` (one component) in the directory open at
// `parentFd` with `mode` (less the umask) unless it exists, and gives a
// descriptor of it, never following a link. Errors are SysErrors naming
// `path`, the directory's full path ("mkdir <path>: ...", "open <path>:
// ...").
[[nodiscard]] errs::Result<UniqueFd> MakeAndOpenDirAt(int parentFd, const std::string& name, const std::string& path,
                                                      mode_t mode);

// Removes the entry at `path` (absolute) and, for a directory, everything
// below it, without following a link anywhere (a link is removed itself).
// A missing entry is no failure.
[[nodiscard]] errs::Status RemoveTreeNoFollow(const std::string& path);

// The directories met going up from `from` (trailing "/" removed), `from`
// first: each next one is the parent of the one before; the list ends
// before `stop`, "/" or the empty path, whichever comes first.
[[nodiscard]] std::vector<std::string> UpwardDirs(std::string_view from, std::string_view stop);
// The parent of an absolute path without trailing "/" ("/" for "/srv").
[[nodiscard]] std::string ParentDir(std::string_view p);
// `p` without its trailing "/" characters.
[[nodiscard]] std::string TrimTrailingSlashes(std::string_view p);

// Permission bits as messages show them: "0o770", and the symbolic form of
// the nine access bits behind a "-" for the type ("-rwxrwx---").
[[nodiscard]] std::string OctalMode(uint32_t mode);
[[nodiscard]] std::string SymbolicMode(uint32_t mode);

}  // namespace conf
