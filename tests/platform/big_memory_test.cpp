// Large buffers: aligned to 2 MiB, zero-filled and writable, and nothing of
// the mapping left behind, whatever the size asked for.
#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

#include "platform/big_memory.h"

using namespace tessel;

namespace {

// mincore fails when the page is not mapped, so only its return value matters and the residency
// byte is ignored. It also fails for an address off a page boundary, so p must be page-aligned or
// the answer is a misleading false.
bool mapped(const void* p) {
    unsigned char vec;
    return ::mincore(const_cast<void*>(p), 4096, &vec) == 0;
}

TEST(BigMemory, BuffersAreAlignedZeroAndLeaveNothingMapped) {
    constexpr std::size_t kHuge = 2u << 20;
    for (std::size_t bytes : {std::size_t{1}, std::size_t{2048}, std::size_t{4096}, std::size_t{5000},
                              std::size_t{3u << 20} + 100}) {
        SCOPED_TRACE(bytes);
        auto* p = static_cast<unsigned char*>(big_memory::take(bytes));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % kHuge, 0u);
        for (std::size_t i = 0; i < bytes; ++i) ASSERT_EQ(p[i], 0) << i;
        std::memset(p, 0xA5, bytes);
        // Rounds up to whole 4096-byte pages: 5000 bytes give 8192, so the page at p + 4096 must
        // be mapped and the one at p + 8192 must not.
        const std::size_t whole = (bytes + 4095) / 4096 * 4096;
        EXPECT_TRUE(mapped(p + whole - 4096));
        EXPECT_FALSE(mapped(p + whole)) << "the slack after the buffer is unmapped";
        big_memory::give_back(p, bytes);
        EXPECT_FALSE(mapped(p));
        EXPECT_FALSE(mapped(p + whole - 4096));
    }
    EXPECT_EQ(big_memory::take(0), nullptr);
}

}  // namespace
