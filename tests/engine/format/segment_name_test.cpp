// Segment file names and their override variables.
#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/indexed_file.h"
#include "engine/storage/fcb.h"

namespace tessel {
namespace {

// Segment numbers are written in lowercase hex, two digits up to 255 and four above, so 256 gives
// d0100. Data segment 0 keeps the name as given, while index segment 0 gets .tix. A leading dot
// counts as the start of an extension.
TEST(SegmentName, ExtensionRules) {
    struct Case { const char* name; int kind; int n; const char* want; };
    const Case cases[] = {
        {"/u/cust.dat", SEG_DATA, 0, "/u/cust.dat"},
        {"/u/cust.dat", SEG_DATA, 1, "/u/cust.d01"},
        {"/u/cust.dat", SEG_DATA, 255, "/u/cust.dff"},
        {"/u/cust.dat", SEG_DATA, 256, "/u/cust.d0100"},
        {"/u/cust.dat", SEG_DATA, 300, "/u/cust.d012c"},
        {"/u/cust.dat", SEG_INDEX, 0, "/u/cust.tix"},
        {"/u/cust.dat", SEG_INDEX, 1, "/u/cust.t01"},
        {"/u/cust.dat", SEG_INDEX, 65535, "/u/cust.tffff"},
        {"/u/a.b.c", SEG_INDEX, 0, "/u/a.b.tix"},
        {"orders", SEG_DATA, 1, "orders.d01"},
        {"orders", SEG_INDEX, 0, "orders.tix"},
        {"c:data.x", SEG_INDEX, 0, "c:data.tix"},
        {"dir.v2\\file", SEG_INDEX, 0, "dir.v2\\file.tix"},   // a dot in the directory is not the extension
        {"/u/.hidden", SEG_INDEX, 0, "/u/.tix"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(ix_segment_name(c.name, c.kind, c.n), c.want) << c.name << " " << c.n;
}

// The variable is the file name without its directory, in capitals, with the dot and dashes turned
// into underscores. A set variable replaces the whole path; segment 0 of the data uses the file's
// own extension, hence CUST_DAT.
TEST(SegmentName, OverrideVariable) {
    ::setenv("CUST_T01", "/other/place.idx", 1);
    ::setenv("CUST_DAT", "/elsewhere/data", 1);
    EXPECT_STREQ(ix_segment_name("/u/cust.dat", SEG_INDEX, 1), "/other/place.idx");
    EXPECT_STREQ(ix_segment_name("/u/cust.dat", SEG_DATA, 0), "/elsewhere/data");
    // No CUST_TIX is set here, so the ordinary name applies.
    EXPECT_STREQ(ix_segment_name("/u/cust.dat", SEG_INDEX, 0), "/u/cust.tix");
    ::setenv("MY_FILE_D01", "/x", 1);
    EXPECT_STREQ(ix_segment_name("my-file.dat", SEG_DATA, 1), "/x");
    ::unsetenv("CUST_T01");
    ::unsetenv("CUST_DAT");
    ::unsetenv("MY_FILE_D01");
}

// The full 3205 characters must come back uncut.
TEST(SegmentName, LongNames) {
    const std::string dir(3000, 'd');
    const std::string base(200, 'b');
    EXPECT_EQ(std::string(ix_segment_name((dir + "/" + base + ".dat").c_str(), SEG_INDEX, 0)),
              dir + "/" + base + ".tix");
}

}  // namespace
}  // namespace tessel
