// The store of a set's records and the few methods of SysAuth.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "cmd/qv_roradere/conf/sysauth/types.hpp"

namespace conf {

namespace {

// Records are made in chunks of raw storage and constructed one by one, so
// unused room is never touched and a record never moves. The first chunk of
// a pool is small, for the sets of a few records; the others are larger. The
// chunks come from the heap, which the program backs with huge pages where
// the system offers them (see memory.hpp), so the chunks of all pools fill those
// pages back to back.
constexpr size_t kChunkBytes = 256 << 10;
constexpr size_t kFirstChunkBytes = 16 << 10;

template <class T>
class Pool {
 public:
  Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() {
    for (size_t c = 0; c < chunks_.size(); ++c) {
      const Chunk& k = chunks_[c];
      size_t n = c + 1 == chunks_.size() ? used_ : k.cap;
      for (size_t i = 0; i < n; ++i) k.base[i].~T();
      std::free(k.base);
    }
  }
  T* make() {
    if (chunks_.empty() || used_ == chunks_.back().cap) {
      const size_t bytes = chunks_.empty() ? kFirstChunkBytes : kChunkBytes;
      void* p = std::malloc(bytes);
      if (p == nullptr) throw std::bad_alloc();
      chunks_.push_back({static_cast<T*>(p), bytes / sizeof(T)});
      used_ = 0;
    }
    return new (chunks_.back().base + used_++) T();
  }

 private:
  struct Chunk {
    T* base;
    size_t cap;
  };
  std::vector<Chunk> chunks_;
  size_t used_ = 0;
};

}  // namespace

struct AuthStore::Impl {
  std::array<Pool<NixUser>, AuthStore::kLanes> users;
  std::array<Pool<NixGroup>, AuthStore::kLanes> groups;
  std::vector<std::unique_ptr<std::string>> buffers;
  std::vector<std::shared_ptr<const void>> held;
  std::vector<std::unique_ptr<char[]>> texts;
  size_t textLeft = 0;
  char* textNext = nullptr;
};

AuthStore::AuthStore() : impl_(std::make_unique<Impl>()) {}
AuthStore::~AuthStore() = default;

NixUser* AuthStore::newUser(size_t lane) { return impl_->users.at(lane).make(); }
NixGroup* AuthStore::newGroup(size_t lane) { return impl_->groups.at(lane).make(); }

std::string_view AuthStore::keep(std::string bytes) {
  impl_->buffers.push_back(std::make_unique<std::string>(std::move(bytes)));
  return *impl_->buffers.back();
}

void AuthStore::hold(std::shared_ptr<const void> owner) { impl_->held.push_back(std::move(owner)); }

std::string_view AuthStore::save(std::string_view text) {
  if (text.empty()) return {};
  if (text.size() > impl_->textLeft) {
    size_t size = std::max<size_t>(text.size(), 64 * 1024);
    impl_->texts.push_back(std::make_unique<char[]>(size));
    impl_->textNext = impl_->texts.back().get();
    impl_->textLeft = size;
  }
  char* at = impl_->textNext;
  std::memcpy(at, text.data(), text.size());
  impl_->textNext += text.size();
  impl_->textLeft -= text.size();
  return {at, text.size()};
}

void SysAuth::Share(const SysAuth& other) {
  if (other.store && other.store != store) shared.push_back(other.store);
  shared.insert(shared.end(), other.shared.begin(), other.shared.end());
}

const NixUser* SysAuth::GetUser(std::string_view name) const { return userMap ? userMap->find(name) : nullptr; }

const NixGroup* SysAuth::GetGroup(std::string_view name) const { return groupMap ? groupMap->find(name) : nullptr; }

std::set<std::string> SysAuth::AllUsernames() const {
  std::set<std::string> out;
  for (const NixUser* u : Users) {
    if (u != nullptr && u->Public) out.emplace(u->Public->Username);
  }
  return out;
}

}  // namespace conf
