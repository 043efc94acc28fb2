// How the account database uses memory. The sets of a large host are built
// in fresh memory (the files' text, hundreds of thousands of records, their
// tables), and on a virtual machine faulting that memory in page by page
// costs more than the parsing; freeing it record by record costs again.
// So:
//   - the process reserves its heap once, in huge pages where the system
//     offers them (ReserveHugePageHeap), and the readers take the files'
//     text and their records from that heap (NewText, the record pools);
//   - a command that ends the process soon after it is done with a set
//     leaves its freeing to the exit (LeaveToExit; readers do it when asked
//     with ReadOptions::untilExit).
//
// ReserveHugePageHeap is for the start of main, before other threads run;
// the rest may be called from any thread.
#pragma once

#include <cstddef>
#include <memory>

namespace conf {

// Grows the heap once by a large reserve that the kernel may back with huge
// pages, lets big blocks come from the heap instead of mappings of their
// own, and has worker threads share the heap. Only address space is
// reserved; memory is used as it is touched. Without huge pages it changes
// nothing but the allocator's thresholds.
void ReserveHugePageHeap();

// A block of `n` bytes for a file's text, from the heap and not cleared
// (its first write faults it in).
[[nodiscard]] std::unique_ptr<char[]> NewText(size_t n);

// Keeps `owner` alive until the process ends: its memory is not given back
// before the exit, which takes all of it back in one go.
void LeaveToExit(std::shared_ptr<const void> owner);

}  // namespace conf
