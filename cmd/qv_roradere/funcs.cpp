// The invoking user, its rights, the refusal, the error exit and the
// privileges of child processes.
#include "cmd/qv_roradere/funcs.hpp"

#include <errno.h>
#include <execinfo.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "cmd/qv_roradere/conf/sysauth/local_file.hpp"
#include "cmd/qv_roradere/conf/sysauth/records.hpp"
#include "cmd/qv_roradere/consts.hpp"
#include "cmd/qv_roradere/retcodes.hpp"
#include "cmd/qv_roradere/setuid.hpp"
#include "logging/fatal.hpp"

namespace roradere {
namespace {

// Parses the whole text as a signed decimal number. Empty text, leftover characters or an
// out-of-range value give nullopt. Example: "1000" gives 1000 and "-1" gives -1, while "10a" and
// "+5" give nullopt, because from_chars takes no leading "+".
std::optional<long long> toId(std::string_view s) {
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Whether the comma-separated `members` names `user`.
bool listsMember(std::string_view members, std::string_view user) {
  // A quick reject when the name appears nowhere. The loop then compares whole comma-separated
  // entries, so "al" does not match "alice". Example: "bob,alice" with "alice" checks "bob" (i=0,
  // j=3), then "alice" (i=4, j=npos) and returns true.
  if (members.find(user) == std::string_view::npos) return false;
  size_t i = 0;
  for (;;) {
    size_t j = members.find(',', i);
    if (members.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i) == user) return true;
    if (j == std::string_view::npos) return false;
    i = j + 1;
  }
}

// Group files: name:password:gid:members.
constexpr size_t grName = 0, grGid = 2, grMembers = 3;
// Passwd files: name:password:uid:gid:gecos:home:shell.
constexpr size_t pwName = 0, pwUid = 2, pwGid = 3;

}  // namespace

// Reads each file once, without a name service; on a host with many
// accounts this runs on every start, so no record is copied that is not needed.
errs::Result<runtimeUser> getCurrentFrom(long long uid, const std::string& passwdPath, const std::string& groupPath) {
  auto passwd = conf::getLocalFile(passwdPath);
  if (!passwd) return std::unexpected(passwd.error());
  std::optional<std::array<std::string_view, 7>> pw;
  conf::ForEachRecord<7>(passwd->content, 7, [&](const std::array<std::string_view, 7>& rec) {
    // An unparsable uid field gives nullopt, which never equals `uid`, so such lines are passed
    // over. Returning false stops the scan at the first matching line.
    if (toId(rec[pwUid]) != uid) return true;
    // The fields are views into `passwd->content`, which stays alive until they are copied into
    // `u` below.
    pw = rec;
    return false;
  });
  if (!pw) return errs::Fail(fmt::format("user: unknown userid {}", uid));

  runtimeUser u;
  u.uname = std::string((*pw)[pwName]);
  u.uid = uid;
  auto pGid = toId((*pw)[pwGid]);
  if (!pGid) return errs::Fail(fmt::format("user: invalid group id '{}' of user '{}'", (*pw)[pwGid], u.uname));
  u.pGid = *pGid;

  auto groups = conf::getLocalFile(groupPath);
  if (!groups) return std::unexpected(groups.error());
  // The primary group goes first, so gids[0] and groups[0] are the primary group. pGroup relies on
  // this order.
  u.gids.push_back(u.pGid);
  // `seen` holds each gid once. A supplementary group equal to the primary group, or one listed on
  // several lines, is added only once.
  std::set<long long> seen = {u.pGid};
  std::optional<errs::Error> bad;
  conf::ForEachRecordWith<4>(groups->content, u.uname, 4, [&](const std::array<std::string_view, 4>& rec) {
    if (!listsMember(rec[grMembers], u.uname)) return true;
    auto gid = toId(rec[grGid]);
    // A bad gid fails the whole lookup, but only on a group that really lists the user. Bad gids
    // of other groups are ignored here.
    if (!gid) {
      bad = errs::Error(fmt::format("group: invalid group id '{}' of group '{}'", rec[grGid], rec[grName]));
      return false;
    }
    if (seen.insert(*gid).second) u.gids.push_back(*gid);
    return true;
  });
  if (bad) return std::unexpected(*bad);

  // The name of each group id is that of its first line in the file.
  std::map<long long, std::string> names;
  // This second pass covers the whole file, because the primary group usually does not list the
  // user as a member. Returning false once every seen gid has a name stops the scan early.
  conf::ForEachRecord<4>(groups->content, 4, [&](const std::array<std::string_view, 4>& rec) {
    auto gid = toId(rec[grGid]);
    // When several lines share a gid, the first line's name wins, because later ones are skipped
    // by `!names.contains`.
    if (gid && seen.contains(*gid) && !names.contains(*gid)) names.emplace(*gid, std::string(rec[grName]));
    return names.size() < seen.size();
  });
  // The group names follow the order of gids: primary first, then supplementary groups in file
  // order. A gid with no line in the file fails the call.
  for (long long gid : u.gids) {
    auto it = names.find(gid);
    if (it == names.end()) return errs::Fail(fmt::format("group: unknown groupid {}", gid));
    u.groups.push_back(it->second);
    u.groupmap.insert(it->second);
  }
  // `groups` is never empty here, because gids always holds pGid and the loop either named it or
  // returned.
  u.pGroup = u.groups.front();
  return u;
}

errs::Result<runtimeUser> getCurrent() {
  // The real uid is used, so a setuid-root install still identifies the caller rather than root.
  return getCurrentFrom(static_cast<long long>(getuid()), std::string(passwdFile), std::string(groupFile));
}

std::pair<bool, bool> getAuth(const runtimeUser& u, const std::vector<std::string>& adminGroups,
                              const std::vector<std::string>& exportGroups) {
  // uid 0 gets both rights whatever its groups. Anyone else needs one listed name in groupmap.
  // Example: groups {wheel, backup}, admin [adm] and export [backup] give {false, true}.
  if (u.uid == 0) return {true, true};
  auto anyOf = [&u](const std::vector<std::string>& names) {
    for (const auto& n : names) {
      if (u.groupmap.contains(n)) return true;
    }
    return false;
  };
  return {anyOf(adminGroups), anyOf(exportGroups)};
}

CmdFailure refuse(const runtimeUser& u, logging::Logger& log, std::string_view logLine) {
  // `logLine` is a runtime format string, so a "{}" that does not fit the user name fails only
  // when the format is applied.
  std::cout << refusalText << std::flush;
  (void)log.Err(fmt::format(fmt::runtime(logLine), u.uname));
  return CmdFailure{RetBadPerms, errs::ErrBadPerms};
}

void handleErr(const errs::Error& err, int retCode, bool debug) {
  // _exit skips stdio flushing and atexit handlers. Both the C++ and C buffers are therefore
  // flushed first, or pending output would be lost.
  std::cout.flush();
  std::fflush(stdout);
  if (!debug) {
    std::string line = "ERROR: " + err.Text() + "\n";
    (void)!write(STDERR_FILENO, line.data(), line.size());
    _exit(retCode);
  }
  char stamp[32] = "";
  time_t now = time(nullptr);
  struct tm lt {};
  // If localtime_r fails, `stamp` stays empty and the line has no time prefix.
  if (localtime_r(&now, &lt) != nullptr) strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &lt);
  std::string line = stamp + err.Text() + "\n\n";
  (void)!write(STDERR_FILENO, line.data(), line.size());
  void* frames[64];
  // At most 64 frames are recorded. backtrace_symbols_fd writes straight to the descriptor without
  // building strings.
  int n = backtrace(frames, 64);
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
  // A debug run always ends with RetNoCommand; `retCode` is used only on the non-debug path.
  _exit(RetNoCommand);
}

std::expected<conf::SysAuth, CmdFailure> readAccounts(const conf::Config& cfg, logging::Logger& log, bool filtered,
                                                      conf::ReadOptions opts, std::string_view logLine) {
  auto s = conf::Export(cfg, filtered, {}, opts);
  if (!s) {
    // A lock error ends the run at once through FatalStop, without the log line. Any other error
    // is logged and returned with RetFailed.
    if (conf::IsLockError(s.error())) logging::FatalStop(s.error().Text());
    (void)log.Err(fmt::format(fmt::runtime(logLine), s.error().Text()));
    return std::unexpected(CmdFailure{RetFailed, s.error()});
  }
  return std::move(*s);
}

bool startedByRoot() {
  // This static is set once, on the first call, so later calls report the real uid as it was then,
  // even after becomeRoot changes the ids.
  static const bool byRoot = getuid() == 0;
  return byRoot;
}

std::vector<std::string> childEnvironment(bool byRoot, char* const* envp) {
  std::vector<std::string> env;
  // For a non-root caller, the inherited environment is dropped entirely and only PATH and LANG
  // are passed.
  if (!byRoot) return {std::string(cleanPath), std::string(cleanLang)};
  // A null `envp` gives an empty environment.
  for (char* const* e = envp; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

errs::Result<std::vector<std::string>> prepareChildProcesses() { return prepareChildProcessesFor(startedByRoot()); }

errs::Result<std::vector<std::string>> prepareChildProcessesFor(bool byRoot) {
  if (!byRoot) {
    // The account tools and PAM judge the real id: start-up made every id
    // root's already; a run that skipped it gets it here.
    if (auto st = becomeRoot(); !st) return std::unexpected(st.error());
  }
  // ::environ is read at call time, so this is the process environment as it stands now.
  return childEnvironment(byRoot, ::environ);
}

}  // namespace roradere
