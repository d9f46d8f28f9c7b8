/*
 * Stores, reads and frees records in data areas of format version 2, 3 or 4 and compares the
 * results with exact file bytes, header positions and error codes. put and get wrap
 * store_plain_record and read_record; the tests then free, damage or read back what was stored.
 * Placement tries the head of the deleted chain and otherwise the append position, claiming nodes
 * as records run past them. Failures return an empty address or 0 and leave their cause in the
 * globals ix_errno and ix_broken_code.
 */
#include "engine/records/record_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "engine/records/compress.h"
#include "engine/storage/errors.h"
#include "platform/os_file.h"
#include "record_fixture.h"

namespace tessel {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::AreaOptions;
using testing::DataArea;

// Stores a record as write_record does: compressed as the file wants, then
// the duplicate sequence counter moves on.
FileAddress put(DataArea& a, const Bytes& rec, int* allocated = nullptr) {
    int alloc = 0;
    FileAddress at = store_plain_record(a.fcb, rec.data(), static_cast<int>(rec.size()), &alloc);
    // A failed store leaves the counter alone, so a number is used up just when a record was
    // stored.
    if (!at.none()) a.fcb.hdr.dup_sequence += 1;
    if (allocated) *allocated = alloc;
    return at;
}

// Reads with a buffer sized from max_record and cuts it to the length read_record returns. A
// failed read returns 0, so the result is then an empty vector and differs from a stored record of
// one byte or more.
Bytes get(DataArea& a, FileAddress at, RecordHeader* h = nullptr) {
    Bytes buf(static_cast<std::size_t>(a.fcb.max_record) + 1);
    int n = read_record(a.fcb, buf.data(), at, h, nullptr, LOCK_BY_READ);
    buf.resize(static_cast<std::size_t>(n));
    return buf;
}

Bytes slice(const Bytes& b, std::size_t at, std::size_t n) {
    return Bytes(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n));
}

// Records that compress well, badly, or not at all.
Bytes make_record(std::uint32_t& seed, int max) {
    // Advances the caller's seed modulo 2^32 and yields 15 of its bits, 0 to 32767, so one
    // starting seed reproduces the whole series of records.
    auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
    int len = 1 + static_cast<int>(next() % static_cast<std::uint32_t>(max));
    Bytes r;
    while (static_cast<int>(r.size()) < len) {
        static const std::uint8_t pool[] = {' ', '0', 0, 'x', 0xFB, 0xFE};
        // About two draws in three take a byte from the pool, whose repeats compress well. The
        // pool also holds 0xFE, which begins a repeat code in compressed records and so must
        // survive as ordinary data.
        std::uint8_t b = next() % 3 == 0 ? static_cast<std::uint8_t>(next()) : pool[next() % 6];
        int run = 1 + static_cast<int>(next() % 40);
        for (int k = 0; k < run && static_cast<int>(r.size()) < len; ++k) r.push_back(b);
    }
    return r;
}

TEST(RecordStore, StoresAndReadsBackInEveryLayout) {
    const struct {
        const char* name;
        AreaOptions o;
    } configs[] = {
        {"v2 512", {.version = 2, .node_size = 512, .header_size = 9, .max_record = 700}},
        {"v2 1024 compressed", {.version = 2, .node_size = 1024, .header_size = 9, .compression = 1, .max_record = 1500}},
        {"v3 512 compressed scrambled", {.version = 3, .node_size = 512, .header_size = 8, .compression = 1, .scrambled = 1, .max_record = 700}},
        {"v3 1024 4-byte headers", {.version = 3, .node_size = 1024, .header_size = 4, .max_record = 1500, .extension = 3}},
        {"v4 512 compressed factor 100", {.version = 4, .node_size = 512, .header_size = 8, .compression = 100, .max_record = 700}},
        {"v4 1024 scrambled 4-byte headers", {.version = 4, .node_size = 1024, .header_size = 4, .scrambled = 1, .max_record = 1500}},
        {"v4 fixed length", {.version = 4, .node_size = 512, .header_size = 4, .max_record = 120, .min_record = 120}},
        {"v3 fixed length", {.version = 3, .node_size = 512, .header_size = 4, .max_record = 120, .min_record = 120}},
    };
    for (const auto& c : configs) {
        SCOPED_TRACE(c.name);
        DataArea a(c.o);
        ix_lock_option = 1;  // reading here is about bytes, not locks
        std::uint32_t seed = 7;
        // The offset alone serves as key because the records here stay in segment 0. The allocated
        // size is kept since free_record_space needs it and a reused place may be larger than its
        // record.
        std::map<std::uint32_t, std::pair<Bytes, int>> live;  // offset -> record, allocated
        auto add = [&] {
            Bytes r = make_record(seed, c.o.max_record);
            if (c.o.min_record == c.o.max_record) r.resize(static_cast<std::size_t>(c.o.max_record), 'f');
            int alloc = 0;
            FileAddress at = put(a, r, &alloc);
            ASSERT_FALSE(at.none()) << "errno " << ix_errno << " code " << ix_broken_code << " after " << live.size();
            ASSERT_EQ(live.count(at.offset), 0u);
            live[at.offset] = {r, alloc};
        };
        // Versions 2 and 3 hand out index and data nodes from one position:
        // index nodes claimed between records must stay untouched.
        std::vector<std::uint32_t> index_nodes;
        const Bytes index_image(static_cast<std::size_t>(c.o.node_size), 0x11);
        auto claim_index = [&] {
            if (c.o.version >= 4) return;
            FileAddress node = claim_node(a.fcb, SEG_INDEX);
            ASSERT_FALSE(node.none());
            // The fill makes a stray record byte, link or type byte in this node visible in the
            // later comparison.
            a.poke(node.offset, index_image);
            index_nodes.push_back(node.offset);
        };
        for (int i = 0; i < 120; ++i) {
            add();
            // Claims after records 4, 11, 18 and so on, 17 in total, so index nodes lie among the
            // data nodes and a record's link may have to jump over one.
            if (i % 7 == 3) claim_index();
        }
        // Free every third record, then add more: some reuse freed space.
        int n = 0;
        for (auto it = live.begin(); it != live.end();) {
            // Frees 40 of the 120 records, the 1st, 4th, 7th and so on; with the 60 added later,
            // 140 must be live. Walking upwards by offset leaves the highest freed place at the
            // head of the chain.
            if (n++ % 3 == 0) {
                ASSERT_TRUE(free_record_space(a.fcb, FileAddress{it->first, 0}, it->second.second));
                it = live.erase(it);
            } else {
                ++it;
            }
        }
        for (int i = 0; i < 60; ++i) add();
        EXPECT_EQ(a.fcb.hdr.record_count, live.size());
        for (const auto& [offset, rec] : live) {
            ASSERT_EQ(get(a, FileAddress{offset, 0}), rec.first) << "at " << offset;
        }
        if (c.o.version < 4) {
            // Nothing was written past the claimed nodes, and the data area
            // was formatted node by node.
            const std::uint32_t node = static_cast<std::uint32_t>(c.o.node_size);
            EXPECT_EQ(a.fcb.hdr.data_next_free.offset % node, 0u);
            EXPECT_LE(a.fcb.hdr.data_next_free.offset, a.fcb.hdr.data_end.offset);
            Bytes disk = a.bytes();
            EXPECT_EQ(disk.size(), a.fcb.hdr.data_end.offset);
            EXPECT_FALSE(index_nodes.empty());
            for (std::uint32_t at : index_nodes) EXPECT_EQ(slice(disk, at, node), index_image) << "index node " << at;
            // Every claimed version-3 data node carries its type byte.
            if (c.o.version == 3) {
                // Starts at the second node, since the first holds the header. Claimed index nodes
                // are passed over because they carry the 0x11 fill, not a type byte.
                for (std::uint32_t at = node; at < a.fcb.hdr.data_next_free.offset; at += node) {
                    if (std::find(index_nodes.begin(), index_nodes.end(), at) != index_nodes.end()) continue;
                    EXPECT_EQ(disk[at], 2) << "node " << at;
                }
            }
        }
    }
}

TEST(RecordStore, Version4RecordBytesOnDisk) {
    DataArea a({.version = 4, .node_size = 512, .header_size = 8, .max_record = 200});
    a.fcb.hdr.dup_sequence = 5;
    Bytes rec(100, 'R');
    FileAddress at = put(a, rec);
    EXPECT_EQ(at, (FileAddress{512, 0}));
    EXPECT_EQ(a.fcb.hdr.first_record_pos, at);
    EXPECT_EQ(a.fcb.hdr.append_pos, (FileAddress{620, 0}));
    EXPECT_EQ(a.fcb.hdr.data_next_free, (FileAddress{1024, 0}));
    EXPECT_EQ(a.fcb.hdr.data_end, (FileAddress{1024, 0}));
    Bytes disk = a.bytes();
    ASSERT_EQ(disk.size(), 1024u);
    // Big-endian: allocated 0x64 = 100, stored 0x64 = 100, then the four-byte sequence number 5
    // that the counter held at the store.
    EXPECT_EQ(slice(disk, 512, 8), (Bytes{0x00, 0x64, 0x00, 0x64, 0, 0, 0, 5}));
    EXPECT_EQ(slice(disk, 520, 100), rec);
    EXPECT_EQ(disk[620], 0);  // no record follows: allocated size 0
    // The next record crosses into a second node, which is claimed.
    put(a, Bytes(180, 'S'));
    // 620 + 8 + 180 = 808 is below 1024, so this record still ends in the first data node and no
    // claim is needed.
    EXPECT_EQ(a.fcb.hdr.append_pos, (FileAddress{808, 0}));
    EXPECT_EQ(a.fcb.hdr.data_next_free, (FileAddress{1024, 0}));
    put(a, Bytes(200, 'T'));
    EXPECT_EQ(a.fcb.hdr.append_pos, (FileAddress{1016, 0}));
    EXPECT_EQ(a.fcb.hdr.data_next_free, (FileAddress{1024, 0}));
    put(a, Bytes(1, 'U'));  // 8 + 6 bytes from 1016 cross into the next node
    // One byte of data still takes six, the room a deleted record needs for its chain address, so
    // the append position is 1016 + 8 + 6 = 1030 and the node up to 1536 is claimed.
    EXPECT_EQ(a.fcb.hdr.append_pos, (FileAddress{1030, 0}));
    EXPECT_EQ(a.fcb.hdr.data_next_free, (FileAddress{1536, 0}));
    EXPECT_EQ(a.fcb.hdr.record_count, 4u);
}

TEST(RecordStore, ChainedNodesOfVersions2And3OnDisk) {
    {
        SCOPED_TRACE("version 3");
        DataArea a({.version = 3, .node_size = 512, .header_size = 4, .max_record = 1000});
        Bytes rec(600);
        for (std::size_t i = 0; i < rec.size(); ++i) rec[i] = static_cast<std::uint8_t>('a' + i % 26);
        FileAddress at = put(a, rec);
        EXPECT_EQ(at, (FileAddress{513, 0}));  // past the data node's type byte
        Bytes disk = a.bytes();
        ASSERT_EQ(disk.size(), 1536u);
        EXPECT_EQ(disk[512], 2);
        EXPECT_EQ(slice(disk, 513, 4), (Bytes{0x02, 0x58, 0x02, 0x58}));
        // The first node offers bytes 513 to 1019: 4 of header and 503 of data. Its last four
        // bytes are the link, and the remaining 97 data bytes begin after the next node's type
        // byte, ending at 1025 + 97 = 1122.
        EXPECT_EQ(slice(disk, 517, 503), slice(rec, 0, 503));
        EXPECT_EQ(slice(disk, 1020, 4), (Bytes{0x00, 0x00, 0x04, 0x00}));  // link to 1024
        EXPECT_EQ(disk[1024], 2);
        EXPECT_EQ(slice(disk, 1025, 97), slice(rec, 503, 97));
        EXPECT_EQ(a.fcb.hdr.append_pos, (FileAddress{1122, 0}));
        EXPECT_EQ(get(a, at), rec);
    }
    {
        SCOPED_TRACE("version 2");
        DataArea a({.version = 2, .node_size = 512, .header_size = 9, .max_record = 1000});
        a.fcb.hdr.dup_sequence = 0x0A0B;
        Bytes rec(510, 'q');
        rec[509] = 'z';
        FileAddress at = put(a, rec);
        EXPECT_EQ(at, (FileAddress{512, 0}));
        Bytes disk = a.bytes();
        // 510 is 0x01FE, stored low byte first like the sequence number 0x0A0B. The ninth byte is
        // the status, 0 for a live record.
        EXPECT_EQ(slice(disk, 512, 9), (Bytes{0xFE, 0x01, 0xFE, 0x01, 0x0B, 0x0A, 0, 0, 0}));
        EXPECT_EQ(slice(disk, 1020, 4), (Bytes{0x00, 0x04, 0x00, 0x00}));  // little-endian link
        EXPECT_EQ(slice(disk, 1024, 11), slice(rec, 499, 11));             // no type byte
        EXPECT_EQ(get(a, at), rec);
    }
}

TEST(RecordStore, RecordThatWouldStartOnALinkAreaOpensTheNextNode) {
    // v3, 512-byte nodes: the first record fills bytes 513..1019 exactly.
    DataArea a({.version = 3, .node_size = 512, .header_size = 4, .max_record = 600});
    put(a, Bytes(503, 'a'));
    // The position may rest on the link area; the next store links the node claimed for it and
    // starts at 1025, past the type byte.
    EXPECT_EQ(a.fcb.hdr.append_pos, (FileAddress{1020, 0}));
    FileAddress second = put(a, Bytes(10, 'b'));
    EXPECT_EQ(second, (FileAddress{1025, 0}));
    Bytes disk = a.bytes();
    EXPECT_EQ(slice(disk, 1020, 4), (Bytes{0x00, 0x00, 0x04, 0x00}));
    EXPECT_EQ(get(a, second), Bytes(10, 'b'));
    // Version 2 reads an address on the link area as the record that opens
    // the linked node.
    DataArea b({.version = 2, .node_size = 512, .header_size = 9, .max_record = 600});
    put(b, Bytes(499, 'a'));  // 9 + 499 = 508 bytes: up to the link area
    FileAddress next = put(b, Bytes(20, 'c'));
    EXPECT_EQ(next, (FileAddress{1024, 0}));
    ix_lock_option = 1;
    Bytes buf(600);
    FileAddress where;
    // The address 1020 stands for the record at 1024, and the fourth argument receives the address
    // where the record really lies.
    EXPECT_EQ(read_record(b.fcb, buf.data(), FileAddress{1020, 0}, nullptr, &where, LOCK_BY_READ), 20);
    EXPECT_EQ(where, (FileAddress{1024, 0}));
}

TEST(RecordStore, CompressedRecordsGetTheirAllocatedSizeAndFlag) {
    DataArea a({.version = 4, .node_size = 512, .header_size = 4, .compression = 50, .max_record = 300});
    ix_lock_option = 1;
    int alloc = 0;
    // The factor 50 gives back half of the 98 bytes saved, so the record keeps 51 allocated though
    // 2 are stored, which leaves it room to grow in place.
    FileAddress spaces = put(a, Bytes(100, ' '), &alloc);  // stored [FD 100]: 2 bytes
    EXPECT_EQ(alloc, 51);                                  // 100 + (2 - 100) * 50 / 100
    Bytes disk = a.bytes();
    EXPECT_EQ(slice(disk, spaces.offset, 6), (Bytes{0x00, 0x33, 0x00, 0x02, 0xFD, 100}));
    Bytes counting;
    for (int i = 0; i < 100; ++i) counting.push_back(static_cast<std::uint8_t>(i));
    // The values 0 to 99 hold no runs, so packing gains nothing: the bytes are stored as they are,
    // and the top bit of the stored length tells the reader not to expand them.
    FileAddress plain = put(a, counting, &alloc);
    EXPECT_EQ(alloc, 100);
    disk = a.bytes();
    EXPECT_EQ(slice(disk, plain.offset, 4), (Bytes{0x00, 0x64, 0x80, 0x64}));  // stored uncompressed
    EXPECT_EQ(get(a, spaces), Bytes(100, ' '));
    EXPECT_EQ(get(a, plain), counting);
}

TEST(RecordStore, DeletedSpaceIsChainedAndReused) {
    DataArea a({.version = 4, .node_size = 512, .header_size = 8, .max_record = 200});
    ix_lock_option = 1;
    FileAddress first = put(a, Bytes(100, 'A'));
    FileAddress second = put(a, Bytes(100, 'B'));
    put(a, Bytes(100, 'C'));
    // Each freed record becomes the head and points to the previous head, so the last one freed is
    // reused first.
    ASSERT_TRUE(free_record_space(a.fcb, first, 100));
    ASSERT_TRUE(free_record_space(a.fcb, second, 100));
    // second leads to first, which lies at 512 = 0x0200. In the bytes below, that value appears in
    // the sequence field and again as four offset bytes followed by two segment bytes.
    EXPECT_EQ(a.fcb.hdr.deleted_head, second);
    EXPECT_EQ(a.fcb.hdr.record_count, 1u);
    EXPECT_EQ(a.fcb.hdr.deleted_count, 2u);
    Bytes disk = a.bytes();
    // Deleted: allocated kept, stored 0, the previous head in the sequence
    // field and as a 6-byte address at the start of the data area.
    EXPECT_EQ(slice(disk, second.offset, 14),
              (Bytes{0x00, 0x64, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00}));
    // A smaller record takes the head's place and keeps its allocated size.
    const FileAddress append = a.fcb.hdr.append_pos;
    int alloc = 0;
    FileAddress reused = put(a, Bytes(60, 'D'), &alloc);
    EXPECT_EQ(reused, second);
    EXPECT_EQ(alloc, 100);
    EXPECT_EQ(a.fcb.hdr.deleted_head, first);
    EXPECT_EQ(a.fcb.hdr.append_pos, append);
    EXPECT_EQ(a.fcb.hdr.record_count, 2u);
    EXPECT_EQ(a.fcb.hdr.deleted_count, 1u);
    EXPECT_EQ(get(a, reused), Bytes(60, 'D'));
    // An equal size reuses the next one; then the chain is empty.
    EXPECT_EQ(put(a, Bytes(100, 'E')), first);
    EXPECT_TRUE(a.fcb.hdr.deleted_head.none());
    EXPECT_EQ(a.fcb.hdr.deleted_count, 0u);
}

TEST(RecordStore, ThirtySecondMissMovesTheChainHeadOn) {
    for (int version : {2, 3, 4}) {
        SCOPED_TRACE(version);
        DataArea a({.version = version, .node_size = 512, .header_size = version == 2 ? 9 : 4, .max_record = 100});
        FileAddress older = put(a, Bytes(40, 'o'));
        FileAddress small = put(a, Bytes(10, 's'));
        ASSERT_TRUE(free_record_space(a.fcb, older, 40));
        // Freed last, the 10-byte space becomes the head. A record of 50 fits neither freed space,
        // so the writes below are appended and counted as misses.
        ASSERT_TRUE(free_record_space(a.fcb, small, 10));
        for (int i = 1; i <= 31; ++i) {
            put(a, Bytes(50, 'x'));
            ASSERT_EQ(a.fcb.hdr.deleted_head, small) << "write " << i;
            ASSERT_EQ(a.fcb.hdr.reuse_attempts, i);
        }
        put(a, Bytes(50, 'x'));
        EXPECT_EQ(a.fcb.hdr.deleted_head, older);
        EXPECT_EQ(a.fcb.hdr.reuse_attempts, 0);
        EXPECT_EQ(a.fcb.hdr.deleted_count, 2u);  // the skipped record stays counted
        // 40 bytes fit the new head exactly, which shows that the chain is still usable after the
        // skip.
        EXPECT_EQ(put(a, Bytes(40, 'n')), older);
    }
}

// Damaged records reach the caller as a broken file with the code of the
// damage, never as a crash or a wrong record.
TEST(RecordStore, DamagedRecordsAreReportedAsBroken) {
    struct Case {
        const char* name;
        AreaOptions o;
        // Damages the area holding one record of 100 'r' at `at`; returns the
        // address to read.
        FileAddress (*damage)(DataArea&, FileAddress at);
        // The ix_broken_code expected from the read: 81 for a length or status that a live record
        // cannot have, 82 for a fixed-length mismatch, 83 for an address outside the written data,
        // 31 for one on a link area, and 85 for expansion past the maximum.
        int code;
    };
    // The pokes follow the header layout: stored length at +2, version 2 status at +8, data at +8
    // after an 8-byte header and at +4 after a 4-byte one. Compressed records are judged by their
    // expanded length, so a repeat count of 40 breaks the minimum of 50, and one of 99 breaks the
    // fixed length of 100.
    const Case cases[] = {
        {"stored length 0 under a live entry", {.version = 4},
         [](DataArea& a, FileAddress at) { a.poke(at.offset + 2, {0, 0}); return at; }, 81},
        {"stored length above the maximum", {.version = 4, .max_record = 150},
         [](DataArea& a, FileAddress at) { a.poke(at.offset + 2, {0x00, 151}); return at; }, 81},
        {"stored length with only the uncompressed flag", {.version = 3, .header_size = 4},
         [](DataArea& a, FileAddress at) { a.poke(at.offset + 2, {0x80, 0}); return at; }, 81},
        {"v2 status deleted", {.version = 2, .header_size = 9},
         [](DataArea& a, FileAddress at) { a.poke(at.offset + 8, {127}); return at; }, 81},
        {"fixed length with another stored length", {.version = 4, .max_record = 100, .min_record = 100},
         [](DataArea& a, FileAddress at) { a.poke(at.offset + 3, {99}); return at; }, 82},
        {"stored length below the minimum", {.version = 4, .max_record = 150, .min_record = 50},
         [](DataArea& a, FileAddress at) { a.poke(at.offset + 3, {49}); return at; }, 81},
        {"v2 stored length below the minimum", {.version = 2, .max_record = 150, .min_record = 50},
         [](DataArea& a, FileAddress at) { a.poke(at.offset + 2, {49, 0}); return at; }, 81},
        {"compressed record expanding below the minimum",
         {.version = 4, .compression = 1, .max_record = 150, .min_record = 50},
         [](DataArea& a, FileAddress at) { a.poke(at.offset + 8, {0xFE, 'r', 40}); return at; }, 81},
        {"fixed length compressed record of another length",
         {.version = 3, .header_size = 4, .compression = 1, .max_record = 100, .min_record = 100},
         [](DataArea& a, FileAddress at) { a.poke(at.offset + 4, {0xFE, 'r', 99}); return at; }, 82},
        {"address beyond the segment size", {.version = 4},
         [](DataArea&, FileAddress) { return FileAddress{0x7FFFFFF0, 0}; }, 83},
        {"address in a data segment the file lacks", {.version = 4},
         [](DataArea&, FileAddress at) { return FileAddress{at.offset, 3}; }, 83},
        {"address inside the header block", {.version = 4},
         [](DataArea&, FileAddress) { return FileAddress{4, 0}; }, 83},
        {"address past the written end", {.version = 4},
         [](DataArea&, FileAddress) { return FileAddress{1024, 0}; }, 83},
        {"v3 address past the file", {.version = 3, .header_size = 4},
         [](DataArea&, FileAddress) { return FileAddress{90000, 0}; }, 83},
        {"v3 address on a link area", {.version = 3, .header_size = 4},
         [](DataArea&, FileAddress) { return FileAddress{1021, 0}; }, 31},
        {"compressed bytes expanding beyond the maximum", {.version = 4, .compression = 1, .max_record = 150},
         [](DataArea& a, FileAddress at) {
             // Allocated 16, stored 6, then three codes for 127 spaces each: 381 bytes against a
             // maximum of 150. The read buffer has just 150 bytes, so the expansion must stop at
             // the limit instead of being checked afterwards.
             a.poke(at.offset, {0x00, 0x10, 0x00, 0x06, 0, 0, 0, 0, 0xFD, 127, 0xFD, 127, 0xFD, 127});
             return at;
         }, 85},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AreaOptions o = c.o;
        // One version 2 case names no header size, so the 9-byte header with its status byte is
        // set here.
        if (o.version == 2) o.header_size = 9;
        DataArea a(o);
        ix_lock_option = 1;
        Bytes rec(static_cast<std::size_t>(o.min_record == o.max_record ? o.max_record : 100), 'r');
        FileAddress at = put(a, rec);
        ASSERT_FALSE(at.none());
        FileAddress bad = c.damage(a, at);
        Bytes buf(static_cast<std::size_t>(o.max_record));
        EXPECT_EQ(read_record(a.fcb, buf.data(), bad, nullptr, nullptr, LOCK_BY_READ), 0);
        EXPECT_EQ(ix_errno, IX_BROKEN);
        EXPECT_EQ(ix_broken_code, c.code);
    }
}

TEST(RecordStore, BrokenNodeLinksAreRefused) {
    // A record crossing from node 512 into node 1024 (v3): its link is
    // damaged to point outside the file, into the header, and off a node
    // boundary.
    for (std::uint32_t link : {0x7FFFFE00u, 0u, 1030u}) {
        SCOPED_TRACE(link);
        DataArea a({.version = 3, .node_size = 512, .header_size = 4, .max_record = 1000});
        ix_lock_option = 1;
        FileAddress at = put(a, Bytes(600, 'l'));
        a.poke(1020, {static_cast<std::uint8_t>(link >> 24), static_cast<std::uint8_t>(link >> 16),
                      static_cast<std::uint8_t>(link >> 8), static_cast<std::uint8_t>(link)});
        Bytes buf(1000);
        EXPECT_EQ(read_record(a.fcb, buf.data(), at, nullptr, nullptr, LOCK_BY_READ), 0);
        EXPECT_EQ(ix_errno, IX_BROKEN);
        EXPECT_EQ(ix_broken_code, 84);
        // Rewriting in place follows the same link and refuses it too.
        RecordCursor cursor{at};
        // 4 header bytes and 600 of data cross the same link at 1020. Writing reports 86 where
        // reading reports 84, so the code tells which operation met the bad link.
        Bytes image(604, 'w');
        EXPECT_EQ(write_record_bytes(a.fcb, image.data(), 604, cursor), 0);
        EXPECT_EQ(ix_broken_code, 86);
    }
}

TEST(RecordStore, PlacementChecksTheChainHeadAndTheFreeSpace) {
    {
        SCOPED_TRACE("chain head that is not deleted");
        DataArea a({.version = 4});
        FileAddress live = put(a, Bytes(30, 'l'));
        // The head now names a record whose stored length is 30, not 0, so taking its space would
        // destroy live data.
        a.fcb.hdr.deleted_head = live;
        EXPECT_TRUE(put(a, Bytes(10, 'n')).none());
        EXPECT_EQ(ix_errno, IX_BROKEN);
        EXPECT_EQ(ix_broken_code, 13);
    }
    {
        SCOPED_TRACE("append position on a live record");
        DataArea a({.version = 4});
        FileAddress live = put(a, Bytes(30, 'l'));
        put(a, Bytes(30, 'm'));
        // A free append position shows an allocated size of 0. Here the store finds 30 and must
        // refuse, or the live record would be overwritten.
        a.fcb.hdr.append_pos = live;
        EXPECT_TRUE(put(a, Bytes(10, 'n')).none());
        EXPECT_EQ(ix_errno, IX_BROKEN);
        EXPECT_EQ(ix_broken_code, 87);
    }
    // Damaged positions in the header: the file is not formatted up to them.
    const struct {
        const char* name;
        int version;
        void (*damage)(HeaderFields&);
    } positions[] = {
        {"v3 next-free far past the data end", 3, [](HeaderFields& h) { h.data_next_free.offset = 0x10000000; }},
        {"v4 next-free two segments on", 4, [](HeaderFields& h) { h.data_next_free = FileAddress{512, 2}; }},
        {"v4 append past the claimed space", 4, [](HeaderFields& h) { h.append_pos.offset = 0x01000000; }},
    };
    for (const auto& c : positions) {
        SCOPED_TRACE(c.name);
        DataArea a({.version = c.version, .header_size = 4});
        put(a, Bytes(600, 'p'));
        // The unchanged size below shows that the positions are rejected before the file is
        // extended; following 0x10000000 would mean formatting about 256 MB.
        const std::size_t size = a.bytes().size();
        c.damage(a.fcb.hdr);
        EXPECT_TRUE(put(a, Bytes(600, 'q')).none());
        EXPECT_EQ(ix_errno, IX_BROKEN);
        EXPECT_EQ(ix_broken_code, 87);
        EXPECT_EQ(a.bytes().size(), size);
    }
}

TEST(RecordStore, SixtyFiveThousandSegmentsAreTheLimit) {
    DataArea a({.version = 4, .segment_size = 74240});
    HeaderFields& h = a.fcb.hdr;
    h.high_data_segment = 65535;
    // The last segment is numbered 65535, the highest value two segment bytes can hold, and is
    // marked full. The header is set directly, so no such segments need to exist.
    h.data_end = h.data_next_free = FileAddress{74240, 65535};
    // 240 bytes remain from 74000 to 74240, too few for a record of 600, so the store has to ask
    // for another segment and fails.
    h.append_pos = h.first_record_pos = FileAddress{74000, 65535};
    EXPECT_TRUE(put(a, Bytes(600, 'x')).none());
    EXPECT_EQ(ix_errno, IX_BROKEN);
    EXPECT_EQ(ix_broken_code, 99);
    EXPECT_TRUE(claim_node(a.fcb, SEG_DATA).none());
    EXPECT_EQ(ix_broken_code, 99);
}

TEST(RecordStore, FailingDeviceGivesItsError) {
    const struct {
        const char* name;
        void (*fault)();
        int want;
    } cases[] = {
        {"device full", [] { platform_faults.full_after_bytes = 100; }, IX_DISKFULL},
        {"write error", [] { platform_faults.fail_writes_after = 0; }, IX_IO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DataArea a({.version = 3, .header_size = 4, .max_record = 900});
        put(a, Bytes(100, 'a'));
        // The count may rise only after the write succeeded, or a failed store would leave a
        // record counted that is not there.
        const std::uint32_t count = a.fcb.hdr.record_count;
        c.fault();
        EXPECT_TRUE(put(a, Bytes(900, 'b')).none());
        // The faults are shared by the process, so they are cleared before the next area is built;
        // ix_errno still holds the failed store's result.
        platform_reset_faults();
        EXPECT_EQ(ix_errno, c.want);
        EXPECT_EQ(a.fcb.hdr.record_count, count);
    }
    DataArea a({.version = 4});
    FileAddress at = put(a, Bytes(100, 'a'));
    ix_lock_option = 1;
    platform_faults.fail_reads_after = 0;
    Bytes buf(200);
    EXPECT_EQ(read_record(a.fcb, buf.data(), at, nullptr, nullptr, LOCK_BY_READ), 0);
    platform_reset_faults();
    EXPECT_EQ(ix_errno, IX_IO);
}

TEST(RecordStore, GrowingTheFileFormatsWholeExtensions) {
    for (int node_size : {512, 1024}) {
        SCOPED_TRACE(node_size);
        // 70 nodes: more than one piece of zero blocks.
        DataArea a({.version = 3, .node_size = node_size, .header_size = 4, .extension = 70});
        put(a, Bytes(10, 'e'));
        const std::uint32_t node = static_cast<std::uint32_t>(node_size);
        // One header node plus 70 new ones: 71 * 512 = 36352, or 71 * 1024 = 72704. The first new
        // node goes to the record and the other 69 wait, typed 5, for later claims.
        EXPECT_EQ(a.fcb.hdr.data_end.offset, node + 70 * node);
        EXPECT_EQ(a.fcb.hdr.data_next_free.offset, 2 * node);
        Bytes disk = a.bytes();
        ASSERT_EQ(disk.size(), a.fcb.hdr.data_end.offset);
        EXPECT_EQ(disk[node], 2);  // the data node
        for (std::uint32_t at = 2 * node; at < disk.size(); at += node) ASSERT_EQ(disk[at], 5) << at;
        // An index node claimed next takes the node claimed in advance.
        FileAddress index = claim_node(a.fcb, SEG_INDEX);
        EXPECT_EQ(index.offset, 2 * node);
        EXPECT_EQ(a.bytes()[2 * node], 5);  // typed when the index writes it
    }
}

}  // namespace
}  // namespace tessel
