// Accessors of a user and the lines it is rendered to for the account tools.
// Pure functions; safe from any thread while the set is not changed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cmd/qv_roradere/conf/sysauth/types.hpp"

namespace conf {

// The name of `u`'s primary group; empty when `u` is null, has no primary
// group, or that group has no group half.
[[nodiscard]] std::string PrimaryGroup(const NixUser* u);
// The names of `u`'s secondary groups in group file order, skipping groups
// without a group half; absent when `u` is null or has no secondary group.
// The names view the groups' records.
[[nodiscard]] Names SecondaryGroups(const NixUser* u);

// The passwd line for `newusers`: the seven fields of the passwd half (its
// own password field, not the shadow hash), no line break. An absent half
// renders like an empty one (here and below).
[[nodiscard]] std::string toNewusersString(const NixUser& u);
// "name:hash" from the shadow half, for `chpasswd --encrypted`.
[[nodiscard]] std::string toChpasswdString(const NixUser& u);

}  // namespace conf
