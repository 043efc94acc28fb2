#include <fmt/format.h>

#include <algorithm>
#include <iostream>

#include "cmd/qv_roradere/conf/funcs.hpp"
#include "cmd/qv_roradere/conf/funcs_nixuser.hpp"
#include "cmd/qv_roradere/funcs.hpp"
#include "cmd/qv_roradere/listexport.hpp"

namespace roradere {
namespace {

// Appends "\t\t<title><count>\n\t\t  * name1\n\t\t  * name2\n".
void appendNames(std::string& out, std::string_view title, std::vector<std::string_view> names) {
  std::sort(names.begin(), names.end());
  fmt::format_to(std::back_inserter(out), "\t\t{}{}\n", title, names.size());
  for (const auto& n : names) fmt::format_to(std::back_inserter(out), "\t\t  * {}\n", n);
}

}  // namespace

// The short form: the names alone, each list sorted by name or by id.
std::string renderNames(const conf::SysAuth& s, bool sortId) {
  std::vector<std::pair<uint64_t, std::string_view>> users, groups;
  users.reserve(s.Users.size());
  groups.reserve(s.Groups.size());
  size_t bytes = 32;
  for (const conf::NixUser* u : s.Users) {
    if (u == nullptr || !u->Public) continue;
    users.emplace_back(u->Public->UID, u->Public->Username);
    bytes += u->Public->Username.size() + 2;
  }
  for (const conf::NixGroup* g : s.Groups) {
    if (g == nullptr || !g->Public) continue;
    groups.emplace_back(g->Public->GID, g->Public->Groupname);
    bytes += g->Public->Groupname.size() + 2;
  }
  // Sorting the names themselves, not the records, keeps the keys together.
  auto byId = [](const auto& a, const auto& b) { return a.first < b.first; };
  auto byName = [](const auto& a, const auto& b) { return a.second < b.second; };
  for (auto* list : {&users, &groups}) {
    if (sortId) {
      std::sort(list->begin(), list->end(), byId);
    } else {
      std::sort(list->begin(), list->end(), byName);
    }
  }
  std::string out;
  out.reserve(bytes);
  out += "USERS:\n";
  for (const auto& [id, name] : users) {
    out += '\t';
    out += name;
    out += '\n';
  }
  out += "\nGROUPS:\n";
  for (const auto& [id, name] : groups) {
    out += '\t';
    out += name;
    out += '\n';
  }
  return out;
}

std::string renderList(const conf::SysAuth& s, const ListOpts& o) {
  if (o.Simple) return renderNames(s, o.SortId);
  std::vector<const conf::NixUser*> users;
  for (const conf::NixUser* u : s.Users) {
    if (u != nullptr && u->Public) users.push_back(u);
  }
  std::vector<const conf::NixGroup*> groups;
  for (const conf::NixGroup* g : s.Groups) {
    if (g != nullptr && g->Public) groups.push_back(g);
  }
  if (o.SortId) {
    std::sort(users.begin(), users.end(), [](auto* a, auto* b) { return a->Public->UID < b->Public->UID; });
    std::sort(groups.begin(), groups.end(), [](auto* a, auto* b) { return a->Public->GID < b->Public->GID; });
  } else {
    std::sort(users.begin(), users.end(), [](auto* a, auto* b) { return a->Public->Username < b->Public->Username; });
    std::sort(groups.begin(), groups.end(),
              [](auto* a, auto* b) { return a->Public->Groupname < b->Public->Groupname; });
  }

  std::string out;
  out.reserve(users.size() * (o.Simple ? 16 : 96) + groups.size() * (o.Simple ? 16 : 48) + 256);
  auto put = std::back_inserter(out);
  if (!o.Simple) {
    fmt::format_to(put, "Users Last Updated: {}\nGroups Last Updated: {}\n\n", conf::FormatLocal(s.PasswdUpdated),
                   conf::FormatLocal(s.GroupUpdated));
  }
  out += "USERS:\n";
  for (const auto* u : users) {
    const auto& p = *u->Public;
    if (o.Simple) {
      fmt::format_to(put, "\t{}\n", p.Username);
      continue;
    }
    fmt::format_to(put, "\t{}:\n\t\tUID:\t   {}\n\t\tGID:\t   {}\n\t\tGroup:\t   {}\n", p.Username, p.UID, p.GID,
                   conf::PrimaryGroup(u));
    auto secondary = conf::SecondaryGroups(u);
    if (secondary && !secondary->empty()) appendNames(out, "Groups:    ", std::move(*secondary));
    out += "\n";
  }
  if (o.Simple) out += "\n";
  out += "GROUPS:\n";
  for (const auto* g : groups) {
    const auto& p = *g->Public;
    if (o.Simple) {
      fmt::format_to(put, "\t{}\n", p.Groupname);
      continue;
    }
    fmt::format_to(put, "\t{}:\n\t\tGID:\t {}\n", p.Groupname, p.GID);
    if (p.Members && !p.Members->empty()) appendNames(out, "Members: ", *p.Members);
    out += "\n";
  }
  return out;
}

CmdResult opList(const runtimeUser& u, bool authd, const ListOpts& o, const conf::Config& cfg, logging::Logger& log) {
  if (!authd) return std::unexpected(refuse(u, log, "opList: User '{}' does not have list permissions."));
  // Only the long form shows groups of users and members of groups.
  auto s = conf::Export(cfg, !o.All, {}, o.Simple ? conf::Detail::Records : conf::Detail::Linked);
  if (!s) {
    (void)log.Err("opList: Received error getting filtered users/groups: {}", s.error().Text());
    return std::unexpected(CmdFailure{128, s.error()});
  }
  std::string text = renderList(*s, o);
  std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
  std::cout.flush();
  return {};
}

}  // namespace roradere
