// The home guard: whether a home directory can be its user's own, so that
// handing the tree to the user (directory enforcement) or to root (the
// walk of a deleted user's leftover home) cannot take over system files or
// another account's files. A home passes when, after "~" expansion and
// lexical cleaning, it is absolute, lies below a top-level directory and
// outside the system's own trees, is no other account's home, holds no
// other account's home below it, and its user is neither UID 0 nor below
// UID_MIN.
//
// A HomeGuard is built once from an account set and then only read; Check
// may run from many threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cmd/qv_roradere/conf/sysauth/types.hpp"
#include "errs/errs.hpp"

namespace conf {

inline constexpr uint64_t kDefaultUidMin = 1000;
inline constexpr std::string_view kLoginDefsPath = "/etc/login.defs";

// UID_MIN of a login.defs file (the first "UID_MIN <number>" line); 1000
// when the file cannot be read, has no such line or its value is not a
// decimal number.
[[nodiscard]] uint64_t ReadUidMin(const std::string& path = std::string(kLoginDefsPath));

class HomeGuard {
 public:
  // Indexes the name, UID and home of every account of `all`: the accounts
  // of its name table when it has one (a narrowed set still has every
  // account there), else those of its Users list. Nothing of `all` is kept.
  HomeGuard(const SysAuth& all, uint64_t uidMin);

  // Ok when `home` can be the own home of the account named `user`. A home
  // whose "~" cannot be expanded fails with the expansion's error as it
  // stands ("empty path" for an empty home); every other refusal names the
  // user and the home as given: "refusing home '<home>' of user '<user>':
  // <reason>". A user that is not in the set (already deleted) is judged by
  // the path and the other accounts alone.
  [[nodiscard]] errs::Status Check(std::string_view user, std::string_view home) const;

 private:
  struct Account {
    std::string name;
    uint64_t uid;
  };
  uint64_t uidMin_;
  std::unordered_map<std::string, std::vector<Account>> byHome_;   // cleaned absolute home -> accounts
  std::vector<std::string> homes_;                                 // the keys of byHome_, sorted
  std::unordered_map<std::string, std::vector<uint64_t>> uidsOf_;  // login name -> UIDs
};

// One check without keeping the index: for a single home (delete's walk).
// `all` is the complete local set.
[[nodiscard]] errs::Status CheckHome(std::string_view user, std::string_view home, const SysAuth& all,
                                     uint64_t uidMin = ReadUidMin());

}  // namespace conf
