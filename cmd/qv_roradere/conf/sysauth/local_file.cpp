#include "cmd/qv_roradere/conf/sysauth/local_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "cmd/qv_roradere/conf/sysauth/memory.hpp"
#include "cmd/qv_roradere/conf/sysauth/pool.hpp"
#include "cmd/qv_roradere/conf/sysauth/time_text.hpp"
#include "paths/paths.hpp"

namespace conf {
namespace {

// A file's text in a block of the heap.
struct Text {
  std::unique_ptr<char[]> bytes;
  size_t size = 0;
  size_t cap = 0;
};

// Reads `fd` to its end into `t`, which starts with room for `cap` bytes
// and grows when they are not enough. A regular file (`fromStart`) is read
// from its first byte whatever was read before; anything else as it comes.
errs::Status readToEnd(int fd, const std::string& path, size_t cap, bool fromStart, Text& t) {
  t.cap = std::max<size_t>(cap, 1);
  t.bytes = NewText(t.cap);
  t.size = 0;
  for (;;) {
    if (t.size == t.cap) {
      auto bigger = NewText(t.cap * 2);
      std::memcpy(bigger.get(), t.bytes.get(), t.size);
      t.bytes = std::move(bigger);
      t.cap *= 2;
    }
    char* to = t.bytes.get() + t.size;
    const size_t room = t.cap - t.size;
    ssize_t n = fromStart ? ::pread(fd, to, room, static_cast<off_t>(t.size)) : ::read(fd, to, room);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errs::Fail(errs::FromErrno("read " + path, errno));
    if (n == 0) return {};
    t.size += static_cast<size_t>(n);
  }
}

// Reads a regular file of `size` bytes from its start into `t` with a few
// threads at once, each a range of its own: copying the bytes and faulting
// in fresh memory for them is what reading a large file costs. A file that
// ends early or has more than `size` bytes leaves t.size other than `size`.
errs::Status readInRanges(int fd, const std::string& path, size_t size, Text& t) {
  constexpr size_t kRange = 1 << 20;  // the least a thread gets
  const size_t parts = std::clamp<size_t>(size / kRange, 1, defaultWorkers());
  t.cap = size + 1;  // one byte more tells a file that grew
  t.bytes = NewText(t.cap);
  std::vector<size_t> got(parts + 1, 0);
  std::vector<int> failed(parts + 1, 0);  // errno of a failed read
  // A file of one range is read on the caller's thread (range and the
  // byte beyond it): waking a helper would cost more.
  ParallelFor(
      parts + 1,
      [&](size_t k) {
        const size_t from = k == parts ? size : size / parts * k;
        const size_t to = k == parts ? size + 1 : (k + 1 == parts ? size : size / parts * (k + 1));
        while (from + got[k] < to) {
          ssize_t n = ::pread(fd, t.bytes.get() + from + got[k], to - from - got[k], static_cast<off_t>(from + got[k]));
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) failed[k] = errno;
          if (n <= 0) break;
          got[k] += static_cast<size_t>(n);
        }
      },
      parts == 1 ? 1 : defaultWorkers());
  for (int e : failed) {
    if (e != 0) return errs::Fail(errs::FromErrno("read " + path, e));
  }
  t.size = 0;
  for (size_t n : got) t.size += n;
  return {};
}

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Nothing about the file changed between the two looks at it.
bool unchanged(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && sameTime(a.st_mtim, b.st_mtim) &&
         sameTime(a.st_ctim, b.st_ctim);
}

errs::Status statOf(int fd, const std::string& path, struct stat& sb) {
  if (::fstat(fd, &sb) != 0) return errs::Fail(errs::FromErrno("stat " + path, errno));
  return {};
}

}  // namespace

errs::Result<LocalFile> getLocalFile(std::string path, const LocalFileReading& how) {
  if (auto st = paths::RealPath(path); !st) return std::unexpected(st.error());
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errs::Fail(errs::FromErrno("open " + path, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat before {};
  if (auto st = statOf(fd, path, before); !st) return std::unexpected(st.error());

  auto text = std::make_shared<Text>();
  struct stat after = before;
  if (!S_ISREG(before.st_mode)) {
    if (auto st = readToEnd(fd, path, 64 << 10, false, *text); !st) return std::unexpected(st.error());
    if (auto st = statOf(fd, path, after); !st) return std::unexpected(st.error());
  } else {
    for (int attempt = 0;; ++attempt) {
      // One byte of room more than the size tells a file that grew.
      const auto size = static_cast<size_t>(before.st_size);
      errs::Status st =
          size >= (2 << 20) ? readInRanges(fd, path, size, *text) : readToEnd(fd, path, size + 1, true, *text);
      if (!st) return std::unexpected(st.error());
      if (how.afterRead) how.afterRead(attempt);
      if (auto st = statOf(fd, path, after); !st) return std::unexpected(st.error());
      // A file whose size says nothing (as in /proc) counts when it stayed
      // the same otherwise.
      if (unchanged(before, after) && (size == 0 || text->size == size)) break;
      if (attempt + 1 >= how.attempts) return errs::Fail("read " + path + ": the file changed while it was read");
      std::this_thread::sleep_for(how.pause);
      before = after;
    }
  }
  LocalFile out;
  out.modified = LocalInstant(after.st_mtim.tv_sec, static_cast<int32_t>(after.st_mtim.tv_nsec));
  out.content = std::string_view(text->bytes.get(), text->size);
  out.owner = std::move(text);
  return out;
}

}  // namespace conf
