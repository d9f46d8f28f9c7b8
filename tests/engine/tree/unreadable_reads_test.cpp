// Reading by key past records that cannot be read (a data file cut short):
// each such record costs one failed read, not a read-ahead of the records
// behind it. Counted in reads of the file, not timed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "engine/format/engine_switches.h"
#include "engine/indexed_file.h"
#include "engine/storage/settings.h"
#include "engine/tree/position.h"
#include "harness/temp_dir.h"
#include "platform/os_file.h"

namespace {

using testing_support::TempDir;

constexpr int kRecords = 6000;
constexpr int kSize = 100;

struct Reading {
    long records = 0, unreadable = 0, reads = 0;
};

// Reads the whole of key 0 as rebuild -k and extract -x do, passing over
// records that cannot be read; the reads of the file it took.
Reading read_key_0(const std::string& name) {
    Reading r;
    tessel::FCB* f = tessel::ix_open(name.c_str(), tessel::OM_INPUT | tessel::OM_DENY_WRITE);
    EXPECT_NE(f, nullptr);
    if (f == nullptr) return r;
    std::vector<std::uint8_t> record(kSize, 0);
    tessel::platform_reset_faults();
    EXPECT_EQ(tessel::start_from(f, record.data(), 0, 0), 1);
    for (int i = 0; i < 2 * kRecords; ++i) {
        tessel::ix_skip_unreadable = 1;
        const int n = tessel::read_next(f, record.data());
        tessel::ix_skip_unreadable = 0;
        if (n > 0) {
            ++r.records;
        } else if (tessel::ix_errno == tessel::IX_NOTFOUND) {
            break;
        } else {
            ++r.unreadable;
        }
    }
    r.reads = tessel::platform_faults.reads;
    tessel::ix_close(f);
    return r;
}

TEST(UnreadableRecords, EachCostsOneFailedReadNotAReadAhead) {
    TempDir dir;
    const std::string name = dir.file("cut.dat");
    tessel::ix_version = 4;
    tessel::ix_seg_size = tessel::kDefaultSegSize;   // one data segment, which the cut shortens
    ASSERT_EQ(tessel::ix_make(name.c_str(), "", "2,0,1,0,0", "100,100,1", "1,0,10,0", nullptr), 1);
    tessel::FCB* f = tessel::ix_open(name.c_str(), tessel::OM_IO | tessel::OM_EXCLUSIVE);
    ASSERT_NE(f, nullptr);
    // Written in random key order: the records a cut takes off the end of
    // the data are spread over the whole key.
    std::vector<int> ids(kRecords);
    std::iota(ids.begin(), ids.end(), 0);
    std::shuffle(ids.begin(), ids.end(), std::mt19937(42));
    for (int id : ids) {
        char r[kSize + 1];
        std::snprintf(r, sizeof r, "%010d%090d", id, id);
        ASSERT_EQ(tessel::write_record(f, reinterpret_cast<const std::uint8_t*>(r), kSize), 1);
    }
    ASSERT_EQ(tessel::ix_close(f), 1);

    const Reading intact = read_key_0(name);
    ASSERT_EQ(intact.records, kRecords);
    ASSERT_EQ(intact.unreadable, 0);
    std::filesystem::resize_file(name, std::filesystem::file_size(name) * 9 / 10);
    const Reading cut = read_key_0(name);
    EXPECT_EQ(cut.records + cut.unreadable, kRecords);
    EXPECT_GT(cut.unreadable, kRecords / 20);
    // Before, every unreadable record cost a read-ahead of the thousands of
    // records behind it (about 250 reads each here).
    EXPECT_LE(cut.reads, intact.reads + 3 * cut.unreadable)
        << "intact " << intact.reads << " reads, cut " << cut.reads << " reads for " << cut.unreadable
        << " unreadable records";
}

}  // namespace
