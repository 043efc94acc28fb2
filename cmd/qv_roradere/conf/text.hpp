// Small helpers for the text of account and configuration files.
#pragma once

#include <string_view>

namespace conf {

// White space as the account files know it: space, tab, line feed,
// vertical tab, form feed, carriage return.
[[nodiscard]] inline bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// `s` without white space at either end.
[[nodiscard]] inline std::string_view TrimSpace(std::string_view s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && IsSpace(s[b])) ++b;
  while (e > b && IsSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

}  // namespace conf
