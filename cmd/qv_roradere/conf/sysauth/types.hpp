// Records of one host's account set: a user is a passwd half and a shadow
// half, a group is a group half and a gshadow half, and a SysAuth holds the
// lists, the lookup tables and the file times of one set.
//
// A set read from files holds hundreds of thousands of records, so records
// are kept lean: text fields are views of bytes that the set owns (the file
// contents, or text kept by its AuthStore), records live in the store's
// pools, and the tables are flat. A SysAuth is built by one thread and only
// read afterwards; reading it from several threads at once is safe. Copies of
// a SysAuth share its store.
#pragma once

#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace conf {

// A point in time with nanosecond precision and the zone offset it is shown
// in. Comparisons look at the point in time only; two instants that differ
// only in their offset compare equal.
struct Instant {
  int64_t sec = 0;     // seconds since 1970-01-01 00:00:00 UTC
  int32_t nsec = 0;    // 0 to 999999999
  int32_t offset = 0;  // seconds east of UTC

  friend bool operator==(const Instant& a, const Instant& b) { return a.sec == b.sec && a.nsec == b.nsec; }
  friend std::strong_ordering operator<=>(const Instant& a, const Instant& b) {
    if (auto c = a.sec <=> b.sec; c != 0) return c;
    return a.nsec <=> b.nsec;
  }
};

// An optional value kept in the room of the value itself: one value that
// never occurs as data stands for "absent" (Marker::absent() gives it,
// Marker::isAbsent tells it). Reads, sets and compares like std::optional
// and converts to and from it; the shadow ageing fields of every user use
// it, which keeps a set of many users far smaller.
template <class T, class Marker>
class Compact {
 public:
  using value_type = T;
  constexpr Compact() noexcept : v_(Marker::absent()) {}
  constexpr Compact(std::nullopt_t) noexcept : Compact() {}  // NOLINT(google-explicit-constructor)
  constexpr Compact(const T& v) noexcept : v_(v) {}          // NOLINT(google-explicit-constructor)
  constexpr Compact(const std::optional<T>& o) noexcept      // NOLINT(google-explicit-constructor)
      : v_(o ? *o : Marker::absent()) {}
  constexpr operator std::optional<T>() const {  // NOLINT(google-explicit-constructor)
    return has_value() ? std::optional<T>(v_) : std::nullopt;
  }

  [[nodiscard]] constexpr bool has_value() const noexcept { return !Marker::isAbsent(v_); }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  constexpr const T& operator*() const noexcept { return v_; }
  constexpr const T* operator->() const noexcept { return &v_; }
  [[nodiscard]] constexpr const T& value() const {
    if (!has_value()) throw std::bad_optional_access();
    return v_;
  }
  [[nodiscard]] constexpr T value_or(const T& other) const { return has_value() ? v_ : other; }
  constexpr void reset() noexcept { v_ = Marker::absent(); }
  // Sets a default value and returns it for filling in.
  constexpr T& emplace() noexcept {
    v_ = T{};
    return v_;
  }

  friend constexpr bool operator==(const Compact& a, const Compact& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a.has_value() || a.v_ == b.v_;
  }
  // Spelled out so that std::optional's own comparisons are not chosen.
  friend constexpr bool operator==(const Compact& a, const std::optional<T>& b) { return a == Compact(b); }
  friend constexpr bool operator==(const Compact& a, std::nullopt_t) { return !a.has_value(); }
  friend constexpr bool operator==(const Compact& a, const T& b) { return a.has_value() && a.v_ == b; }

 private:
  T v_;
};

// One day in nanoseconds.
inline constexpr int64_t nanosPerDay = 86400LL * 1000 * 1000 * 1000;

struct NixUser;
struct NixGroup;

// Text fields view bytes owned elsewhere: by the set the record belongs to,
// or, for a half returned by a line parser, by the line it was parsed from.
using Names = std::optional<std::vector<std::string_view>>;

// One passwd line.
struct publicNixUser {
  std::string_view Username;
  std::string_view SaltedHash;
  uint64_t UID = 0;
  uint64_t GID = 0;
  std::string_view GECOS;
  std::string_view HomeDir;
  std::string_view Shell;
  NixUser* user = nullptr;  // back link; not part of any text form
};

// A duration that may be absent. The one value no day count gives (the
// least 64-bit number) marks absence; the export reader refuses it.
struct NoDuration {
  static constexpr int64_t absent() { return std::numeric_limits<int64_t>::min(); }
  static constexpr bool isAbsent(int64_t v) { return v == absent(); }
};
using OptDuration = Compact<int64_t, NoDuration>;

// An instant that may be absent, marked by a negative fraction.
struct NoInstant {
  static constexpr Instant absent() { return Instant{0, -1, 0}; }
  static constexpr bool isAbsent(const Instant& i) { return i.nsec < 0; }
};
using OptInstant = Compact<Instant, NoInstant>;
static_assert(sizeof(OptDuration) == sizeof(int64_t) && sizeof(OptInstant) == sizeof(Instant));

// One shadow line. The ageing fields are absent when their field is empty;
// absent and zero are different.
struct privateNixUser {
  std::string_view Username;
  std::string_view SaltedHash;
  OptInstant LastChange;
  OptDuration Minimum;  // nanoseconds
  OptDuration Maximum;
  OptDuration Warning;
  OptDuration GracePeriod;
  OptInstant Expiration;
  std::string_view reserved;  // kept as read, never written anywhere
  NixUser* user = nullptr;
};

// One group line.
struct publicNixGroup {
  std::string_view Groupname;
  std::string_view SaltedHash;
  uint64_t GID = 0;
  Names Members;
  NixGroup* group = nullptr;
};

// One gshadow line.
struct privateNixGroup {
  std::string_view Groupname;
  std::string_view SaltedHash;
  Names Admins;
  Names Members;
  NixGroup* group = nullptr;
};

// A user. The links are non-owning and point at records of the set that
// was read from files; a decoded set has none.
struct NixUser {
  std::optional<publicNixUser> Public;
  std::optional<privateNixUser> Private;
  NixGroup* primaryGroup = nullptr;
  std::vector<NixGroup*> secondaryGroups;  // group file order
};

// A group. An entry of mappedAdmins/mappedMembers is null where no user has
// the listed name.
struct NixGroup {
  std::optional<publicNixGroup> Public;
  std::optional<privateNixGroup> Private;
  std::vector<NixUser*> implicitMembers;  // users with this group's GID; no defined order
  std::vector<NixUser*> mappedAdmins;     // one entry per gshadow administrator
  std::vector<NixUser*> mappedMembers;    // one entry per group member
};

// A hash of a short text (a login or group name): whole words at a time,
// no call, well mixed. Names come from the host's own files, so the fixed
// seed needs no secret.
[[nodiscard]] inline uint64_t HashName(std::string_view s) {
  auto mix = [](uint64_t h) {
    h ^= h >> 32;
    h *= 0xd6e8feb86659fd93ULL;
    h ^= h >> 32;
    return h;
  };
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  uint64_t h = 0x9e3779b97f4a7c15ULL ^ (n * 0xff51afd7ed558ccdULL);
  auto load8 = [](const unsigned char* q) {
    uint64_t w;
    std::memcpy(&w, q, 8);
    return w;
  };
  auto load4 = [](const unsigned char* q) {
    uint32_t w;
    std::memcpy(&w, q, 4);
    return static_cast<uint64_t>(w);
  };
  while (n > 8) {
    h = mix(h ^ load8(p));
    p += 8;
    n -= 8;
  }
  uint64_t last = 0;
  if (n >= 4) {
    last = load4(p) | (load4(p + n - 4) << 32);  // the two loads may overlap
  } else if (n > 0) {
    last =
        static_cast<uint64_t>(p[0]) | (static_cast<uint64_t>(p[n / 2]) << 8) | (static_cast<uint64_t>(p[n - 1]) << 16);
  }
  return mix(mix(h ^ last) + n);
}

template <class Key>
struct KeyHash {
  size_t operator()(const Key& k) const { return std::hash<Key>()(k); }
};
template <>
struct KeyHash<std::string_view> {
  size_t operator()(std::string_view k) const { return HashName(k); }
};

// A lookup table from a key to a record, flat (open addressing). Entries are
// only added; adding a key again replaces its record. KeyOf gives a
// record's key, so the table stores the record pointers and a byte of each
// key's hash, which spares most key comparisons.
template <class Key, class Rec, class KeyOf>
class RecordMap {
 public:
  static constexpr size_t npos = static_cast<size_t>(-1);

  void reserve(size_t n) {
    size_t want = 16;
    while (want * 7 < n * 8) want *= 2;  // load factor at most 7/8; the tags keep probes cheap
    if (want > slots_.size()) rehash(want);
  }
  // The record of `key`, or null.
  [[nodiscard]] Rec* find(const Key& key) const {
    const size_t i = slotOf(key);
    return i == npos ? nullptr : slots_[i];
  }
  // Enters `r` under its key, replacing the record entered before under it.
  // Returns the replaced record, or null.
  Rec* put(Rec* r) {
    if ((size_ + 1) * 8 > slots_.size() * 7) rehash(slots_.empty() ? 16 : slots_.size() * 2);
    const Key key = KeyOf()(*r);
    const size_t h = hash(key);
    const uint8_t t = tag(h);
    for (size_t i = h & mask();; i = (i + 1) & mask()) {
      Rec*& s = slots_[i];
      if (s == nullptr) {
        s = r;
        tags_[i] = t;
        ++size_;
        return nullptr;
      }
      if (tags_[i] == t && KeyOf()(*s) == key) return std::exchange(s, r);
    }
  }
  // The slot that holds `key`'s record, or npos. Slots stay put until the
  // next put; a caller may keep data of its own per slot (see slots()).
  [[nodiscard]] size_t slotOf(const Key& key) const {
    if (slots_.empty()) return npos;
    const size_t h = hash(key);
    const uint8_t t = tag(h);
    for (size_t i = h & mask();; i = (i + 1) & mask()) {
      Rec* r = slots_[i];
      if (r == nullptr) return npos;
      if (tags_[i] == t && KeyOf()(*r) == key) return i;
    }
  }
  // The record in a slot that slotOf returned.
  [[nodiscard]] Rec* at(size_t slot) const { return slots_[slot]; }
  // The number of slots; every slotOf result is below it.
  [[nodiscard]] size_t slots() const { return slots_.size(); }
  [[nodiscard]] size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  // Calls fn(record) for every entry, in no defined order.
  template <class F>
  void forEach(F&& fn) const {
    for (Rec* r : slots_) {
      if (r != nullptr) fn(r);
    }
  }

 private:
  size_t mask() const { return slots_.size() - 1; }
  static size_t hash(const Key& key) {
    size_t h = KeyHash<Key>()(key);
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return h;
  }
  static uint8_t tag(size_t h) { return static_cast<uint8_t>(h >> 56); }
  void rehash(size_t n) {
    std::vector<Rec*> old(n, nullptr);
    old.swap(slots_);
    tags_.assign(n, 0);
    size_ = 0;
    for (Rec* r : old) {
      if (r != nullptr) put(r);
    }
  }
  std::vector<Rec*> slots_;
  std::vector<uint8_t> tags_;
  size_t size_ = 0;
};

struct UserName {
  std::string_view operator()(const NixUser& u) const { return u.Public->Username; }
};
struct UserID {
  uint64_t operator()(const NixUser& u) const { return u.Public->UID; }
};
struct GroupName {
  std::string_view operator()(const NixGroup& g) const { return g.Public->Groupname; }
};
struct GroupID {
  uint64_t operator()(const NixGroup& g) const { return g.Public->GID; }
};
// Only records with a public half are entered in the tables.
using UserMap = RecordMap<std::string_view, NixUser, UserName>;
using UidMap = RecordMap<uint64_t, NixUser, UserID>;
using GroupMap = RecordMap<std::string_view, NixGroup, GroupName>;
using GidMap = RecordMap<uint64_t, NixGroup, GroupID>;

// Owns the records of a set and the bytes their text fields view. Records
// and bytes never move once made.
class AuthStore {
 public:
  AuthStore();
  ~AuthStore();
  AuthStore(const AuthStore&) = delete;
  AuthStore& operator=(const AuthStore&) = delete;

  // A new empty record. Records come from one of kLanes lanes: one thread
  // at a time may make records in a lane, and other threads in other lanes
  // at the same time.
  static constexpr size_t kLanes = 8;
  NixUser* newUser(size_t lane = 0);
  NixGroup* newGroup(size_t lane = 0);
  // Keeps `bytes` (a file's content) and returns a view of them.
  std::string_view keep(std::string bytes);
  // Keeps `owner` (of bytes the records view) alive with the store.
  void hold(std::shared_ptr<const void> owner);
  // Copies `text` into the store and returns a view of the copy.
  std::string_view save(std::string_view text);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One host's account set.
struct SysAuth {
  std::vector<NixUser*> Users;    // passwd file order
  std::vector<NixGroup*> Groups;  // group file order
  // The tables are absent in a set decoded from the export format. When
  // present, every name in the lists is in the name tables. The tables are
  // not narrowed when the lists are.
  std::optional<UserMap> userMap;
  std::optional<GroupMap> groupMap;
  std::optional<UidMap> uidMap;
  std::optional<GidMap> gidMap;
  // The modification times of the four files. Absent in a set whose times
  // are not known: a decoded document that lacks them (or has null), or a
  // set made in memory. An absent time is no time at all, never the epoch:
  // it must not count as earlier or later than any other.
  OptInstant PasswdUpdated;
  OptInstant ShadowUpdated;
  OptInstant GroupUpdated;
  OptInstant GshadowUpdated;
  // The store of the records this set made, and the stores of other sets
  // whose records its lists hold (see Share).
  std::shared_ptr<AuthStore> store = std::make_shared<AuthStore>();
  std::vector<std::shared_ptr<const AuthStore>> shared;

  // Keeps the records of `other` alive for as long as this set lives, so
  // its list entries may be put into this set's lists.
  void Share(const SysAuth& other);
  // The user of that login name in the tables; null when there is none or
  // the set has no tables.
  [[nodiscard]] const NixUser* GetUser(std::string_view name) const;
  // The group of that name in the tables; same rule.
  [[nodiscard]] const NixGroup* GetGroup(std::string_view name) const;
  // The login name of every user in the Users list.
  [[nodiscard]] std::set<std::string> AllUsernames() const;
};

}  // namespace conf
