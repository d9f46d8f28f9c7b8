// COBOL programs writing to a real full device (a small tmpfs) and under a
// real file-size limit (ulimit -f): the WRITE that finds no room gets 24,
// every record acknowledged before it survives, CLOSE leaves a sound file
// with exactly those records, and the next OPEN I-O of the file succeeds.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "cobol/cobol_harness.h"
#include "harness/small_device.h"

using testing_support::compile_cobol;
using testing_support::read_file;
using testing_support::RunResult;
using testing_support::SmallDevice;
using testing_support::TempDir;

namespace {

// What filler.cob displays: the number of records acknowledged.
long acknowledged(const std::string& out) {
    const std::size_t at = out.find("acknowledged ");
    long n = -1;
    return at != std::string::npos && std::sscanf(out.c_str() + at, "acknowledged %ld", &n) == 1 ? n : -1;
}

// Whether the file holds exactly the ids first..last (records in key order,
// their first 8 bytes); check -f must end with 0 first.
std::string ids_of(const std::string& dir, const std::string& what);

::testing::AssertionResult holds_ids(const std::string& dir, long count, const std::string& what) {
    const std::string ids = ids_of(dir, what);
    std::string want;
    char id[16];
    for (long i = 1; i <= count; ++i) {
        std::snprintf(id, sizeof id, "%08ld\n", i % 100000000);
        want += id;
    }
    if (ids == want) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << what << ": the file holds " << ids.size() / 9 << " records, not ids 1 to "
                                         << count;
}

std::string ids_of(const std::string& dir, const std::string& what) {
    testing_support::RunOptions o;
    o.cwd = dir;
    const RunResult check = testing_support::run_tessu({"-check", "-f", "fill.dat"}, o);
    EXPECT_EQ(check.status, 0) << what << ": " << check.out << check.err;
    TempDir out;
    const RunResult unload = testing_support::run_tessu({"-unload", "-t", "fill.dat", out.file("u.txt")}, o);
    EXPECT_EQ(unload.status, 0) << what << ": " << unload.err;
    std::string ids;
    const std::string text = read_file(out.file("u.txt"));
    for (std::size_t at = 0; at + 8 <= text.size(); at = text.find('\n', at) + 1) {
        ids += text.substr(at, 8) + "\n";
        if (text.find('\n', at) == std::string::npos) break;
    }
    return ids;
}

struct CobolFullDevice : ::testing::Test {
    TempDir programs;
    std::string filler;
    void SetUp() override {
        REQUIRE_COBOL();
        std::string errors;
        filler = compile_cobol(programs, "filler", &errors);
        ASSERT_FALSE(filler.empty()) << errors;
    }
};

// OPEN OUTPUT on a device that fills (before: WRITE 24, CLOSE 30, the file
// empty and in use), and OPEN I-O going on on the same device (before: the
// index segment left longer than the header says, every later OPEN I-O 30).
TEST_F(CobolFullDevice, EveryAcknowledgedRecordSurvivesAndTheFileOpensAgain) {
    for (const char* version : {"4", "3", "2"}) {
        SCOPED_TRACE(std::string("version ") + version);
        SmallDevice device(1u << 20);
        REQUIRE_SMALL_DEVICE(device);
        const std::map<std::string, std::string> env = {{"FILL_VERSION", version}};
        RunResult out = testing_support::run_cobol(device.dir(), filler, {"output", "1", "100000"}, env);
        EXPECT_EQ(out.status, 0) << out.out << out.err;
        const long made = acknowledged(out.out);
        ASSERT_GT(made, 1000) << out.out << out.err;
        char refused[32];
        std::snprintf(refused, sizeof refused, "write %08ld 24\n", made + 1);
        EXPECT_NE(out.out.find(refused), std::string::npos) << out.out;
        EXPECT_NE(out.out.find("close 00\n"), std::string::npos) << out.out << out.err;
        EXPECT_TRUE(holds_ids(device.path(), made, "after OPEN OUTPUT"));

        // Room for a few more records, then full again under OPEN I-O.
        ASSERT_TRUE(device.resize(3u << 19));
        RunResult io = testing_support::run_cobol(device.dir(), filler, {"io", std::to_string(made + 1), "100000"});
        EXPECT_NE(io.out.find("open 00\n"), std::string::npos) << io.out << io.err;
        const long added = acknowledged(io.out);
        ASSERT_GT(added, 0) << io.out << io.err;
        EXPECT_NE(io.out.find(" 24\n"), std::string::npos) << io.out;
        EXPECT_NE(io.out.find("close 00\n"), std::string::npos) << io.out << io.err;
        EXPECT_TRUE(holds_ids(device.path(), made + added, "after OPEN I-O"));

        ASSERT_TRUE(device.resize(8u << 20));
        RunResult again = testing_support::run_cobol(device.dir(), filler, {"io", "900000", "10"});
        EXPECT_EQ(again.out, "open 00\nacknowledged 00000010\nclose 00\n") << again.err;
    }
}

// The same program with its files limited by ulimit -f (before: killed by
// SIGXFSZ, status 153, the file left in use).
TEST_F(CobolFullDevice, AFileSizeLimitGives24AndASoundFile) {
    TempDir dir;
    std::vector<std::string> argv = {"/bin/sh", "-c", "ulimit -f 512 && exec \"$0\" \"$@\"", filler, "output", "1",
                                     "100000"};
    testing_support::RunOptions o;
    o.cwd = dir.path().string();
    const RunResult out = testing_support::run_program(argv, o);
    EXPECT_EQ(out.status, 0) << out.out << out.err;
    const long made = acknowledged(out.out);
    ASSERT_GT(made, 1000) << out.out << out.err;
    EXPECT_NE(out.out.find(" 24\n"), std::string::npos) << out.out;
    EXPECT_NE(out.out.find("close 00\n"), std::string::npos) << out.out << out.err;
    EXPECT_TRUE(holds_ids(dir.path().string(), made, "after the limit"));
}

}  // namespace
