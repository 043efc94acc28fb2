// Byte scanning for the readers of account files: the places of one byte in
// a text, a line split into its fields, and the search of a word. Account
// lines are short and split often, and the files of a large host are read
// on every run, so sixteen bytes are compared at a time where the processor
// can (SSE2); elsewhere the plain loops below give the same results.
//
// Pure functions of their arguments; safe from any thread.
#pragma once

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <string.h>

#include <cstddef>
#include <cstring>
#include <span>
#include <string_view>

namespace conf {

// Calls at(i) for every position i of `c` in `s`, in order, until at
// returns false; then returns false, else true.
template <class F>
bool ForEachByte(std::string_view s, char c, F&& at) {
  const char* p = s.data();
  const size_t n = s.size();
  size_t i = 0;
#ifdef __SSE2__
  const __m128i want = _mm_set1_epi8(c);
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, want)));
    while (mask != 0) {
      if (!at(i + static_cast<size_t>(__builtin_ctz(mask)))) return false;
      mask &= mask - 1;
    }
  }
#endif
  for (; i < n; ++i) {
    if (p[i] == c && !at(i)) return false;
  }
  return true;
}

// The number of bytes `c` in `s`.
[[nodiscard]] inline size_t CountByte(std::string_view s, char c) {
  size_t n = 0;
  (void)ForEachByte(s, c, [&n](size_t) {
    ++n;
    return true;
  });
  return n;
}

// Splits `line` on `sep` and returns the number of fields (one more than
// the separators; empty fields count). The first out.size() fields are
// stored in `out`; entries beyond the field count are left as they were.
// The fields view `line`.
inline size_t SplitFields(std::string_view line, char sep, std::span<std::string_view> out) {
  size_t n = 0;
  size_t start = 0;
  (void)ForEachByte(line, sep, [&](size_t pos) {
    if (n < out.size()) out[n] = line.substr(start, pos - start);
    ++n;
    start = pos + 1;
    return true;
  });
  if (n < out.size()) out[n] = line.substr(start);
  return n + 1;
}

// The first place of `word` (not empty) in `text` at or after `from`, or
// npos. Sixteen places are tried at a time by their first and last bytes,
// which leaves few to compare in full.
[[nodiscard]] inline size_t FindWord(std::string_view text, size_t from, std::string_view word) {
  const size_t n = text.size();
  const size_t m = word.size();
  if (m == 0 || from > n || m > n - from) return std::string_view::npos;
  size_t i = from;
#ifdef __SSE2__
  const __m128i first = _mm_set1_epi8(word.front());
  const __m128i last = _mm_set1_epi8(word.back());
  for (; i + m - 1 + 16 <= n; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i + m - 1));
    auto mask =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
    while (mask != 0) {
      const size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
      if (text.compare(at, m, word) == 0) return at;
      mask &= mask - 1;
    }
  }
#endif
  const void* hit = ::memmem(text.data() + i, n - i, word.data(), m);
  return hit == nullptr ? std::string_view::npos : static_cast<size_t>(static_cast<const char*>(hit) - text.data());
}

}  // namespace conf
