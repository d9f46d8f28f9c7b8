// The file information query: every item's format.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/file/file_fixture.h"
#include "engine/format/engine_switches.h"
#include "engine/indexed_file.h"

namespace tessel {
namespace {

// open makes a file and leaves it open in f, and item asks questions of that handle. TearDown
// closes just the handle f holds at the end, so a test that opens twice closes the first one
// itself.
class InfoTest : public ::testing::Test {
protected:
    testing_support::TempDir dir;
    std::string name = dir.file("cust.dat");
    FCB* f = nullptr;
    char text[256] = {};

    void open(int version, const char* physical, const char* logical, const char* keys,
              const char* comment = nullptr, const std::uint8_t* table = nullptr) {
        ix_version = static_cast<std::int16_t>(version);
        ASSERT_EQ(ix_make(name.c_str(), comment, physical, logical, keys, table), 1) << ix_errno;
        // ix_version is a global that steers ix_make; it goes back to 4 so that an older version
        // does not leak into later makes.
        ix_version = 4;
        f = ix_open(name.c_str(), OM_INPUT);
        ASSERT_NE(f, nullptr) << ix_errno;
    }
    std::string item(int n) {
        // Clearing the whole buffer keeps an earlier answer out of the second field at text + 128,
        // which item -8 fills and tests read after this call.
        std::memset(text, 0, sizeof text);
        EXPECT_EQ(ix_info(f, n, text), 1) << n << " errno " << ix_errno;
        return text;
    }
    void TearDown() override {
        if (f) ix_close(f);
    }
};

TEST_F(InfoTest, ParameterItemsReadBackAsMakeTakesThem) {
    open(4, "2,50,3,70,1", "200,80,3", "2,1,10,0,4,20,1,0,8,30,3,0,1,40,2,41,5,43", "thirty characters of comment!!");
    EXPECT_EQ(item(-1), "00200,00080,003");
    EXPECT_EQ(item(-2), "02,00000,03,070,1");
    EXPECT_EQ(item(-3), "thirty characters of comment!!");
    // Items from 0 up are keys, with each number padded to a fixed width. Key 0 was given as
    // "2,1,10,0,4,20": 2 segments, duplicates flag 1, then 10 bytes at 0 and 4 bytes at 20. The
    // preallocation of 50 is not read back: item -2 shows 00000 in its place.
    EXPECT_EQ(item(0), "02,1,010,00000,004,00020");
    EXPECT_EQ(item(1), "01,0,008,00030");
    EXPECT_EQ(item(2), "03,0,001,00040,002,00041,005,00043");
    EXPECT_EQ(item(-4), "0000000000");
    EXPECT_EQ(item(-6), "0000");
    EXPECT_EQ(item(-7), "00001,00001");
    EXPECT_EQ(item(-10), "004");
    EXPECT_EQ(ix_info(f, 3, text), 0);
    EXPECT_EQ(ix_errno, IX_BADPARAM);
    EXPECT_EQ(ix_info(f, -11, text), 0);
    EXPECT_EQ(ix_errno, IX_BADPARAM);
    EXPECT_EQ(ix_info(f, -5, text), 0);
    EXPECT_EQ(ix_errno, IX_UNSUPPORTED);
}

TEST_F(InfoTest, OlderVersions) {
    open(3, "1,2,1,1,0", "100,0,1", "1,0,10,0");
    EXPECT_EQ(item(-2), "01,00000,01,001,0");
    EXPECT_EQ(item(-7), "00000,00000");
    // Two preallocated nodes of 512 bytes make 1024.
    EXPECT_EQ(item(-9), "000000000001024");
    EXPECT_EQ(item(-10), "003");
    EXPECT_EQ(item(-8), name);
    EXPECT_STREQ(text + 128, "0000001024");
    ix_close(f);
    open(2, "1,1,1,50,1", "80,20,2", "1,0,10,0,1,1,5,12", "old");
    EXPECT_EQ(item(-1), "00080,00020,002");
    EXPECT_EQ(item(-2), "01,00000,01,001,1");   // version 2 keeps only a flag
    EXPECT_EQ(item(-3), "old");
    EXPECT_EQ(item(1), "01,1,005,00012");
}

TEST_F(InfoTest, CollatingTable) {
    std::uint8_t table[256];
    // Flipping one bit gives 256 distinct values, one of them zero, so the answer has to be
    // compared with memcmp and not as a string. It also fills text to its last byte, with no
    // terminator.
    for (int i = 0; i < 256; ++i) table[i] = static_cast<std::uint8_t>(i ^ 0x20);
    open(4, nullptr, "10,0,1", "1,0,4,0", nullptr, table);
    ASSERT_EQ(ix_info(f, -5, text), 1);
    EXPECT_EQ(std::memcmp(text, table, 256), 0);
}

TEST_F(InfoTest, SegmentQuestionsAndSizeBeyond31Bits) {
    open(4, nullptr, "10,0,1", "1,0,4,0");
    // The sizes are planted in the open handle, with no such files on disk: 2147482112 + 1024 +
    // 512 = 2147483648, one more than a signed 32-bit number can hold.
    f->data_seg_end = {2147482112u, 1024u};
    f->data_segments = {f->data_segments[0], -1};
    f->index_seg_end = {512u};
    EXPECT_EQ(item(-9), "000002147483648");
    EXPECT_EQ(item(-7), "00002,00001");

    // Question and answer share the buffer: kind and number go in at 140 and 142, the name comes
    // back at 0 and the size at 128. Both must be stored anew for each call.
    auto ask = [&](std::uint16_t kind, std::uint16_t number) {
        std::memset(text, 0, sizeof text);
        std::memcpy(text + 140, &kind, 2);
        std::memcpy(text + 142, &number, 2);
        return ix_info(f, -8, text);
    };
    ASSERT_EQ(ask(SEG_DATA, 1), 1);
    EXPECT_EQ(std::string(text), name);
    EXPECT_STREQ(text + 128, "2147482112");
    ASSERT_EQ(ask(SEG_DATA, 2), 1);
    EXPECT_EQ(std::string(text), dir.file("cust.d01"));
    EXPECT_STREQ(text + 128, "0000001024");
    ASSERT_EQ(ask(SEG_INDEX, 1), 1);
    EXPECT_EQ(std::string(text), dir.file("cust.tix"));
    // Segment numbers start at 1, so 0 is refused, as are 3 with two data segments and 2 with one
    // index segment.
    for (auto [kind, number] : {std::pair<std::uint16_t, std::uint16_t>{SEG_DATA, 0}, {SEG_DATA, 3},
                                {SEG_INDEX, 2}, {253, 1}}) {
        EXPECT_EQ(ask(kind, number), 0) << kind << "/" << number;
        EXPECT_EQ(ix_errno, IX_BADPARAM);
    }
    // The invented second segment is taken out again so that ix_close in TearDown meets just the
    // segment that was really opened.
    f->data_seg_end.resize(1);
    f->data_segments.resize(1);
}

TEST_F(InfoTest, LongSegmentNamesStayInTheirField) {
    const std::string deep = dir.file(std::string(150, 'n') + ".dat");
    ix_version = 4;
    ASSERT_EQ(ix_make(deep.c_str(), nullptr, nullptr, "10,0,1", "1,0,4,0", nullptr), 1) << ix_errno;
    f = ix_open(deep.c_str(), OM_INPUT);
    ASSERT_NE(f, nullptr) << ix_errno;
    std::uint16_t kind = SEG_INDEX, number = 1;
    std::memcpy(text + 140, &kind, 2);
    std::memcpy(text + 142, &number, 2);
    ASSERT_EQ(ix_info(f, -8, text), 1);
    // The name field is 128 bytes, so the long path is cut to 127 characters and a terminator, and
    // the size behind it stays intact.
    EXPECT_EQ(std::strlen(text), 127u);
    EXPECT_STREQ(text + 128, "0000000512");
}

}  // namespace
}  // namespace tessel
