// write_record on real files: insertions that change the encoding of the
// entries around them.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "engine/format/engine_switches.h"
#include "engine/indexed_file.h"
#include "engine/storage/errors.h"
#include "engine/tree/verifier.h"
#include "harness/temp_dir.h"

namespace tessel {
namespace {

// 160-byte records: "P%05d" at 0, a unique 8-digit number at 8 and 34 'Q'
// bytes at 48. Key 0 is the 34 'Q' bytes followed by the P number, so every
// key string shares 39 bytes with its neighbours; key 1 is the number.
std::string part_record(int n) {
    std::string r(160, ' ');
    char text[16];
    std::snprintf(text, sizeof text, "P%05d", n);
    r.replace(0, 6, text);
    std::snprintf(text, sizeof text, "%08d", n * 7);
    r.replace(8, 8, text);
    r.replace(48, 34, std::string(34, 'Q'));
    return r;
}

// After deletes have merged leaves, an entry can sit in the middle of a leaf
// with pre 0. A key inserted in front of it lets it share 39 bytes again, so
// the insertion makes the leaf smaller: the leaf must stay sound and hold
// every record once.
TEST(WriteRecord, InsertionThatShrinksTheNodeKeepsItSound) {
    testing_support::TempDir dir;
    const std::string path = dir.file("parts.dat");
    ix_version = 4;
    ASSERT_EQ(ix_make(path.c_str(), nullptr, "1,1,1,0,0", "160,160,2", "2,0,34,48,6,0,1,0,8,8", nullptr), 1)
        << ix_errno;
    FCB* f = ix_open(path.c_str(), OM_IO);
    ASSERT_NE(f, nullptr) << ix_errno;
    auto write = [&](int n) {
        std::string r = part_record(n);
        ASSERT_EQ(write_record(f, reinterpret_cast<const std::uint8_t*>(r.data()), 160), 1)
            << n << ": " << ix_errno << "/" << ix_broken_code;
    };
    auto remove = [&](int n) {
        std::string r = part_record(n);
        ASSERT_EQ(delete_record(f, reinterpret_cast<const std::uint8_t*>(r.data())), 1)
            << n << ": " << ix_errno << "/" << ix_broken_code;
    };
    for (int n = 136; n <= 230; n += 2) write(n);
    for (int n : {256, 272, 274}) write(n);
    for (int n : {218, 222, 230, 220, 226, 228, 274, 256, 224}) remove(n);
    write(218);

    testing_support::TreeReport report = testing_support::verify_index(*f);
    EXPECT_TRUE(report.errors.empty()) << report.summary();
    ASSERT_EQ(report.keys.size(), 2u);
    // P00136..P00216, P00218 and P00272
    EXPECT_EQ(report.keys[0].size(), 43u);
    EXPECT_EQ(report.keys[1].size(), 43u);
    EXPECT_EQ(f->hdr.record_count, 43u);
    ASSERT_EQ(ix_close(f), 1);
}

}  // namespace
}  // namespace tessel
