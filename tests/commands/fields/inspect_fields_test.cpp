// info -c (or -l) and check -f -c: keys named by the fields they cover, and every
// field of every record checked against its picture.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/indexed_file.h"
#include "harness/run_tessu.h"
#include "harness/temp_dir.h"

using testing_support::run_tessu;
using testing_support::RunOptions;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// PART-KEY is bytes 0 to 5, NAME 6 to 11, STOCK 12 to 14, N 15 and each BIN one byte from 16, so a
// count of 1 gives 17 bytes and 2 gives 18. The key offsets and the expected messages rest on
// this.
const char* const kCopybook =
    "01 PART-REC.\n"
    "   05 PART-KEY.\n"
    "      10 PLANT   PIC X(2).\n"
    "      10 PART-NO PIC 9(4).\n"
    "   05 NAME       PIC X(6).\n"
    "   05 STOCK      PIC S9(5) COMP-3.\n"
    "   05 N          PIC 9.\n"
    "   05 BIN OCCURS 1 TO 2 DEPENDING ON N PIC 9(2) COMP.\n";

struct InspectFields : ::testing::Test {
    TempDir dir;
    testing_support::RunResult tessu(const std::vector<std::string>& args) {
        RunOptions o;
        o.cwd = dir.path().string();
        return run_tessu(args, o);
    }
    void SetUp() override {
        write_file(dir.file("part.cpy"), kCopybook);
        // Key 0 the group PART-KEY; key 1 NAME with the first bytes of STOCK.
        ASSERT_EQ(tessel::ix_make(dir.file("parts").c_str(), nullptr, nullptr, "18,16,2",
                                  "1,0,6,0,1,1,8,6", nullptr),
                  1);
        std::string seq;
        // Puts the record's length before it, 4 bytes in the machine's order, as load -v reads it.
        auto add = [&](const std::string& r) {
            std::uint32_t n = static_cast<std::uint32_t>(r.size());
            seq += std::string(reinterpret_cast<const char*>(&n), 4) + r;
        };
        // The explicit lengths keep the NUL bytes and cut the last byte off records 1 and 3. The
        // literal is split before the count digit because \x3C1 would be read as one escape.
        add(std::string("AA0001bolt  \x00\x12\x3C" "1\x00\x05", 17));
        add(std::string("AA0002nut   \x00\x12\xA3" "2\x00\x64", 18));   // bad nibble, BIN(2) = 100
        add(std::string("AB0003screw \x00\x00\x1D" "3\x00\x01", 17));           // count 3 of at most 2
        write_file(dir.file("raw.seq"), seq);
        // No -c, so the bytes are stored without a check against the pictures.
        auto r = tessu({"-load", "-v", "raw.seq", "parts"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
};

}  // namespace

TEST_F(InspectFields, InfoNamesTheFieldsOfEachKey) {
    auto r = tessu({"-info", "-c", "part.cpy", "parts"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Key 1 is 8 bytes from offset 6: the 6 of NAME and 2 of the 3 of STOCK, hence "(part)". Key 0
    // covers the group exactly and takes its name.
    EXPECT_EQ(r.out,
              "parts: record PART-REC of part.cpy (18 bytes)\n"
              "Key 0: PART-KEY\n"
              "Key 1 (duplicates): NAME, STOCK (part)\n");
    write_file(dir.file("short.cpy"), "01 R PIC X(10).\n");
    r = tessu({"-info", "-l", "short.cpy", "parts"});
    EXPECT_EQ(r.status, 255);
    // The copybook's record must match the file's largest record size, 18, not 10.
    EXPECT_EQ(r.err, "short.cpy: no record of 18 bytes, the file's record size (records: R 10 bytes)\n");
}

TEST_F(InspectFields, CheckFindsEveryInvalidField) {
    auto r = tessu({"-check", "-f", "-c", "part.cpy", "parts"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
    // In 0012A3 the nibble A stands where a digit belongs; hex 64 is 100, past the 99 of PIC 9(2).
    // Two values in record 2 and one in record 3 make the totals.
    EXPECT_EQ(r.err,
              "parts: record #2 (key \"AA0002\"): STOCK at offset 12: invalid COMP-3 number (bytes 0012A3)\n"
              "parts: record #2 (key \"AA0002\"): BIN(2) at offset 17: COMP value past the picture's digits "
              "(bytes 64)\n"
              "parts: record #3 (key \"AB0003\"): N at offset 15: count 3 outside 1 to 2 of BIN (bytes 33)\n"
              "parts: 3 invalid values in 2 of 3 records (copybook part.cpy)\n");
    // Without -c the file itself is sound.
    r = tessu({"-check", "-f", "parts"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = tessu({"-check", "-c", "part.cpy", "parts"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "-c: the fields are checked with -f\n");
}
