// Reading a local file whole: its time, files that are not regular, and
// files rewritten in place before, while and after they are read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "cmd/qv_roradere/conf/sysauth/local_file.hpp"
#include "tests/unit/sysauth_test_util.hpp"

namespace {

using sysauthtest::TempDir;
using sysauthtest::WriteFile;

// Rewrites `path` in place, as `cat new > path` does: the same file,
// truncated, then written. A pause first puts the rewrite on a later tick
// of the clock that sets file times, which is coarse on older kernels.
void rewriteInPlace(const std::string& path, const std::string& text) {
  std::this_thread::sleep_for(std::chrono::milliseconds(12));
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

TEST(LocalFile, WholeFileWithItsTime) {
  TempDir d;
  const std::string big(3 << 20, 'x');  // larger than any single read's first guess
  struct Case {
    std::string name;
    std::string text;
  };
  const Case cases[] = {{"small", "root:x:0:0::/root:/bin/sh\n"}, {"empty", ""}, {"large", big + "\nend"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = d.write(c.name, c.text);
    struct timespec ts[2] = {{1700000000, 5}, {1700000000, 5}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
    auto f = conf::getLocalFile(path);
    ASSERT_TRUE(f) << f.error().Text();
    EXPECT_EQ(f->content, c.text);
    EXPECT_EQ(f->modified.sec, 1700000000);
    EXPECT_EQ(f->modified.nsec, 5);
    EXPECT_NE(f->owner, nullptr);
  }
  auto missing = conf::getLocalFile(d / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open " + d / "nope" + ": No such file or directory");
}

TEST(LocalFile, FifoIsReadAsItComes) {
  TempDir d;
  const std::string path = d / "fifo";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  const std::string text = "g:!::\n" + std::string(200000, 'm');  // more than a pipe holds
  std::thread writer([&] {
    int fd = ::open(path.c_str(), O_WRONLY);
    size_t done = 0;
    while (fd >= 0 && done < text.size()) {
      ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fd);
  });
  auto f = conf::getLocalFile(path);
  writer.join();
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->content, text);
}

TEST(LocalFile, CopyStaysWhenTheFileShrinksAfterwards) {
  // A mapping of the file would fault (SIGBUS) on the pages the truncation
  // took away; the copy read is unaffected.
  TempDir d;
  const std::string text(1 << 20, 's');
  const std::string path = d.write("shadow", text);
  auto f = conf::getLocalFile(path);
  ASSERT_TRUE(f) << f.error().Text();
  rewriteInPlace(path, "");
  rewriteInPlace(path, "short\n");
  EXPECT_EQ(f->content, text);
}

TEST(LocalFile, FileRewrittenWhileReadIsReadAgainOrRefused) {
  TempDir d;
  const std::string first = "a:x:1:1:::\n", second = "b:x:2:2:::\nc:x:3:3:::\n";
  // Large files are read by several threads, each a range of its own.
  const std::string bigA(3 << 20, 'a'), bigB(5 << 19, 'b'), bigC(3 << 20, 'c');
  struct Case {
    std::string name;
    std::string first;    // the file at first
    int rewrites;         // the reads after which the file is rewritten
    std::string second;   // what the next rewrite writes
    std::string content;  // empty: the error
  };
  const Case cases[] = {
      {"rewritten once, longer", first, 1, second, second},
      {"rewritten once, same length", first, 1, "z:x:9:9:::\n", "z:x:9:9:::\n"},
      {"rewritten on every read", first, 99, second, ""},
      {"large, rewritten once, shorter", bigA, 1, bigB, bigB},
      {"large, rewritten once, same length", bigA, 1, bigC, bigC},
      {"large, rewritten on every read", bigA, 99, bigB, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = d.write("passwd", c.first);
    conf::LocalFileReading how;
    how.pause = std::chrono::milliseconds(0);
    int reads = 0;
    how.afterRead = [&](int attempt) {
      EXPECT_EQ(attempt, reads);
      if (reads++ < c.rewrites) rewriteInPlace(path, reads % 2 == 1 ? c.second : c.first);
    };
    auto f = conf::getLocalFile(path, how);
    if (c.content.empty()) {
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().Text(), "read " + path + ": the file changed while it was read");
      EXPECT_EQ(reads, how.attempts);
    } else {
      ASSERT_TRUE(f) << f.error().Text();
      EXPECT_TRUE(f->content == c.content) << f->content.size() << " bytes";
      EXPECT_EQ(reads, 2);
    }
  }
}

TEST(LocalFile, RewritesInPlaceNeverGiveAMixture) {
  // While another thread rewrites the file in place again and again with
  // one of two texts, every read gives the file as it stood at one moment
  // (one of the texts, or as much of it as was written then: an empty
  // file too), or says the file changed; never bytes of both.
  TempDir d;
  for (size_t size : {size_t{400000}, size_t{3 << 20}}) {  // read by one thread, by several
    SCOPED_TRACE(size);
    const std::string a(size, 'a'), b(size / 8 * 5, 'b');
    const std::string path = d.write("shadow", a);
    std::atomic<bool> done{false};
    std::atomic<int> whole{0};
    std::thread writer([&] {
      // Twelve rewrites back to back; then, so that a loaded machine still
      // lets some read see a whole text, rewrites with pauses until one did
      // (for at most some 5 s).
      for (int i = 0; i < 12 || (whole.load() == 0 && i < 2500); ++i) {
        rewriteInPlace(path, i % 2 == 0 ? b : a);
        if (i >= 12) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      done = true;
    });
    while (!done.load()) {
      auto f = conf::getLocalFile(path, conf::LocalFileReading{.attempts = 1});
      if (!f) {
        EXPECT_EQ(f.error().Text(), "read " + path + ": the file changed while it was read");
        continue;
      }
      const std::string_view got = f->content;
      const bool oneText = got.find_first_not_of(got.empty() ? 'a' : got.front()) == std::string_view::npos &&
                           got.size() <= (got.empty() || got.front() == 'a' ? a.size() : b.size());
      EXPECT_TRUE(oneText) << "a mixture of " << got.size() << " bytes";
      if (got == a || got == b) whole.fetch_add(1);
    }
    writer.join();
    EXPECT_GT(whole.load(), 0);
  }
}

}  // namespace
