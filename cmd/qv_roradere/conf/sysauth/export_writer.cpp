#include "cmd/qv_roradere/conf/sysauth/export_writer.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "cmd/qv_roradere/conf/sysauth/pool.hpp"
#include "cmd/qv_roradere/conf/sysauth/time_text.hpp"

namespace conf {
namespace {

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

  char* room(size_t n) {
    if (cap_ - size_ < n) grow(size_ + n);
    return data_ + size_;
  }
  void done(char* end) { size_ = static_cast<size_t>(end - data_); }
  void clear() { size_ = 0; }
  void reserve(size_t n) {
    if (n > cap_) grow(n);
  }
  [[nodiscard]] std::string_view view() const { return {data_, size_}; }

 private:
  static constexpr size_t kMapped = 64 << 10;  // from this size on the buffer is mapped

  void grow(size_t need) {
    size_t cap = std::max<size_t>({cap_ * 2, need, 4096});
    if (cap >= kMapped) {
      cap = (cap + 4095) & ~size_t{4095};
      void* p = nullptr;
      if (cap_ >= kMapped) {
        p = ::mremap(data_, cap_, cap, MREMAP_MAYMOVE);
      } else {
        p = ::mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p != MAP_FAILED && size_ > 0) std::memcpy(p, data_, size_);
      }
      if (p == MAP_FAILED) throw std::bad_alloc();
      if (cap_ < kMapped) std::free(data_);
      data_ = static_cast<char*>(p);
    } else {
      void* p = std::realloc(data_, cap);
      if (p == nullptr) throw std::bad_alloc();
      data_ = static_cast<char*>(p);
    }
    cap_ = cap;
  }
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

char* putString(char* p, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  *p++ = '"';
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t run = 0;  // start of the bytes not yet copied
  size_t i = 0;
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

template <class Int>
char* putInt(char* p, Int v) {
  return std::to_chars(p, p + kIntMax, v).ptr;
}

char* putOptInt(char* p, const std::optional<int64_t>& v) { return v ? putInt(p, *v) : put(p, "null"); }

char* putOptInstant(char* p, const std::optional<Instant>& v) {
  if (!v) return put(p, "null");
  *p++ = '"';
  p = PutRFC3339(p, *v);
  *p++ = '"';
  return p;
}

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

errs::Status checkUser(const NixUser& u) {
  if (!u.Private) return {};
  for (const auto* i : {&u.Private->LastChange, &u.Private->Expiration}) {
    if (*i && !RFC3339Encodable(**i)) return errs::Fail(RFC3339YearError(**i));
  }
  return {};
}

// Writes one user whose instants are encodable.
void writeUser(const NixUser& u, Out& out) {
  size_t max = 600;  // the keys, punctuation, numbers and instants
  if (const auto& p = u.Public) {
    max += stringMax(p->Username.size()) + stringMax(p->SaltedHash.size()) + stringMax(p->GECOS.size()) +
           stringMax(p->HomeDir.size()) + stringMax(p->Shell.size());
  }
  if (const auto& p = u.Private) max += stringMax(p->Username.size()) + stringMax(p->SaltedHash.size());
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

void writeRecord(const NixUser& u, Out& out) { writeUser(u, out); }
void writeRecord(const NixGroup& g, Out& out) { writeGroup(g, out); }

// Writes `text` on its own.
void putText(Out& out, std::string_view text) {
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
  if (list.empty()) {
    putText(lead, "null");
    return {};
  }
  putText(lead, "[");
  if (auto st = sink(lead.view()); !st) return st;
  lead.clear();
  const size_t blocks = (list.size() + kBlock - 1) / kBlock;
  std::atomic<size_t> next{0};
  std::mutex m;
  std::condition_variable turnChanged;
  size_t turn = 0;      // the next block for the sink
  bool stop = false;    // a sink failure or an exception ends the work
  errs::Status result;  // the sink's failure
  auto work = [&](size_t, size_t w) {
    Out& o = bufs[w];
    for (size_t b = next.fetch_add(1); b < blocks; b = next.fetch_add(1)) {
      try {
        o.clear();
        o.reserve(kBlockBytes);
        const size_t to = std::min(list.size(), (b + 1) * kBlock);
        for (size_t i = b * kBlock; i < to; ++i) {
          if (i > 0) putText(o, ",");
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
      turnChanged.wait(g, [&] { return turn == b || stop; });
      if (stop) return;
      if (auto st = sink(o.view()); !st) {
        result = st;
        stop = true;
      }
      ++turn;
      turnChanged.notify_all();
      if (stop) return;
    }
  };
  const size_t workers = std::min(bufs.size(), blocks);
  ParallelForWorkers(workers, work, workers);
  if (!result) return result;
  putText(lead, "]");
  return {};
}

errs::Status checkInstants(const SysAuth& s) {
  for (const OptInstant* i : {&s.PasswdUpdated, &s.ShadowUpdated, &s.GroupUpdated, &s.GshadowUpdated}) {
    if (*i && !RFC3339Encodable(**i)) return errs::Fail(RFC3339YearError(**i));
  }
  for (const NixUser* u : s.Users) {
    if (u == nullptr) continue;
    if (auto st = checkUser(*u); !st) return st;
  }
  return {};
}

}  // namespace

errs::Status EncodeUser(const NixUser& u, std::string& out) {
  if (auto st = checkUser(u); !st) return st;
  Out o;
  writeUser(u, o);
  out.append(o.view());
  return {};
}

errs::Status EncodeGroup(const NixGroup& g, std::string& out) {
  Out o;
  writeGroup(g, o);
  out.append(o.view());
  return {};
}

errs::Status EncodeSysAuth(const SysAuth& s, const Sink& sink) {
  if (auto st = checkInstants(s); !st) return st;
  std::vector<Out> bufs(std::min<size_t>(defaultWorkers(), 4));
  Out lead;
  putText(lead, "{\"Users\":");
  if (auto st = encodeList(s.Users, lead, bufs, sink); !st) return st;
  putText(lead, ",\"Groups\":");
  if (auto st = encodeList(s.Groups, lead, bufs, sink); !st) return st;
  const std::pair<std::string_view, const OptInstant*> times[] = {{",\"PasswdUpdated\":", &s.PasswdUpdated},
                                                                  {",\"ShadowUpdated\":", &s.ShadowUpdated},
                                                                  {",\"GroupUpdated\":", &s.GroupUpdated},
                                                                  {",\"GshadowUpdated\":", &s.GshadowUpdated}};
  for (const auto& [key, t] : times) {
    putText(lead, key);
    char* w = lead.room(kRFC3339Max + 2);
    lead.done(putOptInstant(w, *t));
  }
  putText(lead, "}");
  return sink(lead.view());
}

errs::Result<std::string> MarshalSysAuth(const SysAuth& s) {
  std::string out;
  auto st = EncodeSysAuth(s, [&out](std::string_view piece) -> errs::Status {
    out.append(piece);
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

}  // namespace conf
