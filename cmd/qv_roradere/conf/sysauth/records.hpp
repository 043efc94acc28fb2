// The records of an account file held in memory, walked line by line without
// copying: blank lines, comments and lines with too few fields are left out.
// Used where one or two records are looked up in a file read whole (the
// invoking user, the group a new home is handed to); the readers of whole
// account sets have their own parallel path (read.hpp).
//
// Pure functions of their arguments; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "cmd/qv_roradere/conf/sysauth/scan.hpp"

namespace conf {

// Splits one line of an account file into its first N fields; false for a
// blank line, a comment or a line with fewer than `minFields` fields.
template <size_t N>
bool SplitRecord(std::string_view line, size_t minFields, std::array<std::string_view, N>& f) {
  if (line.empty() || line[0] == '#') return false;
  f = {};
  return SplitFields(line, ':', f) >= minFields;
}

// Calls fn(fields) for every record of an account file held in `text`:
// blank lines, comments and lines with fewer than `minFields` fields are
// left out. fn returns false to stop. The views live as long as `text`.
template <size_t N, class Fn>
void ForEachRecord(std::string_view text, size_t minFields, Fn&& fn) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    std::array<std::string_view, N> f;
    if (!SplitRecord(line, minFields, f)) continue;
    if (!fn(f)) return;
  }
}

// As ForEachRecord, but only for the lines that contain `word` somewhere
// (found by a search of the whole text, far quicker than splitting every
// line of a large file).
template <size_t N, class Fn>
void ForEachRecordWith(std::string_view text, std::string_view word, size_t minFields, Fn&& fn) {
  if (word.empty()) return ForEachRecord<N>(text, minFields, fn);
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t at = FindWord(text, pos, word);
    if (at == std::string_view::npos) return;
    size_t start = text.rfind('\n', at);
    start = start == std::string_view::npos ? 0 : start + 1;
    size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    pos = nl + 1;
    std::array<std::string_view, N> f;
    if (!SplitRecord(text.substr(start, nl - start), minFields, f)) continue;
    if (!fn(f)) return;
  }
}

}  // namespace conf
