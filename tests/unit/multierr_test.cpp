/*
 * Checks how MultiError collects errors: absent ones are skipped, texts are joined by line feeds
 * when built through NewMultiError, and appends from many threads are all kept.
 */
#include "multierr/multierr.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using multierr::MultiError;

TEST(MultiError, NewSkipsAbsentAndJoinsWithLineFeed) {
  auto m = multierr::NewMultiError({errs::Error("a"), std::nullopt, errs::Error("b"), errs::Error("c")});
  EXPECT_EQ(m->Count(), 3u);
  EXPECT_EQ(m->Error(), "a\nb\nc");
  EXPECT_EQ(multierr::AsError(m).Text(), "a\nb\nc");
}

TEST(MultiError, EmptyAndAbsentAdds) {
  auto m = multierr::NewMultiError();
  m->AddError(std::nullopt);
  EXPECT_TRUE(m->IsEmpty());
  EXPECT_EQ(m->Count(), 0u);
  EXPECT_EQ(m->Error(), "");
  m->AddError(errs::Error("x"));
  EXPECT_FALSE(m->IsEmpty());
  EXPECT_EQ(m->Error(), "x");
}

// Built without NewMultiError, the texts join with no separator.
TEST(MultiError, WithoutConstructorTextsRunTogether) {
  MultiError m;
  m.AddError(errs::Error("a"));
  m.AddError(errs::Error("b"));
  EXPECT_EQ(m.Error(), "ab");
}

TEST(MultiError, ConcurrentAppendsAreAllKept) {
  auto m = multierr::NewMultiError();
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 500; ++i) m->AddError(errs::Error("e"));
    });
  }
  for (auto& t : ts) t.join();
  // 8 threads times 500 adds give 4000 errors; 4000 one-letter texts plus 3999 line feeds make
  // 7999 characters.
  EXPECT_EQ(m->Count(), 4000u);
  EXPECT_EQ(m->Error().size(), 4000u * 2 - 1);
}
