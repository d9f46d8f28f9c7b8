// rewrite_record and delete_record on real files opened for shared
// input-output.
#include <gtest/gtest.h>

#include <string>

#include "engine/format/engine_switches.h"
#include "engine/indexed_file.h"
#include "engine/storage/errors.h"
#include "harness/temp_dir.h"

namespace tessel {
namespace {

// A deleted record is gone: deleting it again, or rewriting it, finds no
// record (8) and leaves the file sound, even though the delete read it
// through the same open file just before.
TEST(DeleteRecord, RecordJustDeletedIsNotFoundAgain) {
    const struct {
        int version;
        const char* logical;
    } files[] = {{2, "40,40,1"}, {3, "40,40,1"}, {4, "40,40,1"}, {4, "40,10,1"}, {3, "40,10,1"}};
    for (const auto& file : files) {
        for (const bool rewrite_after : {false, true}) {
            SCOPED_TRACE(std::to_string(file.version) + " " + file.logical + (rewrite_after ? " rewrite" : " delete"));
            testing_support::TempDir dir;
            const std::string path = dir.file("gone.dat");
            ix_version = static_cast<std::int16_t>(file.version);
            ASSERT_EQ(ix_make(path.c_str(), nullptr, nullptr, file.logical, "1,0,8,0", nullptr), 1) << ix_errno;
            FCB* f = ix_open(path.c_str(), OM_IO);
            ASSERT_NE(f, nullptr) << ix_errno;
            std::string keep = "00000001" + std::string(32, 'k');
            std::string r = "00000002" + std::string(32, 'r');
            const auto* keep_bytes = reinterpret_cast<const std::uint8_t*>(keep.data());
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(r.data());
            ASSERT_EQ(write_record(f, keep_bytes, 40), 1);
            ASSERT_EQ(write_record(f, bytes, 40), 1);
            ASSERT_EQ(delete_record(f, bytes), 1) << ix_errno << "/" << ix_broken_code;
            const int second = rewrite_after ? rewrite_record(f, bytes, 40) : delete_record(f, bytes);
            EXPECT_EQ(second, 0);
            EXPECT_EQ(ix_errno, IX_NOTFOUND) << ix_broken_code;
            EXPECT_EQ(f->hdr.record_count, 1u);
            // The file goes on working and reopens without a broken mark.
            ASSERT_EQ(rewrite_record(f, keep_bytes, 40), 1) << ix_errno << "/" << ix_broken_code;
            ASSERT_EQ(ix_close(f), 1);
            f = ix_open(path.c_str(), OM_IO);
            ASSERT_NE(f, nullptr) << ix_errno << "/" << ix_broken_code;
            EXPECT_EQ(f->hdr.broken_code, 0);
            ASSERT_EQ(delete_record(f, keep_bytes), 1) << ix_errno << "/" << ix_broken_code;
            ASSERT_EQ(ix_close(f), 1);
        }
    }
}

}  // namespace
}  // namespace tessel
