/*
 * Links a group record to user records and renders a group for groupadd and chgpasswd.
 * associateWith fills the group's three pointer lists from the user map and the given primary
 * users, and writes the matching back-links into those users. Associate first finds the primary
 * users by scanning every user for the group's GID. AllMembers then reads the three lists,
 * dropping null entries and merging repeats.
 */
#include "cmd/qv_roradere/conf/sysauth/funcs_nixgroup.hpp"

#include <algorithm>
#include <functional>

#include "cmd/qv_roradere/conf/text.hpp"

namespace conf {
namespace {

NixUser* lookup(const UserMap& users, std::string_view name) { return users.find(name); }

}  // namespace

void associateWith(NixGroup& g, const UserMap& users, std::span<NixUser* const> primaryUsers) {
  g.mappedAdmins.clear();
  g.implicitMembers.clear();
  g.mappedMembers.clear();
  if (g.Private && g.Private->Admins) {
    g.mappedAdmins.reserve(g.Private->Admins->size());
    // The lookup result is pushed even when null, so mappedAdmins keeps one entry per
    // administrator name, in the same order.
    for (const auto& name : *g.Private->Admins) g.mappedAdmins.push_back(lookup(users, name));
  }
  g.implicitMembers.reserve(primaryUsers.size());
  for (NixUser* u : primaryUsers) {
    u->primaryGroup = &g;
    g.implicitMembers.push_back(u);
  }
  if (g.Public && g.Public->Members) {
    g.mappedMembers.reserve(g.Public->Members->size());
    for (const auto& name : *g.Public->Members) {
      NixUser* u = lookup(users, name);
      g.mappedMembers.push_back(u);
      // Only found users get the back-link; the null entry is still kept in mappedMembers, one
      // entry per member name.
      if (u != nullptr) u->secondaryGroups.push_back(&g);
    }
  }
}

void Associate(NixGroup& g, const UserMap& users) {
  std::vector<NixUser*> primary;
  if (g.Public) {
    users.forEach([&](NixUser* u) {
      if (u->Public->GID == g.Public->GID) primary.push_back(u);
    });
  }
  associateWith(g, users, primary);
}

std::vector<NixUser*> AllMembers(const NixGroup& g, bool includeAdmins) {
  std::vector<NixUser*> out;
  auto add = [&out](const std::vector<NixUser*>& from) {
    for (NixUser* u : from) {
      if (u != nullptr) out.push_back(u);
    }
  };
  add(g.mappedMembers);
  add(g.implicitMembers);
  if (includeAdmins) add(g.mappedAdmins);
  // Equal UIDs are ordered by record so that every repeat of a record ends
  // up next to its first entry and is merged.
  auto uid = [](const NixUser* u) { return u->Public ? u->Public->UID : 0; };
  // Example: members [A (UID 5), missing], primary [A], admins [B (UID 3)] with admins asked gives
  // [A, A, B], which is sorted to [B, A, A] and merged to [B, A].
  std::sort(out.begin(), out.end(), [&](NixUser* a, NixUser* b) {
    if (uid(a) != uid(b)) return uid(a) < uid(b);
    return std::less<NixUser*>()(a, b);
  });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string toChgpasswdString(const NixGroup& g) {
  if (!g.Private) return ":";
  return std::string(g.Private->Groupname) + ":" + std::string(g.Private->SaltedHash);
}

std::vector<std::string> toGroupaddArgs(const NixGroup& g) {
  const publicNixGroup p = g.Public.value_or(publicNixGroup{});
  std::string members;
  if (p.Members) {
    for (size_t i = 0; i < p.Members->size(); ++i) {
      if (i > 0) members += ',';
      members += (*p.Members)[i];
    }
  }
  return {"--gid", std::to_string(p.GID), "--users", std::string(TrimSpace(members)), std::string(p.Groupname)};
}

}  // namespace conf
