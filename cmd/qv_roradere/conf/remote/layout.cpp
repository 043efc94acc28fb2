#include "cmd/qv_roradere/conf/remote/decode.hpp"

namespace conf {
namespace {

constexpr std::string_view kCut = "},{\"Public\":";

// Consumes `lit` at the front of `s`.
bool take(std::string_view& s, std::string_view lit) {
  if (!s.starts_with(lit)) return false;
  s.remove_prefix(lit.size());
  return true;
}

// The records of a list's text between "[" and "]", cut before each
// {"Public":.
std::vector<std::string_view> records(std::string_view list) {
  std::vector<std::string_view> out;
  if (list.empty()) return out;
  out.reserve(list.size() / 256);
  size_t at = 0;
  for (;;) {
    size_t cut = list.find(kCut, at);
    if (cut == std::string_view::npos) {
      out.push_back(list.substr(at));
      return out;
    }
    out.push_back(list.substr(at, cut + 1 - at));
    at = cut + 2;
  }
}

// A list's text: `s` begins after its "[" and the list ends with "]"
// followed by `after`, found at the first such place ("}]" + after for a
// list with records, "]" + after right away for an empty one).
std::optional<std::string_view> list(std::string_view& s, std::string_view after) {
  const std::string_view emptyEnd = "]";
  if (s.starts_with(emptyEnd) && s.substr(emptyEnd.size()).starts_with(after)) {
    s.remove_prefix(emptyEnd.size() + after.size());
    return std::string_view();
  }
  std::string end = "}]";
  end += after;
  size_t at = s.find(end);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view text = s.substr(0, at + 1);
  s.remove_prefix(at + end.size());
  return text;
}

// A time: null, or a string without quotes or escapes in it.
bool time(std::string_view& s, std::optional<std::string_view>& out) {
  if (take(s, "null")) {
    out.reset();
    return true;
  }
  if (!take(s, "\"")) return false;
  size_t end = s.find_first_of("\"\\");
  if (end == std::string_view::npos || s[end] != '"') return false;
  out = s.substr(0, end);
  s.remove_prefix(end + 1);
  return true;
}

}  // namespace

std::optional<ExportLayout> exportLayout(std::string_view s) {
  ExportLayout l;
  if (!take(s, "{\"Users\":[")) return std::nullopt;
  auto users = list(s, ",\"Groups\":[");
  if (!users) return std::nullopt;
  auto groups = list(s, ",\"PasswdUpdated\":");
  if (!groups) return std::nullopt;
  static constexpr std::string_view kNext[] = {
      ",\"ShadowUpdated\":", ",\"GroupUpdated\":", ",\"GshadowUpdated\":", "}"};
  for (size_t i = 0; i < 4; ++i) {
    if (!time(s, l.times[i]) || !take(s, kNext[i])) return std::nullopt;
  }
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return std::nullopt;
  }
  l.users = records(*users);
  l.groups = records(*groups);
  return l;
}

}  // namespace conf
