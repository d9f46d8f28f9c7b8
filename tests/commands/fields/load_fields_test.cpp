// load -c: CSV and JSON Lines into records by a copybook: columns by name in
// any order, defaults for missing columns, refusals with line, column and
// reason while the rest loads, and a header the copybook does not cover
// refused before anything is loaded.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/indexed_file.h"
#include "harness/run_tessu.h"
#include "harness/temp_dir.h"

using testing_support::read_file;
using testing_support::run_tessu;
using testing_support::RunOptions;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

const char* const kCopybook =
    "       01 ITEM-REC.\n"
    "          05 ITEM-ID    PIC 9(4).\n"
    "          05 LABEL      PIC X(6).\n"
    "          05 PRICE      PIC S9(3)V99 COMP-3.\n"
    "          05 FILLER     PIC X(2).\n"
    "          05 QTY        PIC 9(2) COMP.\n";

struct LoadFields : ::testing::Test {
    TempDir dir;
    testing_support::RunResult tessu(const std::vector<std::string>& args) {
        RunOptions o;
        o.cwd = dir.path().string();
        return run_tessu(args, o);
    }
    void SetUp() override {
        write_file(dir.file("item.cpy"), kCopybook);
        ASSERT_EQ(tessel::ix_make(dir.file("items").c_str(), nullptr, nullptr, "16,0,1", "1,0,4,0", nullptr), 1);
    }
    std::string records() {
        auto r = tessu({"-unload", "items", "raw.seq"});
        EXPECT_EQ(r.status, 0) << r.err;
        return read_file(dir.file("raw.seq"));
    }
};

}  // namespace

TEST_F(LoadFields, CsvColumnsByNameWithRefusalsAndDefaults) {
    write_file(dir.file("in.csv"),
               "PRICE,ITEM-ID,LABEL\n"
               "-1.5,0002,\"a,\"\"b\"\n"
               "1.234,0003,x\n"          // more decimals than the scale
               "12,0004,toolonglabel\n"  // longer than the field
               "abc,0005,y\n"            // not a number
               "1000,0006,z\n"           // more digits than the picture
               "3,0002,dup\n"            // duplicate key
               "\"7\n.25\",0007,q\n"     // a quoted value over two lines
               "0.01,0001,\n");
    auto r = tessu({"-load", "-c", "item.cpy", "in.csv", "items"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Record size = 16\nLoading items...\n");
    EXPECT_EQ(r.err,
              "Line 3, column PRICE: more decimals than the scale (2)\n"
              "Line 4, column LABEL: longer than the field (6 bytes)\n"
              "Line 5, column PRICE: not a number\n"
              "Line 6, column PRICE: more digits than the picture (5)\n"
              "Line 8, column PRICE: not a number\n"
              "Line 7: items: Duplicate key\n"
              "load: 8 records read from in.csv, 2 written to items, 6 refused "
              "(Duplicate key: 1, value does not fit: 5)\n");
    // FILLER is spaces, QTY (no column) zero.
    EXPECT_EQ(records(), std::string("0001      \x00\x00\x1C  \x00", 16) +
                             std::string("0002a,\"b  \x00\x15\x0D  \x00", 16));
}

TEST_F(LoadFields, JsonObjectsAndUnknownColumns) {
    write_file(dir.file("in.jsonl"),
               "{\"ITEM-ID\":9,\"LABEL\":\"nine\",\"PRICE\":-0.00,\"QTY\":99}\n"
               "{\"ITEM-ID\":8,\"COLOUR\":\"red\"}\n"
               "{\"ITEM-ID\":7,\"PRICE\":{\"invalid\": \"123A5C\"}}\n"
               "not json\n");
    auto r = tessu({"-load", "-c", "item.cpy", "in.jsonl", "items"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err,
              "Line 2, column COLOUR: no such item in the copybook\n"
              "Line 4, column -: not JSON\n"
              "load: 4 records read from in.jsonl, 2 written to items, 2 refused (value does not fit: 2)\n");
    // Negative zero loads as zero; invalid content given back as its bytes.
    EXPECT_EQ(records(), std::string("0007      \x12\x3A\x5C  \x00", 16) +
                             std::string("0009nine  \x00\x00\x0C  \x63", 16));

    write_file(dir.file("bad.csv"), "ITEM-ID,COLOUR\n0001,red\n");
    r = tessu({"-load", "-c", "item.cpy", "bad.csv", "items"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "bad.csv: column COLOUR is not in the copybook item.cpy; nothing loaded\n");
    EXPECT_EQ(r.out, "");
}

// A table with OCCURS DEPENDING ON: the record takes the count's length;
// a value past the count has no room and refuses its row.
TEST_F(LoadFields, OccursDependingOnGivesTheLengthAndRefusesValuesPastTheCount) {
    write_file(dir.file("odo.cpy"),
               "01 ORDER-REC.\n"
               "   05 ORD-ID PIC 9(4).\n"
               "   05 N      PIC 9.\n"
               "   05 LINE-ITEM OCCURS 1 TO 3 TIMES DEPENDING ON N.\n"
               "      10 QTY PIC 99.\n");
    ASSERT_EQ(tessel::ix_make(dir.file("orders").c_str(), nullptr, nullptr, "11,7,1", "1,0,4,0", nullptr), 1);
    write_file(dir.file("in.csv"), "ORD-ID,N,QTY(1),QTY(2),QTY(3)\n1,1,5,,\n2,1,5,6,\n3,4,1,2,3\n4,3,1,2,3\n");
    auto r = tessu({"-load", "-c", "odo.cpy", "in.csv", "orders"});
    EXPECT_EQ(r.err,
              "Line 3, column QTY(2): a value past the count (1) of the table\n"
              "Line 4, column N: the count is outside 1 to 3\n"
              "load: 4 records read from in.csv, 2 written to orders, 2 refused (value does not fit: 2)\n");
    write_file(dir.file("in.jsonl"),
               "{\"ORD-ID\":5,\"N\":2,\"LINE-ITEM\":[{\"QTY\":1},{\"QTY\":2}]}\n"
               "{\"ORD-ID\":6,\"N\":1,\"LINE-ITEM\":[{\"QTY\":1},{\"QTY\":2}]}\n");
    r = tessu({"-load", "-c", "odo.cpy", "in.jsonl", "orders"});
    EXPECT_EQ(r.err,
              "Line 2, column LINE-ITEM: 2 occurrences past the count (1)\n"
              "load: 2 records read from in.jsonl, 1 written to orders, 1 refused (value does not fit: 1)\n");
    r = tessu({"-unload", "-v", "orders", "raw.seq"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto len = [](int n) { return std::string(reinterpret_cast<const char*>(&n), 4); };
    EXPECT_EQ(read_file(dir.file("raw.seq")),
              len(7) + "0001105" + len(11) + "0004301" "0203" + len(9) + "000520102");
}
