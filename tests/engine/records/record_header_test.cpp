/*
 * Checks the byte layout of record headers against fixed byte strings, with no file involved. The
 * first test encodes each header and decodes the expected bytes back, and the second feeds the
 * decoder bytes that fit neither a normal nor a deleted record.
 */
#include <gtest/gtest.h>

#include <vector>

#include "engine/records/record_store.h"

namespace tessel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Versions 3 and 4 put the high byte first and version 2 the low byte: 300 is 01 2C in one and 2C
// 01 in the other. Uncompressed is the top bit of the stored field in version 4 (100 becomes 80
// 64), but a status of 126 in version 2.
TEST(RecordHeader, EncodesEachVersionExactly) {
    const struct {
        const char* name;
        int version, size;
        RecordHeader h;
        Bytes want;
    } cases[] = {
        {"v4 8-byte live", 4, 8, {300, 120, true, false, 0x01020304}, {0x01, 0x2C, 0x00, 0x78, 1, 2, 3, 4}},
        {"v4 8-byte stored uncompressed", 4, 8, {100, 100, true, true, 7}, {0x00, 0x64, 0x80, 0x64, 0, 0, 0, 7}},
        {"v3 4-byte live", 3, 4, {0x1234, 0x0456, true, false, 0}, {0x12, 0x34, 0x04, 0x56}},
        {"v4 deleted keeps allocated", 4, 8, {90, 0, false, false, 0x2000}, {0x00, 0x5A, 0x00, 0x00, 0, 0, 0x20, 0}},
        {"v2 normal", 2, 9, {300, 120, true, false, 0x01020304}, {0x2C, 0x01, 0x78, 0x00, 4, 3, 2, 1, 0}},
        {"v2 stored uncompressed", 2, 9, {50, 50, true, true, 9}, {50, 0, 50, 0, 9, 0, 0, 0, 126}},
        {"v2 deleted", 2, 9, {50, 0, false, false, 0x1000}, {50, 0, 0, 0, 0x00, 0x10, 0, 0, 127}},
    };
    for (const auto& c : cases) {
        // Filled with EE so that a byte the encoder leaves out shows up as a difference.
        Bytes out(static_cast<std::size_t>(record_header_bytes(c.version, c.size)), 0xEE);
        encode_record_header(c.version, c.size, c.h, out.data());
        EXPECT_EQ(out, c.want) << c.name;
        // Decodes the expected bytes, not the encoder's output, so the same mistake in both
        // directions cannot cancel out.
        RecordHeader back = decode_record_header(c.version, c.size, c.want.data());
        EXPECT_EQ(back.allocated, c.h.allocated) << c.name;
        EXPECT_EQ(back.stored, c.h.stored) << c.name;
        EXPECT_EQ(back.live, c.h.live) << c.name;
        EXPECT_EQ(back.uncompressed, c.h.uncompressed) << c.name;
        EXPECT_EQ(back.sequence, c.h.sequence) << c.name;
    }
}

TEST(RecordHeader, DecodesLivenessFromTheStoredFieldOrStatus) {
    // Versions 3/4: only a stored field of 0 means deleted; the flag alone
    // leaves a live record of length 0 (which readers refuse).
    const Bytes flag_only = {0, 10, 0x80, 0x00};
    RecordHeader h = decode_record_header(3, 4, flag_only.data());
    EXPECT_TRUE(h.live);
    EXPECT_TRUE(h.uncompressed);
    EXPECT_EQ(h.stored, 0);
    // Version 2: any status but 127 is live.
    const Bytes odd_status = {10, 0, 10, 0, 0, 0, 0, 0, 5};
    EXPECT_TRUE(decode_record_header(2, 9, odd_status.data()).live);
}

}  // namespace
}  // namespace tessel
