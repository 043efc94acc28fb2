// Fixtures of the account-database tests: a temporary directory with the
// four account files, a small host's files, records made in memory, a
// logger that records what reaches it, and a scoped time zone.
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

#include "cmd/qv_roradere/conf/sysauth/read.hpp"
#include "cmd/qv_roradere/conf/sysauth/time_text.hpp"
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

// A small host: system accounts, a backup group "backup" (34) listing
// alice and bob, carol with "backup" as primary group, dave in the admin
// group "bkadmin", erin only in gshadow lists of "backup", and a personal
// group per backup user.
inline constexpr const char* kPasswd =
    "root:x:0:0:root:/root:/bin/bash\n"
    "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
    "bob:x:1002:1002:Bob:/home/bob:/bin/sh\n"
    "alice:x:1001:1001:Alice:/home/alice:/bin/sh\n"
    "carol:x:1003:34:Carol:/home/carol:/bin/sh\n"
    "dave:x:1004:1004::/home/dave:/bin/sh\n"
    "erin:x:1005:1005::/home/erin:/bin/sh\n";
inline constexpr const char* kShadow =
    "root:*:19700:0:99999:7:::\n"
    "daemon:*:19700:0:99999:7:::\n"
    "alice:$y$j9T$a$A:19701:0:99999:7:::\n"
    "bob:$6$b$B:19702::::::\n"
    "carol:!:19703:0:99999:7:::\n"
    "dave:$6$d$D:19704:0:99999:7:::\n"
    "erin:$6$e$E:19705:0:99999:7:::\n"
    "ghost:$6$g$G:19706:0:99999:7:::\n";
inline constexpr const char* kGroup =
    "root:x:0:\n"
    "daemon:x:1:\n"
    "backup:x:34:alice,bob,nobody\n"
    "alice:x:1001:\n"
    "bob:x:1002:\n"
    "dave:x:1004:\n"
    "erin:x:1005:\n"
    "bkadmin:x:2000:dave\n"
    "extra:x:2001:alice\n";
inline constexpr const char* kGshadow =
    "root:*::\n"
    "daemon:*::\n"
    "backup:!:erin:alice,bob,erin\n"
    "alice:!::\n"
    "bob:!::\n"
    "dave:!::\n"
    "erin:!::\n"
    "bkadmin:!::dave\n"
    "extra:!::alice\n";

inline std::vector<std::string> UserNames(const conf::SysAuth& s) {
  std::vector<std::string> out;
  for (const auto* u : s.Users) out.emplace_back(u->Public->Username);
  return out;
}

inline std::vector<std::string> GroupNames(const conf::SysAuth& s) {
  std::vector<std::string> out;
  for (const auto* g : s.Groups) out.emplace_back(g->Public->Groupname);
  return out;
}

inline conf::Config ConfigWith(std::optional<std::vector<std::string>> groups, std::vector<std::string> admins,
                               std::vector<std::string> exporters) {
  conf::Config c;
  c.Groups = std::move(groups);
  c.AdminGroups = std::move(admins);
  c.ExportGroups = std::move(exporters);
  return c;
}

// Records made in `s`, whose store keeps their text.
inline conf::NixUser* MakeUser(conf::SysAuth& s, const std::string& name, uint64_t uid) {
  conf::NixUser* u = s.store->newUser();
  std::string_view n = s.store->save(name);
  u->Public = conf::publicNixUser{n, "x", uid, uid, "", s.store->save("/home/" + name), "/bin/sh"};
  u->Private = conf::privateNixUser{n, s.store->save("$6$salt$" + name)};
  return u;
}

inline conf::NixGroup* MakeGroup(conf::SysAuth& s, const std::string& name, uint64_t gid, conf::Names members,
                                 conf::Names admins = std::nullopt) {
  conf::NixGroup* g = s.store->newGroup();
  std::string_view n = s.store->save(name);
  g->Public = conf::publicNixGroup{n, "x", gid, members};
  g->Private = conf::privateNixGroup{n, "!", admins, members};
  return g;
}

// The ways the commands read a set: everything (the long list); records
// without links (export); names only (the short list).
struct ReadWay {
  const char* name;
  conf::ReadOptions opts;
};
inline const ReadWay kReadWays[] = {
    {"linked", conf::ReadOptions{}},
    {"records", conf::ReadOptions{.link = false}},
    {"names", conf::ReadOptions{.link = false, .keepPrivateText = false}},
};

// A set with every kind of value: escapes, every ageing field, offsets,
// absent, empty and filled lists, and four distinct times.
inline conf::SysAuth SampleSet() {
  using conf::Instant;
  using conf::Names;
  using conf::nanosPerDay;
  conf::SysAuth s;
  auto* alice = MakeUser(s, "alice", 1001);
  alice->Public->GECOS = "Alice & Co, \xE2\x80\xA8";
  alice->Private->LastChange = Instant{19700 * 86400LL, 0, 3600};
  alice->Private->Minimum = 0;
  alice->Private->Maximum = 99999 * nanosPerDay;
  alice->Private->Warning = -7 * nanosPerDay;
  alice->Private->GracePeriod = 30 * nanosPerDay;
  alice->Private->Expiration = Instant{20000 * 86400LL, 0, -18000};
  s.Users = {alice, MakeUser(s, "bob", 1002)};
  s.Groups = {MakeGroup(s, "backup", 34, Names{{"alice", "bob"}}, Names{{"root", ""}}),
              MakeGroup(s, "empty", 35, Names{std::vector<std::string_view>{}}),
              MakeGroup(s, "none", 36, std::nullopt)};
  s.PasswdUpdated = Instant{1700000000, 123456789, 3600};
  s.ShadowUpdated = Instant{1700000001, 0, 0};
  s.GroupUpdated = Instant{1700000002, 5, -19800};
  s.GshadowUpdated = Instant{1700000003, 0, 7200};
  return s;
}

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
