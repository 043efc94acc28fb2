/*
 * Reads a user's group links, which the group association code sets, and formats the user as
 * colon-separated lines for newusers and chpasswd.
 */
#include "cmd/qv_roradere/conf/sysauth/funcs_nixuser.hpp"

#include <fmt/format.h>

namespace conf {

std::string PrimaryGroup(const NixUser* u) {
  if (u == nullptr || u->primaryGroup == nullptr || !u->primaryGroup->Public) return "";
  return std::string(u->primaryGroup->Public->Groupname);
}

Names SecondaryGroups(const NixUser* u) {
  // When every linked group lacks a group half, the result is an empty list, not absent.
  if (u == nullptr || u->secondaryGroups.empty()) return std::nullopt;
  std::vector<std::string_view> out;
  out.reserve(u->secondaryGroups.size());
  for (const NixGroup* g : u->secondaryGroups) {
    if (g != nullptr && g->Public) out.push_back(g->Public->Groupname);
  }
  return out;
}

std::string toNewusersString(const NixUser& u) {
  const publicNixUser p = u.Public.value_or(publicNixUser{});
  return fmt::format("{}:{}:{}:{}:{}:{}:{}", p.Username, p.SaltedHash, p.UID, p.GID, p.GECOS, p.HomeDir, p.Shell);
}

std::string toChpasswdString(const NixUser& u) {
  // Without a shadow half, the line is just ":".
  if (!u.Private) return ":";
  return fmt::format("{}:{}", u.Private->Username, u.Private->SaltedHash);
}

}  // namespace conf
