/*
 * Implements the reserve-then-commit buffer. The constructor maps the whole rounded bound with no
 * access, resize() opens up more of that range with mprotect as the size grows, and release()
 * unmaps it. resize() never lowers committed_, so shrinking keeps the memory for a later regrowth.
 * Moves hand over the mapping and leave the source empty.
 */
#include "cmd/qv_roradere/conf/remote/buffer.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace conf {
namespace {

// 2 MiB, the unit in which the range is reserved and committed.
constexpr size_t kHuge = size_t{2} << 20;

// Rounds up to a multiple of kHuge: 1 gives 2 MiB, 2 MiB + 1 gives 4 MiB. Near SIZE_MAX, where n +
// kHuge - 1 would overflow, it saturates to the largest multiple instead.
size_t roundUp(size_t n) { return n > SIZE_MAX - kHuge ? SIZE_MAX / kHuge * kHuge : (n + kHuge - 1) / kHuge * kHuge; }

}  // namespace

ByteBuffer::ByteBuffer(size_t bound) : bound_(bound) {
  // A range without access reserves addresses only; it counts against no
  // memory limit until parts of it are opened up.
  reserved_ = std::max(roundUp(bound), kHuge);
  void* p = mmap(nullptr, reserved_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  // On failure the bound drops to 0, so resize() and append() refuse everything and ok() is false.
  if (p == MAP_FAILED) {
    reserved_ = 0;
    bound_ = 0;
    return;
  }
  base_ = static_cast<char*>(p);
  (void)madvise(base_, reserved_, MADV_HUGEPAGE);
}

ByteBuffer::~ByteBuffer() { release(); }

// The source is left empty, so its destructor unmaps nothing.
ByteBuffer::ByteBuffer(ByteBuffer&& o) noexcept
    : base_(std::exchange(o.base_, nullptr)),
      bound_(std::exchange(o.bound_, 0)),
      reserved_(std::exchange(o.reserved_, 0)),
      committed_(std::exchange(o.committed_, 0)),
      size_(std::exchange(o.size_, 0)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& o) noexcept {
  // Without this check, release() would unmap the mapping about to be taken over.
  if (this != &o) {
    release();
    base_ = std::exchange(o.base_, nullptr);
    bound_ = std::exchange(o.bound_, 0);
    reserved_ = std::exchange(o.reserved_, 0);
    committed_ = std::exchange(o.committed_, 0);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

void ByteBuffer::release() {
  if (base_ != nullptr) munmap(base_, reserved_);
  base_ = nullptr;
  bound_ = reserved_ = committed_ = size_ = 0;
}

bool ByteBuffer::resize(size_t n) {
  if (base_ == nullptr || n > bound_) return false;
  if (n > committed_) {
    // Opened up in steps that at least double, a huge page at the least.
    size_t want = std::min(reserved_, std::max(roundUp(n), std::max(committed_ * 2, kHuge)));
    if (mprotect(base_ + committed_, want - committed_, PROT_READ | PROT_WRITE) != 0) {
      // When the doubled step cannot be had, it retries with just enough for `n`. That amount
      // never exceeds reserved_, because n is at most the bound.
      want = roundUp(n);
      if (mprotect(base_ + committed_, want - committed_, PROT_READ | PROT_WRITE) != 0) return false;
    }
    committed_ = want;
  }
  size_ = n;
  return true;
}

bool ByteBuffer::append(std::string_view b) {
  const size_t at = size_;
  // Compared as a difference so that at + b.size() cannot overflow. resize() runs first, so the
  // target bytes are writable before the copy.
  if (b.size() > bound_ - std::min(at, bound_) || !resize(at + b.size())) return false;
  // An empty view may have a null data(), and memcpy from null is undefined even for zero bytes.
  if (!b.empty()) std::memcpy(base_ + at, b.data(), b.size());
  return true;
}

}  // namespace conf
