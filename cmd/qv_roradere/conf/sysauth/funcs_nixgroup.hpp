// Links between a group and its users, and the renderings of a group for the
// account tools. Associate changes the records it links and runs on the one
// thread that builds a set; the rest only reads.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "cmd/qv_roradere/conf/sysauth/types.hpp"

namespace conf {

// Fills `g`'s links and the links of its users from `users` (login name ->
// user): mappedAdmins from the gshadow administrators, implicitMembers (and
// their primaryGroup) from the users with `g`'s GID, mappedMembers (and
// their secondaryGroups) from the group members.
void Associate(NixGroup& g, const UserMap& users);
// The same with the users whose GID is `g`'s given by the caller, which
// saves a scan of all users per group when linking a whole set.
void associateWith(NixGroup& g, const UserMap& users, std::span<NixUser* const> primaryUsers);

// The group's members, then its primary-group users, then (when asked) its
// administrators, empty entries left out: sorted by UID, with adjacent
// repeats of one record merged.
[[nodiscard]] std::vector<NixUser*> AllMembers(const NixGroup& g, bool includeAdmins);

// "name:hash" from the gshadow half, for `chgpasswd --encrypted`. An absent
// half renders like an empty one (here and below).
[[nodiscard]] std::string toChgpasswdString(const NixGroup& g);
// The arguments for `groupadd` and `groupmod`: "--gid", GID, "--users",
// members joined with "," and trimmed (empty text when none), name.
[[nodiscard]] std::vector<std::string> toGroupaddArgs(const NixGroup& g);

}  // namespace conf
