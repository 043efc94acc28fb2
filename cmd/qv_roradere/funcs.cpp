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
#include "cmd/qv_roradere/conf/sysauth/scan.hpp"
#include "cmd/qv_roradere/consts.hpp"
#include "cmd/qv_roradere/retcodes.hpp"
#include "cmd/qv_roradere/setuid.hpp"
#include "logging/fatal.hpp"

namespace roradere {
namespace {

std::optional<long long> toId(std::string_view s) {
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Splits one line of an account file into its first N fields; false for a
// blank line, a comment or a line with fewer than `minFields` fields.
template <size_t N>
bool splitRecord(std::string_view line, size_t minFields, std::array<std::string_view, N>& f) {
  if (line.empty() || line[0] == '#') return false;
  f = {};
  return conf::SplitFields(line, ':', f) >= minFields;
}

// Calls fn(fields) for every record of an account file held in `text`:
// blank lines, comments and lines with fewer than `minFields` fields are
// left out. fn returns false to stop. The views live as long as `text`.
template <size_t N, class Fn>
void forEachRecord(std::string_view text, size_t minFields, Fn&& fn) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    std::array<std::string_view, N> f;
    if (!splitRecord(line, minFields, f)) continue;
    if (!fn(f)) return;
  }
}

// As forEachRecord, but only for the lines that contain `word` somewhere
// (found by a search of the whole text, far quicker than splitting every
// line of a large file).
template <size_t N, class Fn>
void forEachRecordWith(std::string_view text, std::string_view word, size_t minFields, Fn&& fn) {
  if (word.empty()) return forEachRecord<N>(text, minFields, fn);
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t at = conf::FindWord(text, pos, word);
    if (at == std::string_view::npos) return;
    size_t start = text.rfind('\n', at);
    start = start == std::string_view::npos ? 0 : start + 1;
    size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    pos = nl + 1;
    std::array<std::string_view, N> f;
    if (!splitRecord(text.substr(start, nl - start), minFields, f)) continue;
    if (!fn(f)) return;
  }
}

// Whether the comma-separated `members` names `user`.
bool listsMember(std::string_view members, std::string_view user) {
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
  forEachRecord<7>(passwd->content, 7, [&](const std::array<std::string_view, 7>& rec) {
    if (toId(rec[pwUid]) != uid) return true;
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
  u.gids.push_back(u.pGid);
  std::set<long long> seen = {u.pGid};
  std::optional<errs::Error> bad;
  forEachRecordWith<4>(groups->content, u.uname, 4, [&](const std::array<std::string_view, 4>& rec) {
    if (!listsMember(rec[grMembers], u.uname)) return true;
    auto gid = toId(rec[grGid]);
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
  forEachRecord<4>(groups->content, 4, [&](const std::array<std::string_view, 4>& rec) {
    auto gid = toId(rec[grGid]);
    if (gid && seen.contains(*gid) && !names.contains(*gid)) names.emplace(*gid, std::string(rec[grName]));
    return names.size() < seen.size();
  });
  for (long long gid : u.gids) {
    auto it = names.find(gid);
    if (it == names.end()) return errs::Fail(fmt::format("group: unknown groupid {}", gid));
    u.groups.push_back(it->second);
    u.groupmap.insert(it->second);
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

std::expected<conf::SysAuth, CmdFailure> readAccounts(const conf::Config& cfg, logging::Logger& log, bool filtered,
                                                      conf::ReadOptions opts, std::string_view logLine) {
  auto s = conf::Export(cfg, filtered, {}, opts);
  if (!s) {
    if (conf::IsLockError(s.error())) logging::FatalStop(s.error().Text());
    (void)log.Err(fmt::format(fmt::runtime(logLine), s.error().Text()));
    return std::unexpected(CmdFailure{RetFailed, s.error()});
  }
  return std::move(*s);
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
    // The account tools and PAM judge the real id: start-up made every id
    // root's already; a run that skipped it gets it here.
    if (auto st = becomeRoot(); !st) return std::unexpected(st.error());
  }
  return childEnvironment(byRoot, ::environ);
}

}  // namespace roradere
