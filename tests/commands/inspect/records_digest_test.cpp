// check -h: the SHA-256 of the records in primary key order, the very bytes
// unload writes, held against sha256sum of the unload's output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/inspect/inspect_fixture.h"
#include "engine/file/file_fixture.h"
#include "harness/run_tessu.h"
#include "support/sha256.h"

namespace tessel {
namespace {

using namespace tessel::testing;
using testing_support::run_program;
using testing_support::run_tessu;
using testing_support::RunOptions;

constexpr std::size_t kBrokenCode = 88;   // header offset of a version-4 file

#define REQUIRE_SHA256()                                                                       \
    do {                                                                                       \
        if (!sha256_available()) GTEST_SKIP() << "built without libcrypto: check -h is not available"; \
    } while (0)

class RecordsDigest : public ::testing::Test {
protected:
    testing_support::TempDir dir;
    RunOptions here() {
        RunOptions o;
        o.cwd = dir.path().string();
        return o;
    }
    // The first field of `sha256sum FILE`.
    std::string sha256sum(const std::string& name) {
        auto r = run_program({"/usr/bin/sha256sum", dir.file(name)}, here());
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out.substr(0, 64);
    }
    // What unload writes for `name`, digested.
    std::string unloaded(const std::string& name) {
        auto r = run_tessu({"-unload", name, name + ".seq"}, here());
        EXPECT_EQ(r.status, 0) << r.err;
        return sha256sum(name + ".seq");
    }
    // The line check -f -h gives for `name`; its status must be 0.
    std::string checked(const std::string& name) {
        auto r = run_tessu({"-check", "-f", "-h", name}, here());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        return r.out;
    }
};

// Records written out of key order, some shorter than the maximum (which
// unload pads with zero bytes), enough for several index levels and more
// than one read-ahead.
std::vector<std::string> records(bool variable) {
    std::vector<std::string> out;
    for (int i = 0; i < 3000; ++i) {
        const int n = (i * 7919) % 3000;
        char key[8];
        std::snprintf(key, sizeof key, "%06d", n);
        std::string r = std::string(key) + " " + std::to_string(n % 13);
        r.resize(variable ? 12 + n % 37 : 48, variable ? 'v' : 'f');
        out.push_back(r);
    }
    return out;
}

TEST_F(RecordsDigest, EqualsTheDigestOfTheUnloadForEveryVersionAndRecordForm) {
    REQUIRE_SHA256();
    for (int version : {2, 3, 4}) {
        for (bool variable : {false, true}) {
            const std::string name = "f" + std::to_string(version) + (variable ? "v" : "x");
            make_file(dir.file(name), version, nullptr, variable ? "48,12,2" : "48,0,2", "1,0,6,0,1,1,2,7");
            write_records(dir.file(name), records(variable));
            EXPECT_EQ(checked(name), name + ": sha256 " + unloaded(name) + "\n") << name;
        }
    }
    // No records: the digest of nothing.
    make_file(dir.file("empty"), 4, nullptr, "48,12,1", "1,0,6,0");
    EXPECT_EQ(checked("empty"), "empty: sha256 e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n");
    // Without -f the digest follows the lighter check.
    auto r = run_tessu({"-check", "-h", "f4v"}, here());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, checked("f4v"));
}

// What the digest is for: a rebuild puts the records elsewhere in the data
// and builds new trees, yet keeps every record; one changed byte shows.
TEST_F(RecordsDigest, SurvivesARebuildAndShowsAChangedRecord) {
    REQUIRE_SHA256();
    make_file(dir.file("cust"), 4, nullptr, "48,12,2", "1,0,6,0,1,1,2,7");
    write_records(dir.file("cust"), records(true));
    const std::string before = checked("cust");
    auto r = run_tessu({"-rebuild", "-a", "cust"}, here());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(checked("cust"), before);

    auto load = run_tessu({"-unload", "cust", "cust.seq"}, here());
    ASSERT_EQ(load.status, 0) << load.err;
    std::string bytes = testing_support::read_file(dir.file("cust.seq"));
    bytes[48 * 1500 + 10] ^= 1;   // a byte of record 1500's body, past its key
    testing_support::write_file(dir.file("cust.seq"), bytes);
    make_file(dir.file("copy"), 4, nullptr, "48,12,2", "1,0,6,0,1,1,2,7");
    load = run_tessu({"-load", "cust.seq", "copy"}, here());
    ASSERT_EQ(load.status, 0) << load.err;
    const std::string changed = checked("copy");
    EXPECT_EQ(changed.substr(0, 13), "copy: sha256 ");
    EXPECT_NE(changed.substr(13), before.substr(13));
}

// A file that fails its check gets no digest, in the text and in -j; a sound
// one has it as "records_sha256".
TEST_F(RecordsDigest, OnlyASoundFileHasADigest) {
    REQUIRE_SHA256();
    for (const char* name : {"sound", "broken"}) {
        make_file(dir.file(name), 4, nullptr, "20,10,2", "1,0,4,0,1,1,4,5");
        write_records(dir.file(name), {"0002 bbbb x", "0001 aaaa x", "0003 aaaa x"});
    }
    patch(dir.file("broken"), kBrokenCode, {0, 9});
    auto r = run_tessu({"-check", "-f", "-h", "broken", "sound"}, here());
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "broken: File broken (code 9)\n");
    EXPECT_EQ(r.out, "sound: sha256 " + unloaded("sound") + "\n");

    auto j = run_tessu({"-check", "-fhj", "broken", "sound"}, here());
    EXPECT_EQ(j.status, 3);
    EXPECT_EQ(j.out,
              "{\"name\":\"broken\",\"version\":4,\"records\":3,\"user_count\":0,\"level\":\"records\",\"status\":3,"
              "\"result\":\"broken\",\"broken_code\":9,\"findings\":[\"broken: File broken (code 9)\"]}\n"
              "{\"name\":\"sound\",\"version\":4,\"records\":3,\"user_count\":0,\"level\":\"records\",\"status\":0,"
              "\"result\":\"sound\",\"records_sha256\":\"" + unloaded("sound") + "\",\"findings\":[]}\n");
}

// A build without libcrypto refuses the option rather than pass a file
// unproven.
TEST_F(RecordsDigest, RefusedWithoutTheLibrary) {
    if (sha256_available()) GTEST_SKIP() << "built with libcrypto: the refusal is not reachable";
    make_file(dir.file("f"), 4, nullptr, "20,10,1", "1,0,4,0");
    auto r = run_tessu({"-check", "-f", "-h", "f"}, here());
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "-h: this tessu was built without libcrypto, which the digest of the records needs\n");
}

}  // namespace
}  // namespace tessel
