// Fields on a full device: a load -c that fills the device keeps what it
// stored (a sound file, run again it adds the rest); an unload -c that
// cannot write its text leaves no partial copy.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "engine/indexed_file.h"
#include "harness/run_tessu.h"
#include "harness/small_device.h"
#include "harness/temp_dir.h"

using testing_support::run_tessu;
using testing_support::RunOptions;
using testing_support::SmallDevice;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

const char* const kCopybook =
    "01 R.\n   05 ID PIC 9(6).\n   05 TXT PIC X(50).\n   05 AMT PIC S9(7)V99 COMP-3.\n";

testing_support::RunResult tessu_in(const std::string& dir, const std::vector<std::string>& args) {
    RunOptions o;
    o.cwd = dir;
    return run_tessu(args, o);
}

}  // namespace

TEST(FullDeviceFields, LoadKeepsWhatItStoredAndUnloadLeavesNoPartialText) {
    SmallDevice device(1u << 20);
    REQUIRE_SMALL_DEVICE(device);
    TempDir home;
    write_file(home.file("r.cpy"), kCopybook);
    std::string csv = "ID,TXT,AMT\n";
    for (int i = 1; i <= 30000; ++i) csv += std::to_string(i) + ",text of record " + std::to_string(i) + ",-1.25\n";
    write_file(home.file("in.csv"), csv);
    ASSERT_EQ(tessel::ix_make(device.file("F").c_str(), nullptr, nullptr, "61,0,1", "1,0,6,0", nullptr), 1);

    auto r = tessu_in(device.path(), {"-load", "-c", home.file("r.cpy"), home.file("in.csv"), "F"});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("F: Disk full\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("load: F holds the records written; the same load run again adds the rest\n"),
              std::string::npos)
        << r.err;
    auto check = tessu_in(device.path(), {"-check", "-f", "-c", home.file("r.cpy"), "F"});
    EXPECT_EQ(check.status, 0) << check.err;

    ASSERT_TRUE(device.resize(16u << 20));
    r = tessu_in(device.path(), {"-load", "-c", home.file("r.cpy"), home.file("in.csv"), "F"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = tessu_in(device.path(), {"-unload", "-c", home.file("r.cpy"), "F", home.file("out.csv")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testing_support::read_file(home.file("out.csv")),
              [&] {
                  // Key order is the ids' order as text of 6 digits: 000001 ...
                  std::string want = "ID,TXT,AMT\n";
                  for (int i = 1; i <= 30000; ++i)
                      want += std::to_string(i) + ",text of record " + std::to_string(i) + ",-1.25\n";
                  return want;
              }());

    // The text does not fit a device of 256 KiB: no partial copy is left.
    ASSERT_TRUE(device.resize(24u << 20));
    SmallDevice small(256u << 10);
    REQUIRE_SMALL_DEVICE(small);
    r = tessu_in(device.path(), {"-unload", "-c", home.file("r.cpy"), "F", small.file("out.csv")});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find(small.file("out.csv") + ": write error\n"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(small.file("out.csv")));
}
