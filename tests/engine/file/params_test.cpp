// Parameter strings of file creation.
#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/storage/errors.h"
#include "engine/file/params.h"

namespace tessel {
namespace {

// Runs the parsers of creation strings over tables and single calls and compares the parsed
// numbers or the error code. A full description is three comma-separated strings (physical,
// logical, keys), while a short one has two and is first expanded into those three. Errors come
// back in the global ix_errno beside a result of 0, and environment variables set here are not
// unset again.
struct Case {
    const char* name;
    int version;
    const char* physical;
    const char* logical;
    const char* keys;
    int want_errno;   // 0 = accepted
};

// The logical string holds maximum record, minimum record and key count; the key string holds, per
// key, a segment count, a duplicates flag and a length and offset for each segment. A minimum of 0
// stands for the maximum, so under "100,0,1" a 10-byte segment at 95 ends at 105 and is refused,
// while "200,105,1" just holds it.
TEST(MakeParams, AcceptsAndRejects) {
    const Case cases[] = {
        {"defaults", 4, nullptr, "100,0,1", "1,0,10,0", 0},
        {"fourth logical number ignored", 4, "1,1,1,0,0", "100,0,1,77", "1,0,10,0", 0},
        {"physical needs five numbers", 4, "1,1,1,0", "100,0,1", "1,0,10,0", 2},
        {"compression above 100", 4, "1,1,1,101,0", "100,0,1", "1,0,10,0", 2},
        {"scrambling 2", 4, "1,1,1,0,2", "100,0,1", "1,0,10,0", 2},
        {"preallocation beyond 16 bits", 4, "1,65536,1,0,0", "100,0,1", "1,0,10,0", 2},
        {"logical needs three numbers", 4, nullptr, "100,0", "1,0,10,0", 2},
        {"no keys", 4, nullptr, "100,0,0", "1,0,10,0", 2},
        {"121 keys", 4, nullptr, "100,0,121", "1,0,10,0", 2},
        {"no record bytes", 4, nullptr, "0,0,1", "1,0,1,0", 2},
        {"minimum above maximum", 4, nullptr, "50,60,1", "1,0,10,0", 2},
        {"missing key", 4, nullptr, "100,0,2", "1,0,10,0", 2},
        {"missing segment", 4, nullptr, "100,0,1", "2,0,10,0", 2},
        {"duplicates flag 2", 4, nullptr, "100,0,1", "1,2,10,0", 2},
        {"segment of 251 bytes", 4, nullptr, "300,0,1", "1,0,251,0", 2},
        {"segment of 0 bytes", 4, nullptr, "100,0,1", "1,0,0,0", 2},
        {"negative offset", 4, nullptr, "100,0,1", "1,0,10,-5", 2},
        {"segment beyond the minimum record", 4, nullptr, "100,0,1", "1,0,10,95", 2},
        {"segment within the variable minimum", 4, nullptr, "200,105,1", "1,0,10,95", 0},
        {"key of 251 bytes", 4, nullptr, "400,0,1", "2,0,250,0,1,250", 2},
        {"3 segments in version 3", 3, nullptr, "100,0,1", "3,0,1,0,1,1,1,2", 0},
        {"7 segments in version 3", 3, nullptr, "100,0,1", "7,0,1,0,1,1,1,2,1,3,1,4,1,5,1,6", 2},
        {"16 segments in version 4", 4, nullptr, "100,0,1",
         "16,0,1,0,1,1,1,2,1,3,1,4,1,5,1,6,1,7,1,8,1,9,1,10,1,11,1,12,1,13,1,14,1,15", 0},
        {"17 segments in version 4", 4, nullptr, "100,0,1",
         "17,0,1,0,1,1,1,2,1,3,1,4,1,5,1,6,1,7,1,8,1,9,1,10,1,11,1,12,1,13,1,14,1,15,1,16", 2},
        {"126-byte key in version 2", 2, nullptr, "200,0,1", "1,0,126,0", 17},
        {"two segments in version 2", 2, nullptr, "100,0,1", "2,0,5,0,5,5", 17},
        {"16 keys in version 2", 2, nullptr, "100,0,16",
         "1,0,1,0,1,0,1,1,1,0,1,2,1,0,1,3,1,0,1,4,1,0,1,5,1,0,1,6,1,0,1,7,1,0,1,8,"
         "1,0,1,9,1,0,1,10,1,0,1,11,1,0,1,12,1,0,1,13,1,0,1,14,1,0,1,15", 17},
    };
    for (const Case& c : cases) {
        FileDescription d;
        // Cleared for each row, so that the error of a refused row cannot be taken for that of the
        // next.
        ix_errno = 0;
        int ok = parse_make_params(c.version, c.physical, c.logical, c.keys, d);
        EXPECT_EQ(ok, c.want_errno == 0 ? 1 : 0) << c.name;
        EXPECT_EQ(ix_errno, c.want_errno) << c.name;
    }
}

TEST(MakeParams, NormalisesPhysicalValues) {
    struct N { const char* physical; const char* keys; int bpn, prealloc, ext; };
    // Zeros are raised to 1, and 3 blocks per node come down to 2.
    const N cases[] = {
        {"0,0,0,0,0", "1,0,10,0", 1, 1, 1},
        {"3,1,1,0,0", "1,0,10,0", 2, 1, 1},
        {"1,5,7,0,0", "2,0,126,0,1,126", 2, 5, 7},   // key of 127 bytes forces 1024-byte nodes
    };
    for (const N& c : cases) {
        FileDescription d;
        ASSERT_EQ(parse_make_params(4, c.physical, "300,0,1", c.keys, d), 1) << c.physical;
        EXPECT_EQ(d.blocks_per_node, c.bpn) << c.physical;
        EXPECT_EQ(d.preallocation, c.prealloc) << c.physical;
        EXPECT_EQ(d.extension, c.ext) << c.physical;
    }
    FileDescription d;
    // Key 1 has two segments, 8 bytes at 10 and 4 bytes at 20, hence the length of 12. Its
    // duplicates flag makes the record header 8 bytes long.
    ASSERT_EQ(parse_make_params(4, nullptr, "100,0,2", "1,0,10,0,2,1,8,10,4,20", d), 1);
    EXPECT_EQ(d.min_record, 100);
    EXPECT_EQ(d.record_header_size, 8);
    EXPECT_EQ(d.duplicate_keys, 1);
    EXPECT_EQ(d.max_key_length, 12);
    EXPECT_EQ(d.keys[1].length, 12);
    EXPECT_EQ(d.keys[1].seg_offset[1], 20);
}

// The variable name is the file name without directory and last extension, in capitals, with '-'
// and '.' turned into '_', then _VERSION: my-file.x.y gives MY_FILE_X_VERSION. Values 5 and 1 are
// not taken, and the version passed in stands.
TEST(MakeParams, VersionFromTheEnvironment) {
    ::setenv("CUST_VERSION", "3", 1);
    EXPECT_EQ(version_for_file("/u/cust.dat", 4), 3);
    EXPECT_EQ(version_for_file("c:\\u\\cust.dat", 4), 3);
    ::setenv("CUST_VERSION", "5", 1);
    EXPECT_EQ(version_for_file("/u/cust.dat", 4), 4);
    ::setenv("CUST_VERSION", "1", 1);
    EXPECT_EQ(version_for_file("/u/cust.dat", 2), 2);
    ::setenv("MY_FILE_X_VERSION", "2", 1);
    EXPECT_EQ(version_for_file("dir/my-file.x.y", 4), 2);
    EXPECT_EQ(version_for_file("other", 4), 4);
}

TEST(MakeParams, SegmentSize) {
    EXPECT_EQ(new_segment_size(2147482623, 512), 2147482112u);  // rounded down to whole blocks
    // Zero or a negative size selects the largest segment, which is returned without rounding.
    EXPECT_EQ(new_segment_size(0, 512), 2147482623u);
    EXPECT_EQ(new_segment_size(1000, 512), 74240u);
    // 97 whole nodes of 1024 bytes fit into 100000, which makes 99328.
    EXPECT_EQ(new_segment_size(100000, 1024), 99328u);
    // Below one node: the smallest size, not the largest.
    EXPECT_EQ(new_segment_size(1000, 1024), 74240u);
    EXPECT_EQ(new_segment_size(511, 512), 74240u);
    EXPECT_EQ(new_segment_size(-1, 1024), 2147482623u);
}

TEST(MakeParams, ShortDescription) {
    std::string physical, logical, keys, comment;
    // After the length and offset of each key come Y/N flags: duplicates for the second key,
    // variable length, then compression and scrambling, and last the comment.
    ASSERT_EQ(expand_short_description("1,5", "100,2,10,0,8,10,Y,N,N,N,my file", physical,
                                       logical, keys, comment), 1);
    EXPECT_EQ(keys, "1,0,10,0,1,1,8,10");
    EXPECT_EQ(logical, "100,100,2");
    EXPECT_EQ(physical, "1,5,1,0,0");
    EXPECT_EQ(comment, "my file");

    ASSERT_EQ(expand_short_description("2,1", "100,2,10,0,8,30,n,Y,y,Y", physical, logical,
                                       keys, comment), 1);
    EXPECT_EQ(keys, "1,0,10,0,1,0,8,30");
    // Variable length sets the minimum to the end of the farthest key: 30 + 8 = 38, beyond the
    // first key's 10.
    EXPECT_EQ(logical, "100,38,2");
    EXPECT_EQ(physical, "2,1,1,1,1");
    // The strings are reused from the call before, so this also shows that the old comment is
    // cleared.
    EXPECT_EQ(comment, "");

    // The end of the farthest key is summed without overflow.
    ASSERT_EQ(expand_short_description("1,1", "100,2,2000000000,2000000000,5,2147483647,N,Y", physical,
                                       logical, keys, comment), 1);
    // 2000000000 + 2000000000 exceeds 32 bits and is the larger end. Expansion does not compare it
    // with the maximum of 100; parse_make_params refuses such a minimum.
    EXPECT_EQ(logical, "100,4000000000,2");

    // The first key lacks its offset here, and the second key lacks its own in the next call.
    EXPECT_EQ(expand_short_description("1,1", "100,2,10", physical, logical, keys, comment), 0);
    EXPECT_EQ(ix_errno, IX_BADPARAM);
    EXPECT_EQ(expand_short_description("1,1", "100,2,10,0,8", physical, logical, keys, comment), 0);
    EXPECT_EQ(expand_short_description("1,1", nullptr, physical, logical, keys, comment), 0);
}

}  // namespace
}  // namespace tessel
