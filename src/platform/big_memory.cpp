#include "platform/big_memory.h"

#include <sys/mman.h>

#include <cstdint>

namespace tessel::big_memory {

namespace {

constexpr std::size_t kHugePage = 2u << 20;
constexpr std::size_t kPage = 4096;

std::size_t whole_pages(std::size_t bytes) { return (bytes + kPage - 1) / kPage * kPage; }

}  // namespace

void* take(std::size_t bytes) {
    if (bytes == 0) return nullptr;
    bytes = whole_pages(bytes);   // the tail is unmapped from a page boundary
    // Mapped with a huge page of slack, then trimmed to an aligned start:
    // only whole aligned huge pages can be backed by one.
    const std::size_t span = bytes + kHugePage;
    void* p = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    const auto base = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t start = (base + kHugePage - 1) & ~(std::uintptr_t{kHugePage} - 1);
    const std::size_t head = start - base;
    if (head > 0) ::munmap(p, head);
    const std::size_t tail = span - head - bytes;
    if (tail > 0) ::munmap(reinterpret_cast<void*>(start + bytes), tail);
    void* memory = reinterpret_cast<void*>(start);
    ::madvise(memory, bytes, MADV_HUGEPAGE);   // a hint: small pages otherwise
    return memory;
}

void give_back(void* p, std::size_t bytes) {
    if (p != nullptr && bytes > 0) ::munmap(p, whole_pages(bytes));
}

}  // namespace tessel::big_memory
