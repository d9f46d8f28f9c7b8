// Exact bytes of the header area of new files, and decoding of headers.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/file/params.h"
#include "engine/format/header.h"

namespace tessel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The parse is checked with EXPECT because ASSERT needs a void function, so a failed parse is
// reported and the test goes on. The segment size 2147482623 is 0x7FFFFBFF, the four bytes
// expected at 102 in version 4.
FileDescription describe(int version, const char* physical, const char* logical, const char* keys) {
    FileDescription d;
    EXPECT_EQ(parse_make_params(version, physical, logical, keys, d), 1) << logical << " " << keys;
    d.segment_size = 2147482623;
    return d;
}

// n keys of one 2-byte segment each at offset 2k; key 1 allows duplicates.
std::string n_keys(int n) {
    // Two keys give "1,0,2,0,1,1,2,2": segment count, duplicates flag, size and offset for each
    // key.
    std::string s;
    for (int k = 0; k < n; ++k) {
        if (k) s += ",";
        s += "1," + std::to_string(k == 1 ? 1 : 0) + ",2," + std::to_string(2 * k);
    }
    return s;
}

Bytes at(const Bytes& b, std::size_t offset, std::size_t n) {
    return Bytes(b.begin() + offset, b.begin() + offset + n);
}

// The expected block starts zeroed, so a stray write to an unlisted byte fails too. The argument 3
// counts blocks of the data file: 3 * 512 gives the data end of 1536, while next-free is 512, just
// past the single header block.
TEST(HeaderArea, Version4OneKeyEveryField) {
    FileDescription d = describe(4, "1,3,2,50,1", "100,60,1", "2,0,10,0,4,20");
    d.comment = "hello";
    Bytes a = build_header_area(d, 3);
    ASSERT_EQ(a.size(), 512u);
    Bytes want(512, 0);
    const std::uint8_t head[] = {
        0x10, 0x12, 0x14, 0x19,  0x00, 0x04, 0x00, 0x01,  0x00, 0x03, 0x00, 0x02,  // magic..extension
        0x00, 0x00, 0x06, 0x00, 0x00, 0x00,   // data end (1536, 0)
        0x00, 0x00, 0x02, 0x00, 0x00, 0x00};  // data next-free (512, 0)
    std::memcpy(want.data(), head, sizeof head);
    want[85] = 4;                                     // record header size, no duplicates
    want[92] = 0; want[93] = 0; want[94] = 2; want[95] = 0;    // index next-free (512, 0)
    want[102] = 0x7F; want[103] = 0xFF; want[104] = 0xFB; want[105] = 0xFF;  // segment size
    want[106] = 0; want[107] = 0; want[108] = 6; want[109] = 0;  // end of data segment 0
    want[112] = 2;                                    // index end (512, 0)
    // Numbers are big-endian: maximum record 100, then minimum 60. Byte 121 is the compression
    // factor 50 and byte 123 the key length, 10 + 4 = 14.
    want[116] = 0; want[117] = 100; want[118] = 0; want[119] = 60;
    want[120] = 1; want[121] = 50; want[122] = 1; want[123] = 14;
    std::memcpy(want.data() + 128, "hello", 5);
    // Each key segment takes three bytes, a one-byte size and a two-byte offset, so 10, 0, 0 is
    // ten bytes at offset 0 and 4, 0, 20 is four bytes at offset 20.
    const std::uint8_t key0[] = {0, 0, 0, 0, 0, 0,  0, 2, 0, 14, 0,  10, 0, 0,  4, 0, 20};
    std::memcpy(want.data() + 160, key0, sizeof key0);
    for (std::size_t i = 0; i < 512; ++i) ASSERT_EQ(a[i], want[i]) << "byte " << i;
}

// A version 4 descriptor is 59 bytes. The first block has 352 bytes left from byte 160, room for 5
// (295 bytes), and each later block holds 8 (472 bytes). So 13 keys fill two blocks, a 14th opens
// a third, and a collating table adds one more.
TEST(HeaderArea, Version4DescriptorsNeverCrossABlock) {
    struct Case { int keys; bool collating; int blocks; std::uint32_t next_free; };
    const Case cases[] = {{5, false, 1, 512}, {6, false, 2, 1024}, {13, false, 2, 1024},
                          {14, false, 3, 1536}, {5, true, 2, 1024}, {14, true, 4, 2048}};
    for (const Case& c : cases) {
        const std::string logical = "100,0," + std::to_string(c.keys);
        FileDescription d = describe(4, nullptr, logical.c_str(), n_keys(c.keys).c_str());
        d.has_collating = c.collating;
        for (int i = 0; i < 256; ++i) d.collating[i] = static_cast<std::uint8_t>(255 - i);
        Bytes a = build_header_area(d, 1);
        SCOPED_TRACE(c.keys);
        ASSERT_EQ(a.size(), 512u * c.blocks);
        EXPECT_EQ(at(a, 18, 4), (Bytes{0, 0, static_cast<std::uint8_t>(c.next_free >> 8), 0}));
        EXPECT_EQ(a[87], 1);   // one key allows duplicates
        EXPECT_EQ(a[85], 8);
        // Descriptor k: segments 1, duplicates, length 2, size 2, offset 2k.
        for (int k = 0; k < c.keys; ++k) {
            // For k = 13, (13 - 5) / 8 is 1 with remainder 0, giving 512 * 2 = 1024, the start of
            // the third block.
            std::uint32_t off = k < 5 ? 160 + 59 * k : 512 * (1 + (k - 5) / 8) + 59 * ((k - 5) % 8);
            EXPECT_EQ(descriptor_offset(4, k), off);
            EXPECT_EQ(at(a, off + 7, 8),
                      (Bytes{1, static_cast<std::uint8_t>(k == 1), 2, 0, 2, 0,
                             static_cast<std::uint8_t>(2 * k), 0}))
                << "key " << k;
        }
        if (c.keys == 6) { EXPECT_EQ(descriptor_offset(4, 5), 512u); }
        if (c.keys == 14) { EXPECT_EQ(descriptor_offset(4, 13), 1024u); }
        // The table takes the last block, so 14 keys with a table put it at 512 * 3 = 1536; an
        // offset of 0 means there is none.
        std::uint32_t coll = c.collating ? 512u * (c.blocks - 1) : 0;
        EXPECT_EQ(at(a, 68, 4), (Bytes{0, 0, static_cast<std::uint8_t>(coll >> 8), 0}));
        if (c.collating) {
            EXPECT_EQ(a[coll], 0);  // version 4 leaves byte 0 of the block 0
            // The 256 entries start 16 bytes into the block: entry 0 is 255 and entry 255, at byte
            // 271, is 0.
            EXPECT_EQ(a[coll + 16], 255);
            EXPECT_EQ(a[coll + 271], 0);
            EXPECT_EQ(a[coll + 272], 0);
        }
    }
}

// Version 3 descriptors take 32 bytes, so 11 fit after byte 160 and 16 in each later block; the
// twelfth key therefore starts the second block. That explains the limits checked at the end: 11,
// then 11 + 16 = 27.
TEST(HeaderArea, Version3TwelveKeysAndCollatingMark) {
    FileDescription d = describe(3, "2,4,1,0,0", "40,0,12", n_keys(12).c_str());
    d.has_collating = true;
    d.collating[0] = 9;
    Bytes a = build_header_area(d, 8);
    ASSERT_EQ(a.size(), 3u * 512);   // 2 header blocks + collating block
    EXPECT_EQ(at(a, 0, 12), (Bytes{0x10, 0x12, 0x14, 0x16, 0, 3, 0, 2, 0, 4, 0, 1}));
    // The area ends at 1536, but next-free is 2048, a multiple of the 1024-byte node that two
    // blocks make.
    EXPECT_EQ(at(a, 12, 8), (Bytes{0, 0, 0x10, 0, 0, 0, 0x08, 0}));  // data end 4096, next-free 2048
    EXPECT_EQ(at(a, 56, 4), (Bytes{0, 0, 4, 0}));                     // collating block at 1024
    EXPECT_EQ(a[73], 8);
    EXPECT_EQ(a[75], 1);
    // A minimum record of 0 in the parameters is stored as the maximum, so 40 appears twice.
    EXPECT_EQ(at(a, 96, 8), (Bytes{0, 40, 0, 40, 12, 0, 0, 2}));
    EXPECT_EQ(descriptor_offset(3, 11), 512u);
    // Descriptor 11: root 0, height 0, 1 segment, no dups, length 2, then 0, size 2, offset 22.
    EXPECT_EQ(at(a, 512, 12), (Bytes{0, 0, 0, 0, 0, 1, 0, 2, 0, 2, 0, 22}));
    EXPECT_EQ(at(a, 160 + 32, 12), (Bytes{0, 0, 0, 0, 0, 1, 1, 2, 0, 2, 0, 2}));
    EXPECT_EQ(a[1024], 4);
    EXPECT_EQ(a[1024 + 16], 9);
    EXPECT_EQ(header_blocks(3, 11, false), 1);
    EXPECT_EQ(header_blocks(3, 27, false), 2);
    EXPECT_EQ(header_blocks(3, 28, false), 3);
}

// Version 2 writes numbers low byte first and keeps key data in parallel arrays: sizes from 168,
// offsets from 198, duplicates flags from 228. Key 1 is thus 5 at byte 170, 12 at 200 and 1 at
// 229.
TEST(HeaderArea, Version2LittleEndianRecord) {
    FileDescription d = describe(2, "2,1,1,1,1", "80,20,2", "1,0,10,0,1,1,5,12");
    d.comment = std::string(30, 'c');
    Bytes a = build_header_area(d, 2);
    ASSERT_EQ(a.size(), 512u);
    EXPECT_EQ(at(a, 0, 20), (Bytes{0x16, 0x14, 0x12, 0x10, 2, 0, 0, 0, 0, 4, 0, 0,
                                   2, 0, 0, 0, 0, 4, 0, 0}));
    EXPECT_EQ(at(a, 40, 4), (Bytes{1, 0, 2, 0}));
    EXPECT_EQ(a[144], 2);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&a[145])), "<DEFAULT>");
    EXPECT_EQ(at(a, 162, 4), (Bytes{80, 0, 20, 0}));
    EXPECT_EQ(at(a, 168, 4), (Bytes{10, 0, 5, 0}));
    EXPECT_EQ(at(a, 198, 4), (Bytes{0, 0, 12, 0}));
    EXPECT_EQ(at(a, 228, 2), (Bytes{0, 1}));
    EXPECT_EQ(a[243], 2);
    EXPECT_EQ(at(a, 244, 4), (Bytes{7, 0, 0, 0}));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&a[248]), 30), d.comment);
    EXPECT_EQ(a[278], 0);

    FileDescription back;
    decode_static(2, a.data(), back);
    EXPECT_EQ(back.min_record, 20);
    EXPECT_EQ(back.compression, 1);
    EXPECT_EQ(back.scrambled, 1);
    EXPECT_EQ(back.comment, d.comment);
    ASSERT_EQ(back.keys.size(), 2u);
    EXPECT_EQ(back.keys[1].seg_offset[0], 12);
    EXPECT_EQ(back.max_key_length, 10);
}

// A comment of 35 characters is cut to 30. Reading it as a C string also proves the zero at byte
// 158, since otherwise the string would run on.
TEST(HeaderArea, ThirtyCharacterCommentEndsAtByte158) {
    FileDescription d = describe(4, nullptr, "10,0,1", "1,0,4,0");
    d.comment = std::string(35, 'x');
    Bytes a = build_header_area(d, 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&a[128])), std::string(30, 'x'));
    FileDescription back;
    decode_static(4, a.data(), back);
    EXPECT_EQ(back.comment, std::string(30, 'x'));
}

// The check returns the version, or 0 for a refusal. Version 4 takes either magic, version 3 only
// the old one, and blocks per node must be 1 or 2. The refused 0x10121417 is the mark of a data
// segment's own header.
TEST(HeaderRecognition, VersionMagicAndBlocksPerNode) {
    struct Case { const char* name; int version_bytes[2]; std::uint32_t magic; int bpn; int want; };
    const Case cases[] = {
        {"v4", {0, 4}, kMagicV4, 1, 4},
        {"v4 old magic", {0, 4}, kMagicOld, 2, 4},
        {"v3", {0, 3}, kMagicOld, 1, 3},
        {"v3 with v4 magic", {0, 3}, kMagicV4, 1, 0},
        {"version 1", {0, 1}, kMagicOld, 1, 0},
        {"version 5", {0, 5}, kMagicV4, 1, 0},
        {"byte 4 not zero", {1, 4}, kMagicV4, 1, 0},
        {"wrong magic", {0, 4}, 0x10121417, 1, 0},
        {"bpn 0", {0, 4}, kMagicV4, 0, 0},
        {"bpn 3", {0, 3}, kMagicOld, 3, 0},
    };
    for (const Case& c : cases) {
        std::uint8_t b[512] = {};
        put_be32(b, c.magic);
        b[4] = static_cast<std::uint8_t>(c.version_bytes[0]);
        b[5] = static_cast<std::uint8_t>(c.version_bytes[1]);
        b[7] = static_cast<std::uint8_t>(c.bpn);
        EXPECT_EQ(check_header_block(b), c.want) << c.name;
    }
    // A version 2 header is little-endian, with blocks per node at byte 12.
    std::uint8_t b2[512] = {};
    put_le32(b2, kMagicOld);
    put_le32(b2 + 4, 2);
    put_le32(b2 + 12, 2);
    EXPECT_EQ(check_header_block(b2), 2);
    put_le32(b2, kMagicV4);
    EXPECT_EQ(check_header_block(b2), 0);
}

TEST(HeaderFieldsCodec, RoundTripEveryVersionKeepsOtherBytes) {
    HeaderFields h;
    h.data_end = {0x01020304, 5};
    h.data_next_free = {0x11121314, 6};
    h.append_pos = {0x21222324, 7};
    h.first_record_pos = {0x31323334, 8};
    h.deleted_head = {0x41424344, 9};
    h.key_table_changes = 0x51525354;
    h.free_node_head = {0x61626364, 10};
    h.record_count = 0x71727374;
    h.deleted_count = 0x81828384;
    h.dup_sequence = 0x91929394;
    h.update_counter = 0xA1A2A3A4;
    h.index_bytes = 0xB1B2B3B4;
    h.reuse_attempts = 0xC1;
    h.user_count = 0xC2C3;
    h.index_nodes = 0xD1D2;
    h.free_index_nodes = 0xD3D4;
    h.broken_code = 0x0063;
    h.index_next_free = {0xE1E2E3E4, 11};
    h.high_data_segment = 12;
    h.high_index_segment = 13;
    h.data_seg0_end = 0xF1F2F3F4;
    h.index_end = {0x0A0B0C0D, 14};
    h.v2_root = 0x0E0F1011;
    h.v2_height = 0x1213;
    for (int version : {2, 3, 4}) {
        std::uint8_t image[144];
        // Bytes the encoder does not own must still be 0xEE afterwards: rewriting the changing
        // fields must not touch fixed ones such as the magic.
        std::memset(image, 0xEE, sizeof image);
        encode_changing(version, h, image);
        HeaderFields back;
        decode_changing(version, image, back);
        EXPECT_EQ(back.record_count, h.record_count) << version;
        EXPECT_EQ(back.update_counter, h.update_counter) << version;
        EXPECT_EQ(back.user_count, h.user_count) << version;
        EXPECT_EQ(back.append_pos.offset, h.append_pos.offset) << version;
        if (version == 4) {
            EXPECT_EQ(back.append_pos, h.append_pos);
            EXPECT_EQ(back.index_end, h.index_end);
            EXPECT_EQ(back.data_seg0_end, h.data_seg0_end);
            EXPECT_EQ(image[0], 0xEE);   // magic untouched
            EXPECT_EQ(image[68], 0xEE);  // collating offset untouched
            EXPECT_EQ((Bytes{image[78], image[79]}), (Bytes{0xC2, 0xC3}));
        }
        if (version == 3) {
            // Segment 7 went in, but version 3 does not store it, so 0 comes back.
            EXPECT_EQ(back.append_pos.segment, 0);
            EXPECT_EQ((Bytes{image[66], image[67]}), (Bytes{0xC2, 0xC3}));
            EXPECT_EQ((Bytes{image[76], image[77]}), (Bytes{0x00, 0x63}));
        }
        if (version == 2) {
            EXPECT_EQ(back.v2_root, h.v2_root);
            EXPECT_EQ(back.v2_height, h.v2_height);
            EXPECT_EQ((Bytes{image[126], image[127]}), (Bytes{0xC3, 0xC2}));
        }
    }
}

// The magic tells the kinds apart, ending in 0x18 for index and 0x17 for data. Then come the
// version, segment number 0x0102, 1536 as 0, 0, 6, 0, and the last argument, all big-endian.
TEST(SegmentHeaderBlock, ExactBytes) {
    std::uint8_t b[512];
    encode_segment_header(b, SEG_INDEX, 4, 0x0102, 1536, 7);
    EXPECT_EQ(Bytes(b, b + 16), (Bytes{0x10, 0x12, 0x14, 0x18, 0, 4, 1, 2, 0, 0, 6, 0, 0, 0, 0, 7}));
    encode_segment_header(b, SEG_DATA, 4, 1, 512, 0);
    EXPECT_EQ(Bytes(b, b + 12), (Bytes{0x10, 0x12, 0x14, 0x17, 0, 4, 0, 1, 0, 0, 2, 0}));
}

}  // namespace
}  // namespace tessel
