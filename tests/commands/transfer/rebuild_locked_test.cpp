// Rebuild of a file that another program holds: status 1 (locked), whatever
// kind of hold keeps the rebuild out, and the file left as it was.
#include <gtest/gtest.h>

#include <string>

#include "commands/inspect/inspect_fixture.h"
#include "engine/file/file_fixture.h"
#include "engine/indexed_file.h"
#include "harness/run_tessu.h"
#include "harness/temp_dir.h"

namespace tessel {
namespace {

using namespace tessel::testing;
using testing_support::run_tessu;
using testing_support::RunOptions;

TEST(RebuildLocked, FileHeldByAnotherProgramGivesStatusOne) {
    struct Case {
        const char* what;
        int mode;
    } cases[] = {
        {"a bulk load (exclusive bulk update)", OM_IO | OM_EXCLUSIVE | OM_BULK},
        {"an exclusive reader", OM_INPUT | OM_EXCLUSIVE},
        {"a writer", int{OM_IO}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new directory for each case, so that every mode starts from a newly made file with the
        // same three records.
        testing_support::TempDir dir;
        const std::string path = dir.file("held");
        make_file(path, 4, nullptr, "20,10,1", "1,0,4,0");
        write_records(path, {"0001 aaaaaa", "0002 bbbbbb", "0003 cccccc"});
        // The hold must last until the rebuild has returned and the bytes are compared, so the
        // close comes last.
        FCB* holder = ix_open(path.c_str(), c.mode);
        ASSERT_NE(holder, nullptr) << ix_errno;
        // Copied after the open, not before: the header counts opens, so the open itself may
        // change bytes that the rebuild never touched.
        const Bytes data = file_bytes(path);
        RunOptions o;
        // Running inside the directory lets the bare name "held" find the file, and the expected
        // message then starts with that name instead of a temporary path.
        o.cwd = dir.path().string();
        auto r = run_tessu({"-rebuild", "-a", "held"}, o);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "held: File locked\n");
        EXPECT_EQ(file_bytes(path), data);
        EXPECT_EQ(ix_close(holder), 1);
    }
}

}  // namespace
}  // namespace tessel
