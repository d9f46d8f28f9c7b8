#include "support/memory.h"

#include <cstdlib>

namespace tessel {

void* mem_alloc(std::size_t size, int /*category*/) {
    return std::calloc(size == 0 ? 1 : size, 1);
}

void mem_free(void* block) { std::free(block); }

void* mem_realloc(void* block, std::size_t size) {
    // realloc leaves block untouched and returns nullptr on failure.
    return std::realloc(block, size == 0 ? 1 : size);
}

}  // namespace tessel
