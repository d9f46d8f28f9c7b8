// cmake --install puts the program and its manual page under the prefix,
// and the installed program runs.
#include <gtest/gtest.h>

#include <string>

#include "harness/run_tessu.h"
#include "harness/temp_dir.h"

using testing_support::read_file;
using testing_support::run_program;
using testing_support::TempDir;

TEST(Install, ProgramAndManualPageUnderThePrefix) {
    TempDir prefix;
    auto install = run_program({TESSU_CMAKE, "--install", TESSU_BUILD_DIR, "--prefix", prefix.path().string()});
    ASSERT_EQ(install.status, 0) << install.out << install.err;

    auto version = run_program({prefix.file("bin/tessu"), "-version"});
    EXPECT_EQ(version.out, "QUORVANE file utility version 3.2.0\n");
    EXPECT_EQ(version.err, "");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(read_file(prefix.file("share/man/man1/tessu.1")),
              read_file(std::string(TESSU_SOURCE_DIR) + "/man/tessu.1"));
}
