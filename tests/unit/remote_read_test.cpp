// The pipelined read of a whole file: requests in flight, short answers,
// the end of the file, the read bound and failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>

#include "cmd/qv_roradere/conf/remote/fetch.hpp"

namespace {

// A file served by requests answered in order, as an SFTP server does.
class FakeFile : public conf::ReadSource {
 public:
  std::string data;
  // With `endless` the data is ignored and each answer is filled with 'y' up to `maxAnswer`, so
  // the file never reaches its end.
  bool endless = false;         // answers every request in full, forever
  size_t maxAnswer = SIZE_MAX;  // the most one answer carries (a pipe gives little at a time)
  int failAnswer = -1;          // this answer (counted from 0) fails
  int failRequest = -1;         // this request fails
  bool overlong = false;        // answers with one byte more than asked

  // The most requests pending at once, taken after each request is queued.
  size_t maxInFlight = 0;
  size_t requested = 0;  // bytes asked for in all
  // Set when an answer's id or length differs from the oldest pending request, i.e. when answers
  // are not collected in request order.
  bool outOfOrder = false;

  errs::Result<uint32_t> request(uint64_t off, uint32_t len) override {
    // The counter rises before the comparison, so failRequest 0 fails the very first request.
    if (requests_++ == failRequest) return errs::Fail("request failed");
    pending_.push_back({next_, off, len});
    maxInFlight = std::max(maxInFlight, pending_.size());
    requested += len;
    // Ids start at 7 and rise by one per request; they are not positions in the file.
    return next_++;
  }

  errs::Result<size_t> answer(uint32_t id, char* dst, uint32_t len) override {
    if (pending_.empty() || pending_.front().id != id || pending_.front().len != len) outOfOrder = true;
    // The oldest request is consumed before a chosen failure, so a failed answer still removes its
    // request from the queue.
    Req rq = pending_.front();
    pending_.pop_front();
    if (answers_++ == failAnswer) return errs::Fail("connection lost");
    size_t n;
    if (endless) {
      n = std::min<size_t>(rq.len, maxAnswer);
      std::memset(dst, 'y', n);
    } else {
      // A request at or past the end is answered with 0 bytes, which marks the end of the file.
      if (rq.off >= data.size()) return size_t{0};
      // Three caps apply: the length asked, what is left of the file and `maxAnswer`. With 17
      // bytes, a 16-byte request at offset 16 and maxAnswer 5, one byte is copied.
      n = std::min<size_t>({rq.len, data.size() - rq.off, maxAnswer});
      std::memcpy(dst, data.data() + rq.off, n);
    }
    // The extra byte is reported but never written, so readWhole must reject the answer by its
    // count alone.
    return overlong ? n + 1 : n;
  }

 private:
  struct Req {
    uint32_t id;
    uint64_t off;
    uint32_t len;
  };
  std::deque<Req> pending_;
  uint32_t next_ = 7;
  int requests_ = 0;
  int answers_ = 0;
};

std::string pattern(size_t n) {
  std::string s(n, '\0');
  // Letters cycle with step 7 and shift by one every 26 bytes: i=0 gives 'a', i=1 gives 'h', and
  // i=26 gives (182+1)%26=1, so 'b'.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

constexpr conf::ReadShape kShape{16, 4};

}  // namespace

TEST(RemoteRead, WholeFilesOfEverySize) {
  // The sizes include zero and sit around 16 and 64, one byte below, at and above each. Answers of
  // 5 and 1 byte force many short reads per request.
  for (size_t size : {0, 1, 15, 16, 17, 63, 64, 65, 1000}) {
    for (size_t maxAnswer : {SIZE_MAX, size_t{5}, size_t{1}}) {
      SCOPED_TRACE("size " + std::to_string(size) + ", answers of at most " + std::to_string(maxAnswer));
      FakeFile f;
      f.data = pattern(size);
      f.maxAnswer = maxAnswer;
      int progress = 0;
      // The bound of 1 MiB is far above every size here. The progress callback must fire at least
      // once, even for an empty file.
      auto got = conf::readWhole(f, 1 << 20, kShape, [&progress] { ++progress; });
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->view(), f.data);
      EXPECT_FALSE(f.outOfOrder);
      EXPECT_LE(f.maxInFlight, kShape.depth);
      EXPECT_GT(progress, 0);
    }
  }
}

TEST(RemoteRead, KeepsRequestsInFlight) {
  FakeFile f;
  f.data = pattern(16 * 40);
  auto got = conf::readWhole(f, 1 << 20, kShape);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->view(), f.data);
  // A file many requests long must fill the whole pipeline at some point, but never exceed it.
  EXPECT_EQ(f.maxInFlight, kShape.depth);
}

TEST(RemoteRead, TheBound) {
  struct Case {
    std::string name;
    size_t size;
    bool endless;
    size_t limit;
    bool ok;
  } cases[] = {
      {"exactly the bound", 100, false, 100, true}, {"one byte over", 101, false, 100, false},
      {"far over", 5000, false, 100, false},        {"empty file, bound 0", 0, false, 0, true},
      {"one byte, bound 0", 1, false, 0, false},    {"never ends", 0, true, 1000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFile f;
    f.data = pattern(c.size);
    f.endless = c.endless;
    // "exactly the bound" must pass and one byte more must fail, so the check is on the bytes
    // received. The endless file can only stop through the bound.
    auto got = conf::readWhole(f, c.limit, kShape);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->view(), f.data);
    } else {
      ASSERT_FALSE(got);
      // A read over the bound fails with ErrReadLimit, not with a truncated result.
      EXPECT_TRUE(errs::Is(got.error(), conf::ErrReadLimit)) << got.error().Text();
    }
    // Nothing is asked for far past the bound.
    EXPECT_LE(f.requested, c.limit + (kShape.depth + 1) * kShape.chunk);
  }
}

TEST(RemoteRead, EndlessTrickleStopsAtTheBound) {
  FakeFile f;
  f.endless = true;
  f.maxAnswer = 3;
  // The answers are only 3 bytes each and never end, so the bound must stop the read by bytes
  // received rather than by requests made.
  auto got = conf::readWhole(f, 200, kShape);
  ASSERT_FALSE(got);
  EXPECT_TRUE(errs::Is(got.error(), conf::ErrReadLimit));
}

TEST(RemoteRead, Failures) {
  struct Case {
    std::string name;
    int failRequest, failAnswer;
    bool overlong;
    std::string want;
  } cases[] = {
      {"first request", 0, -1, false, "request failed"},
      {"a later request", 6, -1, false, "request failed"},
      {"first answer", -1, 0, false, "connection lost"},
      {"an answer in the middle", -1, 3, false, "connection lost"},
      {"an answer longer than asked", -1, -1, true, "the peer answered a read with more bytes than asked for"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFile f;
    f.data = pattern(16 * 10);
    f.failRequest = c.failRequest;
    f.failAnswer = c.failAnswer;
    f.overlong = c.overlong;
    auto got = conf::readWhole(f, 1 << 20, kShape);
    ASSERT_FALSE(got);
    // The fake's own messages pass through unchanged. An overlong answer gets readWhole's message
    // instead.
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

TEST(RemoteBuffer, GrowsInPlaceUpToItsBound) {
  // The bound is 8388613 bytes. 83 pieces of 100000 fill 8300000 of it, leaving 88613, too few for
  // another piece.
  const size_t bound = (size_t{8} << 20) + 5;
  conf::ByteBuffer b(bound);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(b.view(), "");
  const char* base = b.data();
  const std::string piece = pattern(100000);
  size_t total = 0;
  // A piece is appended only while it still fits, so the loop stops with total 8300000.
  while (total + piece.size() <= bound) {
    ASSERT_TRUE(b.append(piece));
    total += piece.size();
  }
  EXPECT_EQ(b.data(), base);  // never moved
  EXPECT_EQ(b.size(), total);
  for (size_t at = 0; at < total; at += piece.size()) {
    ASSERT_EQ(b.view().substr(at, piece.size()), piece) << at;
  }
  // Past the bound: refused, nothing changes.
  EXPECT_FALSE(b.append(piece));
  EXPECT_EQ(b.size(), total);
  // Exactly the 88613 bytes left are accepted, reaching the bound. After that a single byte is
  // refused.
  EXPECT_TRUE(b.append(std::string(bound - total, 'z')));
  EXPECT_EQ(b.size(), bound);
  EXPECT_FALSE(b.append("z"));
  // Resizing past the bound is refused just as appending past it is.
  EXPECT_FALSE(b.resize(bound + 1));
  // Shrinking keeps the front.
  ASSERT_TRUE(b.resize(3));
  EXPECT_EQ(b.view(), piece.substr(0, 3));

  conf::ByteBuffer moved(std::move(b));
  EXPECT_EQ(moved.view(), piece.substr(0, 3));
  // A moved-from buffer reports not ok and refuses appends, so it cannot silently grow again.
  EXPECT_FALSE(b.ok());  // NOLINT(bugprone-use-after-move): the moved-from buffer is empty
  EXPECT_FALSE(b.append("x"));

  conf::ByteBuffer none(0);
  ASSERT_TRUE(none.ok());
  // With a zero bound only the empty append fits; any byte is over it.
  EXPECT_TRUE(none.append(""));
  EXPECT_FALSE(none.append("x"));
}
