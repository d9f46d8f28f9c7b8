/*
 * Checks how records are packed for storage and brought back. Compression is tested first against
 * exact stored bytes, then by round trips over generated records, then with damaged input that
 * expansion must refuse. The remaining tests cover the space given to a stored record and the byte
 * shifts of scrambling. A stored length equal to the record's length means the bytes were kept as
 * they are, and such bytes must not be expanded.
 */
#include "engine/records/compress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/storage/errors.h"
#include "engine/storage/fcb.h"

namespace tessel {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes repeat(std::uint8_t b, int n) { return Bytes(static_cast<std::size_t>(n), b); }
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct Case {
    const char* name;
    int version;
    Bytes record;
    Bytes want;  // stored form; equal to record when stored unchanged
};

// A fill item takes two bytes, 0xFB for zero bytes, 0xFC for digit zeros and 0xFD for spaces, so
// it pays from 3 bytes on; a run item, 0xFE with byte and count, pays from 4. Counts stop at 127:
// 300 zero bytes become 127 + 127 + 46.
TEST(Compress, EncodesItemsExactly) {
    Bytes counting;
    for (int i = 0; i < 100; ++i) counting.push_back(static_cast<std::uint8_t>(i));
    const Case cases[] = {
        {"100 spaces", 4, repeat(0x20, 100), {0xFD, 100}},
        {"300 zero bytes", 4, repeat(0x00, 300), {0xFB, 127, 0xFB, 127, 0xFB, 46}},
        {"digit zeros then text", 3, cat({repeat('0', 10), text("AB")}), {0xFC, 10, 'A', 'B'}},
        {"3 spaces use the fill item", 4, cat({text("XY"), repeat(0x20, 3), repeat('Z', 10)}),
         {'X', 'Y', 0xFD, 3, 0xFE, 'Z', 10}},
        {"2 spaces stay literal", 4, cat({repeat('A', 8), repeat(0x20, 2), repeat('B', 8)}),
         {0xFE, 'A', 8, 0x20, 0x20, 0xFE, 'B', 8}},
        {"4 letters make a run, 3 stay literal", 4, cat({repeat('A', 4), repeat('C', 3), repeat(0, 20)}),
         {0xFE, 'A', 4, 'C', 'C', 'C', 0xFB, 20}},
        {"fill run of 128 leaves one literal", 4, repeat(0x20, 128), {0xFD, 127, 0x20}},
        {"fill run of 129 leaves two literals", 4, repeat(0x20, 129), {0xFD, 127, 0x20, 0x20}},
        {"escape bytes FA..FE, FF literal", 4, cat({Bytes{0xFB, 0xFF, 0xFA}, repeat(0x20, 40)}),
         {0xFA, 0xFB, 0xFF, 0xFA, 0xFA, 0xFD, 40}},
        {"run of an escape byte", 4, cat({repeat(0xFE, 5), repeat(0, 10)}), {0xFE, 0xFE, 5, 0xFB, 10}},
        {"no runs: stored unchanged", 4, counting, counting},
        {"output not shorter: unchanged", 4, text("AAAB"), text("AAAB")},
        {"v2: fill runs use the run item", 2, repeat(0x20, 100), {0xFE, 0x20, 100}},
        {"v2: 0xFB..0xFD and 0xFF are literals", 2, cat({Bytes{0xFB, 0xFD, 0xFF}, repeat(0, 20)}),
         {0xFB, 0xFD, 0xFF, 0xFE, 0x00, 20}},
        {"v2: a byte 0xFE abandons compression", 2, cat({repeat(0, 50), Bytes{0xFE}, repeat(0, 50)}),
         cat({repeat(0, 50), Bytes{0xFE}, repeat(0, 50)})},
    };
    for (const auto& c : cases) {
        Bytes out;
        int s = compress_bytes(c.version, c.record, out);
        EXPECT_EQ(out, c.want) << c.name;
        EXPECT_EQ(s, static_cast<int>(c.want.size())) << c.name;
        // Whatever was stored expands back to the record.
        if (s < static_cast<int>(c.record.size())) {
            Bytes back;
            EXPECT_EQ(expand_bytes(c.version, out, 65535, back), static_cast<int>(c.record.size())) << c.name;
            EXPECT_EQ(back, c.record) << c.name;
        }
    }
}

TEST(Compress, RoundTripsMixedRecords) {
    // Pseudo-random records mixing fill runs, long runs and escape bytes.
    std::uint32_t x = 12345;
    // Unsigned wraparound makes the sequence the same on each run; the result lies in 0 to 32767.
    auto next = [&] { return x = x * 1103515245u + 12345u, (x >> 16) & 0x7FFF; };
    const std::uint8_t alphabet[] = {0x00, 0x20, 0x30, 'A', 0xFA, 0xFB, 0xFE, 0xFF};
    for (int version : {2, 3, 4}) {
        for (int n = 0; n < 300; ++n) {
            Bytes rec;
            int len = 1 + static_cast<int>(next() % 600);
            while (static_cast<int>(rec.size()) < len) {
                std::uint8_t b = alphabet[next() % 8];
                // Version 2 has no escape for 0xFE and would store such a record unchanged,
                // leaving no round trip to test.
                if (version == 2 && b == 0xFE) b = 0xFD;
                // Runs reach 200, past the 127 limit of one item, so splitting is tested too.
                int run = 1 + static_cast<int>(next() % 200);
                for (int k = 0; k < run && static_cast<int>(rec.size()) < len; ++k) rec.push_back(b);
            }
            Bytes stored, back;
            int s = compress_bytes(version, rec, stored);
            ASSERT_LE(s, len);
            if (s == len) {
                EXPECT_EQ(stored, rec);
                continue;
            }
            // The maximum is exactly the record length, so output that just fits must be accepted.
            ASSERT_EQ(expand_bytes(version, stored, len, back), len) << "version " << version;
            ASSERT_EQ(back, rec) << "version " << version;
        }
    }
}

// The limit applies to the total output, not to one item: two runs of 127 make 254, over 200.
TEST(Compress, ExpansionRefusesOverrunsAndCutItems) {
    const struct {
        const char* name;
        int version;
        Bytes stored;
        int max;
    } cases[] = {
        {"run beyond maximum", 4, {0xFD, 100}, 99},
        {"runs add up beyond maximum", 4, {0xFB, 127, 0xFB, 127}, 200},
        {"run item cut after its byte", 4, {'A', 0xFE, 'B'}, 100},
        {"fill item cut", 3, {'A', 0xFC}, 100},
        {"escape cut", 4, {0xFA}, 100},
        {"v2 run item cut", 2, {0xFE}, 100},
        {"literal beyond maximum", 4, {'A', 'B', 'C'}, 2},
    };
    for (const auto& c : cases) {
        Bytes out;
        EXPECT_EQ(expand_bytes(c.version, c.stored, c.max, out), -1) << c.name;
    }
    // The record-level call takes its limit from the file's max_record: 51 spaces exceed 50, so it
    // returns 0 and reports the damage through the error globals.
    FCB fcb;
    fcb.version = 4;
    fcb.max_record = 50;
    std::uint8_t dest[50];
    const std::uint8_t stored[] = {0xFD, 51};
    EXPECT_EQ(decompress_record(fcb, dest, stored, 2), 0);
    EXPECT_EQ(ix_errno, IX_BROKEN);
    EXPECT_EQ(ix_broken_code, 85);
}

// The size is U + (S - U) * factor / 100, with S the stored and U the full length, then raised to
// at least S and to 6 bytes in version 4 or 4 in version 3. A factor of 200 gives 100 - 120 = -20,
// so 40 is used.
TEST(Compress, AllocatedSizeFollowsTheFactor) {
    const struct {
        int version, compression, stored, length, want;
    } cases[] = {
        {4, 0, 100, 100, 100},   // no compression: A = U
        {4, 100, 2, 100, 6},     // factor 100 keeps only the stored length (at least 6)
        {4, 100, 40, 100, 40},
        {4, 0 + 2, 40, 100, 99}, // factor 2: 100 + (-60 * 2 / 100) = 100 - 1
        {4, 1, 40, 100, 58},     // default factor 70: 100 - 42
        {3, 50, 41, 100, 71},    // -59 * 50 / 100 = -29 (truncated toward zero)
        {2, 0 + 1, 40, 100, 58}, // version 2 always uses the default factor
        {3, 100, 1, 3, 4},       // version 3 keeps room for a chain link
        {4, 0, 3, 3, 6},
        {4, 200, 40, 100, 40},   // a damaged factor byte never sizes below the stored length
    };
    for (const auto& c : cases) {
        FCB fcb;
        fcb.version = c.version;
        fcb.compression = c.compression;
        EXPECT_EQ(allocated_size(fcb, c.stored, c.length), c.want)
            << "v" << c.version << " compression " << c.compression << " S " << c.stored;
    }
    // Factor 0 from the rebuild default: the record keeps its full length.
    ix_compress_factor = 0;
    // A compression value of 1 takes its factor from ix_compress_factor, so changing that global
    // changes the result: 0 gives 100 - 0.
    FCB fcb;
    fcb.version = 4;
    fcb.compression = 1;
    EXPECT_EQ(allocated_size(fcb, 40, 100), 100);
    ix_compress_factor = 1;  // a factor of 1 counts as 70
    EXPECT_EQ(allocated_size(fcb, 40, 100), 58);
    // Puts back the value the table above relies on, since the global outlives this test.
    ix_compress_factor = 70;
}

// The sum wraps at 256: the last byte is 0xFF + 0x3B = 0x13A, stored as 0x3A. Unscrambling needs
// the same seed to take the shifts off again.
TEST(Scramble, ShiftsEachByteBySeedPlusPositionTimesStep) {
    Bytes bytes = {0x00, 0x00, 0x00, 0xFF};
    scramble(bytes.data(), bytes.size(), 0x10);
    // shifts: 0x10, 0x10 + 0xB9 = 0xC9, 0x10 + 0x172 = 0x82 (mod 256), 0x10 + 0x22B = 0x3B
    EXPECT_EQ(bytes, (Bytes{0x10, 0xC9, 0x82, 0x3A}));
    unscramble(bytes.data(), bytes.size(), 0x10);
    EXPECT_EQ(bytes, (Bytes{0x00, 0x00, 0x00, 0xFF}));

    // Equal records stored with different sequence numbers look different.
    Bytes a = text("HELLO WORLD"), b = a;
    scramble(a.data(), a.size(), 1);
    scramble(b.data(), b.size(), 2);
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace tessel
