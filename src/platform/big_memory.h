// Large buffers that a process fills and keeps for a while (the page store's
// pages, the bulk build's arena): anonymous memory aligned to 2 MiB and
// marked for huge pages where the system gives them, so that filling a
// buffer costs a few page faults instead of one per 4 KiB. The memory is
// zero-filled when taken.
#pragma once

#include <cstddef>

namespace tessel::big_memory {

// `bytes` of memory, or null when the system has none to give.
void* take(std::size_t bytes);
// Returns memory taken with take(p's size).
void give_back(void* p, std::size_t bytes);

}  // namespace tessel::big_memory
