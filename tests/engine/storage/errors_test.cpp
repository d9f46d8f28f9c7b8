/*
 * Checks the exact line that ix_report_error writes to standard error. Its input is global:
 * ix_errno picks the text, ix_broken_code and ix_errname add detail, and code 1 also depends on
 * errno. The checks go through one helper that fills the globals, captures the output and hands it
 * back for comparison, newline included.
 */
#include "engine/storage/errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "harness/temp_dir.h"
#include "support/catalog_writer.h"
#include "support/messages.h"

using namespace tessel;

namespace {

// Sets all three globals on every call, so no case sees values left by the one before. errno is
// not set here: a caller that needs it assigns it first.
std::string report(int code, int broken = 0, const char* errname = "") {
    ix_errno = static_cast<std::int16_t>(code);
    ix_broken_code = static_cast<std::int16_t>(broken);
    std::snprintf(ix_errname, sizeof ix_errname, "%s", errname);
    testing::internal::CaptureStderr();
    ix_report_error("x");
    return testing::internal::GetCapturedStderr();
}

}  // namespace

TEST(ReportError, OneLinePerCode) {
    struct Case {
        int code;
        std::string want;
    } cases[] = {
        {0, "x: Internal error\n"},
        {2, "x: Invalid function parameter\n"},
        {3, "x: Too many files opened\n"},
        {4, "x: I/O clashes with open mode\n"},
        {5, "x: Record locked\n"},
        {7, "x: Duplicate key\n"},
        {8, "x: Record not found\n"},
        {9, "x: Current record undefined\n"},
        {10, "x: Disk full\n"},
        {11, "x: File locked\n"},
        {12, "x: Record size changed\n"},
        {13, "x: Incorrect file type\n"},
        {14, "x: Out of memory\n"},
        {16, "x: Permission denied\n"},
        {17, "x: Unsupported operation\n"},
        {18, "x: Lock table full\n"},
        {22, "x: Out of memory\n"},
        {40, "x: Internal error\n"},   // no such code
        {101, ""},                      // notices print nothing
        {100, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(report(c.code), c.want) << c.code;
}

TEST(ReportError, BrokenNotFoundAndSystemErrors) {
    EXPECT_EQ(report(6, 89), "x: File broken (code 89)\n");
    // A file name takes the place of the "x" prefix; an empty one leaves "x" in front.
    EXPECT_EQ(report(15, 0, "/u/cust.tix"), "/u/cust.tix: No such file\n");
    EXPECT_EQ(report(15, 0, ""), "x: No such file\n");
    errno = ENOSPC;
    EXPECT_EQ(report(1), "x: No space left on device\n");
}

TEST(ReportError, TextsComeFromTheCatalog) {
    testing_support::TempDir dir;
    testing_support::CatalogWriter()
        .add(273, {"Satz nicht gefunden"})
        .add(291, {"%s: defekt (%d)\\n"})
        .write(dir.file("cat.msg"));
    setenv("TEST_CATALOG", dir.file("cat.msg").c_str(), 1);
    load_messages(10, "TEST_CATALOG", "/nonexistent/default.msg");
    // Codes 7 and 8 map to message 265 + code: 8 finds 273, 7 misses 272. Code 6 uses 291, whose
    // text brings its own prefix and line end; 273 gets both added.
    EXPECT_EQ(report(8), "x: Satz nicht gefunden\n");
    EXPECT_EQ(report(6, 4), "x: defekt (4)\n");
    EXPECT_EQ(report(7), "x: \"Message #272 missing\"\n");
}
