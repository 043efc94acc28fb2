// A byte buffer for what comes from a peer: it grows in place up to a fixed
// bound. The address range of the whole bound is reserved at once, without
// memory behind it; memory is committed as the buffer grows and comes in
// huge pages where the system allows, so growing never moves or copies the
// bytes and a large answer costs few page faults. One thread at a time.
#pragma once

#include <cstddef>
#include <string_view>

namespace conf {

class ByteBuffer {
 public:
  ByteBuffer() = default;
  // Reserves room for `bound` bytes; ok() tells whether that worked.
  explicit ByteBuffer(size_t bound);
  ~ByteBuffer();
  ByteBuffer(ByteBuffer&& o) noexcept;
  ByteBuffer& operator=(ByteBuffer&& o) noexcept;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  [[nodiscard]] bool ok() const { return base_ != nullptr; }
  [[nodiscard]] size_t bound() const { return bound_; }
  [[nodiscard]] size_t size() const { return size_; }
  [[nodiscard]] char* data() { return base_; }
  [[nodiscard]] std::string_view view() const { return {base_ == nullptr ? "" : base_, size_}; }

  // Sets the size to `n`, keeping the bytes below both sizes; bytes that
  // come new are unspecified. False, and nothing changes, when `n` is past
  // the bound or the memory cannot be had.
  [[nodiscard]] bool resize(size_t n);
  // Appends `b`; false, and nothing changes, when that would pass the bound
  // or the memory cannot be had.
  [[nodiscard]] bool append(std::string_view b);

 private:
  void release();

  char* base_ = nullptr;
  size_t bound_ = 0;
  size_t reserved_ = 0;   // the reserved range, a whole number of huge pages
  size_t committed_ = 0;  // the usable front of it
  size_t size_ = 0;
};

}  // namespace conf
