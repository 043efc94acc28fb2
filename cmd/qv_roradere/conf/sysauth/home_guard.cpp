/*
 * Decides whether a path may be treated as one account's own home. The constructor indexes every
 * account once, by name and by cleaned absolute home, and keeps a sorted list of those homes.
 * Check expands and cleans the candidate path. It then tests it against the system trees, the
 * user's UIDs, an identical home of another account and any other account's home below it, and
 * returns the first refusal. ReadUidMin supplies the UID floor from login.defs.
 */
#include "cmd/qv_roradere/conf/sysauth/home_guard.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <sstream>

#include "paths/paths.hpp"

namespace conf {
namespace {

// The top-level directories that hold the system itself; /lib* stands for
// every top-level name that begins with "lib" (lib32, lib64, libx32, ...).
constexpr std::array<std::string_view, 9> kSystemTrees = {"etc", "usr",  "bin", "sbin", "boot",
                                                          "dev", "proc", "sys", "run"};

bool isSystemTree(std::string_view top) {
  // Any top-level name starting with "lib" counts, so "/library/x" is refused as well as
  // "/lib64/x".
  if (top.starts_with("lib")) return true;
  return std::find(kSystemTrees.begin(), kSystemTrees.end(), top) != kSystemTrees.end();
}

// The cleaned form of an absolute home of the account files; empty for a
// home that is not absolute (it names no fixed place and is not indexed).
std::string cleanAbsolute(std::string_view home) {
  if (home.empty() || home[0] != '/') return {};
  return paths::Clean(std::string(home));
}

errs::Error refuse(std::string_view user, std::string_view home, std::string_view reason) {
  return errs::Error(fmt::format("refusing home '{}' of user '{}': {}", home, user, reason));
}

}  // namespace

uint64_t ReadUidMin(const std::string& path) {
  std::ifstream in(path);
  if (!in) return kDefaultUidMin;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key;
    std::string value;
    // Only the first line whose first word is UID_MIN is used; a bare UID_MIN line ends the search
    // with the default instead of looking further.
    if (!(words >> key) || key != "UID_MIN") continue;
    if (!(words >> value)) return kDefaultUidMin;
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    // from_chars accepts no sign and no trailing text here, so "-1" or "1000x" yield the default.
    if (ec != std::errc() || end != value.data() + value.size()) return kDefaultUidMin;
    return v;
  }
  return kDefaultUidMin;
}

HomeGuard::HomeGuard(const SysAuth& all, uint64_t uidMin) : uidMin_(uidMin) {
  auto add = [this](const NixUser* u) {
    if (u == nullptr || !u->Public) return;
    const publicNixUser& p = *u->Public;
    // Every account's UIDs are recorded, even one whose home is not absolute, so its UID is still
    // checked.
    uidsOf_[std::string(p.Username)].push_back(p.UID);
    std::string home = cleanAbsolute(p.HomeDir);
    if (home.empty()) return;
    auto& owners = byHome_[home];
    // homes_ gets each distinct home once, when its first owner is added.
    if (owners.empty()) homes_.push_back(home);
    owners.push_back(Account{std::string(p.Username), p.UID});
  };
  if (all.userMap) {
    all.userMap->forEach(add);
  } else {
    for (const NixUser* u : all.Users) add(u);
  }
  // Sorted so that Check can find every home below a path with one lower_bound and a prefix scan.
  std::sort(homes_.begin(), homes_.end());
}

errs::Status HomeGuard::Check(std::string_view user, std::string_view home) const {
  std::string p(home);
  if (auto st = paths::ExpandHome(p); !st) return st;
  if (p.empty() || p[0] != '/') return errs::Fail(refuse(user, home, "not an absolute path"));
  p = paths::Clean(p);
  const std::string_view shown = p;
  const size_t second = p.find('/', 1);
  // Example: "/home" has no second slash and is refused; "/home/ann" has it at index 5, which
  // gives the top "home".
  if (p == "/" || second == std::string::npos) {
    return errs::Fail(refuse(user, home, fmt::format("'{}' is not below a top-level directory", shown)));
  }
  if (std::string_view top = shown.substr(1, second - 1); isSystemTree(top)) {
    return errs::Fail(refuse(user, home, fmt::format("'{}' is inside the system tree '/{}'", shown, top)));
  }
  if (auto it = uidsOf_.find(std::string(user)); it != uidsOf_.end()) {
    for (uint64_t uid : it->second) {
      if (uid == 0) return errs::Fail(refuse(user, home, "the user has UID 0"));
      if (uid < uidMin_) {
        return errs::Fail(refuse(user, home, fmt::format("the user's UID {} is below UID_MIN {}", uid, uidMin_)));
      }
    }
  }
  if (auto it = byHome_.find(p); it != byHome_.end()) {
    for (const Account& a : it->second) {
      if (a.name != user) {
        return errs::Fail(refuse(user, home, fmt::format("'{}' is also the home of user '{}'", shown, a.name)));
      }
    }
  }
  // A home below this one: the walk would hand that account's files over.
  const std::string below = p + "/";
  // The trailing slash keeps siblings out: "/home/" matches "/home/ann" but not "/home2/ann". The
  // owner of this very home was already handled above.
  for (auto it = std::lower_bound(homes_.begin(), homes_.end(), below); it != homes_.end() && it->starts_with(below);
       ++it) {
    for (const Account& a : byHome_.at(*it)) {
      if (a.name != user) {
        return errs::Fail(refuse(user, home, fmt::format("'{}' holds the home '{}' of user '{}'", shown, *it, a.name)));
      }
    }
  }
  return {};
}

errs::Status CheckHome(std::string_view user, std::string_view home, const SysAuth& all, uint64_t uidMin) {
  // Builds a whole index for one check, at the cost of one pass over the set.
  return HomeGuard(all, uidMin).Check(user, home);
}

}  // namespace conf
