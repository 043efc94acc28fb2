// Fuzz target of the selection of backup accounts. The input is five texts
// separated by NUL bytes: the configured groups, then the passwd, shadow,
// group and gshadow texts. The first text has up to three lines, Groups,
// AdminGroups and ExportGroups, each a comma-separated list of names (a
// missing first line leaves Groups absent; an empty line is an empty list).
//
// Properties: the filtered sets (linked, unlinked, without private text)
// succeed exactly when
// the whole set does and hold the same records; with no group configured the
// set stays whole; otherwise its groups are exactly the whole set's groups
// named in Groups or AdminGroups, in order, and its users exactly the whole
// set's users listed by one of them or having one of them as primary group
// (by GID), in order; narrowing again changes nothing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "cmd/qv_roradere/conf/sysauth/read.hpp"
#include "cmd/qv_roradere/conf/sysauth/select.hpp"
#include "cmd/qv_roradere/conf/types.hpp"
#include "tests/fuzz/account_sets.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

std::vector<std::string> namesOf(std::string_view line) {
  std::vector<std::string> out;
  if (line.empty()) return out;
  for (std::string_view n : fuzzcheck::SplitOn(line, ',')) out.emplace_back(n);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using fuzzcheck::Check;
  using fuzzcheck::DescribeAll;
  const auto text = fuzzcheck::SplitInput(data, size, 5);
  conf::Config c;
  {
    const auto lines = fuzzcheck::SplitOn(text[0], '\n');
    if (!text[0].empty()) c.Groups = namesOf(lines[0]);
    if (lines.size() > 1) c.AdminGroups = namesOf(lines[1]);
    if (lines.size() > 2) c.ExportGroups = namesOf(lines[2]);
  }
  auto& dir = fuzzcheck::ScratchDir::Get();
  conf::AuthPaths p;
  p.passwd = dir.Write("passwd", text[1]);
  p.shadow = dir.Write("shadow", text[2]);
  p.group = dir.Write("group", text[3]);
  p.gshadow = dir.Write("gshadow", text[4]);
  p.lock = dir.Path() + "/lock";

  auto whole = conf::exportLocked(c, false, p, conf::ReadOptions{});
  auto linked = conf::exportLocked(c, true, p, conf::ReadOptions{});
  auto records = conf::exportLocked(c, true, p, conf::ReadOptions{.link = false});
  auto names = conf::exportLocked(c, true, p, conf::ReadOptions{.link = false, .keepPrivateText = false});
  Check(linked.has_value() == whole.has_value() && records.has_value() == whole.has_value() &&
            names.has_value() == whole.has_value(),
        "the filtered readings succeed exactly when the whole reading does");
  if (!whole) return 0;

  // What the selection must give, from the whole set.
  const bool anyGroup = (c.Groups && !c.Groups->empty()) || !c.AdminGroups.empty() || !c.ExportGroups.empty();
  std::set<std::string_view> backup;
  if (c.Groups) backup.insert(c.Groups->begin(), c.Groups->end());
  backup.insert(c.AdminGroups.begin(), c.AdminGroups.end());
  std::vector<const conf::NixGroup*> groups;
  std::vector<const conf::NixUser*> users;
  for (const conf::NixGroup* g : whole->Groups) {
    if (!anyGroup || backup.contains(g->Public->Groupname)) groups.push_back(g);
  }
  for (const conf::NixUser* u : whole->Users) {
    bool in = !anyGroup;
    for (const conf::NixGroup* g : groups) {
      const auto& m = g->Public->Members;
      in = in || g->Public->GID == u->Public->GID ||
           (m && std::find(m->begin(), m->end(), u->Public->Username) != m->end());
    }
    if (in) users.push_back(u);
  }
  const auto wantUsers = DescribeAll(users);
  const auto wantGroups = DescribeAll(groups);

  for (const conf::SysAuth* s : {&*linked, &*records, &*names}) {
    for (const conf::NixGroup* g : s->Groups) {
      Check(!anyGroup || backup.contains(g->Public->Groupname), "a selected group is a configured backup group");
    }
  }
  for (const conf::SysAuth* s : {&*linked, &*records}) {
    Check(DescribeAll(s->Groups) == wantGroups, "the selected groups are the configured groups of the whole set");
    Check(DescribeAll(s->Users) == wantUsers, "the selected users are the members of the selected groups");
  }
  Check(fuzzcheck::DescribePublicAll(names->Groups) == fuzzcheck::DescribePublicAll(groups) &&
            fuzzcheck::DescribePublicAll(names->Users) == fuzzcheck::DescribePublicAll(users),
        "a selection read without private text selects the same records");
  // The linked set keeps its tables whole; a set of records read for a
  // selection only holds the selected groups in its group table.
  Check(linked->userMap->size() == whole->userMap->size() && linked->groupMap->size() == whole->groupMap->size(),
        "narrowing a linked set keeps its tables");
  for (const conf::SysAuth* s : {&*records, &*names}) {
    std::set<std::string_view> kept;
    for (const conf::NixGroup* g : s->Groups) kept.insert(g->Public->Groupname);
    Check(s->groupMap->size() == kept.size(), "the group table of a selection holds the selected groups only");
  }

  conf::SysAuth again = *linked;
  conf::filterSysAuth(again, c);
  Check(DescribeAll(again.Users) == wantUsers && DescribeAll(again.Groups) == wantGroups,
        "narrowing a selection again changes nothing");
  return 0;
}
