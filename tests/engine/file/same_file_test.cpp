// Whether a path names a file of an indexed file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "engine/file/file_fixture.h"
#include "engine/format/engine_switches.h"
#include "engine/format/header_bracket.h"
#include "engine/format/segments.h"
#include "engine/indexed_file.h"

namespace tessel {
namespace {

using namespace tessel::testing;

TEST(SameFile, EverySegmentAndNothingElse) {
    testing_support::TempDir dir;
    const std::string v4 = dir.file("cust"), v3 = dir.file("old");
    ix_version = 4;
    ASSERT_EQ(ix_make(v4.c_str(), nullptr, nullptr, "50,0,1", "1,0,8,0", nullptr), 1);
    ix_version = 3;
    ASSERT_EQ(ix_make(v3.c_str(), nullptr, nullptr, "50,0,1", "1,0,8,0", nullptr), 1);
    ix_version = 4;
    // A second data and index segment, recorded in the header.
    FCB* f = ix_open(v4.c_str(), OM_IO);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(lock_header(f, HDR_UPDATE), 1);
    ASSERT_EQ(seg_create(*f, SEG_DATA), 1);
    ASSERT_EQ(seg_create(*f, SEG_INDEX), 1);
    op.changed = true;
    ASSERT_EQ(write_header(), 1);
    ASSERT_EQ(ix_close(f), 1);
    ASSERT_EQ(::symlink("cust.t01", dir.file("link").c_str()), 0);
    testing_support::write_file(dir.file("old.tix"), "not a segment of a version-3 file");
    testing_support::write_file(dir.file("new.tix"), "what a new file would truncate");
    testing_support::write_file(dir.file("other"), "x");

    struct Case {
        std::string name, path;
        int want;
    } cases[] = {
        {v4, v4, 1},
        {v4, dir.file("cust.tix"), 1},
        {v4, dir.file("cust.d01"), 1},
        {v4, dir.file("link"), 1},           // followed to cust.t01
        {v4, dir.file("other"), 0},
        {v4, dir.file("missing"), 0},
        {v3, v3, 1},
        {v3, dir.file("old.tix"), 0},
        {dir.file("new"), dir.file("new.tix"), 1},
        {dir.file("new"), dir.file("other"), 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ix_is_segment_file(c.name.c_str(), c.path.c_str()), c.want) << c.name << " " << c.path;

    // A segment file the header does not count yet is still one of its files.
    testing_support::write_file(dir.file("cust.d02"), "made by a writer since");
    EXPECT_EQ(ix_is_segment_file(v4.c_str(), dir.file("cust.d02").c_str()), 1);
}

}  // namespace
}  // namespace tessel
