/*
 * Pins down the edge behaviour of the small memory, string and configuration helpers. Most checks
 * run over tables of inputs and expected results, with the inputs printed on failure. The tests
 * are independent of each other, and the one that changes the environment removes its variable
 * again.
 */
#include "support/util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "support/memory.h"

using namespace tessel;

TEST(Allocator, ZeroFilledAndZeroBytesGiveOne) {
    auto* one = static_cast<unsigned char*>(mem_alloc(0, MEM_COMMAND));
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(one[0], 0);
    one[0] = 7;  // usable
    mem_free(one);

    auto* block = static_cast<unsigned char*>(mem_alloc(4096, MEM_ENGINE));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 4096; ++i) ASSERT_EQ(block[i], 0) << i;
    std::memcpy(block, "keep", 4);
    // Growing may move the block, so the old pointer is replaced and the first bytes are checked
    // for survival.
    block = static_cast<unsigned char*>(mem_realloc(block, 100000));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(std::memcmp(block, "keep", 4), 0);
    mem_free(block);
    mem_free(nullptr);
}

TEST(Allocator, FailedReallocKeepsTheBlock) {
    void* block = mem_alloc(16);
    std::memcpy(block, "abc", 4);
    // Half the address range cannot be allocated. The result is not stored in block, which still
    // owns the old memory and has to be freed.
    EXPECT_EQ(mem_realloc(block, static_cast<std::size_t>(-1) / 2), nullptr);
    EXPECT_STREQ(static_cast<char*>(block), "abc");
    mem_free(block);
}

TEST(MemCompare, UnsignedBytesFromTheFirst) {
    struct Case {
        const char* a;
        const char* b;
        std::size_t n;
        int want;
    } cases[] = {
        {"\x80", "\x7F", 1, 1},
        {"\x7F", "\x80", 1, -1},
        {"abc", "abd", 3, -1},
        {"abc", "abd", 2, 0},
        {"b", "a", 0, 0},
        {"\xFF\x00", "\xFF\x01", 2, -1},
    };
    // The result is exactly -1, 0 or 1. Byte 0x80 ranks above 0x7F, which a signed char comparison
    // would reverse, and length 0 is equal whatever the bytes.
    for (const Case& c : cases) EXPECT_EQ(mem_compare(c.a, c.b, c.n), c.want) << c.a << " " << c.b;
}

TEST(CopyBackward, MoveToHigherAddressWithinOneBuffer) {
    char buf[] = "abcdef__";
    // Source and destination overlap by four bytes. Copying from the low end would reread bytes
    // already overwritten and give "abababab".
    copy_backward(buf + 2, buf, 6);
    EXPECT_EQ(std::string(buf, 8), "ababcdef");
}

TEST(BaseName, AfterTheLastSeparator) {
    struct Case {
        const char* path;
        const char* want;
    } cases[] = {
        {"c:\\data\\cust.dat", "cust.dat"},
        {"/u/data/", ""},
        {"cust.dat", "cust.dat"},
        {"a:b/c\\d", "d"},
        {"", ""},
    };
    // Slash, backslash and colon all separate, and the last of any kind wins. A trailing separator
    // leaves an empty name, while a null path stays null.
    for (const Case& c : cases) EXPECT_STREQ(base_name(c.path), c.want) << c.path;
    EXPECT_EQ(base_name(nullptr), nullptr);
}

TEST(VersionString, ReleaseAndSuffix) {
    // An empty suffix adds no trailing space.
    EXPECT_STREQ(version_string("3.2.0", ""), "3.2.0");
    EXPECT_STREQ(version_string("3.2.0", "beta"), "3.2.0 beta");
}

TEST(AddDecimal, CarriesRippleLeftAndOverflowIsDropped) {
    struct Case {
        const char* destination;
        const char* source;
        const char* want;
    } cases[] = {
        {"000000000000999", "000000000000001", "000000000001000"},
        {"999999999999999", "000000000000001", "000000000000000"},
        {"000000004294967", "000000004294967", "000000008589934"},
        {"000000000000555", "000000000000555", "000000000001110"},
        {"099999999999999", "099999999999999", "199999999999998"},
    };
    for (const Case& c : cases) {
        std::string d = c.destination;
        // The sum replaces the digits of d, a copy that leaves the table intact. Both numbers have
        // 15 digits; a carry out of the leftmost is lost, so fifteen nines plus one give all
        // zeros.
        add_decimal(d.data(), c.source, 15);
        EXPECT_EQ(d, c.want) << c.destination << " + " << c.source;
    }
}

TEST(GetConfig, EnvironmentValueOrNone) {
    setenv("TESSU_TEST_VAR", "12", 1);
    EXPECT_STREQ(get_config("TESSU_TEST_VAR"), "12");
    unsetenv("TESSU_TEST_VAR");
    // An unset variable yields null, not an empty string.
    EXPECT_EQ(get_config("TESSU_TEST_VAR"), nullptr);
}
