// Damaged index nodes reach the caller as a broken file with its code,
// never as a crash or a loop.
#include <gtest/gtest.h>

#include <cstdio>

#include "engine/tree/tree_fixture.h"

namespace {

using namespace testing_support;
using tessel::FileAddress;

// A root leaf at 512 with the entries "AB", "AC" and the high key (v4, W 6).
struct DamagedTree : MemoryTree {
    DamagedTree() : MemoryTree(4, 512, {KeySpec{{{0, 2}}, false}}) {
        insert(0, "AB", 0, 100);
        insert(0, "AC", 0, 200);
    }
    std::uint8_t& byte(std::uint32_t offset) { return memory.segments[0][offset]; }
    int search(const std::string& value) {
        tessel::index_begin(fcb);
        tessel::ix_errno = 0;
        tessel::ix_broken_code = 0;
        tessel::KeyString k = key_string(0, value);
        tessel::SearchResult r;
        return tessel::descend(k.data(), 0, r);
    }
};

// Entries start at 512 + 3; the first is 11 bytes: pointer 6, size, pre, key.
TEST(DamagedNode, EntryFieldsOutOfRange) {
    struct Case {
        const char* what;
        std::uint32_t offset;
        std::uint8_t value;
        int code;
    } cases[] = {
        {"first entry with pre 1", 512 + 3 + 7, 1, 20},
        {"size 0", 512 + 3 + 6, 0, 21},
        {"size past the used count", 512 + 3 + 11 + 6, 200, 21},
        {"pre above 251", 512 + 3 + 11 + 7, 252, 22},
        {"pre plus size above 251", 512 + 3 + 11 + 6, 252, 21},
        {"used count past the node", 512 + 1, 0xFF, 21},
    };
    for (const Case& c : cases) {
        DamagedTree t;
        t.byte(c.offset) = c.value;
        EXPECT_EQ(t.search("AZ"), 0) << c.what;
        EXPECT_EQ(tessel::ix_errno, tessel::IX_BROKEN) << c.what;
        EXPECT_EQ(tessel::ix_broken_code, c.code) << c.what;
    }
}

TEST(DamagedNode, CycleAndDeadEndsStopTheDescent) {
    {
        // the root's first entry points to the root itself: the descent
        // stops at the depth of the path stack
        DamagedTree t;
        t.byte(512 + 3 + 0) = 0;
        t.byte(512 + 3 + 1) = 0;
        t.byte(512 + 3 + 2) = 2;
        t.byte(512 + 3 + 3) = 0;
        EXPECT_EQ(t.search("AA"), 0);
        EXPECT_EQ(tessel::ix_broken_code, 4);
    }
    {
        // a node without the high key: the descent runs off its end
        DamagedTree t;
        t.byte(512 + 2) = 20;   // used count covers "AB" and "AC" only
        EXPECT_EQ(t.search("AZ"), 0);
        EXPECT_EQ(tessel::ix_broken_code, 4);
    }
    {
        // a child pointer outside the index area: short read
        DamagedTree t;
        t.byte(512 + 3 + 0) = 0x10;
        EXPECT_EQ(t.search("AA"), 0);
        EXPECT_EQ(tessel::ix_broken_code, 9);
    }
}

// A root leaf at 512 nearly full: "A", then long keys that share all but
// their last four bytes. Entries at 512 + 3: "A" takes 10 bytes, the first
// long key 69 (its pre count, 1, at 512 + 3 + 10 + 7).
struct FullLeaf : MemoryTree {
    FullLeaf() : MemoryTree(4, 512, {KeySpec{{{0, 60}}, false}}) {
        EXPECT_EQ(insert(0, "A", 0, 100), 1);
        const std::string stem(56, 'B');
        for (int i = 0; used() + 11 <= 510; ++i) {
            char tail[16];
            std::snprintf(tail, sizeof tail, "%04d", i);
            EXPECT_EQ(insert(0, stem + tail, 0, 200 + static_cast<std::uint32_t>(i)), 1);
        }
        EXPECT_GT(used(), 500);   // still the one root leaf
    }
    int used() { return memory.segments[0][512 + 1] << 8 | memory.segments[0][512 + 2]; }
    std::uint8_t& byte(std::uint32_t offset) { return memory.segments[0][offset]; }
    void expect_broken_21(int result) {
        EXPECT_EQ(result, 0);
        EXPECT_EQ(tessel::ix_errno, tessel::IX_BROKEN);
        EXPECT_EQ(tessel::ix_broken_code, 21);
    }
};

// The long key's pre count becomes 190 while the key before it is 2 bytes
// long: rebuilt in full, that key no longer fits the node. A split that
// would start its right part there, and a delete that would rewrite it
// against the key before the removed one, report the node as broken.
TEST(DamagedNode, PrePastTheKeyBeforeItCannotOverflowTheNode) {
    {
        FullLeaf t;
        // The first entry opens a higher key number, so a new key goes in
        // front of it and the split falls right after it.
        t.byte(512 + 3 + 8) = 1;
        t.byte(512 + 3 + 10 + 7) = 190;
        tessel::index_begin(t.fcb);
        tessel::ix_broken_code = 0;
        t.expect_broken_21(t.insert(0, "0", 0, 999));
    }
    {
        FullLeaf t;
        t.byte(512 + 3 + 10 + 7) = 190;
        tessel::index_begin(t.fcb);
        tessel::ix_broken_code = 0;
        tessel::KeyString k = key_string(0, "A");
        t.expect_broken_21(tessel::delete_key(k.data(), 0));
    }
}

TEST(DamagedNode, EmptyLeafRootFindsHighKey) {
    MemoryTree t(3, 512, {KeySpec{{{0, 2}}, false}});
    tessel::NodeHandle h;
    ASSERT_FALSE(tessel::new_root(h, FileAddress{}).none());
    for (const char* v : {"", "AA", "\xff\xff"}) {
        tessel::KeyString k = key_string(0, v);
        tessel::SearchResult r;
        EXPECT_EQ(tessel::descend(k.data(), 0, r), 3);
        EXPECT_EQ(r.offset, 0);
        EXPECT_TRUE(tessel::is_high_key(tessel::ix_index.found.data()));
        EXPECT_EQ(tessel::step_back(r), 0);
        EXPECT_EQ(tessel::ix_errno, tessel::IX_NOTFOUND);
    }
}

}  // namespace
