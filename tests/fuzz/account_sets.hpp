// What the account-set fuzz targets compare: a text of every field of a
// record (so sets read in different ways compare record by record), a
// plain line-by-line reading of the four account files to hold the parallel
// reader against, and the checks of a set's tables and links.
#pragma once

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/qv_roradere/conf/sysauth/line_formats.hpp"
#include "cmd/qv_roradere/conf/sysauth/types.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace fuzzcheck {

namespace detail {

inline void Add(std::string& out, std::string_view s) {
  out += std::to_string(s.size());
  out += ':';
  out += s;
  out += ';';
}
inline void Add(std::string& out, uint64_t v) { out += std::to_string(v) + ';'; }
inline void Add(std::string& out, const conf::OptDuration& d) { out += d ? std::to_string(*d) + ";" : "-;"; }
inline void Add(std::string& out, const conf::OptInstant& i) {
  out += i ? std::to_string(i->sec) + "." + std::to_string(i->nsec) + "@" + std::to_string(i->offset) + ";" : "-;";
}
inline void Add(std::string& out, const conf::Names& l) {
  if (!l) {
    out += "-;";
    return;
  }
  out += "[";
  for (std::string_view n : *l) Add(out, n);
  out += "];";
}

// White space as the account files know it.
inline std::string_view Trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Every line of a file through `parse`; false when the file is empty or a
// line fails.
template <class Half, class Parse>
bool ReadLines(std::string_view content, Parse parse, std::vector<Half>& out) {
  if (content.empty()) return false;
  for (std::string_view line : SplitOn(Trim(content), '\n')) {
    auto h = parse(line);
    if (!h) return false;
    out.push_back(*h);
  }
  return true;
}

}  // namespace detail

// Both halves of a user, field by field ("-" for an absent half or value).
inline std::string Describe(const conf::NixUser& u) {
  using detail::Add;
  std::string out = "user ";
  if (u.Public) {
    const auto& p = *u.Public;
    Add(out, p.Username), Add(out, p.SaltedHash), Add(out, p.UID), Add(out, p.GID);
    Add(out, p.GECOS), Add(out, p.HomeDir), Add(out, p.Shell);
  } else {
    out += "-;";
  }
  out += " | ";
  if (u.Private) {
    const auto& p = *u.Private;
    Add(out, p.Username), Add(out, p.SaltedHash), Add(out, p.LastChange), Add(out, p.Minimum);
    Add(out, p.Maximum), Add(out, p.Warning), Add(out, p.GracePeriod), Add(out, p.Expiration);
    Add(out, p.reserved);
  } else {
    out += "-;";
  }
  return out;
}

inline std::string Describe(const conf::NixGroup& g) {
  using detail::Add;
  std::string out = "group ";
  if (g.Public) {
    Add(out, g.Public->Groupname), Add(out, g.Public->SaltedHash), Add(out, g.Public->GID);
    Add(out, g.Public->Members);
  } else {
    out += "-;";
  }
  out += " | ";
  if (g.Private) {
    Add(out, g.Private->Groupname), Add(out, g.Private->SaltedHash), Add(out, g.Private->Admins);
    Add(out, g.Private->Members);
  } else {
    out += "-;";
  }
  return out;
}

// The public half alone, for a set read without its private text.
inline std::string DescribePublic(const conf::NixUser& u) {
  conf::NixUser copy;
  copy.Public = u.Public;
  return Describe(copy);
}
inline std::string DescribePublic(const conf::NixGroup& g) {
  conf::NixGroup copy;
  copy.Public = g.Public;
  return Describe(copy);
}

template <class Rec>
std::vector<std::string> DescribePublicAll(const std::vector<Rec*>& list) {
  std::vector<std::string> out;
  for (const Rec* r : list) out.push_back(DescribePublic(*r));
  return out;
}

// A set read without private text: every record keeps its private half,
// with empty text and no lists.
inline void CheckNoPrivateText(const conf::SysAuth& s) {
  for (const conf::NixUser* u : s.Users) {
    Check(u->Private.has_value(), "a user keeps its private half");
    Check(u->Private->Username.empty() && u->Private->SaltedHash.empty(), "a user's private text is released");
  }
  for (const conf::NixGroup* g : s.Groups) {
    Check(g->Private.has_value(), "a group keeps its private half");
    Check(
        g->Private->Groupname.empty() && g->Private->SaltedHash.empty() && !g->Private->Admins && !g->Private->Members,
        "a group's private text is released");
  }
}

template <class Rec>
std::vector<std::string> DescribeAll(const std::vector<Rec*>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const Rec* r : list) {
    Check(r != nullptr, "no null entry in a list");
    out.push_back(Describe(*r));
  }
  return out;
}

// The lists of a set as the four files give them read one line after
// another: a user for every passwd line whose name has a shadow line, with
// the halves of the last passwd and the last shadow line of that name; the
// same for groups. Nothing when a file is empty or one of its lines fails.
struct InOrder {
  std::vector<std::string> users;
  std::vector<std::string> groups;
};
inline std::optional<InOrder> ReadInOrder(std::string_view passwd, std::string_view shadow, std::string_view group,
                                          std::string_view gshadow) {
  std::vector<conf::publicNixUser> pw;
  std::vector<conf::privateNixUser> sh;
  std::vector<conf::publicNixGroup> gr;
  std::vector<conf::privateNixGroup> gs;
  // Each file is read in full even after one failed, as the reader does;
  // only the outcome matters here.
  bool ok = detail::ReadLines(passwd, conf::publicUserFromString, pw);
  ok = detail::ReadLines(shadow, conf::privateUserFromString, sh) && ok;
  ok = detail::ReadLines(group, conf::publicGroupFromString, gr) && ok;
  ok = detail::ReadLines(gshadow, conf::privateGroupFromString, gs) && ok;
  if (!ok) return std::nullopt;

  InOrder out;
  std::map<std::string_view, size_t> lastPw, lastSh, lastGr, lastGs;
  for (size_t i = 0; i < pw.size(); ++i) lastPw[pw[i].Username] = i;
  for (size_t i = 0; i < sh.size(); ++i) lastSh[sh[i].Username] = i;
  for (size_t i = 0; i < gr.size(); ++i) lastGr[gr[i].Groupname] = i;
  for (size_t i = 0; i < gs.size(); ++i) lastGs[gs[i].Groupname] = i;
  for (const auto& p : pw) {
    auto s = lastSh.find(p.Username);
    if (s == lastSh.end()) continue;
    conf::NixUser u;
    u.Public = pw[lastPw[p.Username]];
    u.Private = sh[s->second];
    out.users.push_back(Describe(u));
  }
  for (const auto& p : gr) {
    auto s = lastGs.find(p.Groupname);
    if (s == lastGs.end()) continue;
    conf::NixGroup g;
    g.Public = gr[lastGr[p.Groupname]];
    g.Private = gs[s->second];
    out.groups.push_back(Describe(g));
  }
  return out;
}

// The name tables hold exactly the names of the lists, each leading to a
// record of that name with the same fields.
inline void CheckNameTables(const conf::SysAuth& s) {
  Check(s.userMap.has_value() && s.groupMap.has_value(), "a set read from files has name tables");
  std::map<std::string_view, int> users, groups;
  for (const conf::NixUser* u : s.Users) {
    ++users[u->Public->Username];
    const conf::NixUser* t = s.GetUser(u->Public->Username);
    Check(t != nullptr && Describe(*t) == Describe(*u), "the user table leads to the user of that name");
  }
  for (const conf::NixGroup* g : s.Groups) {
    ++groups[g->Public->Groupname];
    const conf::NixGroup* t = s.GetGroup(g->Public->Groupname);
    Check(t != nullptr && Describe(*t) == Describe(*g), "the group table leads to the group of that name");
  }
  Check(s.userMap->size() == users.size(), "the user table holds the names of the user list");
  Check(s.groupMap->size() == groups.size(), "the group table holds the names of the group list");
}

// A set read without links: back links only, no id tables,
// no links between records.
inline void CheckUnlinked(const conf::SysAuth& s) {
  Check(!s.uidMap && !s.gidMap, "a set of records only has no id tables");
  for (const conf::NixUser* u : s.Users) {
    Check(u->Public->user == u && u->Private->user == u, "a user's halves lead back to it");
    Check(u->primaryGroup == nullptr && u->secondaryGroups.empty(), "a user of a set of records has no group links");
  }
  for (const conf::NixGroup* g : s.Groups) {
    Check(g->Public->group == g && g->Private->group == g, "a group's halves lead back to it");
    Check(g->implicitMembers.empty() && g->mappedAdmins.empty() && g->mappedMembers.empty(),
          "a group of a set of records has no user links");
  }
}

// A set read with links: id tables and every link between records.
inline void CheckLinked(const conf::SysAuth& s) {
  Check(s.uidMap.has_value() && s.gidMap.has_value(), "a linked set has id tables");
  const conf::UserMap& names = *s.userMap;
  for (const conf::NixUser* u : s.Users) {
    Check(u->Public->user == u && u->Private->user == u, "a user's halves lead back to it");
    Check(u->primaryGroup == s.gidMap->find(u->Public->GID), "a user's primary group is the group of its GID");
    const conf::NixUser* byId = s.uidMap->find(u->Public->UID);
    Check(byId != nullptr && byId->Public->UID == u->Public->UID, "the UID table knows every user's UID");
    if (names.find(u->Public->Username) != u) continue;  // an earlier line of a repeated name
    // Secondary groups: one entry per mention in a member list, group order.
    std::vector<const conf::NixGroup*> want;
    for (const conf::NixGroup* g : s.Groups) {
      if (!g->Public->Members) continue;
      for (std::string_view m : *g->Public->Members) {
        if (m == u->Public->Username) want.push_back(g);
      }
    }
    Check(std::equal(want.begin(), want.end(), u->secondaryGroups.begin(), u->secondaryGroups.end()),
          "a user's secondary groups are the groups that list it");
  }
  for (const conf::NixGroup* g : s.Groups) {
    Check(g->Public->group == g && g->Private->group == g, "a group's halves lead back to it");
    const conf::NixGroup* byId = s.gidMap->find(g->Public->GID);
    Check(byId != nullptr && byId->Public->GID == g->Public->GID, "the GID table knows every group's GID");
    auto mapped = [&](const conf::Names& listed, const std::vector<conf::NixUser*>& links) {
      size_t n = listed ? listed->size() : 0;
      if (links.size() != n) return false;
      for (size_t i = 0; i < n; ++i) {
        if (links[i] != names.find((*listed)[i])) return false;
      }
      return true;
    };
    Check(mapped(g->Public->Members, g->mappedMembers), "a group's members lead to the users of those names");
    Check(mapped(g->Private->Admins, g->mappedAdmins), "a group's administrators lead to the users of those names");
    std::vector<const conf::NixUser*> want, got(g->implicitMembers.begin(), g->implicitMembers.end());
    names.forEach([&](const conf::NixUser* u) {
      if (u->Public->GID == g->Public->GID) want.push_back(u);
    });
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    Check(want == got, "a group's implicit members are the users with its GID");
  }
}

}  // namespace fuzzcheck
