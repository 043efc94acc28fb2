/*
 * Sets malloc up so big blocks come from one heap grown once by a large top pad, asks for huge
 * pages on that grown range, hands out uncleared text buffers, and keeps shared owners alive until
 * exit.
 */
#include "cmd/qv_roradere/conf/sysauth/memory.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace conf {

void ReserveHugePageHeap() {
  constexpr size_t kReserve = 256u << 20;
  constexpr uintptr_t kHuge = 2u << 20;
  (void)mallopt(M_ARENA_MAX, 1);
  (void)mallopt(M_MMAP_THRESHOLD, 32 << 20);
  (void)mallopt(M_TRIM_THRESHOLD, 512 << 20);
  (void)mallopt(M_TOP_PAD, static_cast<int>(kReserve));
  const auto before = reinterpret_cast<uintptr_t>(sbrk(0));
  void* grow = std::malloc(kHuge);
  asm volatile("" : : "r"(grow) : "memory");  // the block must really be taken and given back
  std::free(grow);
  const auto after = reinterpret_cast<uintptr_t>(sbrk(0));
  (void)mallopt(M_TOP_PAD, 1 << 20);
  // sbrk gives (void*)-1 on failure; then no range is known and nothing is advised.
  if (before == static_cast<uintptr_t>(-1) || after == static_cast<uintptr_t>(-1)) return;
  // Rounds the old break up to a huge-page boundary, e.g. 0x1234000 becomes 0x1400000.
  const uintptr_t from = (before + kHuge - 1) & ~(kHuge - 1);
  if (from < after) (void)madvise(reinterpret_cast<void*>(from), after - from, MADV_HUGEPAGE);
}

std::unique_ptr<char[]> NewText(size_t n) { return std::make_unique_for_overwrite<char[]>(n); }

void LeaveToExit(std::shared_ptr<const void> owner) {
  static std::mutex m;
  // The vector is never destroyed, so the owners it holds are not released during static
  // destruction at exit.
  static auto* kept = new std::vector<std::shared_ptr<const void>>();  // never freed, on purpose
  std::lock_guard<std::mutex> g(m);
  kept->push_back(std::move(owner));
}

}  // namespace conf
