// Reconciliation: what a destination set (this host's) lacks or holds
// differently compared with a source set (a peer's). Records are compared
// by their export encoding, with the shadow last-change date left out. A
// destination account that the source lacks is never reported, so nothing
// built on this ever deletes.
//
// Both sets are only read; the records are compared on a bounded pool of
// worker threads, so a call may take a while for a big set but never starts
// a thread per record.
#pragma once

#include <optional>
#include <vector>

#include "cmd/qv_roradere/conf/sysauth/types.hpp"
#include "errs/errs.hpp"

namespace conf {

// The records of the source that the destination lacks (missing) or holds
// differently (changed), in source order. `err` is the aggregate of the
// records that could not be compared (a line feed between texts); those
// records are in neither list.
struct UserDiff {
  std::vector<const NixUser*> missing;
  std::vector<const NixUser*> changed;
  std::optional<errs::Error> err;
};
struct GroupDiff {
  std::vector<const NixGroup*> missing;
  std::vector<const NixGroup*> changed;
  std::optional<errs::Error> err;
};
struct Reconciliation {
  std::vector<const NixUser*> missingUsers;
  std::vector<const NixUser*> changedUsers;
  std::vector<const NixGroup*> missingGroups;
  std::vector<const NixGroup*> changedGroups;
  std::optional<errs::Error> err;  // both passes' errors, users first
};

// The result of one comparison: the destination has no such account (-1),
// the two are equal (0), or they differ (1).
[[nodiscard]] errs::Result<int> compareUser(const NixUser& src, const NixUser* dst);
[[nodiscard]] errs::Result<int> compareGroup(const NixGroup& src, const NixGroup* dst);

// Source users looked up by login name in the destination's user table.
// A source without users gives nothing. The destination must have its name
// tables (a set read from files); without them nothing is reported.
[[nodiscard]] UserDiff reconcileUsers(const SysAuth& src, const SysAuth& dst);
// The same for groups, by group name.
[[nodiscard]] GroupDiff reconcileGroups(const SysAuth& src, const SysAuth& dst);

// Both passes. A source without users or without groups, or a destination
// without its name tables, changes nothing at all: every list is empty.
// The lists may be incomplete when `err` is set; callers discard them.
[[nodiscard]] Reconciliation reconcile(const SysAuth* src, const SysAuth* dst);

}  // namespace conf
