// The invoking user, its rights, the refusal, the error exit and the
// privileges of child processes.
#include "cmd/qv_roradere/funcs.hpp"

#include <errno.h>
#include <execinfo.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "cmd/qv_roradere/consts.hpp"
#include "cmd/qv_roradere/retcodes.hpp"

namespace roradere {
namespace {

std::vector<std::string> splitOn(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t i = 0;
  while (true) {
    size_t j = s.find(sep, i);
    if (j == std::string::npos) {
      out.push_back(s.substr(i));
      return out;
    }
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
}

std::optional<long long> toId(const std::string& s) {
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The records of an account file, split into fields; blank lines, comments
// and lines with fewer than `minFields` fields are left out.
errs::Result<std::vector<std::vector<std::string>>> readRecords(const std::string& path, size_t minFields) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return errs::Fail(errs::FromErrno("open " + path, errno));
  std::vector<std::vector<std::string>> out;
  std::string line;
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto fields = splitOn(line, ':');
    if (fields.size() < minFields) continue;
    out.push_back(std::move(fields));
  }
  if (f.bad()) return errs::Fail(errs::FromErrno("read " + path, errno));
  return out;
}

// Group files: name:password:gid:members.
constexpr size_t grName = 0, grGid = 2, grMembers = 3;
// Passwd files: name:password:uid:gid:gecos:home:shell.
constexpr size_t pwName = 0, pwUid = 2, pwGid = 3;

}  // namespace

errs::Result<runtimeUser> getCurrentFrom(long long uid, const std::string& passwdPath, const std::string& groupPath) {
  auto users = readRecords(passwdPath, 7);
  if (!users) return std::unexpected(users.error());
  const std::vector<std::string>* pw = nullptr;
  for (const auto& rec : *users) {
    if (toId(rec[pwUid]) == uid) {
      pw = &rec;
      break;
    }
  }
  if (pw == nullptr) return errs::Fail(fmt::format("user: unknown userid {}", uid));

  runtimeUser u;
  u.uname = (*pw)[pwName];
  u.uid = uid;
  auto pGid = toId((*pw)[pwGid]);
  if (!pGid) return errs::Fail(fmt::format("user: invalid group id '{}' of user '{}'", (*pw)[pwGid], u.uname));
  u.pGid = *pGid;

  auto groups = readRecords(groupPath, 4);
  if (!groups) return std::unexpected(groups.error());
  auto nameOf = [&groups](long long gid) -> errs::Result<std::string> {
    for (const auto& rec : *groups) {
      if (toId(rec[grGid]) == gid) return rec[grName];
    }
    return errs::Fail(fmt::format("group: unknown groupid {}", gid));
  };

  u.gids.push_back(u.pGid);
  std::set<long long> seen = {u.pGid};
  for (const auto& rec : *groups) {
    bool member = false;
    for (const auto& m : splitOn(rec[grMembers], ',')) {
      if (m == u.uname) member = true;
    }
    if (!member) continue;
    auto gid = toId(rec[grGid]);
    if (!gid) return errs::Fail(fmt::format("group: invalid group id '{}' of group '{}'", rec[grGid], rec[grName]));
    if (seen.insert(*gid).second) u.gids.push_back(*gid);
  }
  for (long long gid : u.gids) {
    auto name = nameOf(gid);
    if (!name) return std::unexpected(name.error());
    u.groups.push_back(*name);
    u.groupmap.insert(*name);
  }
  u.pGroup = u.groups.front();
  return u;
}

errs::Result<runtimeUser> getCurrent() {
  return getCurrentFrom(static_cast<long long>(getuid()), std::string(passwdFile), std::string(groupFile));
}

std::pair<bool, bool> getAuth(const runtimeUser& u, const std::vector<std::string>& adminGroups,
                              const std::vector<std::string>& exportGroups) {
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
  std::cout << refusalText << std::flush;
  (void)log.Err(fmt::format(fmt::runtime(logLine), u.uname));
  return CmdFailure{RetBadPerms, errs::ErrBadPerms};
}

void handleErr(const errs::Error& err, int retCode, bool debug) {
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
  if (localtime_r(&now, &lt) != nullptr) strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &lt);
  std::string line = stamp + err.Text() + "\n\n";
  (void)!write(STDERR_FILENO, line.data(), line.size());
  void* frames[64];
  int n = backtrace(frames, 64);
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
  _exit(RetNoCommand);
}

bool startedByRoot() {
  static const bool byRoot = getuid() == 0;
  return byRoot;
}

std::vector<std::string> childEnvironment(bool byRoot, char* const* envp) {
  std::vector<std::string> env;
  if (!byRoot) return {std::string(cleanPath), std::string(cleanLang)};
  for (char* const* e = envp; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

errs::Result<std::vector<std::string>> prepareChildProcesses() { return prepareChildProcessesFor(startedByRoot()); }

errs::Result<std::vector<std::string>> prepareChildProcessesFor(bool byRoot) {
  if (!byRoot) {
    // The account tools and PAM judge the real id: make every id root's so
    // the caller's identity plays no part in what they do.
    if (setresgid(0, 0, 0) != 0) return errs::Fail(errs::FromErrno("setresgid", errno));
    if (setresuid(0, 0, 0) != 0) return errs::Fail(errs::FromErrno("setresuid", errno));
  }
  return childEnvironment(byRoot, ::environ);
}

}  // namespace roradere
