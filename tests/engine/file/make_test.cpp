// Exact bytes of files made by ix_make, and removal of whole files.
#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/file/file_fixture.h"
#include "engine/format/engine_switches.h"
#include "engine/format/header.h"
#include "engine/indexed_file.h"
#include "platform/os_file.h"

namespace tessel {
namespace {

using namespace tessel::testing;

// ix_version is a global, so a value left by one test reaches the next in the same process; tests
// whose bytes depend on the version set it first.
class MakeTest : public ::testing::Test {
protected:
    testing_support::TempDir dir;
    std::string path(const char* name) { return dir.file(name); }
};

TEST_F(MakeTest, Version4DataFileAndIndexSegment) {
    ix_version = 4;
    const std::string name = path("cust.dat");
    ASSERT_EQ(ix_make(name.c_str(), "hello", "1,3,2,50,1", "100,60,1", "2,0,10,0,4,20", nullptr), 1)
        << ix_errno;
    EXPECT_EQ(ix_errno, 0);
    Bytes data = file_bytes(name);
    ASSERT_EQ(data.size(), 3u * 512);
    // Numbers are big-endian, and an address takes 6 bytes: a 32-bit position and a 16-bit segment
    // number. Three nodes of 512 bytes put the end (1536, 0) at offset 12, and the next free node
    // (512, 0), right behind the one-block header, at 18.
    EXPECT_EQ(slice(data, 0, 24), (Bytes{0x10, 0x12, 0x14, 0x19, 0, 4, 0, 1, 0, 3, 0, 2,
                                         0, 0, 6, 0, 0, 0, 0, 0, 2, 0, 0, 0}));
    // The segment size 0x7FFFFA00 is 2147482112, a whole number of blocks; the end of the data,
    // 1536, follows it at 106.
    EXPECT_EQ(slice(data, 102, 14), (Bytes{0x7F, 0xFF, 0xFA, 0x00, 0, 0, 6, 0, 0, 0, 2, 0, 0, 0}));
    EXPECT_EQ(slice(data, 116, 8), (Bytes{0, 100, 0, 60, 1, 50, 1, 14}));
    EXPECT_EQ(slice(data, 128, 6), (Bytes{'h', 'e', 'l', 'l', 'o', 0}));
    // Descriptor of key 0: no root and height 0 while the file is empty, 2 segments, duplicates
    // flag 0, total length 14 = 10 + 4, then the segments as length and offset, 10 at 0 and 4 at
    // 20.
    EXPECT_EQ(slice(data, 160, 17), (Bytes{0, 0, 0, 0, 0, 0, 0, 2, 0, 14, 0, 10, 0, 0, 4, 0, 20}));
    EXPECT_EQ(slice(data, 512, 1024), Bytes(1024, 0));

    Bytes index = file_bytes(path("cust.tix"));
    ASSERT_EQ(index.size(), 3u * 512);
    // In version 4 the index has its own file. Its header carries segment number 0, its end 1536
    // at 8 and its stamp at 12, which is 0 like the update counter of a new file.
    EXPECT_EQ(slice(index, 0, 16), (Bytes{0x10, 0x12, 0x14, 0x18, 0, 4, 0, 0, 0, 0, 6, 0, 0, 0, 0, 0}));
    EXPECT_EQ(slice(index, 16, 1536 - 16), Bytes(1536 - 16, 0));
}

TEST_F(MakeTest, Version3PreallocatedNodesCarryTheUnusedMark) {
    ix_version = 3;
    std::string keys;
    // Key k is 2 bytes at offset 2k. Twelve descriptors do not fit in the first block, so the
    // header takes two, which is one whole node here.
    for (int k = 0; k < 12; ++k) keys += (k ? "," : "") + std::string("1,0,2,") + std::to_string(2 * k);
    const std::string name = path("v3file");
    ASSERT_EQ(ix_make(name.c_str(), nullptr, "2,3,1,0,0", "40,0,12", keys.c_str(), nullptr), 1) << ix_errno;
    Bytes data = file_bytes(name);
    ASSERT_EQ(data.size(), 6u * 512);                         // 3 nodes of 2 blocks
    EXPECT_EQ(slice(data, 12, 8), (Bytes{0, 0, 0x0C, 0, 0, 0, 4, 0}));   // end 3072, next-free 1024
    EXPECT_EQ(slice(data, 512, 12), (Bytes{0, 0, 0, 0, 0, 1, 0, 2, 0, 2, 0, 22}));  // descriptor 11
    // The mark stands on the first byte of a node, not of each block: nodes start at 1024 and
    // 2048, while 1536 and 2560 are their second blocks and stay zero.
    EXPECT_EQ(data[1024], 5);
    EXPECT_EQ(data[1536], 0);
    EXPECT_EQ(data[2048], 5);
    EXPECT_EQ(data[2560], 0);
    EXPECT_FALSE(exists(path("v3file.tix")));
}

TEST_F(MakeTest, PreallocationRaisedToTheHeaderAndCutToTheSegmentSize) {
    ix_version = 4;
    std::string keys;
    for (int k = 0; k < 14; ++k) keys += (k ? "," : "") + std::string("1,0,1,") + std::to_string(k);
    const std::string name = path("big.dat");
    // 14 keys need 3 header blocks; one 2-block node is too small, so the
    // preallocation becomes the data start (2 nodes).
    ASSERT_EQ(ix_make(name.c_str(), nullptr, "2,1,1,0,0", "20,0,14", keys.c_str(), nullptr), 1);
    Bytes data = file_bytes(name);
    ASSERT_EQ(data.size(), 4u * 512);
    // Three header blocks round up to two nodes of 1024 bytes. End and next free node are
    // therefore both 2048: the file has no free node yet.
    EXPECT_EQ(slice(data, 12, 12), (Bytes{0, 0, 8, 0, 0, 0, 0, 0, 8, 0, 0, 0}));
    EXPECT_EQ(slice(data, 106, 4), (Bytes{0, 0, 8, 0}));

    ix_seg_size = 1000;   // raised to 74240 (145 blocks)
    // 200 nodes would take 102400 bytes, more than the segment may hold, so data and index are
    // both cut to 74240 (0x12200). That number then appears twice in the header, as segment size
    // and as data end.
    ASSERT_EQ(ix_make(name.c_str(), nullptr, "1,200,1,0,0", "20,0,1", "1,0,4,0", nullptr), 1);
    EXPECT_EQ(file_bytes(name).size(), 74240u);
    EXPECT_EQ(file_bytes(path("big.tix")).size(), 74240u);
    EXPECT_EQ(slice(file_bytes(name), 102, 8), (Bytes{0, 1, 0x22, 0, 0, 1, 0x22, 0}));
    // The size is a global too; without this, later makes would write small segments.
    ix_seg_size = kDefaultSegSize;
}

TEST_F(MakeTest, Version2FileAndVersionFromTheEnvironment) {
    ix_version = 4;
    ::setenv("OLDONE_VERSION", "2", 1);
    const std::string name = path("oldone.dat");
    ASSERT_EQ(ix_make(name.c_str(), "c", "1,2,1,1,0", "50,0,1", "1,1,8,2", nullptr), 1);
    ::unsetenv("OLDONE_VERSION");
    EXPECT_EQ(ix_version, 2);   // the variable's version stays for later files
    ix_version = 4;
    Bytes data = file_bytes(name);
    ASSERT_EQ(data.size(), 1024u);
    // Version 2 is little-endian: the end of the file, 1024, is stored as 0, 4, 0, 0.
    EXPECT_EQ(slice(data, 0, 20), (Bytes{0x16, 0x14, 0x12, 0x10, 2, 0, 0, 0, 0, 4, 0, 0,
                                         1, 0, 0, 0, 0, 2, 0, 0}));
    EXPECT_EQ(slice(data, 243, 5), (Bytes{1, 1, 0, 0, 0}));   // one key, compressed
    EXPECT_FALSE(exists(path("oldone.tix")));
}

TEST_F(MakeTest, BadParametersLeaveTheOldFile) {
    ix_version = 4;
    const std::string name = path("keep.dat");
    ASSERT_EQ(ix_make(name.c_str(), nullptr, nullptr, "100,0,1", "1,0,10,0", nullptr), 1);
    const Bytes before = file_bytes(name);
    // The key would end at 95 + 10 = 105 in a fixed record of 100 bytes. The parameters must be
    // checked before the old file is emptied, which the byte comparison shows.
    EXPECT_EQ(ix_make(name.c_str(), nullptr, nullptr, "100,0,1", "1,0,10,95", nullptr), 0);
    EXPECT_EQ(ix_errno, IX_BADPARAM);
    EXPECT_EQ(file_bytes(name), before);
    // A key of 126 bytes is legal in version 4 but too long for version 2, hence the different
    // error.
    ix_version = 2;
    EXPECT_EQ(ix_make(name.c_str(), nullptr, nullptr, "200,0,1", "1,0,126,0", nullptr), 0);
    EXPECT_EQ(ix_errno, IX_UNSUPPORTED);
    EXPECT_EQ(file_bytes(name), before);
    ix_version = 4;
}

TEST_F(MakeTest, ShortDescriptions) {
    ix_version = 4;
    const std::string name = path("short.dat");
    // The record has 100 bytes and two keys, 10 bytes at 0 and 8 at 10. The first Y allows
    // duplicates in the second key; the N after it keeps the length fixed, so the minimum below is
    // also 100.
    ASSERT_EQ(ix_make_short(name.c_str(), "1,2", "100,2,10,0,8,10,Y,N,N,N,my file"), 1) << ix_errno;
    FCB* f = ix_open(name.c_str(), OM_INPUT);
    ASSERT_NE(f, nullptr);
    char text[256];
    ASSERT_EQ(ix_info(f, -1, text), 1);
    EXPECT_STREQ(text, "00100,00100,002");
    ASSERT_EQ(ix_info(f, 1, text), 1);
    EXPECT_STREQ(text, "01,1,008,00010");
    ASSERT_EQ(ix_info(f, -3, text), 1);
    EXPECT_STREQ(text, "my file");
    ix_close(f);

    // The older form gives all numbers in one string, and the text after the last one does no
    // harm. Its 4 is the number of nodes and its 2 the blocks per node, which gives the 4096 bytes
    // checked at the end.
    ASSERT_EQ(ix_make_short_old(name.c_str(), "4,0,2,60,1,6,0 ignored", "old style"), 1) << ix_errno;
    f = ix_open(name.c_str(), OM_INPUT);
    ASSERT_NE(f, nullptr) << ix_errno << " " << ix_broken_code;
    ASSERT_EQ(ix_info(f, -2, text), 1);
    EXPECT_STREQ(text, "02,00000,01,000,0");
    ASSERT_EQ(ix_info(f, -3, text), 1);
    EXPECT_STREQ(text, "old style");
    ix_close(f);
    EXPECT_EQ(file_bytes(name).size(), 8u * 512);   // 4 nodes of 2 blocks
}

TEST_F(MakeTest, RemoveDeletesEverySegment) {
    ix_version = 4;
    const std::string name = path("cust.dat");
    ASSERT_EQ(ix_make(name.c_str(), nullptr, nullptr, "100,0,1", "1,0,10,0", nullptr), 1);
    // Declare data segments 1 and 2 and index segment 1, and create them.
    patch(name, 98, {0, 2, 0, 1});
    for (auto [file, kind, number] : {std::tuple{"cust.d01", SEG_DATA, 1}, {"cust.d02", SEG_DATA, 2},
                                      {"cust.t01", SEG_INDEX, 1}}) {
        Bytes block(512);
        // End 512 is a segment with nothing but its header, and stamp 0 equals the update counter
        // of a file that no writer has opened.
        encode_segment_header(block.data(), kind, 4, number, 512, 0);
        write_bytes(path(file), block);
    }
    ASSERT_EQ(ix_remove(name.c_str()), 1) << ix_errno << " " << ix_errname;
    for (const char* file : {"cust.dat", "cust.d01", "cust.d02", "cust.tix", "cust.t01"})
        EXPECT_FALSE(exists(path(file))) << file;

    EXPECT_EQ(ix_remove(name.c_str()), 0);
    EXPECT_EQ(ix_errno, IX_NOFILE);
}

TEST_F(MakeTest, MakeReplacesAFileThatIsNoIndexedFile) {
    const std::string name = path("junk.dat");
    // The junk is longer than the new file, so the size of 512 shows that the old content was
    // dropped and not just overwritten at the front.
    write_bytes(name, Bytes(3000, 0xAB));
    ASSERT_EQ(ix_make(name.c_str(), nullptr, nullptr, "10,0,1", "1,0,4,0", nullptr), 1);
    EXPECT_EQ(file_bytes(name).size(), 512u);
}

}  // namespace
}  // namespace tessel

namespace tessel {
namespace {

TEST_F(MakeTest, WriteFailuresAreReported) {
    ix_version = 4;
    const std::string name = path("full.dat");
    platform_reset_faults();
    // The file needs 8 nodes, 4096 bytes, so the disk fills up in the middle of the preallocation.
    platform_faults.full_after_bytes = 1000;
    EXPECT_EQ(ix_make(name.c_str(), nullptr, "1,8,1,0,0", "10,0,1", "1,0,4,0", nullptr), 0);
    EXPECT_EQ(ix_errno, IX_DISKFULL);
    platform_reset_faults();
    // An ordinary write error must be told apart from a full disk. The faults are global, so they
    // are reset between the two cases and before the make that has to succeed.
    platform_faults.fail_writes_after = 0;
    EXPECT_EQ(ix_make(name.c_str(), nullptr, "1,8,1,0,0", "10,0,1", "1,0,4,0", nullptr), 0);
    EXPECT_EQ(ix_errno, IX_IO);
    platform_reset_faults();
    // A later make of the same name replaces the partial file.
    ASSERT_EQ(ix_make(name.c_str(), nullptr, "1,8,1,0,0", "10,0,1", "1,0,4,0", nullptr), 1);
    EXPECT_EQ(file_bytes(name).size(), 8u * 512);
}

}  // namespace
}  // namespace tessel
