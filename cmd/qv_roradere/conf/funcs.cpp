#include "cmd/qv_roradere/conf/funcs.hpp"

#include <fcntl.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "cmd/qv_roradere/conf/funcs_nixgroup.hpp"
#include "cmd/qv_roradere/conf/pool.hpp"
#include "cmd/qv_roradere/conf/text.hpp"
#include "logging/fatal.hpp"
#include "multierr/multierr.hpp"
#include "paths/paths.hpp"

namespace conf {
namespace {

// Calls at(i) for every position i of `delim` in `s`, in order, until it
// returns false; false then. Account lines are short and split often, so
// the bytes are compared sixteen at a time where the processor can.
template <class F>
bool forEachOf(std::string_view s, char delim, F at) {
  const char* p = s.data();
  const size_t n = s.size();
  size_t i = 0;
#ifdef __SSE2__
  const __m128i want = _mm_set1_epi8(delim);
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
    if (p[i] == delim && !at(i)) return false;
  }
  return true;
}

// Splits `line` on ':' into exactly N fields (empty ones kept).
template <size_t N>
bool splitFields(std::string_view line, std::array<std::string_view, N>& out) {
  size_t field = 0;
  size_t start = 0;
  bool ok = forEachOf(line, ':', [&](size_t pos) {
    if (field + 1 == N) return false;  // one field too many
    out[field++] = line.substr(start, pos - start);
    start = pos + 1;
    return true;
  });
  if (!ok || field + 1 != N) return false;
  out[N - 1] = line.substr(start);
  return true;
}

// A member or administrator list: absent when empty, else every
// comma-separated entry, empty ones included.
Names splitList(std::string_view field) {
  if (field.empty()) return std::nullopt;
  size_t commas = 0;
  (void)forEachOf(field, ',', [&](size_t) {
    ++commas;
    return true;
  });
  std::vector<std::string_view> out;
  out.reserve(commas + 1);
  size_t start = 0;
  (void)forEachOf(field, ',', [&](size_t pos) {
    out.push_back(field.substr(start, pos - start));
    start = pos + 1;
    return true;
  });
  out.push_back(field.substr(start));
  return out;
}

enum class IntError { Syntax, Range };

// A decimal integer with an optional sign, within the signed 64-bit range.
std::expected<int64_t, IntError> parseInt(std::string_view s) {
  std::string_view d = s;
  bool plus = !d.empty() && d[0] == '+';
  if (plus) d.remove_prefix(1);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(d.data(), d.data() + d.size(), v);
  bool whole = ptr == d.data() + d.size() && !d.empty() && !(plus && d[0] == '-');
  if (whole && ec == std::errc::result_out_of_range) return std::unexpected(IntError::Range);
  if (!whole || ec != std::errc()) return std::unexpected(IntError::Syntax);
  return v;
}

// An id field; `what` names it in the error.
errs::Result<uint64_t> parseID(std::string_view s, std::string_view what) {
  auto v = parseInt(s);
  if (!v) {
    return errs::Fail(fmt::format("parsing {} \"{}\": {}", what, s,
                                  v.error() == IntError::Range ? "value out of range" : "invalid syntax"));
  }
  return static_cast<uint64_t>(*v);
}

constexpr int64_t kMaxDays = 106751;  // the most whole days whose nanoseconds fit 64 bits

errs::Result<int64_t> dayCount(std::string_view s, std::string_view what) {
  auto n = parseInt(s);
  if (!n && n.error() == IntError::Syntax) return errs::Fail(fmt::format("parsing {} \"{}\": invalid syntax", what, s));
  if (!n || *n < -kMaxDays || *n > kMaxDays) {
    return errs::Fail(
        fmt::format("parsing {} \"{}\": value out of range (-{} to {} days)", what, s, kMaxDays, kMaxDays));
  }
  return *n * nanosPerDay;
}

// An ageing field: absent when empty, else a day count.
errs::Status optionalDays(std::string_view s, std::string_view what, OptDuration& out) {
  if (s.empty()) return {};
  auto d = dayCount(s, what);
  if (!d) return std::unexpected(d.error());
  out = *d;
  return {};
}

errs::Status optionalDate(std::string_view s, std::string_view what, OptInstant& out) {
  if (s.empty()) return {};
  auto d = dayCount(s, what);
  if (!d) return std::unexpected(d.error());
  out = LocalInstant(UnixEpoch().sec + *d / 1'000'000'000, 0);
  return {};
}

}  // namespace

errs::Result<int64_t> nixStrToDuration(std::string_view s) { return dayCount(s, "day count"); }

errs::Result<publicNixUser> publicUserFromString(std::string_view line) {
  std::array<std::string_view, 7> f;
  if (!splitFields(TrimSpace(line), f)) return errs::Fail(errs::ErrBadPubUser);
  auto uid = parseID(f[2], "UID");
  if (!uid) return std::unexpected(uid.error());
  auto gid = parseID(f[3], "GID");
  if (!gid) return std::unexpected(gid.error());
  publicNixUser u;
  u.Username = f[0];
  u.SaltedHash = f[1];
  u.UID = *uid;
  u.GID = *gid;
  u.GECOS = f[4];
  u.HomeDir = f[5];
  u.Shell = f[6];
  return u;
}

errs::Result<privateNixUser> privateUserFromString(std::string_view line) {
  std::array<std::string_view, 9> f;
  if (!splitFields(TrimSpace(line), f)) return errs::Fail(errs::ErrBadPrivUser);
  privateNixUser u;
  errs::Status st = optionalDate(f[2], "last change", u.LastChange);
  if (st) st = optionalDays(f[3], "minimum age", u.Minimum);
  if (st) st = optionalDays(f[4], "maximum age", u.Maximum);
  if (st) st = optionalDays(f[5], "warning period", u.Warning);
  if (st) st = optionalDays(f[6], "inactivity period", u.GracePeriod);
  if (st) st = optionalDate(f[7], "expiration", u.Expiration);
  if (!st) return std::unexpected(st.error());
  u.Username = f[0];
  u.SaltedHash = f[1];
  u.reserved = f[8];
  return u;
}

errs::Result<publicNixGroup> publicGroupFromString(std::string_view line) {
  std::array<std::string_view, 4> f;
  if (!splitFields(TrimSpace(line), f)) return errs::Fail(errs::ErrBadPubGrp);
  auto gid = parseID(f[2], "GID");
  if (!gid) return std::unexpected(gid.error());
  publicNixGroup g;
  g.Groupname = f[0];
  g.SaltedHash = f[1];
  g.GID = *gid;
  g.Members = splitList(f[3]);
  return g;
}

errs::Result<privateNixGroup> privateGroupFromString(std::string_view line) {
  std::array<std::string_view, 4> f;
  if (!splitFields(line, f)) return errs::Fail(errs::ErrBadPrivGrp);
  privateNixGroup g;
  g.Groupname = f[0];
  g.SaltedHash = f[1];
  g.Admins = splitList(f[2]);
  g.Members = splitList(f[3]);
  return g;
}

namespace {

// A read-only private mapping of a whole file.
class Mapping {
 public:
  Mapping(void* p, size_t n) : p_(p), n_(n) {}
  ~Mapping() { ::munmap(p_, n_); }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  [[nodiscard]] std::string_view view() const { return {static_cast<const char*>(p_), n_}; }

 private:
  void* p_;
  size_t n_;
};

}  // namespace

errs::Result<LocalFile> getLocalFile(std::string path) {
  if (auto st = paths::RealPath(path); !st) return std::unexpected(st.error());
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errs::Fail(errs::FromErrno("open " + path, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat sb {};
  if (::fstat(fd, &sb) != 0) return errs::Fail(errs::FromErrno("stat " + path, errno));
  LocalFile out;
  out.modified = LocalInstant(sb.st_mtim.tv_sec, static_cast<int32_t>(sb.st_mtim.tv_nsec));
  // A regular file is mapped: its pages are already in the page cache, and
  // copying them into fresh memory costs more than all the parsing. The
  // account tools replace the files by renaming new ones into place, so the
  // mapped file itself does not change while it is read.
  if (S_ISREG(sb.st_mode) && sb.st_size > 0) {
    const size_t n = static_cast<size_t>(sb.st_size);
    void* p = ::mmap(nullptr, n, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) return errs::Fail(errs::FromErrno("mmap " + path, errno));
    auto m = std::make_shared<const Mapping>(p, n);
    out.content = m->view();
    out.owner = std::move(m);
    out.mapped = true;
    return out;
  }
  // Anything else is read as it comes.
  auto buf = std::make_shared<std::string>();
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errs::Fail(errs::FromErrno("read " + path, errno));
    if (n == 0) break;
    buf->append(chunk, static_cast<size_t>(n));
  }
  out.content = *buf;
  out.owner = std::move(buf);
  return out;
}

namespace {

// Takes the whole pages within [from, to) of a read-only file mapping out
// of this process's memory. Nothing is lost: touched again, a page is
// mapped again from the file cache.
void dropPages(const char* from, const char* to) {
  static const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t a = (reinterpret_cast<uintptr_t>(from) + page - 1) & ~(page - 1);
  const uintptr_t b = reinterpret_cast<uintptr_t>(to) & ~(page - 1);
  if (a < b) (void)::madvise(reinterpret_cast<void*>(a), b - a, MADV_DONTNEED);
}

// Calls emit(half, line) for every line of `piece` (lines separated by
// "\n", no trailing one) in order; the first line that fails stops the
// piece with its error. With `drop` (the piece is part of a file mapping
// whose text the caller will hardly read again) the pages behind the lines
// read are dropped as the reading goes on.
template <class Parser, class Emit>
errs::Status parsePiece(std::string_view piece, Parser parse, Emit emit, bool drop = false) {
  constexpr size_t kDropEvery = 1 << 20;
  const char* kept = piece.data();  // pages from here on are still mapped
  size_t start = 0;
  for (;;) {
    size_t end = piece.find('\n', start);
    std::string_view line = piece.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    auto h = parse(line);
    if (!h) return std::unexpected(h.error());
    emit(std::move(*h), line);
    if (end == std::string_view::npos) break;
    start = end + 1;
    if (drop && static_cast<size_t>(piece.data() + start - kept) >= kDropEvery) {
      dropPages(kept, piece.data() + start);
      kept = piece.data() + start;
    }
  }
  if (drop) dropPages(kept, piece.data() + piece.size());
  return {};
}

// Calls emit(half, line) for every line of a file's `content` in order; the
// first line that fails stops the file with its error.
template <class Parser, class Emit>
errs::Status parseLines(std::string_view content, Parser parse, Emit emit) {
  if (content.empty()) return errs::Fail(errs::ErrEmptyFile);
  return parsePiece(TrimSpace(content), parse, emit);
}

// The lines of `piece`: one more than its line feeds.
size_t countLines(std::string_view piece) {
  size_t n = 1;
  if (piece.empty()) return n;
  const char* p = piece.data();
  const char* end = p + piece.size();
  while ((p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)))) != nullptr) {
    ++n;
    ++p;
  }
  return n;
}

template <class Half, class Parser>
errs::Result<std::vector<Half>> parseFile(std::string_view content, Parser parse) {
  std::vector<Half> out;
  out.reserve(countLines(content));
  auto st = parseLines(content, parse, [&out](Half&& h, std::string_view) { out.push_back(std::move(h)); });
  if (!st) return std::unexpected(st.error());
  return out;
}

}  // namespace

errs::Result<std::vector<publicNixUser>> getPasswd(std::string_view content) {
  return parseFile<publicNixUser>(content, publicUserFromString);
}
errs::Result<std::vector<privateNixUser>> getShadow(std::string_view content) {
  return parseFile<privateNixUser>(content, privateUserFromString);
}
errs::Result<std::vector<publicNixGroup>> getGroup(std::string_view content) {
  return parseFile<publicNixGroup>(content, publicGroupFromString);
}
errs::Result<std::vector<privateNixGroup>> getGshadow(std::string_view content) {
  return parseFile<privateNixGroup>(content, privateGroupFromString);
}

namespace {

// A small set of names (the configured group names).
class NameSet {
 public:
  explicit NameSet(size_t n) {
    size_t cap = 16;
    while (cap < n * 2) cap *= 2;  // load factor at most 1/2
    slots_.resize(cap);
    used_.resize(cap, 0);
  }
  void insert(std::string_view name) {
    for (size_t i = slot(name);; i = (i + 1) & (slots_.size() - 1)) {
      if (!used_[i]) {
        used_[i] = 1;
        slots_[i] = name;
        return;
      }
      if (slots_[i] == name) return;
    }
  }
  [[nodiscard]] bool contains(std::string_view name) const {
    for (size_t i = slot(name);; i = (i + 1) & (slots_.size() - 1)) {
      if (!used_[i]) return false;
      if (slots_[i] == name) return true;
    }
  }

 private:
  size_t slot(std::string_view name) const { return HashName(name) & (slots_.size() - 1); }
  std::vector<std::string_view> slots_;
  std::vector<uint8_t> used_;
};

// The backup group names of `c` (Groups and AdminGroups); none when the
// configuration names no group at all, so that nothing is narrowed.
std::optional<NameSet> backupGroupNames(const Config& c) {
  bool noGroups = !c.Groups || c.Groups->empty();
  if (noGroups && c.AdminGroups.empty() && c.ExportGroups.empty()) return std::nullopt;
  NameSet names(c.AdminGroups.size() + (c.Groups ? c.Groups->size() : 0));
  if (c.Groups) {
    for (const auto& n : *c.Groups) names.insert(n);
  }
  for (const auto& n : c.AdminGroups) names.insert(n);
  return names;
}

std::string_view keyOf(const NixUser& u) { return u.Public->Username; }
std::string_view keyOf(const NixGroup& g) { return g.Public->Groupname; }

// Enters every record of `list` in `table`; a name on a later line takes
// over the entry. Returns the records whose entry was taken over.
template <class Rec, class Map>
std::vector<Rec*> enterAll(const std::vector<Rec*>& list, Map& table) {
  table.reserve(list.size());
  std::vector<Rec*> earlier;
  for (Rec* r : list) {
    if (Rec* old = table.put(r)) earlier.push_back(old);
  }
  return earlier;
}

// After the private halves went to the records in the table: records of a
// repeated name take the halves of its last line, and records without a
// private half are left out of the list (and the table).
template <class Rec, class Map>
void finishJoin(std::vector<Rec*>& list, Map& table, const std::vector<Rec*>& earlier, logging::Logger* log,
                std::string_view what, std::string_view privFile) {
  for (Rec* r : earlier) {
    Rec* last = table.find(keyOf(*r));
    r->Public = last->Public;
    r->Private = last->Private;
  }
  size_t kept = 0;
  bool leftOut = false;
  for (Rec* r : list) {
    if (!r->Private) {
      if (log != nullptr) {
        (void)log->Warning("conf.getUsersGroups: {} '{}' has no {} line; left out.", what, keyOf(*r), privFile);
      }
      leftOut = true;
      continue;
    }
    list[kept++] = r;
  }
  list.resize(kept);
  if (leftOut) {
    table = Map();
    table.reserve(list.size());
    for (Rec* r : list) table.put(r);
  }
}

// Splits the lines of `content` into about `parts` pieces of whole lines,
// in order.
std::vector<std::string_view> splitPieces(std::string_view content, size_t parts) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t k = 1; k < parts; ++k) {
    size_t at = std::max(start, content.size() / parts * k);
    size_t nl = content.find('\n', at);
    if (nl == std::string_view::npos) break;
    out.push_back(content.substr(start, nl - start));
    start = nl + 1;
  }
  out.push_back(content.substr(start));
  return out;
}

// One file being read: its pieces of whole lines and the outcome of each.
struct FileRead {
  std::vector<std::string_view> pieces;
  std::vector<errs::Status> status;

  FileRead(std::string_view content, size_t parts) {
    if (content.empty()) {
      status.emplace_back(errs::Fail(errs::ErrEmptyFile));
      return;
    }
    pieces = splitPieces(TrimSpace(content), parts);
    status.resize(pieces.size());
  }
  // The error of the file's first failing line.
  [[nodiscard]] std::optional<errs::Error> error() const {
    for (const auto& st : status) {
      if (!st) return st.error();
    }
    return std::nullopt;
  }
};

// The records made from each piece of a file, joined in file order.
template <class Rec>
std::vector<Rec*> joinPieces(std::vector<std::vector<Rec*>>& parts) {
  if (parts.size() == 1) return std::move(parts[0]);
  size_t n = 0;
  for (const auto& p : parts) n += p.size();
  std::vector<Rec*> out;
  out.reserve(n);
  for (auto& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
    std::vector<Rec*>().swap(p);
  }
  return out;
}

// Shadow lines are ordered by their piece (high bits) and their line in it.
constexpr unsigned kLineBits = 27;
constexpr uint32_t kMaxLinesPerPiece = (uint32_t{1} << kLineBits) - 1;

struct Contents {
  std::array<std::string_view, 4> text;  // passwd, shadow, group, gshadow
  std::array<bool, 4> drop{};            // the file's pages may be dropped as it is read
};

// Reads the four contents into `s`. The passwd and shadow files, the large
// ones on a host with many users, are read in pieces by several threads;
// the group and gshadow files by one thread each. Round one makes the
// records from the passwd and group lines; then the name tables are built
// (and the gshadow halves go into the groups); then round two puts the
// shadow halves straight into the records of their names. No table of
// private halves is ever built.
//
// With `detail` Records or Names the set gets its lists and its name tables only:
// no id tables and no links between records. With `keepGroups` as well,
// only the groups of those names are read into the set (every line is
// still checked), and the group table holds only them.
errs::Result<SysAuth> readAndJoin(SysAuth s, const Contents& in, logging::Logger* log, Detail detail,
                                  const NameSet* keepGroups = nullptr) {
  AuthStore& store = *s.store;
  const size_t workers = std::max<size_t>(1, std::min(defaultWorkers(), AuthStore::kLanes));
  const size_t parts = workers == 1 ? 1 : workers * 2;  // small pieces keep the threads evenly busy
  FileRead passwd(in.text[0], parts);
  FileRead shadow(in.text[1], parts);
  FileRead group(in.text[2], 1);
  FileRead gshadow(in.text[3], 1);
  static_assert(AuthStore::kLanes * 2 < (size_t{1} << (32 - kLineBits)), "piece numbers must fit");

  // Round one: the group file first, as one task, then the passwd pieces.
  // Records come from the lane of the thread that makes them, into lists
  // sized by a count of the piece's lines.
  const bool allGroups = keepGroups == nullptr;
  std::vector<std::vector<NixUser*>> userParts(passwd.pieces.size());
  std::vector<std::vector<NixGroup*>> groupParts(group.pieces.size());
  ParallelForWorkers(
      group.pieces.size() + passwd.pieces.size(),
      [&](size_t t, size_t w) {
        if (t < group.pieces.size()) {
          auto& out = groupParts[t];
          if (allGroups) out.reserve(countLines(group.pieces[t]));
          group.status[t] = parsePiece(
              group.pieces[t], publicGroupFromString,
              [&](publicNixGroup&& h, auto) {
                if (!allGroups && !keepGroups->contains(h.Groupname)) return;
                NixGroup* g = store.newGroup(w);
                g->Public = std::move(h);
                out.push_back(g);
              },
              in.drop[2]);
          return;
        }
        t -= group.pieces.size();
        auto& out = userParts[t];
        out.reserve(countLines(passwd.pieces[t]));
        passwd.status[t] = parsePiece(
            passwd.pieces[t], publicUserFromString,
            [&](publicNixUser&& h, auto) {
              NixUser* u = store.newUser(w);
              u->Public = std::move(h);
              out.push_back(u);
            },
            in.drop[0]);
      },
      workers);
  const bool haveUsers = !passwd.error();
  const bool haveGroups = !group.error();

  UserMap users;
  GroupMap groups;
  std::vector<NixUser*> earlierUsers;
  std::vector<NixGroup*> earlierGroups;
  // The user table is built on one thread while the other builds the group
  // table and puts the gshadow halves into the groups.
  ParallelFor(
      2,
      [&](size_t i) {
        if (i == 0) {
          if (!haveUsers) return;
          s.Users = joinPieces(userParts);
          earlierUsers = enterAll(s.Users, users);
          return;
        }
        if (haveGroups) {
          s.Groups = joinPieces(groupParts);
          earlierGroups = enterAll(s.Groups, groups);
        }
        for (size_t t = 0; t < gshadow.pieces.size(); ++t) {
          gshadow.status[t] = parsePiece(
              gshadow.pieces[t], privateGroupFromString,
              [&](privateNixGroup&& h, auto) {
                if (!haveGroups) return;
                if (NixGroup* g = groups.find(h.Groupname)) g->Private = std::move(h);  // a later line replaces
              },
              in.drop[3]);
        }
      },
      workers);

  // Round two. Pieces of the shadow file run at the same time, and a name
  // may be on lines of several pieces, where the last line must win. So a
  // line claims its user's table slot with its place in the file (piece,
  // then line in the piece): the first claim puts its half in at once; a
  // later line that outbids a claim is kept aside and put in after the
  // round, and a line outbid already is ignored.
  // Without records (their file failed) the lines are still checked.
  std::vector<std::atomic<uint32_t>> claims(haveUsers ? users.slots() : 0);
  std::vector<std::vector<std::pair<std::string_view, uint32_t>>> aside(shadow.pieces.size());
  ParallelForWorkers(
      shadow.pieces.size(),
      [&](size_t t, size_t) {
        uint32_t number = static_cast<uint32_t>(t) << kLineBits;  // the piece's first line is number + 1
        bool tooMany = false;
        shadow.status[t] = parsePiece(
            shadow.pieces[t], privateUserFromString,
            [&](privateNixUser&& h, std::string_view line) {
              if ((number & kMaxLinesPerPiece) == kMaxLinesPerPiece) tooMany = true;  // no account file is that long
              if (tooMany || !haveUsers) return;
              const uint32_t mine = ++number;  // above 0, which is "no claim"
              const size_t slot = users.slotOf(h.Username);
              if (slot == UserMap::npos) return;
              uint32_t seen = claims[slot].load(std::memory_order_relaxed);
              do {
                if (seen > mine) return;  // a later line of this name claimed it already
              } while (!claims[slot].compare_exchange_weak(seen, mine, std::memory_order_relaxed));
              if (seen == 0) {
                users.at(slot)->Private = std::move(h);
              } else {
                aside[t].emplace_back(line, mine);
              }
            },
            in.drop[1]);
        if (tooMany && shadow.status[t]) shadow.status[t] = errs::Fail("the shadow file has too many lines");
      },
      workers);
  for (const auto& lines : aside) {
    for (const auto& [line, number] : lines) {
      auto h = privateUserFromString(line);  // parsed fine once already
      const size_t slot = users.slotOf(h->Username);
      if (claims[slot].load(std::memory_order_relaxed) == number) users.at(slot)->Private = std::move(*h);
    }
  }

  // Errors in file order: passwd, shadow, group, gshadow.
  auto agg = multierr::NewMultiError();
  bool failed = false;
  for (const auto& e : {passwd.error(), shadow.error(), group.error(), gshadow.error()}) {
    if (!e) continue;
    agg->AddError(*e);
    failed = true;
  }
  if (failed) return errs::Fail(multierr::AsError(agg));

  s.userNamesDistinct = earlierUsers.empty();
  finishJoin(s.Groups, groups, earlierGroups, log, "Group", "gshadow");
  s.groupMap = std::move(groups);
  if (detail != Detail::Linked) {
    for (NixGroup* g : s.Groups) {
      g->Public->group = g;
      g->Private->group = g;
    }
    finishJoin(s.Users, users, earlierUsers, log, "User", "shadow");
    s.userMap = std::move(users);
    for (NixUser* u : s.Users) {
      u->Public->user = u;
      u->Private->user = u;
    }
    return s;
  }
  s.gidMap.emplace();
  s.gidMap->reserve(s.Groups.size());
  for (NixGroup* g : s.Groups) {
    g->Public->group = g;
    g->Private->group = g;
    s.gidMap->put(g);  // a later group with the same GID replaces
  }

  finishJoin(s.Users, users, earlierUsers, log, "User", "shadow");
  s.userMap = std::move(users);
  s.uidMap.emplace();
  s.uidMap->reserve(s.Users.size());
  for (NixUser* u : s.Users) {
    u->Public->user = u;
    u->Private->user = u;
    u->primaryGroup = s.gidMap->find(u->Public->GID);
    s.uidMap->put(u);
  }

  // Link every group with its users. Users are indexed by primary GID once,
  // instead of a scan of all users per group.
  std::vector<std::pair<uint64_t, NixUser*>> byGid;
  byGid.reserve(s.userMap->size());
  s.userMap->forEach([&byGid](NixUser* u) { byGid.emplace_back(u->Public->GID, u); });
  std::sort(byGid.begin(), byGid.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<NixUser*> primary;
  for (NixGroup* g : s.Groups) {
    uint64_t gid = g->Public->GID;
    auto lo = std::lower_bound(byGid.begin(), byGid.end(), gid, [](const auto& e, uint64_t v) { return e.first < v; });
    primary.clear();
    for (auto it = lo; it != byGid.end() && it->first == gid; ++it) primary.push_back(it->second);
    associateWith(*g, *s.userMap, primary);
  }
  return s;
}

}  // namespace

errs::Result<SysAuth> getUsersGroups(std::string_view passwd, std::string_view shadow, std::string_view group,
                                     std::string_view gshadow, logging::Logger* log) {
  // The records view the contents, so the set keeps its own copy.
  SysAuth s;
  Contents in;
  const std::array<std::string_view, 4> given = {passwd, shadow, group, gshadow};
  for (size_t i = 0; i < 4; ++i) in.text[i] = s.store->keep(std::string(given[i]));
  return readAndJoin(std::move(s), in, log, Detail::Linked);
}

namespace {

errs::Result<SysAuth> readLocal(const AuthPaths& p, logging::Logger* log, Detail detail, const NameSet* keepGroups) {
  SysAuth s;
  Contents in;
  std::array<Instant, 4> times;
  const std::array<const std::string*, 4> names = {&p.passwd, &p.shadow, &p.group, &p.gshadow};
  for (size_t i = 0; i < 4; ++i) {
    auto f = getLocalFile(*names[i]);
    if (!f) return std::unexpected(f.error());
    times[i] = f->modified;
    in.text[i] = f->content;
    // Files whose text the caller will hardly read again leave memory as
    // they are read: the private halves' when only names are wanted, the
    // group files' when only a few groups are kept.
    in.drop[i] = f->mapped && ((detail == Detail::Names && (i == 1 || i == 3)) || (keepGroups != nullptr && i >= 2));
    s.store->hold(std::move(f->owner));
  }
  auto r = readAndJoin(std::move(s), in, log, detail, keepGroups);
  if (!r) return r;
  r->PasswdUpdated = times[0];
  r->ShadowUpdated = times[1];
  r->GroupUpdated = times[2];
  r->GshadowUpdated = times[3];
  return r;
}

}  // namespace

errs::Result<SysAuth> getLocalSysAuth(const AuthPaths& p, logging::Logger* log, Detail detail) {
  return readLocal(p, log, detail, nullptr);
}

namespace {

// Marks in `sel` (one entry per user of `users`) the users named in the
// member lists of `groups`, walking each list alongside the users. Member
// lists name users in the order they were added, which is normally the
// order of the passwd file, so one pass settles them. Returns false when a
// list is not in that order (or names an unknown user); then the marks are
// incomplete. Only exact for a list without repeated names.
bool markMembersInOrder(const std::vector<NixUser*>& users, const std::vector<NixGroup*>& groups,
                        std::vector<uint8_t>& sel) {
  std::vector<std::pair<const std::vector<std::string_view>*, size_t>> lists;  // member list, next member
  for (const NixGroup* g : groups) {
    if (g->Public->Members && !g->Public->Members->empty()) lists.emplace_back(&*g->Public->Members, 0);
  }
  if (lists.empty()) return true;
  for (size_t i = 0; i < users.size(); ++i) {
    const NixUser* u = users[i];
    if (u == nullptr || !u->Public) continue;
    for (auto& [members, next] : lists) {
      if (next < members->size() && (*members)[next] == u->Public->Username) {
        sel[i] = 1;
        ++next;
      }
    }
  }
  for (const auto& [members, next] : lists) {
    if (next != members->size()) return false;
  }
  return true;
}

// Marks the users named in the member lists of `groups` through a name
// table (built here for a set without one), and with `implicit` the users
// that share a name with one of the groups' implicit members.
void markMembersByName(const SysAuth& s, const std::vector<NixGroup*>& groups, bool implicit,
                       std::vector<uint8_t>& sel) {
  std::optional<UserMap> own;
  if (!s.userMap) {
    own.emplace();
    own->reserve(s.Users.size());
    for (NixUser* u : s.Users) {
      if (u != nullptr && u->Public) own->put(u);
    }
  }
  const UserMap& names = s.userMap ? *s.userMap : *own;
  std::vector<uint8_t> named(names.slots(), 0);  // per slot of `names`
  auto mark = [&](std::string_view n) {
    if (size_t i = names.slotOf(n); i != UserMap::npos) named[i] = 1;
  };
  for (const NixGroup* g : groups) {
    if (g->Public->Members) {
      for (std::string_view n : *g->Public->Members) mark(n);
    }
    if (!implicit) continue;
    for (const NixUser* u : g->implicitMembers) {
      if (u != nullptr && u->Public) mark(u->Public->Username);
    }
  }
  for (size_t k = 0; k < s.Users.size(); ++k) {
    const NixUser* u = s.Users[k];
    if (u == nullptr || !u->Public) continue;
    size_t i = names.slotOf(u->Public->Username);
    if (i != UserMap::npos && named[i] != 0) sel[k] = 1;
  }
}

// Narrows `s` to the groups named in `c` and their users. With `byGid` a
// user belongs to a group it has as primary group by its GID (a set read
// without links); else by the group's implicit members.
void narrow(SysAuth& s, const Config& c, bool byGid) {
  const std::optional<NameSet> groupNames = backupGroupNames(c);
  if (!groupNames) return;

  std::vector<NixGroup*> groups;
  std::vector<uint64_t> gids;
  std::vector<const NixUser*> implicit;
  for (NixGroup* g : s.Groups) {
    if (!g->Public || !groupNames->contains(g->Public->Groupname)) continue;
    groups.push_back(g);
    gids.push_back(g->Public->GID);
    if (!byGid) implicit.insert(implicit.end(), g->implicitMembers.begin(), g->implicitMembers.end());
  }
  std::sort(gids.begin(), gids.end());
  std::sort(implicit.begin(), implicit.end());

  // Walking the lists in order is exact when no login name repeats; then
  // an implicit member is also known by its record alone.
  std::vector<uint8_t> sel(s.Users.size(), 0);
  const bool inOrder = s.userNamesDistinct && markMembersInOrder(s.Users, groups, sel);
  if (!inOrder) markMembersByName(s, groups, !byGid, sel);
  size_t kept = 0;
  for (size_t k = 0; k < s.Users.size(); ++k) {
    NixUser* u = s.Users[k];
    if (u == nullptr || !u->Public) continue;
    bool in = sel[k] != 0;
    if (!in && byGid) in = std::binary_search(gids.begin(), gids.end(), u->Public->GID);
    if (!in && !byGid && inOrder) in = std::binary_search(implicit.begin(), implicit.end(), u);
    if (in) s.Users[kept++] = u;
  }
  s.Users.resize(kept);
  s.Groups = std::move(groups);
}

}  // namespace

void filterSysAuth(SysAuth& s, const Config& c) { narrow(s, c, false); }

errs::Result<SysAuth> exportLocked(const Config& c, bool filtered, const AuthPaths& p, Detail detail) {
  // A narrowed set of records only is for printing, so the groups that are
  // left out are not even made.
  std::optional<NameSet> keep;
  if (filtered && detail != Detail::Linked) keep = backupGroupNames(c);
  auto s = readLocal(p, c.log, detail, keep ? &*keep : nullptr);
  if (!s) return s;
  if (filtered) narrow(*s, c, detail != Detail::Linked);
  return s;
}

errs::Result<SysAuth> Export(const Config& c, bool filtered, const AuthPaths& p, Detail detail) {
  LockFile lk(p.lock);
  lk.lock();
  auto s = exportLocked(c, filtered, p, detail);
  lk.unlock();
  return s;
}

void KeepUntilExit(SysAuth&& s) {
  static std::mutex m;
  static auto* kept = new std::vector<SysAuth>();  // never freed, on purpose
  std::lock_guard<std::mutex> g(m);
  kept->push_back(std::move(s));
}

// ---- lock file ----

namespace {

// The status of whatever is at `path` (a symbolic link's own), or nothing
// when the path is free. Any other failure of the status query is fatal.
std::optional<struct stat> statAt(const std::string& path) {
  struct stat sb {};
  if (::lstat(path.c_str(), &sb) != 0) {
    int e = errno;
    if (e == ENOENT) return std::nullopt;
    logging::FatalStop(errs::FromErrno("lstat " + path, e).Text());
  }
  return sb;
}

// Left over: older than `stale`, or dated in the future (a clock stepped
// back, or a forged time), which would otherwise never go stale.
bool isStale(const struct stat& sb, std::chrono::milliseconds stale) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  auto age =
      std::chrono::seconds(now.tv_sec - sb.st_mtim.tv_sec) + std::chrono::nanoseconds(now.tv_nsec - sb.st_mtim.tv_nsec);
  return age < std::chrono::nanoseconds(0) || age > stale;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool sameVersion(const struct stat& a, const struct stat& b) {
  return sameFile(a, b) && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

std::string absoluteOrDie(std::string p) {
  if (auto st = paths::RealPath(p); !st) logging::FatalStop(st.error().Text());
  return p;
}

// Every removal of a lock file happens while holding an exclusive lock on
// this file beside it, and removes only the file its remover looked at:
// between the look and the removal no one else can remove it, so no one can
// put a fresh lock in its place. Without this, two waiters that both judged
// one left-over file stale could remove it and the other's new lock.
// The guard is root's and 0600, so no caller can hold it.
class RemovalGuard {
 public:
  explicit RemovalGuard(const std::string& lockPath) : path_(lockPath + ".guard") {
    do {
      fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) logging::FatalStop(errs::FromErrno("open " + path_, errno).Text());
    struct stat sb {};
    if (::fstat(fd_, &sb) != 0) logging::FatalStop(errs::FromErrno("fstat " + path_, errno).Text());
    if (!S_ISREG(sb.st_mode) || sb.st_uid != ::geteuid() || (sb.st_mode & 077) != 0) {
      logging::FatalStop("open " + path_ + ": not a private regular file of uid " + std::to_string(::geteuid()));
    }
    int rc;
    do {
      rc = ::flock(fd_, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) logging::FatalStop(errs::FromErrno("flock " + path_, errno).Text());
  }
  ~RemovalGuard() { ::close(fd_); }  // closing releases the flock
  RemovalGuard(const RemovalGuard&) = delete;
  RemovalGuard& operator=(const RemovalGuard&) = delete;

 private:
  std::string path_;
  int fd_ = -1;
};

// Removes the file at `path` if it is still `judged` (same file, same time).
// A failure to remove is ignored: the creation that follows reports it.
void removeIfStill(const std::string& path, const struct stat& judged, bool sameTime) {
  RemovalGuard g(path);
  auto now = statAt(path);
  if (!now) return;
  if (sameTime ? !sameVersion(*now, judged) : !sameFile(*now, judged)) return;
  (void)::unlink(path.c_str());
}

}  // namespace

struct LockFile::Refresher {
  std::mutex m;
  std::condition_variable cv;
  bool stop = false;
  std::thread th;
};

LockFile::LockFile(std::string path, LockTimings t) : path_(std::move(path)), t_(t) {}

LockFile::~LockFile() {
  if (fd_ >= 0) unlock();
}

void LockFile::lock() {
  const std::string p = absoluteOrDie(path_);
  for (;;) {
    if (statAt(p)) {
      for (;;) {
        std::this_thread::sleep_for(t_.wait);
        auto there = statAt(p);
        if (!there) break;
        if (isStale(*there, t_.stale)) {
          if (t_.judgedPause.count() > 0) std::this_thread::sleep_for(t_.judgedPause);
          removeIfStill(p, *there, true);
          break;
        }
      }
    }
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      int e = errno;
      if (e == EEXIST) {
        // Someone took it between the check and the creation: wait for them.
        // A left-over file is still there only when removing it failed.
        auto again = statAt(p);
        if (!again || !isStale(*again, t_.stale)) continue;
      }
      logging::FatalStop(errs::FromErrno("open " + p, e).Text());
    }
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const std::string stamp = FormatLocal(LocalInstant(now.tv_sec, static_cast<int32_t>(now.tv_nsec)));
    size_t done = 0;
    while (done < stamp.size()) {
      ssize_t n = ::write(fd, stamp.data() + done, stamp.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        logging::FatalStop(errs::FromErrno("write " + p, errno).Text());
      }
      done += static_cast<size_t>(n);
    }
    if (::fstat(fd, &held_) != 0) logging::FatalStop(errs::FromErrno("fstat " + p, errno).Text());
    fd_ = fd;
    break;
  }

  // Keep the file fresh while this process holds it, so only the lock of a
  // dead holder goes stale. The time is set through the descriptor: never on
  // a file that another process put at the path.
  refresher_ = std::make_unique<Refresher>();
  Refresher* r = refresher_.get();
  r->th = std::thread([r, fd = fd_, every = t_.refresh] {
    std::unique_lock<std::mutex> g(r->m);
    while (!r->cv.wait_for(g, every, [r] { return r->stop; })) {
      (void)::futimens(fd, nullptr);
    }
  });
}

void LockFile::unlock() {
  if (refresher_) {
    {
      std::lock_guard<std::mutex> g(refresher_->m);
      refresher_->stop = true;
    }
    refresher_->cv.notify_all();
    refresher_->th.join();
    refresher_.reset();
  }
  const std::string p = absoluteOrDie(path_);
  if (fd_ < 0) return;
  // Only this process's own file goes; one that replaced it after a
  // take-over belongs to its new holder.
  if (statAt(p)) removeIfStill(p, held_, false);
  if (::close(fd_) != 0 && errno != EINTR) logging::FatalStop(errs::FromErrno("close " + p, errno).Text());
  fd_ = -1;
}

}  // namespace conf
