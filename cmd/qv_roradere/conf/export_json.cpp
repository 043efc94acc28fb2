/*
 * Writes and reads the JSON form of a SysAuth and of single users and groups, and RFC 3339 text
 * for Instants. The writer reserves a worst-case size for each record in an Out buffer and fills
 * it through a raw pointer, with no per-byte bound checks. EncodeSysAuth checks every instant
 * first, then streams the document to a sink; it encodes user and group lists in 256-record blocks
 * on up to four workers and delivers the blocks in order. The reader is a SAX handler over
 * nlohmann's parser that keeps a stack of frames, one per open object or array, each pointing at
 * the record it fills, so no document tree is built. Unknown keys are skipped, keys match without
 * regard to case, and new records come from an AuthStore.
 */
#include "cmd/qv_roradere/conf/export_json.hpp"

#include <fmt/format.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "cmd/qv_roradere/conf/parse.hpp"
#include "cmd/qv_roradere/conf/pool.hpp"

namespace conf {
namespace {

// ---- calendar ----

int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, so the leap day ends the year. For 1970-01-01: y = 1969, era 4,
  // yoe 369, doy 306, doe 135080, and 4 × 146097 + 135080 − 719468 = 0.
  y -= m <= 2 ? 1 : 0;
  // floorDiv keeps negative years in the era below. Plain division rounds toward zero: −7 / 2 is
  // −3, where the floor is −4.
  const int64_t era = floorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Inverse of daysFromCivil. For z = 0: era 4, doe 135080, yoe 369, doy 306, mp 10, so d = 1, m = 1
// and y = 369 + 1600 + 1 = 1970.
void civilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = floorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // mp counts months from March, so mp 10 and 11 are January and February of the following year.
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2 ? 1 : 0);
}

bool leapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int64_t y, int m) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1 to 12; ParseRFC3339 checks the month before it calls this.
  return m == 2 && leapYear(y) ? 29 : days[m - 1];
}

// Writes `v` as exactly `width` decimal digits.
char* digits(char* p, int64_t v, int width) {
  // Fills from the right, dropping higher digits and padding with zeros: v = 7 and width 2 give
  // "07". v must be non-negative for the characters to be digits.
  for (int k = width - 1; k >= 0; --k) {
    p[k] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return p + width;
}

// The local times (seconds since the epoch, shifted by the offset) whose
// year lies in 0 to 9999: the range RFC 3339 text can show.
constexpr int64_t kFirstSecond = -62167219200;  // 0000-01-01T00:00:00
// kFirstSecond above is daysFromCivil(0, 1, 1) = −719528 days times 86400. kEndSecond is the first
// second of year 10000.
constexpr int64_t kEndSecond = 253402300800;    // 10000-01-01T00:00:00

bool encodable(const Instant& i) {
  const int64_t local = i.sec + i.offset;  // |sec| is far below overflow once in range
  // The year is judged on local time. 9999-12-31T23:00:00Z with offset +02:00 falls in year 10000
  // and is refused.
  return i.sec > -kEndSecond * 2 && i.sec < kEndSecond * 2 && local >= kFirstSecond && local < kEndSecond;
}

// The longest RFC 3339 text written, with its two quotes.
constexpr size_t kInstantMax = 40;

// Writes the RFC 3339 text of an encodable `i`.
char* putRFC3339(char* p, const Instant& i) {
  // Example: sec 0, nsec 500000000 and offset 3600 give "1970-01-01T01:00:00.5+01:00". The fields
  // come from local time, and the offset is printed after them.
  const int64_t local = i.sec + i.offset;
  const int64_t days = floorDiv(local, 86400);
  // secs lies in 0 to 86399 because days is floored, including for local times before 1970.
  const int64_t secs = local - days * 86400;
  int64_t y;
  int m, d;
  civilFromDays(days, y, m, d);
  p = digits(p, y, 4);
  *p++ = '-';
  p = digits(p, m, 2);
  *p++ = '-';
  p = digits(p, d, 2);
  *p++ = 'T';
  p = digits(p, secs / 3600, 2);
  *p++ = ':';
  p = digits(p, secs / 60 % 60, 2);
  *p++ = ':';
  p = digits(p, secs % 60, 2);
  // Nine digits are written, then trailing zeros dropped: 500000000 becomes ".5". A zero nsec
  // writes no fraction at all.
  if (i.nsec != 0) {
    *p++ = '.';
    char* frac = p;
    p = digits(p, i.nsec, 9);
    while (p > frac && p[-1] == '0') --p;
  }
  // A zero offset is written as "Z", so "+00:00" read in comes back out as "Z".
  if (i.offset == 0) {
    *p++ = 'Z';
  } else {
    // The offset is shown as hours and minutes; any leftover seconds are dropped.
    int32_t off = i.offset;
    *p++ = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    p = digits(p, off / 3600, 2);
    *p++ = ':';
    p = digits(p, off / 60 % 60, 2);
  }
  return p;
}

errs::Error yearError(const Instant& i) {
  return errs::Error(fmt::format("encoding instant {}s: year outside of range [0,9999]", i.sec));
}

// ---- writer ----

// A growing byte buffer written through a raw pointer: room(n) makes space
// for at most n more bytes, the writer fills them and done() sets the end.
// Large buffers are mapped on their own, in small pages: only the bytes
// written take memory, and growing needs no copy.
class Out {
 public:
  Out() = default;
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;
  Out(Out&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)), cap_(std::exchange(o.cap_, 0)) {}
  ~Out() { release(); }

  // Returns the write position; up to n bytes may be written there. done must be called with the
  // end before the next room or view, or the bytes are not counted.
  char* room(size_t n) {
    if (cap_ - size_ < n) grow(size_ + n);
    return data_ + size_;
  }
  // end must lie within the room handed out last.
  void done(char* end) { size_ = static_cast<size_t>(end - data_); }
  // Keeps the capacity, so a buffer reused for the next block is not reallocated.
  void clear() { size_ = 0; }
  void reserve(size_t n) {
    if (n > cap_) grow(n);
  }
  [[nodiscard]] std::string_view view() const { return {data_, size_}; }

 private:
  // 64 KiB.
  static constexpr size_t kMapped = 64 << 10;  // from this size on the buffer is mapped

  // Doubling keeps repeated appends amortised, with 4096 bytes as the smallest capacity. Example:
  // at capacity 32768 with need 40000 the new capacity is 65536, which reaches kMapped. A fresh
  // anonymous mapping is made, the size_ written bytes are copied into it and the heap block is
  // freed. Later growth uses mremap, which may move the mapping without a copy here. Any failure
  // throws bad_alloc.
  void grow(size_t need) {
    size_t cap = std::max<size_t>({cap_ * 2, need, 4096});
    if (cap >= kMapped) {
      // Rounds up to a multiple of 4096 bytes: 70000 becomes 73728.
      cap = (cap + 4095) & ~size_t{4095};
      void* p = nullptr;
      if (cap_ >= kMapped) {
        p = ::mremap(data_, cap_, cap, MREMAP_MAYMOVE);
      } else {
        p = ::mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p != MAP_FAILED && size_ > 0) std::memcpy(p, data_, size_);
      }
      if (p == MAP_FAILED) throw std::bad_alloc();
      // The heap block is freed only after the mapping holds its data; after mremap there is
      // nothing to free.
      if (cap_ < kMapped) std::free(data_);
      data_ = static_cast<char*>(p);
    } else {
      void* p = std::realloc(data_, cap);
      if (p == nullptr) throw std::bad_alloc();
      data_ = static_cast<char*>(p);
    }
    cap_ = cap;
  }
  // The capacity alone tells whether data_ is a mapping or a heap block, so cap_ must stay in step
  // with how data_ was obtained. A moved-from Out has capacity 0 and frees a null pointer.
  void release() {
    if (cap_ >= kMapped) {
      (void)::munmap(data_, cap_);
    } else {
      std::free(data_);
    }
  }
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
};

// Copies a literal.
template <size_t N>
char* put(char* p, const char (&lit)[N]) {
  // N − 1 leaves out the literal's terminating null; the caller must already have room for the
  // bytes.
  std::memcpy(p, lit, N - 1);
  return p + N - 1;
}

// Bytes that leave the fast path: controls, '"', '\\', '<', '>', '&' and
// everything from 0x80 on.
constexpr std::array<bool, 256> kSpecial = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[static_cast<size_t>(c)] = c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80;
  }
  return t;
}();

// Length of the valid UTF-8 sequence at the start of `s` (which starts with
// a byte >= 0x80), or 0 when it is not valid.
size_t utf8Len(const unsigned char* s, size_t n) {
  // Follows the UTF-8 rules. Lead bytes must be 0xC2 to 0xF4. After 0xE0 and 0xF0 the second
  // byte's range is narrowed to refuse overlong forms, after 0xED to refuse surrogates, and after
  // 0xF4 to stay below U+110000. cont also checks k < n, so a sequence cut off by the end gives 0.
  // Examples: C3 A9 gives 2, C0 80 gives 0.
  auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < n && s[k] >= lo && s[k] <= hi;
  };
  unsigned char c = s[0];
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// The most bytes a string of `n` bytes takes quoted: every byte may become
// a six-byte escape.
constexpr size_t stringMax(size_t n) { return 6 * n + 2; }

// Copies runs of plain bytes with one memcpy and escapes the rest. Output stays within stringMax:
// a control becomes at most six bytes, an invalid byte three, and a separator six for three. So
// "ab" may take at most 14 bytes.
char* putString(char* p, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  *p++ = '"';
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t run = 0;  // start of the bytes not yet copied
  size_t i = 0;
  // Copies the pending run before any escape is written, which keeps the output in input order.
  auto flush = [&] {
    if (i == run) return;  // also keeps an empty text's null pointer out of memcpy
    std::memcpy(p, s.data() + run, i - run);
    p += i - run;
  };
  while (i < n) {
    unsigned char c = b[i];
    if (!kSpecial[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      size_t len = utf8Len(b + i, n - i);
      if (len == 3 && c == 0xE2 && b[i + 1] == 0x80 && (b[i + 2] == 0xA8 || b[i + 2] == 0xA9)) {
        flush();
        p = b[i + 2] == 0xA8 ? put(p, "\\u2028") : put(p, "\\u2029");
        i += 3;
        run = i;
      } else if (len == 0) {
        flush();
        p = put(p, "\xEF\xBF\xBD");  // U+FFFD as such, so a decoded text encodes the same again
        i += 1;
        run = i;
      } else {
        i += len;
      }
      continue;
    }
    flush();
    switch (c) {
      case '"':
        p = put(p, "\\\"");
        break;
      case '\\':
        p = put(p, "\\\\");
        break;
      case '\b':
        p = put(p, "\\b");
        break;
      case '\f':
        p = put(p, "\\f");
        break;
      case '\n':
        p = put(p, "\\n");
        break;
      case '\r':
        p = put(p, "\\r");
        break;
      case '\t':
        p = put(p, "\\t");
        break;
      default:  // other controls, '<', '>', '&'
        p = put(p, "\\u00");
        *p++ = hex[c >> 4];
        *p++ = hex[c & 0xF];
        break;
    }
    ++i;
    run = i;
  }
  flush();
  *p++ = '"';
  return p;
}

// Room for any 64-bit integer, or "null".
constexpr size_t kIntMax = 24;

// The longest 64-bit value, the most negative int64, takes 20 characters, within kIntMax.
template <class Int>
char* putInt(char* p, Int v) {
  return std::to_chars(p, p + kIntMax, v).ptr;
}

// An absent value is written as null.
char* putOptInt(char* p, const std::optional<int64_t>& v) { return v ? putInt(p, *v) : put(p, "null"); }

char* putOptInstant(char* p, const std::optional<Instant>& v) {
  if (!v) return put(p, "null");
  *p++ = '"';
  p = putRFC3339(p, *v);
  *p++ = '"';
  return p;
}

// Worst case of putNames: 4 for "null", otherwise the two brackets plus each quoted name and a
// comma. One name "ab" gives 2 + 14 + 1 = 17.
size_t namesMax(const Names& v) {
  if (!v) return 4;
  size_t n = 2;
  for (std::string_view s : *v) n += stringMax(s.size()) + 1;
  return n;
}

char* putNames(char* p, const Names& v) {
  if (!v) return put(p, "null");
  *p++ = '[';
  for (size_t i = 0; i < v->size(); ++i) {
    if (i > 0) *p++ = ',';
    p = putString(p, (*v)[i]);
  }
  *p++ = ']';
  return p;
}

// Only the private half holds instants, so a user without one always passes.
errs::Status checkUser(const NixUser& u) {
  if (!u.Private) return {};
  for (const auto* i : {&u.Private->LastChange, &u.Private->Expiration}) {
    if (*i && !encodable(**i)) return errs::Fail(yearError(**i));
  }
  return {};
}

// Writes one user whose instants are encodable.
void writeUser(const NixUser& u, Out& out) {
  // Two instants at 40 bytes and six numbers at 24 take 224 of the 600; the rest covers key names
  // and punctuation.
  size_t max = 600;  // the keys, punctuation, numbers and instants
  if (const auto& p = u.Public) {
    max += stringMax(p->Username.size()) + stringMax(p->SaltedHash.size()) + stringMax(p->GECOS.size()) +
           stringMax(p->HomeDir.size()) + stringMax(p->Shell.size());
  }
  if (const auto& p = u.Private) max += stringMax(p->Username.size()) + stringMax(p->SaltedHash.size());
  // One room call per record, so nothing is bound-checked while writing; the estimate must cover
  // every byte written below.
  char* w = out.room(max);
  w = put(w, "{\"Public\":");
  if (const auto& p = u.Public) {
    w = put(w, "{\"Username\":");
    w = putString(w, p->Username);
    w = put(w, ",\"SaltedHash\":");
    w = putString(w, p->SaltedHash);
    w = put(w, ",\"UID\":");
    w = putInt(w, p->UID);
    w = put(w, ",\"GID\":");
    w = putInt(w, p->GID);
    w = put(w, ",\"GECOS\":");
    w = putString(w, p->GECOS);
    w = put(w, ",\"HomeDir\":");
    w = putString(w, p->HomeDir);
    w = put(w, ",\"Shell\":");
    w = putString(w, p->Shell);
    *w++ = '}';
  } else {
    w = put(w, "null");
  }
  w = put(w, ",\"Private\":");
  if (const auto& p = u.Private) {
    w = put(w, "{\"Username\":");
    w = putString(w, p->Username);
    w = put(w, ",\"SaltedHash\":");
    w = putString(w, p->SaltedHash);
    w = put(w, ",\"LastChange\":");
    w = putOptInstant(w, p->LastChange);
    w = put(w, ",\"Minimum\":");
    w = putOptInt(w, p->Minimum);
    w = put(w, ",\"Maximum\":");
    w = putOptInt(w, p->Maximum);
    w = put(w, ",\"Warning\":");
    w = putOptInt(w, p->Warning);
    w = put(w, ",\"GracePeriod\":");
    w = putOptInt(w, p->GracePeriod);
    w = put(w, ",\"Expiration\":");
    w = putOptInstant(w, p->Expiration);
    *w++ = '}';
  } else {
    w = put(w, "null");
  }
  *w++ = '}';
  out.done(w);
}

void writeGroup(const NixGroup& g, Out& out) {
  // One GID at 24 bytes; the rest covers key names and punctuation.
  size_t max = 300;  // the keys, punctuation and the GID
  if (const auto& p = g.Public) {
    max += stringMax(p->Groupname.size()) + stringMax(p->SaltedHash.size()) + namesMax(p->Members);
  }
  if (const auto& p = g.Private) {
    max +=
        stringMax(p->Groupname.size()) + stringMax(p->SaltedHash.size()) + namesMax(p->Admins) + namesMax(p->Members);
  }
  char* w = out.room(max);
  w = put(w, "{\"Public\":");
  if (const auto& p = g.Public) {
    w = put(w, "{\"Groupname\":");
    w = putString(w, p->Groupname);
    w = put(w, ",\"SaltedHash\":");
    w = putString(w, p->SaltedHash);
    w = put(w, ",\"GID\":");
    w = putInt(w, p->GID);
    w = put(w, ",\"Members\":");
    w = putNames(w, p->Members);
    *w++ = '}';
  } else {
    w = put(w, "null");
  }
  w = put(w, ",\"Private\":");
  if (const auto& p = g.Private) {
    w = put(w, "{\"Groupname\":");
    w = putString(w, p->Groupname);
    w = put(w, ",\"SaltedHash\":");
    w = putString(w, p->SaltedHash);
    w = put(w, ",\"Admins\":");
    w = putNames(w, p->Admins);
    w = put(w, ",\"Members\":");
    w = putNames(w, p->Members);
    *w++ = '}';
  } else {
    w = put(w, "null");
  }
  *w++ = '}';
  out.done(w);
}

// The overloads let encodeList pick the writer from the list's element type.
void writeRecord(const NixUser& u, Out& out) { writeUser(u, out); }
void writeRecord(const NixGroup& g, Out& out) { writeGroup(g, out); }

// Writes `text` on its own.
void putText(Out& out, std::string_view text) {
  // An empty text copies nothing, which also keeps a possibly null position out of memcpy.
  char* w = out.room(text.size());
  if (!text.empty()) std::memcpy(w, text.data(), text.size());
  out.done(w + text.size());
}

// Records per block: the unit one thread encodes before it hands the block
// to the sink.
constexpr size_t kBlock = 256;
// Room a block of users usually fits in, so its buffer is not grown (and
// copied) on the way.
constexpr size_t kBlockBytes = kBlock * 768;

// Encodes a list ("null" when empty) after the text already in `lead` and
// hands everything to `sink` in order. The threads (one buffer each) take
// the next block to encode as they become free and hand their blocks to the
// sink strictly in block order, one at a time. A thread only ever waits for
// a block that a running thread holds, so a single thread does it all.
template <class Rec>
errs::Status encodeList(const std::vector<Rec*>& list, Out& lead, std::vector<Out>& bufs, const Sink& sink) {
  // An empty list is written as null, not []. Nothing is sent yet; the text stays in lead and goes
  // out with the next piece.
  if (list.empty()) {
    putText(lead, "null");
    return {};
  }
  putText(lead, "[");
  // Everything up to "[" is sent before any block, so the blocks follow it in order.
  if (auto st = sink(lead.view()); !st) return st;
  lead.clear();
  // Example: 600 records give 3 blocks, covering records 0–255, 256–511 and 512–599.
  const size_t blocks = (list.size() + kBlock - 1) / kBlock;
  std::atomic<size_t> next{0};
  std::mutex m;
  std::condition_variable turnChanged;
  size_t turn = 0;      // the next block for the sink
  bool stop = false;    // a sink failure or an exception ends the work
  errs::Status result;  // the sink's failure
  // The second argument selects the worker's own buffer, so buffers are never shared. Each worker
  // claims block numbers from next, encodes the block, then waits until turn equals its number.
  auto work = [&](size_t, size_t w) {
    Out& o = bufs[w];
    for (size_t b = next.fetch_add(1); b < blocks; b = next.fetch_add(1)) {
      try {
        o.clear();
        o.reserve(kBlockBytes);
        const size_t to = std::min(list.size(), (b + 1) * kBlock);
        for (size_t i = b * kBlock; i < to; ++i) {
          // Every record except the very first gets a leading comma, so blocks join with no
          // separator of their own: block 1 starts with ",".
          if (i > 0) putText(o, ",");
          // A null pointer in the list is written as null.
          if (list[i] != nullptr) {
            writeRecord(*list[i], o);
          } else {
            putText(o, "null");
          }
        }
      } catch (...) {
        std::lock_guard<std::mutex> g(m);
        stop = true;
        turnChanged.notify_all();
        throw;
      }
      std::unique_lock<std::mutex> g(m);
      // The worker holding block turn never waits, so at least one worker can always go on, down
      // to a single worker.
      turnChanged.wait(g, [&] { return turn == b || stop; });
      // After a stop no further blocks are sent, so the sink sees a prefix of the list, in order.
      if (stop) return;
      if (auto st = sink(o.view()); !st) {
        result = st;
        stop = true;
      }
      // turn advances even after a sink failure, and all waiters are woken so they see stop.
      ++turn;
      turnChanged.notify_all();
      if (stop) return;
    }
  };
  // No more workers than blocks. The same buffers serve the Groups list after the Users list.
  const size_t workers = std::min(bufs.size(), blocks);
  ParallelForWorkers(workers, work, workers);
  // result holds the sink's failure; if there was none it stays the default, success.
  if (!result) return result;
  // "]" stays in lead and goes out with the next key.
  putText(lead, "]");
  return {};
}

// Runs before anything reaches the sink, so an out-of-range time produces no output at all. Groups
// hold no instants.
errs::Status checkInstants(const SysAuth& s) {
  for (const Instant* i : {&s.PasswdUpdated, &s.ShadowUpdated, &s.GroupUpdated, &s.GshadowUpdated}) {
    if (!encodable(*i)) return errs::Fail(yearError(*i));
  }
  for (const NixUser* u : s.Users) {
    if (u == nullptr) continue;
    if (auto st = checkUser(*u); !st) return st;
  }
  return {};
}

}  // namespace

// Refuses an instant whose local year is outside 0–9999.
errs::Result<std::string> FormatRFC3339(const Instant& i) {
  if (!encodable(i)) return errs::Fail(yearError(i));
  // The buffer fits the longest text; this text has no quotes.
  char buf[kInstantMax];
  return std::string(buf, putRFC3339(buf, i));
}

// Appends to out rather than replacing it; nothing is appended when an instant is out of range.
errs::Status EncodeUser(const NixUser& u, std::string& out) {
  if (auto st = checkUser(u); !st) return st;
  Out o;
  writeUser(u, o);
  out.append(o.view());
  return {};
}

// Groups hold no instants, so this has no failing case.
errs::Status EncodeGroup(const NixGroup& g, std::string& out) {
  Out o;
  writeGroup(g, o);
  out.append(o.view());
  return {};
}

errs::Status EncodeSysAuth(const SysAuth& s, const Sink& sink) {
  if (auto st = checkInstants(s); !st) return st;
  // At most four buffers, one per worker.
  std::vector<Out> bufs(std::min<size_t>(defaultWorkers(), 4));
  Out lead;
  putText(lead, "{\"Users\":");
  if (auto st = encodeList(s.Users, lead, bufs, sink); !st) return st;
  putText(lead, ",\"Groups\":");
  if (auto st = encodeList(s.Groups, lead, bufs, sink); !st) return st;
  // Each key's text closes the previous time's quote. The pieces give
  // ,"PasswdUpdated":"…","ShadowUpdated":"… and the final "} closes the last time.
  const std::pair<std::string_view, const Instant*> times[] = {{",\"PasswdUpdated\":\"", &s.PasswdUpdated},
                                                               {"\",\"ShadowUpdated\":\"", &s.ShadowUpdated},
                                                               {"\",\"GroupUpdated\":\"", &s.GroupUpdated},
                                                               {"\",\"GshadowUpdated\":\"", &s.GshadowUpdated}};
  for (const auto& [key, t] : times) {
    putText(lead, key);
    char* w = lead.room(kInstantMax);
    lead.done(putRFC3339(w, *t));
  }
  putText(lead, "\"}");
  // Everything after the Groups list goes out as one last piece.
  return sink(lead.view());
}

errs::Result<std::string> MarshalSysAuth(const SysAuth& s) {
  std::string out;
  // This sink only appends and never returns a failure, so a failure here comes from
  // checkInstants.
  auto st = EncodeSysAuth(s, [&out](std::string_view piece) -> errs::Status {
    out.append(piece);
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

// ---- reader ----

errs::Result<Instant> ParseRFC3339(std::string_view s) {
  // Accepts only the full layout YYYY-MM-DDTHH:MM:SS, an optional fraction of 1 to 9 digits, then
  // Z or ±HH:MM; T and Z may be lowercase. Example: "1970-01-01T01:00:00+01:00" gives sec 0 and
  // offset 3600.
  auto bad = [&s] { return errs::Fail(fmt::format("parsing time \"{}\": not RFC 3339", s)); };
  // Checks bounds and that every character is a digit, so no sign or space is accepted.
  auto digits = [&s](size_t at, size_t n, int64_t& v) {
    if (at + n > s.size()) return false;
    v = 0;
    for (size_t k = at; k < at + n; ++k) {
      if (s[k] < '0' || s[k] > '9') return false;
      v = v * 10 + (s[k] - '0');
    }
    return true;
  };
  int64_t y, mo, d, h, mi, sec;
  // The size check comes after the year, so s[4] through s[19] exist before they are read. 20
  // characters is the shortest valid text, ending in Z.
  if (!digits(0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' || !digits(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't') || !digits(11, 2, h) || s[13] != ':' || !digits(14, 2, mi) || s[16] != ':' ||
      !digits(17, 2, sec)) {
    return bad();
  }
  // Days are checked against their month, leap years included, so 2023-02-29 is refused. A 60th
  // second is refused as well.
  if (mo < 1 || mo > 12 || d < 1 || d > daysInMonth(y, static_cast<int>(mo)) || h > 23 || mi > 59 || sec > 59) {
    return bad();
  }
  size_t at = 19;
  int64_t nsec = 0;
  if (s[at] == '.') {
    size_t start = ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    size_t n = at - start;
    if (n == 0 || n > 9) return bad();
    int64_t frac;
    (void)digits(start, n, frac);
    // Example: ".25" reads 25 and is scaled to 250000000.
    for (size_t k = n; k < 9; ++k) frac *= 10;
    nsec = frac;
  }
  int32_t offset = 0;
  // Z must be the last character.
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z') && at + 1 == s.size()) {
    offset = 0;
  } else if (at + 6 == s.size() && (s[at] == '+' || s[at] == '-') && s[at + 3] == ':') {
    int64_t oh, om;
    if (!digits(at + 1, 2, oh) || !digits(at + 4, 2, om) || oh > 23 || om > 59) return bad();
    // Example: "-05:30" gives an offset of −19800.
    offset = static_cast<int32_t>((oh * 3600 + om * 60) * (s[at] == '-' ? -1 : 1));
  } else {
    return bad();
  }
  Instant out;
  // Subtracting the offset gives UTC seconds. The offset is kept, so the time is written back in
  // the same zone.
  out.sec = daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec - offset;
  out.nsec = static_cast<int32_t>(nsec);
  out.offset = offset;
  return out;
}

namespace {

// Keys the reader knows. Unknown marks a key whose value is skipped.
enum class Field {
  Unknown,
  Users,
  Groups,
  PasswdUpdated,
  ShadowUpdated,
  GroupUpdated,
  GshadowUpdated,
  Public,
  Private,
  Username,
  Groupname,
  SaltedHash,
  UID,
  GID,
  GECOS,
  HomeDir,
  Shell,
  LastChange,
  Minimum,
  Maximum,
  Warning,
  GracePeriod,
  Expiration,
  Members,
  Admins,
};

// What an open object or array is.
enum class Ctx { Top, UserList, GroupList, User, Group, PubUser, PrivUser, PubGroup, PrivGroup, Strings, Skip };

// folded is compared with foldKey's output; name is the spelling used in error paths.
struct KeyName {
  std::string_view folded;
  Field f;
  std::string_view name;
};
constexpr KeyName kKeys[] = {
    {"users", Field::Users, "Users"},
    {"groups", Field::Groups, "Groups"},
    {"passwdupdated", Field::PasswdUpdated, "PasswdUpdated"},
    {"shadowupdated", Field::ShadowUpdated, "ShadowUpdated"},
    {"groupupdated", Field::GroupUpdated, "GroupUpdated"},
    {"gshadowupdated", Field::GshadowUpdated, "GshadowUpdated"},
    {"public", Field::Public, "Public"},
    {"private", Field::Private, "Private"},
    {"username", Field::Username, "Username"},
    {"groupname", Field::Groupname, "Groupname"},
    {"saltedhash", Field::SaltedHash, "SaltedHash"},
    {"uid", Field::UID, "UID"},
    {"gid", Field::GID, "GID"},
    {"gecos", Field::GECOS, "GECOS"},
    {"homedir", Field::HomeDir, "HomeDir"},
    {"shell", Field::Shell, "Shell"},
    {"lastchange", Field::LastChange, "LastChange"},
    {"minimum", Field::Minimum, "Minimum"},
    {"maximum", Field::Maximum, "Maximum"},
    {"warning", Field::Warning, "Warning"},
    {"graceperiod", Field::GracePeriod, "GracePeriod"},
    {"expiration", Field::Expiration, "Expiration"},
    {"members", Field::Members, "Members"},
    {"admins", Field::Admins, "Admins"},
};

// Keys compare without regard to case: ASCII letters, and the two non-ASCII
// letters that fold to ASCII ones (long s, Kelvin sign).
std::string foldKey(std::string_view k) {
  // Example: "UserName" becomes "username". Other non-ASCII bytes are copied unchanged.
  std::string out;
  out.reserve(k.size());
  for (size_t i = 0; i < k.size(); ++i) {
    char c = k[i];
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (k.substr(i, 2) == "\xC5\xBF") {
      out.push_back('s');
      i += 1;
    } else if (k.substr(i, 3) == "\xE2\x84\xAA") {
      out.push_back('k');
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Which keys count in which object. A key known elsewhere but not here, such as "UID" in a group,
// is treated as unknown and its value skipped.
bool fieldOf(Ctx ctx, Field f) {
  switch (ctx) {
    case Ctx::Top:
      return f == Field::Users || f == Field::Groups || f == Field::PasswdUpdated || f == Field::ShadowUpdated ||
             f == Field::GroupUpdated || f == Field::GshadowUpdated;
    case Ctx::User:
    case Ctx::Group:
      return f == Field::Public || f == Field::Private;
    case Ctx::PubUser:
      return f == Field::Username || f == Field::SaltedHash || f == Field::UID || f == Field::GID ||
             f == Field::GECOS || f == Field::HomeDir || f == Field::Shell;
    case Ctx::PrivUser:
      return f == Field::Username || f == Field::SaltedHash || f == Field::LastChange || f == Field::Minimum ||
             f == Field::Maximum || f == Field::Warning || f == Field::GracePeriod || f == Field::Expiration;
    case Ctx::PubGroup:
      return f == Field::Groupname || f == Field::SaltedHash || f == Field::GID || f == Field::Members;
    case Ctx::PrivGroup:
      return f == Field::Groupname || f == Field::SaltedHash || f == Field::Admins || f == Field::Members;
    default:
      return false;
  }
}

// Gives the spelling of a field for error paths.
std::string_view fieldName(Field f) {
  for (const auto& k : kKeys) {
    if (k.f == f) return k.name;
  }
  return "?";
}

// One frame per open object or array; ctx decides what target is cast to.
struct Frame {
  Ctx ctx;
  void* target = nullptr;  // the record, half or list filled by this frame
  Field pending = Field::Unknown;
  bool havePending = false;  // a key was read and its value not yet
  size_t count = 0;          // elements seen (arrays); depth (Skip)
};

// Fills a SysAuth, a NixUser or a NixGroup from the parser's events,
// checking the shape as it goes.
class Decoder : public nlohmann::json_sax<nlohmann::json> {
 public:
  // The root context and target say what the outermost object fills: Top for a SysAuth, User or
  // Group for a single record.
  Decoder(Ctx root, void* target, AuthStore& store) : rootCtx_(root), rootTarget_(target), store_(store) {}

  const std::string& error() const { return err_; }

  // In a name list, null adds an empty name. For a record in Users or Groups it is an error.
  // Otherwise it clears the pending field through setNull.
  bool null() override {
    if (frames_.empty()) return fail("the document is not an object");
    if (skipping()) return true;
    Frame& f = frames_.back();
    if (f.ctx == Ctx::Strings) {
      static_cast<std::vector<std::string_view>*>(f.target)->emplace_back();
      ++f.count;
      return true;
    }
    if (f.ctx == Ctx::UserList || f.ctx == Ctx::GroupList) return fail("null in place of a record");
    if (!f.havePending) return fail("unexpected null");
    f.havePending = false;
    if (f.pending == Field::Unknown) return true;
    setNull(f);
    return true;
  }

  bool boolean(bool) override { return scalar("a boolean"); }
  bool number_float(double, const std::string&) override { return scalar("a non-integer number"); }
  bool binary(binary_t&) override { return fail("binary value"); }

  bool number_integer(int64_t v) override {
    // Only negative integers (and -0) arrive here.
    if (frames_.empty() || skipping()) return scalar("a negative number");
    if (optDuration(frames_.back()) != nullptr) {
      if (v == NoDuration::absent()) return fail("duration out of range");  // the one value kept for "absent"
      return setDuration(v);
    }
    return scalar("a negative number");
  }

  // A duration must fit int64. UID and GID are stored in the current half. A number anywhere else
  // is refused unless its key is unknown.
  bool number_unsigned(uint64_t v) override {
    if (frames_.empty() || skipping()) return scalar("a number");
    if (optDuration(frames_.back()) != nullptr) {
      if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return fail("duration out of range");
      return setDuration(static_cast<int64_t>(v));
    }
    Frame& f = frames_.back();
    if (!f.havePending || f.pending == Field::Unknown) return scalar("a number");
    if (f.pending == Field::UID || f.pending == Field::GID) {
      f.havePending = false;
      if (f.ctx == Ctx::PubUser) {
        auto* p = static_cast<publicNixUser*>(f.target);
        (f.pending == Field::UID ? p->UID : p->GID) = v;
        return true;
      }
      if (f.ctx == Ctx::PubGroup) {
        static_cast<publicNixGroup*>(f.target)->GID = v;
        return true;
      }
    }
    return scalar("a number");
  }

  // Names and string fields are saved through the store. Time fields are parsed with ParseRFC3339,
  // and any parse error becomes the decoder's error at the current path.
  bool string(string_t& v) override {
    if (frames_.empty() || skipping()) return scalar("a string");
    Frame& f = frames_.back();
    if (f.ctx == Ctx::Strings) {
      static_cast<std::vector<std::string_view>*>(f.target)->push_back(store_.save(v));
      ++f.count;
      return true;
    }
    if (!f.havePending) return fail("unexpected string");
    if (f.pending == Field::Unknown) {
      f.havePending = false;
      return true;
    }
    if (std::string_view* t = stringField(f)) {
      *t = store_.save(v);
      f.havePending = false;
      return true;
    }
    if (Instant* t = instantField(f)) {
      auto i = ParseRFC3339(v);
      if (!i) return fail(i.error().Text());
      *t = *i;
      f.havePending = false;
      return true;
    }
    return fail("a string in place of " + wanted(f.pending));
  }

  // The first object opens the root frame. An object inside Users or Groups creates a record in
  // the store. Public or Private opens the matching half, reusing one already present, so a
  // repeated key fills the same half.
  bool start_object(std::size_t) override {
    if (!deeper()) return false;
    if (frames_.empty()) {
      // A second top-level object after the first has closed is refused.
      if (done_) return fail("more than one document");
      frames_.push_back(Frame{rootCtx_, rootTarget_});
      return true;
    }
    if (skipping()) {
      ++frames_.back().count;
      return true;
    }
    Frame& f = frames_.back();
    if (f.ctx == Ctx::UserList) {
      auto* list = static_cast<std::vector<NixUser*>*>(f.target);
      list->push_back(store_.newUser());
      ++f.count;
      frames_.push_back(Frame{Ctx::User, list->back()});
      return true;
    }
    if (f.ctx == Ctx::GroupList) {
      auto* list = static_cast<std::vector<NixGroup*>*>(f.target);
      list->push_back(store_.newGroup());
      ++f.count;
      frames_.push_back(Frame{Ctx::Group, list->back()});
      return true;
    }
    if (!f.havePending) return fail("unexpected object");
    f.havePending = false;
    if (f.pending == Field::Unknown) return startSkip();
    if (f.ctx == Ctx::User && f.pending == Field::Public) {
      auto& h = static_cast<NixUser*>(f.target)->Public;
      if (!h) h.emplace();
      frames_.push_back(Frame{Ctx::PubUser, &*h});
      return true;
    }
    if (f.ctx == Ctx::User && f.pending == Field::Private) {
      auto& h = static_cast<NixUser*>(f.target)->Private;
      if (!h) h.emplace();
      frames_.push_back(Frame{Ctx::PrivUser, &*h});
      return true;
    }
    if (f.ctx == Ctx::Group && f.pending == Field::Public) {
      auto& h = static_cast<NixGroup*>(f.target)->Public;
      if (!h) h.emplace();
      frames_.push_back(Frame{Ctx::PubGroup, &*h});
      return true;
    }
    if (f.ctx == Ctx::Group && f.pending == Field::Private) {
      auto& h = static_cast<NixGroup*>(f.target)->Private;
      if (!h) h.emplace();
      frames_.push_back(Frame{Ctx::PrivGroup, &*h});
      return true;
    }
    return fail("an object in place of " + wanted(f.pending));
  }

  // Every key, known or not, sets havePending, so the next value is taken by this frame. A
  // repeated key simply fills its field again.
  bool key(string_t& k) override {
    if (skipping()) return true;
    Frame& f = frames_.back();
    std::string folded = foldKey(k);
    f.pending = Field::Unknown;
    for (const auto& known : kKeys) {
      if (known.folded == folded && fieldOf(f.ctx, known.f)) {
        f.pending = known.f;
        break;
      }
    }
    f.havePending = true;
    return true;
  }

  // depth_ drops before end(), matching the increment in deeper.
  bool end_object() override {
    --depth_;
    return end();
  }

  // Arrays are accepted only where a list is expected. A known list key restarts its list, so a
  // repeated "Users" replaces the earlier list instead of adding to it.
  bool start_array(std::size_t) override {
    if (!deeper()) return false;
    if (frames_.empty()) return fail("the document is not an object");
    if (skipping()) {
      ++frames_.back().count;
      return true;
    }
    Frame& f = frames_.back();
    if (f.ctx == Ctx::Strings || f.ctx == Ctx::UserList || f.ctx == Ctx::GroupList) return fail("nested array");
    if (!f.havePending) return fail("unexpected array");
    f.havePending = false;
    if (f.pending == Field::Unknown) return startSkip();
    if (f.ctx == Ctx::Top && f.pending == Field::Users) {
      auto* s = static_cast<SysAuth*>(f.target);
      s->Users.clear();
      frames_.push_back(Frame{Ctx::UserList, &s->Users});
      return true;
    }
    if (f.ctx == Ctx::Top && f.pending == Field::Groups) {
      auto* s = static_cast<SysAuth*>(f.target);
      s->Groups.clear();
      frames_.push_back(Frame{Ctx::GroupList, &s->Groups});
      return true;
    }
    if (auto* list = listField(f)) {
      list->emplace();
      frames_.push_back(Frame{Ctx::Strings, &**list});
      return true;
    }
    return fail("an array in place of " + wanted(f.pending));
  }

  bool end_array() override {
    --depth_;
    return end();
  }

  // Keeps the first error; a failure the Decoder recorded earlier wins over the parser's message.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    if (err_.empty()) err_ = ex.what();
    return false;
  }

 private:
  // Counts one more open array or object; beyond the limit the document is
  // refused, also inside a skipped value.
  bool deeper() {
    if (++depth_ > maxNesting) return fail(ErrNestingTooDeep.Text());
    return true;
  }

  bool skipping() {
    if (frames_.empty() || frames_.back().ctx != Ctx::Skip) return false;
    return true;
  }

  // The value of an unknown key: everything down to its end is ignored
  // (count is the depth of nesting within it).
  bool startSkip() {
    // Example: for "x": {"a": [1]} the count is 1 at the object, 2 at the array, back to 1 after
    // it, and the frame pops at 0.
    frames_.push_back(Frame{Ctx::Skip, nullptr});
    frames_.back().count = 1;
    return true;
  }

  // Pops the frame unless it is a skip frame still inside nested values. Popping the root sets
  // done_.
  bool end() {
    if (frames_.empty()) return fail("unbalanced document");
    Frame& f = frames_.back();
    if (f.ctx == Ctx::Skip && --f.count > 0) return true;
    frames_.pop_back();
    if (frames_.empty()) done_ = true;
    return true;
  }

  // A scalar for an unknown key is dropped. Elsewhere the message says what was found and what was
  // expected.
  bool scalar(const char* what) {
    if (frames_.empty()) return fail("the document is not an object");
    if (skipping()) return true;
    Frame& f = frames_.back();
    if (f.havePending && f.pending == Field::Unknown) {
      f.havePending = false;
      return true;
    }
    if (f.havePending) return fail(std::string(what) + " in place of " + wanted(f.pending));
    if (f.ctx == Ctx::Strings) return fail(std::string(what) + " in place of a name");
    if (f.ctx == Ctx::UserList || f.ctx == Ctx::GroupList) return fail(std::string(what) + " in place of a record");
    return fail(std::string("unexpected ") + what);
  }

  std::string wanted(Field f) const {
    switch (f) {
      case Field::Users:
      case Field::Groups:
        return "a list of records";
      case Field::Public:
      case Field::Private:
        return "a record half";
      case Field::UID:
      case Field::GID:
        return "an unsigned integer id";
      case Field::Minimum:
      case Field::Maximum:
      case Field::Warning:
      case Field::GracePeriod:
        return "an integer count of nanoseconds";
      case Field::Members:
      case Field::Admins:
        return "a list of names";
      case Field::PasswdUpdated:
      case Field::ShadowUpdated:
      case Field::GroupUpdated:
      case Field::GshadowUpdated:
      case Field::LastChange:
      case Field::Expiration:
        return "an RFC 3339 time";
      default:
        return "a string";
    }
  }

  // Maps the pending key to the string member of the current half, or nullptr when the key names
  // no string there.
  std::string_view* stringField(Frame& f) {
    switch (f.ctx) {
      case Ctx::PubUser: {
        auto* p = static_cast<publicNixUser*>(f.target);
        switch (f.pending) {
          case Field::Username:
            return &p->Username;
          case Field::SaltedHash:
            return &p->SaltedHash;
          case Field::GECOS:
            return &p->GECOS;
          case Field::HomeDir:
            return &p->HomeDir;
          case Field::Shell:
            return &p->Shell;
          default:
            return nullptr;
        }
      }
      case Ctx::PrivUser: {
        auto* p = static_cast<privateNixUser*>(f.target);
        if (f.pending == Field::Username) return &p->Username;
        if (f.pending == Field::SaltedHash) return &p->SaltedHash;
        return nullptr;
      }
      case Ctx::PubGroup: {
        auto* p = static_cast<publicNixGroup*>(f.target);
        if (f.pending == Field::Groupname) return &p->Groupname;
        if (f.pending == Field::SaltedHash) return &p->SaltedHash;
        return nullptr;
      }
      case Ctx::PrivGroup: {
        auto* p = static_cast<privateNixGroup*>(f.target);
        if (f.pending == Field::Groupname) return &p->Groupname;
        if (f.pending == Field::SaltedHash) return &p->SaltedHash;
        return nullptr;
      }
      default:
        return nullptr;
    }
  }

  // An instant that must be present (the set's times) or an optional one.
  Instant* instantField(Frame& f) {
    if (f.ctx == Ctx::Top) {
      auto* s = static_cast<SysAuth*>(f.target);
      switch (f.pending) {
        case Field::PasswdUpdated:
          return &s->PasswdUpdated;
        case Field::ShadowUpdated:
          return &s->ShadowUpdated;
        case Field::GroupUpdated:
          return &s->GroupUpdated;
        case Field::GshadowUpdated:
          return &s->GshadowUpdated;
        default:
          return nullptr;
      }
    }
    if (f.ctx == Ctx::PrivUser) {
      auto* p = static_cast<privateNixUser*>(f.target);
      // emplace makes the optional present before the text is parsed into it.
      if (f.pending == Field::LastChange) return &p->LastChange.emplace();
      if (f.pending == Field::Expiration) return &p->Expiration.emplace();
    }
    return nullptr;
  }

  Names* listField(Frame& f) {
    if (f.ctx == Ctx::PubGroup && f.pending == Field::Members) return &static_cast<publicNixGroup*>(f.target)->Members;
    if (f.ctx == Ctx::PrivGroup) {
      auto* p = static_cast<privateNixGroup*>(f.target);
      if (f.pending == Field::Members) return &p->Members;
      if (f.pending == Field::Admins) return &p->Admins;
    }
    return nullptr;
  }

  // Applies only in a private user half, and only while a key waits for its value.
  OptDuration* optDuration(Frame& f) {
    if (f.ctx != Ctx::PrivUser || !f.havePending) return nullptr;
    auto* p = static_cast<privateNixUser*>(f.target);
    switch (f.pending) {
      case Field::Minimum:
        return &p->Minimum;
      case Field::Maximum:
        return &p->Maximum;
      case Field::Warning:
        return &p->Warning;
      case Field::GracePeriod:
        return &p->GracePeriod;
      default:
        return nullptr;
    }
  }

  bool setDuration(int64_t v) {
    Frame& f = frames_.back();
    *optDuration(f) = v;
    f.havePending = false;
    return true;
  }

  // A null value: absent where the field may be absent, the zero value
  // elsewhere.
  void setNull(Frame& f) {
    if (std::string_view* t = stringField(f)) {
      *t = {};
    } else if (auto* d = optDuration(f)) {
      d->reset();
    } else if (auto* l = listField(f)) {
      l->reset();
    } else if (f.ctx == Ctx::Top) {
      auto* s = static_cast<SysAuth*>(f.target);
      if (f.pending == Field::Users) s->Users.clear();
      if (f.pending == Field::Groups) s->Groups.clear();
      // A null for a set-wide time gives the zero Instant.
      if (Instant* i = instantField(f)) *i = Instant{};
    } else if (f.ctx == Ctx::PrivUser && f.pending == Field::LastChange) {
      static_cast<privateNixUser*>(f.target)->LastChange.reset();
    } else if (f.ctx == Ctx::PrivUser && f.pending == Field::Expiration) {
      static_cast<privateNixUser*>(f.target)->Expiration.reset();
    } else if (f.ctx == Ctx::User && f.pending == Field::Public) {
      static_cast<NixUser*>(f.target)->Public.reset();
    } else if (f.ctx == Ctx::User && f.pending == Field::Private) {
      static_cast<NixUser*>(f.target)->Private.reset();
    } else if (f.ctx == Ctx::Group && f.pending == Field::Public) {
      static_cast<NixGroup*>(f.target)->Public.reset();
    } else if (f.ctx == Ctx::Group && f.pending == Field::Private) {
      static_cast<NixGroup*>(f.target)->Private.reset();
    } else if (f.ctx == Ctx::PubUser && f.pending == Field::UID) {
      static_cast<publicNixUser*>(f.target)->UID = 0;
    } else if (f.ctx == Ctx::PubUser && f.pending == Field::GID) {
      static_cast<publicNixUser*>(f.target)->GID = 0;
    } else if (f.ctx == Ctx::PubGroup && f.pending == Field::GID) {
      static_cast<publicNixGroup*>(f.target)->GID = 0;
    }
  }

  // Example: a bad UID in the second user gives "Users[1].Public.UID".
  std::string path() const {
    std::string out;
    for (size_t i = 0; i < frames_.size(); ++i) {
      const Frame& f = frames_[i];
      if (f.ctx == Ctx::UserList || f.ctx == Ctx::GroupList || f.ctx == Ctx::Strings) {
        // Inside an element the count includes it; at the list itself the
        // failing element is the next one.
        bool inside = i + 1 < frames_.size();
        out += fmt::format("[{}]", inside && f.count > 0 ? f.count - 1 : f.count);
        continue;
      }
      if (f.havePending || i + 1 < frames_.size()) {
        // A skipped value has no name of ours; the path ends at its owner.
        if (f.ctx == Ctx::Skip || f.pending == Field::Unknown) break;
        if (!out.empty()) out.push_back('.');
        out.append(fieldName(f.pending));
      }
    }
    return out;
  }

  // Only the first failure is kept, prefixed with the path at that moment. It always returns
  // false, which stops the parse.
  bool fail(std::string what) {
    if (err_.empty()) {
      std::string at = path();
      err_ = at.empty() ? what : at + ": " + what;
    }
    return false;
  }

  Ctx rootCtx_;
  void* rootTarget_;
  AuthStore& store_;
  std::vector<Frame> frames_;
  // Counted even inside skipped values, so deeply nested unknown content still hits the limit.
  size_t depth_ = 0;  // arrays and objects open
  bool done_ = false;
  std::string err_;
};

// sax_parse stops as soon as a handler returns false. Exceptions from the parser or from
// allocation are turned into errors as well.
errs::Status decode(std::string_view text, Ctx root, void* target, AuthStore& store) {
  Decoder d(root, target, store);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &d);
  } catch (const std::exception& e) {
    return errs::Fail(std::string("decoding export: ") + e.what());
  }
  // A false return without a Decoder message gives "invalid document".
  if (!ok) return errs::Fail("decoding export: " + (d.error().empty() ? std::string("invalid document") : d.error()));
  return {};
}

}  // namespace

// Records and strings go into the SysAuth's own store.
errs::Result<SysAuth> DecodeSysAuth(std::string_view text) {
  SysAuth s;
  if (auto st = decode(text, Ctx::Top, &s, *s.store); !st) return std::unexpected(st.error());
  return s;
}

// The user is created in the store before decoding and returned only on success.
errs::Result<NixUser*> DecodeUser(std::string_view text, AuthStore& store) {
  NixUser* u = store.newUser();
  if (auto st = decode(text, Ctx::User, u, store); !st) return std::unexpected(st.error());
  return u;
}

errs::Result<NixGroup*> DecodeGroup(std::string_view text, AuthStore& store) {
  NixGroup* g = store.newGroup();
  if (auto st = decode(text, Ctx::Group, g, store); !st) return std::unexpected(st.error());
  return g;
}

}  // namespace conf
