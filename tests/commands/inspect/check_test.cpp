// The check command: levels, -k, messages and exit statuses.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "commands/inspect/inspect_fixture.h"
#include "engine/file/file_fixture.h"
#include "engine/indexed_file.h"
#include "harness/run_tessu.h"

namespace tessel {
namespace {

using namespace tessel::testing;
using testing_support::run_tessu;
using testing_support::RunOptions;

// Header offsets of a version-4 file.
constexpr std::size_t kRecordCount = 52;
constexpr std::size_t kUserCount = 78;
constexpr std::size_t kBrokenCode = 88;

class CheckCommand : public ::testing::Test {
protected:
    testing_support::TempDir dir;
    RunOptions here(const std::string& input = "") {
        RunOptions o;
        o.cwd = dir.path().string();
        o.input = input;
        return o;
    }
    // A version-4 file of three records with two keys (bytes 0-3, bytes 5-8
    // with duplicates).
    std::string sound(const std::string& name) {
        const std::string path = dir.file(name);
        make_file(path, 4, nullptr, "20,10,2", "1,0,4,0,1,1,4,5");
        write_records(path, {"0002 bbbb x", "0001 aaaa x", "0003 aaaa x"});
        return path;
    }
};

TEST_F(CheckCommand, SoundFilesPassSilentlyAtEveryLevel) {
    sound("s");
    make_file(dir.file("empty"), 3, nullptr, "20,10,1", "1,0,4,0");
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-check", "s", "empty"},
                                                 {"-check", "-a", "s", "empty"},
                                                 {"-check", "-f", "s", "empty"},
                                                 {"-check", "-F", "-k", "1", "s"},
                                                 {"-check", "-", "-fa", "s", "empty"}}) {
        auto r = run_tessu(args, here());
        EXPECT_EQ(r.status, 0) << args[1];
        EXPECT_EQ(r.out, "") << args[1];
        EXPECT_EQ(r.err, "") << args[1];
    }
}

TEST_F(CheckCommand, RecordCheckOnEveryVersionAndKey) {
    for (int version : {2, 3}) {
        const std::string name = "v" + std::to_string(version);
        make_file(dir.file(name), version, nullptr, "20,10,2", "1,0,4,0,1,1,4,5");
        write_records(dir.file(name), {"0002 bbbb x", "0001 aaaa x", "0003 aaaa x"});
        for (const char* key : {"0", "1"}) {
            auto r = run_tessu({"-check", "-f", "-k", key, name}, here());
            EXPECT_EQ(r.status, 0) << name << " key " << key;
            EXPECT_EQ(r.out + r.err, "") << name << " key " << key;
        }
    }
    // Version 2 counts records at offset 44, little-endian.
    patch(dir.file("v2"), 44, {2, 0, 0, 0});
    auto r = run_tessu({"-check", "-fk", "1", "v2"}, here());
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "v2: found more records than expected\n");
}

TEST_F(CheckCommand, RecordCountAgainstTheRecordsFound) {
    const std::string over = sound("over");
    patch(over, kRecordCount, {0, 0, 0, 4});
    const std::string under = sound("under");
    patch(under, kRecordCount, {0, 0, 0, 2});

    auto quick = run_tessu({"-check", "over", "under"}, here());   // level 0 reads no records
    EXPECT_EQ(quick.status, 0);
    EXPECT_EQ(quick.out + quick.err, "");

    // -fa is level 2 whatever the order; key 1 finds the same shortfall.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-check", "-af", "over"},
                                                 {"-check", "-fk", "1", "over"}}) {
        auto r = run_tessu(args, here());
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "over: expected 4 records, found 3\n");
    }
    auto more = run_tessu({"-check", "-f", "under"}, here());
    EXPECT_EQ(more.status, 3);
    EXPECT_EQ(more.out, "under: found more records than expected\n");
    EXPECT_EQ(more.err, "");
}

// The example's CUSTOMER file collates its keys so that the zero byte
// weighs more than every letter and digit: the record check still starts at
// the first record of each key.
TEST_F(CheckCommand, RecordCheckOnAFileWithACollatingTable) {
    make_example_customers(dir.path().string(), {customer("00000002", "Baker"), customer("00000001", "adams"),
                                                 customer("00000003", "Abbot")});
    for (const char* key : {"0", "1"}) {
        auto r = run_tessu({"-check", "-f", "-k", key, "CUSTOMER"}, here());
        EXPECT_EQ(r.status, 0) << key;
        EXPECT_EQ(r.out, "") << key;
        EXPECT_EQ(r.err, "") << key;
    }
}

TEST_F(CheckCommand, UserCountLeftRaised) {
    const std::string path = sound("u");
    patch(path, kUserCount, {0, 1});
    patch(path, kRecordCount, {0, 0, 0, 4});
    // Level 0 stops at the user count; -a then also checks the records.
    auto r0 = run_tessu({"-check", "u"}, here());
    EXPECT_EQ(r0.status, 2);
    EXPECT_EQ(r0.out, "u: non-zero user count\n");
    EXPECT_EQ(r0.err, "");
    auto r1 = run_tessu({"-check", "-a", "u"}, here());
    EXPECT_EQ(r1.status, 3);
    EXPECT_EQ(r1.out, "u: non-zero user count\n");
    EXPECT_EQ(r1.err, "u: expected 4 records, found 3\n");
}

TEST_F(CheckCommand, KeyOption) {
    sound("s");
    auto beyond = run_tessu({"-check", "-f", "-k", "3", "s"}, here());
    EXPECT_EQ(beyond.status, 0);
    EXPECT_EQ(beyond.out, "");
    EXPECT_EQ(beyond.err, "s: key 3 does not exist in this file, '-k' ignored\n");

    auto high = run_tessu({"-check", "-k", "121", "s"}, here());
    EXPECT_EQ(high.status, 255);
    EXPECT_EQ(high.err, "'-k' value must be between 0 and 120\n");
    auto missing = run_tessu({"-check", "-k", "s"}, here());
    EXPECT_EQ(missing.status, 255);
    EXPECT_EQ(missing.err, "'-k' value must be a number, not 's'\n");
    auto unknown = run_tessu({"-check", "-q", "s"}, here());
    EXPECT_EQ(unknown.status, 255);
    EXPECT_NE(unknown.err.find("-check   [-af] [files]"), std::string::npos) << unknown.err;
}

TEST_F(CheckCommand, BrokenFileGivesThree) {
    const std::string path = sound("b");
    patch(path, kBrokenCode, {0, 84});
    auto r = run_tessu({"-check", "b"}, here());
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "b: File broken (code 84)\n");

    // A primary-key leaf whose first entry claims a shared prefix: the open
    // passes, the record check does not.
    const std::string damaged = sound("d");
    patch(ix_segment_name(damaged.c_str(), SEG_INDEX, 0), 512 + 3 + 6 + 1, {1});
    auto level0 = run_tessu({"-check", "d"}, here());
    EXPECT_EQ(level0.status, 0);
    auto level2 = run_tessu({"-check", "-f", "d"}, here());
    EXPECT_EQ(level2.status, 3);
    EXPECT_EQ(level2.out, "");
    EXPECT_EQ(level2.err, "d: File broken (code 20)\n");
}

TEST_F(CheckCommand, FileThatDoesNotOpenIsNotPassed) {
    // The data file is an indexed file, but its index segment is gone: the
    // open fails, and the file was not checked.
    const std::string path = sound("m");
    const std::string index = ix_segment_name(path.c_str(), SEG_INDEX, 0);
    ASSERT_EQ(std::rename(index.c_str(), (index + ".away").c_str()), 0);
    for (const char* level : {"-a", "-f"}) {
        auto r = run_tessu({"-check", level, "m"}, here());
        EXPECT_EQ(r.status, 3) << level;
        EXPECT_EQ(r.out, "") << level;
        EXPECT_EQ(r.err, "m.tix: No such file\n") << level;
    }
}

TEST_F(CheckCommand, FilesHeldByAnotherProcessGiveOne) {
    // Held exclusively: even the header cannot be read. Held by a writer:
    // the check's deny-write open is refused.
    for (int mode : {OM_INPUT | OM_EXCLUSIVE, int{OM_IO}}) {
        const std::string path = sound("held");
        FCB* holder = ix_open(path.c_str(), mode);
        ASSERT_NE(holder, nullptr) << ix_errno;
        auto r = run_tessu({"-check", "-f", "held"}, here());
        EXPECT_EQ(r.status, 1) << mode;
        EXPECT_EQ(r.err, "held: File locked\n") << mode;
        EXPECT_EQ(r.out, "") << mode;
        EXPECT_EQ(ix_close(holder), 1);
    }
}

TEST_F(CheckCommand, WorstStatusOverAllFilesFromStandardInput) {
    const std::string locked = sound("locked");
    FCB* holder = ix_open(locked.c_str(), OM_INPUT | OM_EXCLUSIVE);
    ASSERT_NE(holder, nullptr);
    patch(sound("broken"), kBrokenCode, {0, 9});
    patch(sound("busy"), kUserCount, {0, 2});
    testing_support::write_file(dir.file("plain"), "no indexed file");
    auto r = run_tessu({"-check"}, here("locked\nbroken\nbusy\nmissing\nplain\n\n"));
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "busy: non-zero user count\n");
    EXPECT_EQ(r.err, "locked: File locked\nbroken: File broken (code 9)\n");
    EXPECT_EQ(ix_close(holder), 1);
}

}  // namespace
}  // namespace tessel
