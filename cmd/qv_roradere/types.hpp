// Records of the front end: the invoking user, the command options and the
// result of a command operation.
#pragma once

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "errs/errs.hpp"

namespace roradere {

// The invoking user with its groups (from /etc/passwd and /etc/group only).
struct runtimeUser {
  std::string uname;
  long long uid = 0;
  long long pGid = 0;
  std::string pGroup;
  std::vector<long long> gids;      // primary first
  std::vector<std::string> groups;  // same order as gids
  std::set<std::string> groupmap;   // names of groups
};

struct ListOpts {
  bool All = false;
  bool SortId = false;
  bool Simple = false;
};

struct UserOpts {
  bool LocalOnly = false;
  std::string User;
};

struct ModOpts : UserOpts {
  std::optional<std::string> Passwd;  // absent / present-empty / value
};

struct DeleteOpts : UserOpts {
  bool NoRemove = false;
  bool DoPurge = false;
};

// A failed command: the exit status to end with and the error. A quiet
// failure ends the run with its status and nothing more: no error line, no
// log record (a user name declined at its confirmation).
struct CmdFailure {
  int status = 128;
  errs::Error err;
  bool quiet = false;
};
// Success, or the status and error of the failure.
using CmdResult = std::expected<void, CmdFailure>;

}  // namespace roradere
