// The tables of the OPEN OUTPUT watch: what they find after collisions and
// wrapping probes, how much they take in the bytes they are given, and the
// memory they give back.
#include "cobol/value_tables.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

using tessel::cobol::FingerprintSet;
using tessel::cobol::hash_end;
using tessel::cobol::hash_more;
using tessel::cobol::kHashSeed;
using tessel::cobol::ValueSet;

namespace {

// A hash whose probe starts at slot `slot` of a table of `slots` slots, with
// the high half `high`.
std::uint64_t hash_at(std::size_t slot, std::size_t slots, std::uint32_t high) {
    const std::uint64_t low = ((static_cast<std::uint64_t>(slot) << 32) + slots - 1) / slots;
    return (static_cast<std::uint64_t>(high) << 32) | low;
}

std::uint64_t hash_text(const std::string& s) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    return hash_end(hash_more(kHashSeed, p, s.size()));
}

bool add(FingerprintSet& set, std::uint64_t h) {
    std::size_t slot = 0;
    if (!set.has_room() || set.find(h, &slot)) return false;
    set.add_at(slot, h);
    return true;
}

bool add(ValueSet& set, std::uint64_t h, const std::string& v) {
    std::size_t slot = 0;
    const auto* p = reinterpret_cast<const std::uint8_t*>(v.data());
    if (!set.has_room() || set.find(h, p, &slot)) return false;
    set.add_at(slot, h, p);
    return true;
}

bool has(const ValueSet& set, std::uint64_t h, const std::string& v) {
    std::size_t slot = 0;
    return set.find(h, reinterpret_cast<const std::uint8_t*>(v.data()), &slot);
}

bool has(const FingerprintSet& set, std::uint64_t h) {
    std::size_t slot = 0;
    return set.find(h, &slot);
}

}  // namespace

// Hashes that start at the same slot, at the last slot (the probe wraps to
// the first), and a high half of 0 (stored as 1): each is found, and a hash
// with the same high half and first slot as one added is found too (a
// possible duplicate), one with another high half is not.
TEST(ValueTables, FingerprintsProbePastCollisionsAndWrap) {
    FingerprintSet set(16 * 4);
    ASSERT_EQ(set.slots(), 16u);
    ASSERT_EQ(set.capacity(), 12u);
    const std::vector<std::uint64_t> added = {
        hash_at(15, 16, 7), hash_at(15, 16, 8), hash_at(15, 16, 9),   // wrap to 0 and 1
        hash_at(0, 16, 10), hash_at(3, 16, 0), hash_at(3, 16, 11),
    };
    for (std::uint64_t h : added) EXPECT_TRUE(add(set, h)) << std::hex << h;
    for (std::uint64_t h : added) EXPECT_TRUE(has(set, h)) << std::hex << h;
    EXPECT_EQ(set.size(), added.size());
    EXPECT_TRUE(has(set, hash_at(3, 16, 1)));    // high half 0 was stored as 1
    EXPECT_TRUE(has(set, hash_at(15, 16, 8)));
    EXPECT_FALSE(has(set, hash_at(15, 16, 12)));
    EXPECT_FALSE(has(set, hash_at(1, 16, 7)));   // same high half, probe past it
    EXPECT_FALSE(has(set, hash_at(5, 16, 7)));
}

// Distinct values with one hash are kept apart and found exactly, also across
// the wrap; a value not added is not found even when its hash is there.
TEST(ValueTables, ValuesWithOneHashAreKeptApart) {
    ValueSet set(4, 1000);
    const std::size_t slots = set.slots();
    const std::uint64_t h = hash_at(slots - 1, slots, 5);
    for (const char* v : {"AAAA", "AAAB", "BAAA", "ZZZZ"}) EXPECT_TRUE(add(set, h, v)) << v;
    EXPECT_FALSE(add(set, h, "AAAB"));
    for (const char* v : {"AAAA", "AAAB", "BAAA", "ZZZZ"}) EXPECT_TRUE(has(set, h, v)) << v;
    EXPECT_FALSE(has(set, h, "AAAC"));
    EXPECT_FALSE(has(set, hash_at(0, slots, 6), "AAAA"));
    EXPECT_EQ(set.size(), 4u);
}

// A table takes what the bytes it is given hold and no more; full, it still
// answers for what it has. Fewer bytes than a few entries make a table
// without room.
TEST(ValueTables, TablesFillTheirBytesAndNoMore) {
    struct Case {
        std::size_t bytes;
        std::size_t length;   // of a value; 0: a fingerprint table
        std::size_t entries;
    };
    const Case cases[] = {
        {0, 0, 0}, {15, 0, 0}, {16, 0, 3}, {4000, 0, 750}, {3u << 20, 0, 589824},
        {0, 8, 0}, {26, 8, 0}, {27, 8, 1}, {2000, 8, 106}, {3u << 20, 30, 77353},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("bytes " + std::to_string(c.bytes) + " length " + std::to_string(c.length));
        std::size_t added = 0;
        if (c.length == 0) {
            FingerprintSet set(c.bytes);
            EXPECT_LE(set.bytes(), c.bytes);
            EXPECT_EQ(set.capacity(), c.entries);
            for (std::uint64_t i = 0; set.has_room(); ++i) {
                if (add(set, hash_text(std::to_string(i)))) ++added;
            }
            EXPECT_EQ(added, c.entries);
            for (std::uint64_t i = 0; i < c.entries; i += 97) {
                EXPECT_TRUE(has(set, hash_text(std::to_string(i))));
            }
        } else {
            ValueSet set(c.length, c.bytes);
            EXPECT_LE(set.bytes(), c.bytes);
            EXPECT_EQ(set.capacity(), c.entries);
            std::vector<std::string> values;
            for (std::uint64_t i = 0; set.has_room(); ++i) {
                char text[64];
                std::snprintf(text, sizeof text, "%0*llu", static_cast<int>(c.length),
                              static_cast<unsigned long long>(i));
                values.push_back(text);
                if (add(set, hash_text(text), text)) ++added;
            }
            EXPECT_EQ(added, c.entries);
            for (const std::string& v : values) EXPECT_TRUE(has(set, hash_text(v), v)) << v;
            const std::string other(c.length, 'x');
            EXPECT_FALSE(has(set, hash_text(other), other));
        }
    }
}

// The values of a load's keys (numbers in text, names with a number, the
// same bytes shifted) are hashed apart: none of 200000 distinct values looks
// like one added before.
TEST(ValueTables, DistinctKeyValuesAreNotTakenForDuplicates) {
    const std::vector<std::string> shapes = {"%010d", "SMITH, ANNE %08d", "%d", "%-12dX"};
    for (const std::string& shape : shapes) {
        SCOPED_TRACE(shape);
        FingerprintSet set(4u << 20);
        for (int i = 0; i < 200000; ++i) {
            char text[64];
            std::snprintf(text, sizeof text, shape.c_str(), i);
            ASSERT_TRUE(add(set, hash_text(text))) << text;
        }
    }
}

// A table's memory goes back to the system when the last owner of its
// mapping goes: mincore fails with ENOMEM on an address that is not mapped.
TEST(ValueTables, MemoryIsUnmappedWithItsLastOwner) {
    const std::size_t bytes = 1u << 20;
    std::vector<unsigned char> pages(bytes / static_cast<std::size_t>(sysconf(_SC_PAGESIZE)));
    void* at = nullptr;
    {
        tessel::cobol::Mapping owner;
        {
            tessel::cobol::Mapping first(bytes);
            at = first.data();
            ASSERT_NE(at, nullptr);
            std::memset(at, 1, bytes);
            owner = std::move(first);
        }
        ASSERT_EQ(owner.data(), at);
        EXPECT_EQ(mincore(at, bytes, pages.data()), 0);
        EXPECT_EQ(pages[0] & 1, 1);
    }
    errno = 0;
    EXPECT_EQ(mincore(at, bytes, pages.data()), -1);
    EXPECT_EQ(errno, ENOMEM);
}
