#include "logging/logfile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace logging {
namespace {

errs::Error failAt(const std::string& path, const std::string& why) { return errs::Error("open " + path + ": " + why); }

// Whether the directory holding `path` is safe to keep a log file in.
errs::Status checkDirOf(const std::string& path) {
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  struct stat sb {};
  // A directory that cannot be looked at leaves the verdict to the open.
  if (::stat(dir.c_str(), &sb) != 0) return {};
  if (sb.st_uid != 0 && sb.st_uid != ::geteuid()) return errs::Fail(failAt(path, "directory owned by another user"));
  // In a sticky directory nobody else can remove or rename the file.
  if ((sb.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (sb.st_mode & S_ISVTX) == 0) {
    return errs::Fail(failAt(path, "directory writable by others"));
  }
  return {};
}

}  // namespace

errs::Result<int> OpenLogFile(const std::string& path) {
  if (auto st = checkDirOf(path); !st) return std::unexpected(st.error());
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errs::Fail(errs::FromErrno("open " + path, errno));
  auto fail = [&](const std::string& why) -> errs::Result<int> {
    ::close(fd);
    return errs::Fail(failAt(path, why));
  };
  struct stat sb {};
  if (::fstat(fd, &sb) != 0) return fail(errs::FromErrno("fstat", errno).Text());
  if (!S_ISREG(sb.st_mode)) return fail("not a regular file");
  if (sb.st_uid != ::geteuid()) return fail("not owned by uid " + std::to_string(::geteuid()));
  if (sb.st_nlink != 1) return fail("more than one link");
  if ((sb.st_mode & S_IWOTH) != 0) return fail("writable by others");
  // A file just made by a setuid run carries the caller's group: make it root's.
  if (::geteuid() == 0 && sb.st_gid != 0 && sb.st_size == 0 && ::fchown(fd, 0, 0) != 0) {
    return fail(errs::FromErrno("fchown", errno).Text());
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(errs::FromErrno("fcntl", errno).Text());
  return fd;
}

errs::Status MakeLogDir(const std::string& dir) {
  if (dir.empty() || dir[0] != '/') return errs::Fail("mkdir " + dir + ": not an absolute path");
  std::string at;
  size_t i = 1;
  while (i <= dir.size()) {
    size_t j = dir.find('/', i);
    if (j == std::string::npos) j = dir.size();
    if (j > i) {
      at += "/" + dir.substr(i, j - i);
      if (::mkdir(at.c_str(), 0700) == 0) {
        // Made here: 0700 until it is root's, then 0755 whatever the mask.
        if (::geteuid() == 0 && ::lchown(at.c_str(), 0, 0) != 0) {
          return errs::Fail(errs::FromErrno("chown " + at, errno));
        }
        if (::chmod(at.c_str(), 0755) != 0) return errs::Fail(errs::FromErrno("chmod " + at, errno));
      } else if (errno != EEXIST) {
        return errs::Fail(errs::FromErrno("mkdir " + at, errno));
      } else {
        struct stat sb {};
        if (::stat(at.c_str(), &sb) != 0) return errs::Fail(errs::FromErrno("stat " + at, errno));
        if (!S_ISDIR(sb.st_mode)) return errs::Fail("path " + at + " exists but is not a directory");
      }
    }
    i = j + 1;
  }
  return {};
}

}  // namespace logging
