// Fixtures of the account-database tests: a temporary directory with the
// four account files, a logger that records what reaches it, and a scoped
// time zone.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cmd/qv_roradere/conf/funcs.hpp"
#include "logging/logger.hpp"
#include "tests/unit/test_util.hpp"

namespace sysauthtest {

using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

// Sets the modification time of `path` itself (a symbolic link is not
// followed) to `secondsAgo` before now.
inline void SetAge(const std::string& path, double secondsAgo) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  double t = static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9 - secondsAgo;
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(t);
  ts[0].tv_nsec = ts[1].tv_nsec = static_cast<long>((t - static_cast<double>(ts[0].tv_sec)) * 1e9);
  ::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

// Seconds since the modification of `path` itself.
inline double AgeOf(const std::string& path) {
  struct stat sb {};
  if (::lstat(path.c_str(), &sb) != 0) return -1;
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec - sb.st_mtim.tv_sec) + (now.tv_nsec - sb.st_mtim.tv_nsec) / 1e9;
}

// The four account files (and the lock path) in a temporary directory.
class AuthFiles {
 public:
  AuthFiles(const std::string& passwd, const std::string& shadow, const std::string& group,
            const std::string& gshadow) {
    paths.passwd = dir / "passwd";
    paths.shadow = dir / "shadow";
    paths.group = dir / "group";
    paths.gshadow = dir / "gshadow";
    paths.lock = dir / "qv_roradere.lck";
    WriteFile(paths.passwd, passwd);
    WriteFile(paths.shadow, shadow);
    WriteFile(paths.group, group);
    WriteFile(paths.gshadow, gshadow);
  }
  TempDir dir;
  conf::AuthPaths paths;
};

using testutil::RecordingLogger;

// Runs a test body in another local time zone and restores the old one.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = ::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
    conf::LocalZoneChanged();
  }
  ~ScopedTZ() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
    conf::LocalZoneChanged();
  }

 private:
  std::optional<std::string> old_;
};

// The offset of the local zone at `sec`, as the C library reports it.
inline int32_t OffsetAt(int64_t sec) {
  time_t t = static_cast<time_t>(sec);
  struct tm tm {};
  ::localtime_r(&t, &tm);
  return static_cast<int32_t>(tm.tm_gmtoff);
}

}  // namespace sysauthtest
