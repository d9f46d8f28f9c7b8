// The one allocator of the program: zero-filled blocks, never a 0-byte block.
#pragma once

#include <cstddef>

namespace tessel {

// Allocation categories; they never change the result.
enum MemCategory : int {
    MEM_COMMAND = 0,  // commands and the message catalog
    MEM_ENGINE = 2,   // the engine's own structures
};

// Returns a block of size bytes (1 byte when size is 0), every byte 0, or
// nullptr when memory is exhausted.
void* mem_alloc(std::size_t size, int category = MEM_COMMAND);

// Frees a block of mem_alloc or mem_realloc; nullptr does nothing.
void mem_free(void* block);

// Resizes block to size bytes (1 when 0), keeping the contents up to the
// smaller size; bytes past the old size are not zeroed. On failure returns
// nullptr and block stays valid and owned by the caller.
void* mem_realloc(void* block, std::size_t size);

}  // namespace tessel
