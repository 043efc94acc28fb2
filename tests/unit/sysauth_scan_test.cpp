// The byte scanner against plain loops: every place of the separators and
// of the word, across the sixteen-byte steps of the fast path.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <vector>

#include "cmd/qv_roradere/conf/sysauth/scan.hpp"

namespace {

// The fields of `line` split on `sep` by the plainest loop there is.
std::vector<std::string_view> plainSplit(std::string_view line, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= line.size(); ++i) {
    if (i == line.size() || line[i] == sep) {
      out.push_back(line.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

TEST(Scan, SplitFieldsMatchesAPlainSplit) {
  std::mt19937 rng(11);
  const std::string alphabet = "ab:,:\xff";  // separators often, a high byte too
  for (int round = 0; round < 2000; ++round) {
    std::string line(rng() % 70, 'x');
    for (char& c : line) c = alphabet[rng() % alphabet.size()];
    SCOPED_TRACE(line);
    const auto want = plainSplit(line, ':');
    std::array<std::string_view, 5> got;
    got.fill("untouched");
    ASSERT_EQ(conf::SplitFields(line, ':', got), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      if (i < want.size()) {
        EXPECT_EQ(got[i], want[i]) << i;
        EXPECT_EQ(got[i].data(), want[i].data()) << "fields view the line";
      } else {
        EXPECT_EQ(got[i], "untouched") << i;
      }
    }
    EXPECT_EQ(conf::CountByte(line, ','), static_cast<size_t>(std::count(line.begin(), line.end(), ',')));
  }
}

TEST(Scan, ForEachByteStopsWhenAsked) {
  const std::string s(40, ':');
  std::vector<size_t> seen;
  EXPECT_FALSE(conf::ForEachByte(s, ':', [&](size_t i) {
    seen.push_back(i);
    return i < 20;
  }));
  EXPECT_EQ(seen.size(), 21u);
  EXPECT_EQ(seen.back(), 20u);
  EXPECT_TRUE(conf::ForEachByte("abc", ':', [](size_t) { return false; }));
}

TEST(Scan, FindWordAtEveryPlace) {
  const std::vector<std::string> words = {"b", "bk", "backup", "a-backup-user-with-a-long-name"};
  for (const auto& word : words) {
    for (size_t at = 0; at < 50; ++at) {
      // The word's first and last bytes also stand alone before it.
      std::string text = std::string(at, 'x') + word.front() + "y" + word.back() + word + "z";
      SCOPED_TRACE(word + " at " + std::to_string(at));
      const size_t want = text.find(word);
      EXPECT_EQ(conf::FindWord(text, 0, word), want);
      EXPECT_EQ(conf::FindWord(text, want + 1, word), text.find(word, want + 1));
      EXPECT_EQ(conf::FindWord(text, text.size(), word), std::string_view::npos);
      EXPECT_EQ(conf::FindWord(text.substr(0, want + word.size() - 1), 0, word), std::string_view::npos);
    }
  }
  EXPECT_EQ(conf::FindWord("abc", 0, ""), std::string_view::npos);
  EXPECT_EQ(conf::FindWord("abc", 4, "a"), std::string_view::npos);
}

}  // namespace
