// Exact bytes of index nodes, entries and free-node records.
#include <gtest/gtest.h>

#include "engine/tree/tree_fixture.h"
#include "support/byte_order.h"

namespace {

using namespace testing_support;
using tessel::FileAddress;

std::string hex(const std::vector<std::uint8_t>& v, std::size_t n) {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (std::size_t i = 0; i < n && i < v.size(); ++i) {
        if (i) s += ' ';
        s += digits[v[i] >> 4];
        s += digits[v[i] & 15];
    }
    return s;
}

// Writing into an empty tree makes a root leaf with the entry and the
// high-key entry; versions 3 and 4 write the root into the key descriptor.
TEST(NodeBytes, FirstEntryMakesRootLeafWithHighKey) {
    struct Case {
        int version;
        bool dups;
        std::uint32_t uniq;
        std::string node;        // header + entries
        std::string descriptor;  // root and height written into the header area
    } cases[] = {
        {4, false, 0,
         "01 00 14 FF FF FC 18 00 00 04 00 00 41 42 00 00 00 00 00 00 02 00 7F",
         "00 00 02 00 00 00 01"},
        {4, true, 7,
         "01 00 1C FF FF FC 18 00 00 00 00 00 07 04 00 00 41 42 00 00 00 00 00 00 00 00 00 00 02 00 7F",
         "00 00 02 00 00 00 01"},
        {3, false, 0, "01 00 10 FF FF FC 18 04 00 00 41 42 00 00 00 00 02 00 7F", "00 00 02 00 01"},
        {2, false, 0,
         "18 00 18 FC FF FF 00 00 00 00 04 00 00 41 42 00 00 00 00 00 00 00 00 02 00 7F", ""},
    };
    for (const Case& c : cases) {
        MemoryTree t(c.version, 512, {KeySpec{{{0, 2}}, c.dups}});
        ASSERT_EQ(t.insert(0, "AB", c.uniq, 1000), 1) << c.version;
        auto node = t.node(FileAddress{512, 0});
        std::size_t n = (c.node.size() + 1) / 3;
        EXPECT_EQ(hex(node, n), c.node) << "version " << c.version;
        for (std::size_t i = n; i < node.size(); ++i) ASSERT_EQ(node[i], 0);
        if (c.version == 2) {
            EXPECT_EQ(t.fcb.hdr.v2_root, 512u);
            EXPECT_EQ(t.fcb.hdr.v2_height, 1);
        } else {
            std::vector<std::uint8_t> area(t.memory.header_area.begin() + 160,
                                           t.memory.header_area.begin() + 167);
            EXPECT_EQ(hex(area, (c.descriptor.size() + 1) / 3), c.descriptor);
            EXPECT_EQ(t.fcb.hdr.key_table_changes, 1u);
        }
        EXPECT_EQ(t.fcb.hdr.index_nodes, 1);
        EXPECT_EQ(t.fcb.hdr.index_bytes, n - (c.version == 2 ? 2 : 3));
    }
}

// Key descriptors past the fifth sit in later header blocks (version 4).
TEST(NodeBytes, RootOfLaterKeyGoesToItsDescriptorBlock) {
    std::vector<KeySpec> keys(7, KeySpec{{{0, 2}}, false});
    MemoryTree t(4, 512, keys);
    ASSERT_EQ(t.insert(6, "AB", 0, 100), 1);
    std::vector<std::uint8_t> area(t.memory.header_area.begin() + 512 + 59,
                                   t.memory.header_area.begin() + 512 + 66);
    EXPECT_EQ(hex(area, 7), "00 00 02 00 00 00 01");
}

// A new key sharing its first 20 key-string bytes with the following entry:
// the following entry's pre grows to 20 and it stores 19 bytes fewer.
TEST(NodeBytes, InsertionTakesPrefixFromFollowingEntry) {
    auto f = tessel::node_format(3, false, 512);
    std::vector<std::uint8_t> node(512, 0);
    std::uint8_t* entries = node.data() + f.header;
    tessel::KeyString none{}, a = key_string(0, "0000"),
                      b = key_string(0, "ABCDEFGHIJKLMNOPQRSTUVWXYZ"),
                      n = key_string(0, "ABCDEFGHIJKLMNOPQRSA");
    int used = tessel::node_insert_entry(f, entries, 0, 509, 0, none.data(), a.data(),
                                         tessel::EntryPointer{-1, 0, 0}, none.data());
    used += tessel::node_insert_entry(f, entries, used, 509, used, a.data(), b.data(),
                                      tessel::EntryPointer{-2, 0, 0}, none.data());
    ASSERT_EQ(used, 11 + 32);   // b shares the key-number byte with a: pre 1
    int added = tessel::node_insert_entry(f, entries, used, 509, 11, a.data(), n.data(),
                                          tessel::EntryPointer{-3, 0, 0}, b.data());
    EXPECT_EQ(added, (4 + 2 + 20) - 19);
    used += added;
    // new entry: pre 1 (shares the key-number byte with a), 20 stored bytes
    EXPECT_EQ(entries[11 + 4], 21);
    EXPECT_EQ(entries[11 + 5], 1);
    // b now: pre 20, stores "TUVWXYZ"
    const std::uint8_t* be = entries + 11 + 26;
    EXPECT_EQ(tessel::get_be32(be), static_cast<std::uint32_t>(-2));
    EXPECT_EQ(be[4], 8);
    EXPECT_EQ(be[5], 20);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(be + 6), 7), "TUVWXYZ");
    EXPECT_EQ(used, 11 + 26 + 13);
    // The keys read back unchanged.
    tessel::KeyString out{};
    int broken = 0;
    ASSERT_TRUE(tessel::rebuild_key_at(f, entries, used, 37, out.data(), nullptr, &broken));
    EXPECT_EQ(tessel::compare_keys(out.data(), b.data()), 0);
    EXPECT_EQ(out[0], b[0]);
}

// An entry stored with pre 0 in the middle of a node (a merge seam) shares
// 10 bytes with a new key inserted before it: the entry gives up 10 stored
// bytes, the new one takes 1, so the node shrinks by 3 and the freed tail
// is zero again.
TEST(NodeBytes, InsertionBeforeAFullKeyShrinksTheNode) {
    auto f = tessel::node_format(3, false, 512);
    std::vector<std::uint8_t> node(512, 0);
    std::uint8_t* entries = node.data() + f.header;
    tessel::KeyString a = key_string(0, "ABCDEFGHI1"), b = key_string(0, "ABCDEFGHI3"),
                      n = key_string(0, "ABCDEFGHI2");
    // a, then b with its whole key (pre 0): 17 bytes each
    for (int at : {0, 17}) {
        const tessel::KeyString& k = at == 0 ? a : b;
        tessel::encode_pointer(f, entries + at, tessel::EntryPointer{at == 0 ? -1 : -2, 0, 0});
        entries[at + 4] = 12;
        entries[at + 5] = 0;
        std::memcpy(entries + at + 6, k.data() + 1, 11);
    }
    int added = tessel::node_insert_entry(f, entries, 34, 509, 17, a.data(), n.data(),
                                          tessel::EntryPointer{-3, 0, 0}, b.data());
    ASSERT_EQ(added, -3);
    EXPECT_EQ(hex(std::vector<std::uint8_t>(entries + 17, entries + 34), 17),
              "FF FF FF FD 02 0A 32 FF FF FF FE 02 0A 33 00 00 00");
}

TEST(NodeBytes, SharedPrefixOfThirtyBytesIsNotStored) {
    MemoryTree t(4, 512, {KeySpec{{{0, 40}}, false}});
    std::string base(29, 'K');
    ASSERT_EQ(t.insert(0, base + "A" + std::string(10, 'x'), 0, 100), 1);
    ASSERT_EQ(t.insert(0, base + "B" + std::string(10, 'y'), 0, 200), 1);
    auto node = t.node(FileAddress{512, 0});
    // second entry at 3 + (6 + 2 + 41): pre 30 (key number + 29 bytes), 11 stored
    const std::uint8_t* e = node.data() + 3 + 49;
    EXPECT_EQ(e[7], 30);
    EXPECT_EQ(e[6], 12);
    EXPECT_EQ(e[8], 'B');
}

TEST(NodeBytes, FreeNodeRecordsAndReuse) {
    struct Case {
        int version;
        std::string record;
    } cases[] = {
        {4, "03 00 00 00 00 00 00"},
        {3, "03 00 00 00 00"},
        {2, "04 00 00 00 00 00 00 00"},
    };
    for (const Case& c : cases) {
        MemoryTree t(c.version, 512, {KeySpec{{{0, 2}}, false}});
        EXPECT_TRUE(t.fcb.hdr.free_node_head.none());
        tessel::NodeHandle h;
        FileAddress a = tessel::allocate_node(h);
        FileAddress b = tessel::allocate_node(h);
        ASSERT_EQ(t.fcb.hdr.index_nodes, 2);
        // free b, then a: the chain is a -> b -> end
        tessel::ix_index.node_addr = b;
        tessel::ix_index.node_valid = true;
        ASSERT_EQ(tessel::free_node(), 1);
        tessel::ix_index.node_addr = a;
        tessel::ix_index.node_valid = true;
        ASSERT_EQ(tessel::free_node(), 1);
        EXPECT_EQ(hex(t.node(b), (c.record.size() + 1) / 3), c.record) << c.version;
        auto rec_a = t.node(a);
        if (c.version == 2) { EXPECT_EQ(tessel::get_le32(rec_a.data() + 4), b.offset); }
        else EXPECT_EQ(tessel::get_be32(rec_a.data() + 1), b.offset);
        EXPECT_EQ(t.fcb.hdr.free_index_nodes, 2);
        EXPECT_EQ(t.fcb.hdr.index_nodes, 0);
        EXPECT_EQ(tessel::allocate_node(h), a);
        EXPECT_EQ(tessel::allocate_node(h), b);
        EXPECT_TRUE(t.fcb.hdr.free_node_head.none());
        EXPECT_EQ(t.fcb.hdr.free_index_nodes, 0);
        // a chain head without the free marker is broken code 12
        t.fcb.hdr.free_node_head = a;
        t.fcb.hdr.free_index_nodes = 1;
        t.memory.segments[0][a.offset] = 1;
        tessel::ix_errno = 0;
        EXPECT_TRUE(tessel::allocate_node(h).none());
        EXPECT_EQ(tessel::ix_errno, tessel::IX_BROKEN);
        EXPECT_EQ(tessel::ix_broken_code, 12);
    }
}

}  // namespace
