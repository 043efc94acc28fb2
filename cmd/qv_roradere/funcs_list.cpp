#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iostream>

#include "cmd/qv_roradere/conf/sysauth/funcs_nixuser.hpp"
#include "cmd/qv_roradere/conf/sysauth/read.hpp"
#include "cmd/qv_roradere/conf/sysauth/time_text.hpp"
#include "cmd/qv_roradere/funcs.hpp"
#include "cmd/qv_roradere/listexport.hpp"
#include "cmd/qv_roradere/retcodes.hpp"
#include "logging/fatal.hpp"

namespace roradere {
namespace {

// Appends "\t\t<title><count>\n\t\t  * name1\n\t\t  * name2\n".
void appendNames(std::string& out, std::string_view title, std::vector<std::string_view> names) {
  std::sort(names.begin(), names.end());
  fmt::format_to(std::back_inserter(out), "\t\t{}{}\n", title, names.size());
  for (const auto& n : names) fmt::format_to(std::back_inserter(out), "\t\t  * {}\n", n);
}

}  // namespace

namespace {

// A name to sort by a key (the name's first eight bytes as a number, or an
// id), so most comparisons need not read the name itself. The name stays in
// its record.
struct SortName {
  uint64_t key;
  const std::string_view* name;
};

// The first eight bytes of `n` as a big-endian number, zero padded: the
// numbers order as the names do, up to ties.
uint64_t headOf(std::string_view n) {
  unsigned char b[8] = {};
  if (!n.empty()) std::memcpy(b, n.data(), std::min<size_t>(8, n.size()));
  uint64_t v = 0;
  for (unsigned char c : b) v = (v << 8) | c;
  return v;
}

// Orders the bytes as std::string_view does (unsigned), a word at a time.
bool nameLess(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; i += 8) {
    const size_t k = std::min<size_t>(8, n - i);
    uint64_t x = 0, y = 0;
    std::memcpy(&x, a.data() + i, k);
    std::memcpy(&y, b.data() + i, k);
    if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y);
  }
  return a.size() < b.size();
}

bool sortLess(const SortName& a, const SortName& b) {
  return a.key != b.key ? a.key < b.key : nameLess(*a.name, *b.name);
}

// A file time in the default form; nothing for a time not known (a set
// read from files always knows its times).
std::string localText(const conf::OptInstant& t) { return t ? conf::FormatLocal(*t) : std::string(); }

}  // namespace

// The short form: the names alone, each list sorted by name or by id (equal
// ids by name).
std::string renderNames(const conf::SysAuth& s, bool sortId) {
  std::vector<SortName> users, groups;
  users.reserve(s.Users.size());
  groups.reserve(s.Groups.size());
  size_t bytes = 32;
  for (const conf::NixUser* u : s.Users) {
    if (u == nullptr || !u->Public) continue;
    const auto& p = *u->Public;
    users.push_back({sortId ? p.UID : headOf(p.Username), &p.Username});
    bytes += p.Username.size() + 2;
  }
  for (const conf::NixGroup* g : s.Groups) {
    if (g == nullptr || !g->Public) continue;
    const auto& p = *g->Public;
    groups.push_back({sortId ? p.GID : headOf(p.Groupname), &p.Groupname});
    bytes += p.Groupname.size() + 2;
  }
  std::sort(users.begin(), users.end(), sortLess);
  std::sort(groups.begin(), groups.end(), sortLess);
  std::string out;
  out.reserve(bytes);
  out += "USERS:\n";
  for (const auto& e : users) {
    out += '\t';
    out += *e.name;
    out += '\n';
  }
  out += "\nGROUPS:\n";
  for (const auto& e : groups) {
    out += '\t';
    out += *e.name;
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
    fmt::format_to(put, "Users Last Updated: {}\nGroups Last Updated: {}\n\n", localText(s.PasswdUpdated),
                   localText(s.GroupUpdated));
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
  // Only the long form shows groups of users and members of groups; the
  // short form shows names only.
  auto s = conf::Export(cfg, !o.All, {},
                        conf::ReadOptions{.link = !o.Simple, .keepPrivateText = !o.Simple, .untilExit = true});
  if (!s) {
    if (conf::IsLockError(s.error())) logging::FatalStop(s.error().Text());
    (void)log.Err("opList: Received error getting filtered users/groups: {}", s.error().Text());
    return std::unexpected(CmdFailure{RetFailed, s.error()});
  }
  std::string text = renderList(*s, o);
  std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
  std::cout.flush();
  return {};
}

}  // namespace roradere
