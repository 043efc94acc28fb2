#include "cmd/qv_roradere/conf/sysauth/select.hpp"

#include <algorithm>
#include <utility>

namespace conf {

NameSet::NameSet(size_t n) {
  size_t cap = 16;
  while (cap < n * 2) cap *= 2;  // load factor at most 1/2
  slots_.resize(cap);
  used_.resize(cap, 0);
}

void NameSet::insert(std::string_view name) {
  for (size_t i = slot(name);; i = (i + 1) & (slots_.size() - 1)) {
    if (!used_[i]) {
      used_[i] = 1;
      slots_[i] = name;
      return;
    }
    if (slots_[i] == name) return;
  }
}

bool NameSet::contains(std::string_view name) const {
  for (size_t i = slot(name);; i = (i + 1) & (slots_.size() - 1)) {
    if (!used_[i]) return false;
    if (slots_[i] == name) return true;
  }
}

size_t NameSet::slot(std::string_view name) const { return HashName(name) & (slots_.size() - 1); }

bool namesNoGroup(const Config& c) {
  return (!c.Groups || c.Groups->empty()) && c.AdminGroups.empty() && c.ExportGroups.empty();
}

std::optional<NameSet> backupGroupNames(const Config& c) {
  if (namesNoGroup(c)) return std::nullopt;
  NameSet names(c.AdminGroups.size() + (c.Groups ? c.Groups->size() : 0));
  if (c.Groups) {
    for (const auto& n : *c.Groups) names.insert(n);
  }
  for (const auto& n : c.AdminGroups) names.insert(n);
  return names;
}

namespace {

// Marks in `sel` (one entry per user of `users`) the users named in the
// member lists of `groups`, walking each list alongside the users. Member
// lists name users in the order they were added, which is normally the
// order of the passwd file, so one pass settles them. Returns false when a
// list is not in that order (or names an unknown user); then the marks are
// incomplete. Only exact for a list without repeated names.
bool markMembersInOrder(const std::vector<NixUser*>& users, const std::vector<NixGroup*>& groups,
                        std::vector<uint8_t>& sel) {
  std::vector<std::pair<const std::vector<std::string_view>*, size_t>> lists;  // member list, next member
  for (const NixGroup* g : groups) {
    if (g->Public->Members && !g->Public->Members->empty()) lists.emplace_back(&*g->Public->Members, 0);
  }
  if (lists.empty()) return true;
  for (size_t i = 0; i < users.size(); ++i) {
    const NixUser* u = users[i];
    if (u == nullptr || !u->Public) continue;
    for (auto& [members, next] : lists) {
      if (next < members->size() && (*members)[next] == u->Public->Username) {
        sel[i] = 1;
        ++next;
      }
    }
  }
  for (const auto& [members, next] : lists) {
    if (next != members->size()) return false;
  }
  return true;
}

// Marks the users named in the member lists of `groups` through a name
// table (built here for a set without one).
void markMembersByName(const SysAuth& s, const std::vector<NixGroup*>& groups, std::vector<uint8_t>& sel) {
  std::optional<UserMap> own;
  if (!s.userMap) {
    own.emplace();
    own->reserve(s.Users.size());
    for (NixUser* u : s.Users) {
      if (u != nullptr && u->Public) own->put(u);
    }
  }
  const UserMap& names = s.userMap ? *s.userMap : *own;
  std::vector<uint8_t> named(names.slots(), 0);  // per slot of `names`
  auto mark = [&](std::string_view n) {
    if (size_t i = names.slotOf(n); i != UserMap::npos) named[i] = 1;
  };
  for (const NixGroup* g : groups) {
    if (g->Public->Members) {
      for (std::string_view n : *g->Public->Members) mark(n);
    }
  }
  for (size_t k = 0; k < s.Users.size(); ++k) {
    const NixUser* u = s.Users[k];
    if (u == nullptr || !u->Public) continue;
    size_t i = names.slotOf(u->Public->Username);
    if (i != UserMap::npos && named[i] != 0) sel[k] = 1;
  }
}

}  // namespace

void narrow(SysAuth& s, const Config& c, SelectionHints hints) {
  const std::optional<NameSet> groupNames = backupGroupNames(c);
  if (!groupNames) return;

  std::vector<NixGroup*> groups;
  std::vector<uint64_t> gids;
  for (NixGroup* g : s.Groups) {
    if (g == nullptr || !g->Public || !groupNames->contains(g->Public->Groupname)) continue;
    groups.push_back(g);
    gids.push_back(g->Public->GID);
  }
  std::sort(gids.begin(), gids.end());

  // A user is in when a member list names it or its GID is a backup
  // group's. Walking the lists alongside the users is exact when no login
  // name repeats; otherwise the names are looked up.
  std::vector<uint8_t> sel(s.Users.size(), 0);
  if (!hints.namesDistinct || !markMembersInOrder(s.Users, groups, sel)) markMembersByName(s, groups, sel);
  size_t kept = 0;
  for (size_t k = 0; k < s.Users.size(); ++k) {
    NixUser* u = s.Users[k];
    if (u == nullptr || !u->Public) continue;
    if (sel[k] != 0 || std::binary_search(gids.begin(), gids.end(), u->Public->GID)) s.Users[kept++] = u;
  }
  s.Users.resize(kept);
  s.Groups = std::move(groups);
}

void filterSysAuth(SysAuth& s, const Config& c) { narrow(s, c, SelectionHints{}); }

}  // namespace conf
