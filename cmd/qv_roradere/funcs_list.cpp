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

std::string renderList(const conf::SysAuth& s, const ListOpts& o) {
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
  auto s = conf::Export(cfg, !o.All);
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
