// Selection of the backup accounts: the groups named in the configuration's
// Groups and AdminGroups, and the users named in their member lists or
// having one of them as primary group. With all three group lists of the
// configuration empty nothing is narrowed.
//
// Narrowing changes the set it is given and runs on the thread that owns
// it; the name set is only read once made.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "cmd/qv_roradere/conf/sysauth/types.hpp"
#include "cmd/qv_roradere/conf/types.hpp"

namespace conf {

// Narrows the lists of `s` to the backup accounts of `c`, in their order; a
// user's primary group is the group with its GID. Any set will do: read,
// decoded or made in memory, with or without tables and links. Tables and
// times are kept.
void filterSysAuth(SysAuth& s, const Config& c);

// The configuration names no group at all (Groups, AdminGroups and
// ExportGroups empty): nothing is narrowed, and no directories are enforced.
[[nodiscard]] bool namesNoGroup(const Config& c);

// ---- for the readers of this folder ----

// A small set of names (the configured group names).
class NameSet {
 public:
  explicit NameSet(size_t n);
  void insert(std::string_view name);
  [[nodiscard]] bool contains(std::string_view name) const;

 private:
  [[nodiscard]] size_t slot(std::string_view name) const;
  std::vector<std::string_view> slots_;
  std::vector<uint8_t> used_;
};

// The backup group names of `c` (Groups and AdminGroups); none when the
// configuration names no group at all, so that nothing is narrowed. The
// names view `c`.
[[nodiscard]] std::optional<NameSet> backupGroupNames(const Config& c);

// What the reader of a set knows that makes narrowing it faster.
struct SelectionHints {
  // No login name is on more than one entry of Users: then the member
  // lists are walked alongside the users, which settles them in one pass
  // when they are in passwd order (the usual case).
  bool namesDistinct = false;
};
// filterSysAuth with the reader's hints.
void narrow(SysAuth& s, const Config& c, SelectionHints hints);

}  // namespace conf
