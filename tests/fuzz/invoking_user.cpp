// Fuzz target of the reader of the invoking user. The input is a user id in
// decimal on the first line, then the passwd text, a NUL byte and the group
// text; the two texts are written as files and read for that id.
//
// Properties: the reader never crashes; a user it returns has the first
// passwd line with that id (its name and primary group id), and its groups
// are the primary group then every group whose member list names it, in file
// order and each id once, each named after the first line of its id. When
// such an answer exists the reader does not fail.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cmd/qv_roradere/funcs.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

using fuzzcheck::SplitOn;

// A decimal id with an optional "-", nothing else.
std::optional<long long> idOf(std::string_view s) {
  if (s.empty()) return std::nullopt;
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The records of an account file: its lines split at ":", without blank and
// "#" lines and lines of fewer than `minFields` fields.
std::vector<std::vector<std::string_view>> recordsOf(std::string_view text, size_t minFields) {
  std::vector<std::vector<std::string_view>> out;
  if (text.empty()) return out;
  std::vector<std::string_view> lines = SplitOn(text, '\n');
  if (text.back() == '\n') lines.pop_back();
  for (std::string_view line : lines) {
    if (line.empty() || line[0] == '#') continue;
    auto f = SplitOn(line, ':');
    if (f.size() >= minFields) out.push_back(std::move(f));
  }
  return out;
}

// What the reader must answer: the user, or nothing when it must fail.
std::optional<roradere::runtimeUser> expected(long long uid, std::string_view passwd, std::string_view group) {
  std::optional<std::vector<std::string_view>> pw;
  for (auto& f : recordsOf(passwd, 7)) {
    if (idOf(f[2]) == uid) {
      pw = f;
      break;
    }
  }
  if (!pw) return std::nullopt;
  roradere::runtimeUser u;
  u.uname = std::string((*pw)[0]);
  u.uid = uid;
  auto gid = idOf((*pw)[3]);
  if (!gid) return std::nullopt;
  u.pGid = *gid;
  u.gids.push_back(*gid);
  const auto groups = recordsOf(group, 4);
  for (const auto& f : groups) {
    bool listed = false;
    for (std::string_view m : SplitOn(f[3], ',')) listed = listed || m == u.uname;
    if (!listed) continue;
    auto g = idOf(f[2]);
    if (!g) return std::nullopt;
    if (std::find(u.gids.begin(), u.gids.end(), *g) == u.gids.end()) u.gids.push_back(*g);
  }
  std::map<long long, std::string> names;
  for (const auto& f : groups) {
    if (auto g = idOf(f[2])) names.emplace(*g, std::string(f[0]));  // the first line of an id wins
  }
  for (long long g : u.gids) {
    auto it = names.find(g);
    if (it == names.end()) return std::nullopt;
    u.groups.push_back(it->second);
    u.groupmap.insert(it->second);
  }
  u.pGroup = u.groups.front();
  return u;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using fuzzcheck::Check;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  if (nl == std::string_view::npos) return 0;
  const auto uid = idOf(in.substr(0, nl));
  if (!uid) return 0;
  in.remove_prefix(nl + 1);
  const auto text = fuzzcheck::SplitInput(reinterpret_cast<const uint8_t*>(in.data()), in.size(), 2);
  auto& dir = fuzzcheck::ScratchDir::Get();
  const std::string passwdPath = dir.Write("passwd", text[0]);
  const std::string groupPath = dir.Write("group", text[1]);

  auto got = roradere::getCurrentFrom(*uid, passwdPath, groupPath);
  auto want = expected(*uid, text[0], text[1]);
  if (!got) {
    Check(!got.error().Text().empty(), "a failure says why");
    Check(!want.has_value(), "the reader finds the user that the files hold");
    return 0;
  }
  Check(want.has_value(), "a user is returned only when the files hold it");
  Check(got->uname == want->uname && got->uid == want->uid && got->pGid == want->pGid,
        "the user is the first passwd line with its id");
  Check(got->gids == want->gids, "the groups are the primary group and the groups that list the user");
  Check(got->groups == want->groups && got->pGroup == want->pGroup && got->groupmap == want->groupmap,
        "each group is named after the first line of its id");
  return 0;
}
