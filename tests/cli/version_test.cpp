/*
 * Runs tessu once with -version and checks that the words after it change nothing.
 */
#include <gtest/gtest.h>

#include "harness/run_tessu.h"

using testing_support::run_tessu;

TEST(Version, PrintsVersionLineAndIgnoresFurtherWords) {
    auto r = run_tessu({"-version", "extra", "words"});
    EXPECT_EQ(r.out, "QUORVANE file utility version 3.2.0\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}
