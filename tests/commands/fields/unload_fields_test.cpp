// unload -c: records decoded by a copybook into CSV and JSON Lines, invalid
// content shown and reported, tables with OCCURS DEPENDING ON, names
// qualified, and copybook errors that stop the run before anything is written.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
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

// The four bytes of v in the host's own byte order. The explicit length keeps zero bytes in the
// string: a size of 13 has three of them.
std::string host32(std::uint32_t v) {
    char b[4];
    std::memcpy(b, &v, 4);
    return std::string(b, 4);
}

// Each test gets a fresh temporary directory and runs tessu inside it, so commands name their
// files without a path while the checks reach the same files through dir.file.
struct UnloadFields : ::testing::Test {
    TempDir dir;
    testing_support::RunResult tessu(const std::vector<std::string>& args) {
        RunOptions o;
        o.cwd = dir.path().string();
        return run_tessu(args, o);
    }
    // An indexed file "data" of records up to max bytes (at least min),
    // keyed by their first 4 bytes, holding the records given.
    void make(int max, int min, const std::vector<std::string>& records) {
        // Sizes of 13 and 13 give "13,13,1": largest record, smallest record, one key. The string
        // after it describes that key as one segment at offset 0, 4 bytes long.
        const std::string logical = std::to_string(max) + "," + std::to_string(min) + ",1";
        ASSERT_EQ(tessel::ix_make(dir.file("data").c_str(), nullptr, nullptr, logical.c_str(), "1,0,4,0", nullptr), 1);
        std::string seq;
        // load -v reads every record behind its 32-bit length, so records of different sizes can
        // follow one another without separators.
        for (const std::string& r : records) seq += host32(static_cast<std::uint32_t>(r.size())) + r;
        write_file(dir.file("raw.seq"), seq);
        auto r = tessu({"-load", "-v", "raw.seq", "data"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
};

// A record of 13 bytes: ACC-ID at offset 0, BALANCE at 4 (five digits and a sign packed into 3
// bytes), COUNT-X at 7, the two REF-CODEs at 9 and 11. Both REF-CODEs sit in a group called
// DETAIL, so only BILLING and SHIPPING tell them apart.
const char* const kAccount =
    "       01 ACCOUNT.\n"
    "          05 ACC-ID     PIC 9(4).\n"
    "          05 BALANCE    PIC S9(3)V99 COMP-3.\n"
    "          05 COUNT-X    PIC 9(2).\n"
    "          05 BILLING.\n"
    "             10 DETAIL.\n"
    "                15 REF-CODE PIC X(2).\n"
    "          05 SHIPPING.\n"
    "             10 DETAIL.\n"
    "                15 REF-CODE PIC X(2).\n";

}  // namespace

TEST_F(UnloadFields, InvalidContentIsShownReportedAndCounted) {
    write_file(dir.file("acc.cpy"), kAccount);
    // Bytes 12 34 5D hold the digits 12345 and the sign D, minus: -123.45 with two decimals. In
    // the second record the half-byte A is no digit, and neither is the blank in "7 ". The
    // literals stay separate because a hex escape takes in every hex digit that follows: "\x5D07"
    // would be a single escape.
    make(13, 13, {std::string("0001") + "\x12\x34\x5D" + "07" + "ab" + "cd",
                  std::string("0002") + "\x12\x3A\x5C" + "7 " + "ef" + "gh"});
    auto r = tessu({"-unload", "-c", "acc.cpy", "data", "out.csv"});
    // Invalid values do not stop the run: both records are written, and status 3 tells this
    // outcome from 0 and from the 255 of a run that fails.
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err,
              "Record #2: BALANCE at offset 4: invalid COMP-3 number (bytes 123A5C)\n"
              "Record #2: COUNT-X at offset 7: invalid DISPLAY number (bytes 3720)\n"
              "unload: 2 records read from data, 2 written to out.csv, 2 invalid values\n");
    EXPECT_EQ(read_file(dir.file("out.csv")),
              "ACC-ID,BALANCE,COUNT-X,REF-CODE OF BILLING,REF-CODE OF SHIPPING\n"
              "1,-123.45,7,ab,cd\n"
              "2,#123A5C,#3720,ef,gh\n");
    r = tessu({"-unload", "-c", "acc.cpy", "data", "out.ndjson"});
    EXPECT_EQ(r.status, 3);
    // JSON Lines keeps the groups as nested objects, so REF-CODE needs no qualifier here. An
    // invalid value becomes an object holding its bytes in hex, where CSV writes # before them.
    EXPECT_EQ(read_file(dir.file("out.ndjson")),
              "{\"ACC-ID\":1,\"BALANCE\":-123.45,\"COUNT-X\":7,\"BILLING\":{\"DETAIL\":{\"REF-CODE\":\"ab\"}},"
              "\"SHIPPING\":{\"DETAIL\":{\"REF-CODE\":\"cd\"}}}\n"
              "{\"ACC-ID\":2,\"BALANCE\":{\"invalid\": \"123A5C\"},\"COUNT-X\":{\"invalid\": \"3720\"},"
              "\"BILLING\":{\"DETAIL\":{\"REF-CODE\":\"ef\"}},\"SHIPPING\":{\"DETAIL\":{\"REF-CODE\":\"gh\"}}}\n");
}

TEST_F(UnloadFields, OccursDependingOnGivesTheCountsOccurrences) {
    write_file(dir.file("odo.cpy"),
               "01 ORDER-REC.\n"
               "   05 ORD-ID PIC 9(4).\n"
               "   05 N      PIC 9.\n"
               "   05 LINE-ITEM OCCURS 1 TO 3 TIMES DEPENDING ON N.\n"
               "      10 QTY PIC 99.\n");
    // The record has 4 + 1 bytes before the table and 2 for each occurrence, hence 7 bytes for one
    // and 11 for three. The third record claims 9 occurrences but has room for one.
    make(11, 7, {"00011" "05", "00023" "010203", "00039" "01"});
    auto r = tessu({"-unload", "-c", "odo.cpy", "data", "out.csv"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err,
              "Record #3: N at offset 4: count 9 outside 1 to 3 of LINE-ITEM (bytes 39)\n"
              "unload: 3 records read from data, 3 written to out.csv, 1 invalid values\n");
    // CSV has columns for the maximum of three occurrences and leaves the absent ones empty, so
    // all rows have equal width. The count 9 is reported, yet still shown as the valid number it
    // is.
    EXPECT_EQ(read_file(dir.file("out.csv")),
              "ORD-ID,N,QTY(1),QTY(2),QTY(3)\n"
              "1,1,5,,\n"
              "2,3,1,2,3\n"
              "3,9,1,,\n");
    r = tessu({"-unload", "-c", "odo.cpy", "data", "out.jsonl"});
    EXPECT_EQ(read_file(dir.file("out.jsonl")),
              "{\"ORD-ID\":1,\"N\":1,\"LINE-ITEM\":[{\"QTY\":5}]}\n"
              "{\"ORD-ID\":2,\"N\":3,\"LINE-ITEM\":[{\"QTY\":1},{\"QTY\":2},{\"QTY\":3}]}\n"
              "{\"ORD-ID\":3,\"N\":9,\"LINE-ITEM\":[{\"QTY\":1}]}\n");
}

TEST_F(UnloadFields, CopybookProblemsStopBeforeAnythingIsWritten) {
    make(13, 13, {std::string("0001") + "\x12\x34\x5D" + "07" + "ab" + "cd"});
    // One fault for each case: a syntax error located by line and column (column 9 is where
    // PICTURE begins), a record of 12 bytes against the file's 13, and a good copybook with a
    // destination whose ending names no format.
    struct Case {
        const char* copybook;
        const char* dest;
        const char* err;
    } cases[] = {
        {"01 R.\n   05 A PICTURE.\n", "out.csv", "bad.cpy:2:9: picture string expected after PICTURE\n"},
        {"01 R.\n   05 A PIC X(12).\n", "out.csv",
         "bad.cpy: no record of 13 bytes, the file's record size (records: R 12 bytes)\n"},
        {kAccount, "out.txt", "out.txt: the destination of unload -c ends in .csv, .jsonl or .ndjson\n"},
    };
    for (const Case& c : cases) {
        write_file(dir.file("bad.cpy"), c.copybook);
        auto r = tessu({"-unload", "-c", "bad.cpy", "data", c.dest});
        EXPECT_EQ(r.status, 255) << c.copybook;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        // This check means something in each round because no run so far has made out.csv; the
        // first one to do so is the last run of this test.
        EXPECT_FALSE(std::filesystem::exists(dir.file(c.dest))) << c.dest;
    }
    // A record picked by name must have the file's size too.
    write_file(dir.file("two.cpy"), std::string(kAccount) + "       01 OTHER PIC X(5).\n");
    auto r = tessu({"-unload", "-c", "two.cpy:OTHER", "data", "out.csv"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "two.cpy: record OTHER is 5 bytes, the file's records 13 bytes\n");
    // The name is given in lower case and still finds ACCOUNT, whose 13 bytes fit the file.
    r = tessu({"-unload", "-c", "two.cpy:account", "data", "out.csv"});
    EXPECT_EQ(r.status, 0) << r.err;
}

// Without -c the copybook is the one beside the file (named like it, .cpy)
// or the one <NAME>_LAYOUT names; -c wins; with none a .csv name is still a
// raw unload.
TEST_F(UnloadFields, CopybookFoundBesideTheFileOrByVariable) {
    make(13, 13, {std::string("0001") + "\x12\x34\x5D" + "07" + "ab" + "cd"});
    const std::string rows = "1,-123.45,7,ab,cd\n";
    // This run must come before data.cpy is written, since that copybook would turn it into a CSV
    // unload.
    auto r = tessu({"-unload", "data", "raw.csv"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.file("raw.csv")), std::string("0001") + "\x12\x34\x5D" + "07" + "abcd");

    write_file(dir.file("data.cpy"), kAccount);
    r = tessu({"-unload", "data", "beside.csv"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Drops the heading line and compares the rows alone.
    EXPECT_EQ(read_file(dir.file("beside.csv")).substr(read_file(dir.file("beside.csv")).find('\n') + 1), rows);

    // The variable names another copybook: its names are the columns.
    std::string renamed = kAccount;
    // The new name is as long as the old and the pictures stay the same, so the record still has
    // 13 bytes and only the heading shows which copybook was used.
    renamed.replace(renamed.find("ACC-ID"), 6, "ACC-NO");
    write_file(dir.file("other.cpy"), renamed);
    RunOptions o;
    o.cwd = dir.path().string();
    // The file is data, the variable DATA_LAYOUT. As data.cpy still lies beside the file, the next
    // run also shows that the variable goes before it; the run after that keeps the variable set
    // to show that -c goes before both.
    o.env = {{"DATA_LAYOUT", dir.file("other.cpy")}};
    r = run_tessu({"-unload", "data", "var.csv"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.file("var.csv")).substr(0, 7), "ACC-NO,");
    r = run_tessu({"-unload", "-c", "data.cpy", "data", "wins.csv"}, o);
    EXPECT_EQ(read_file(dir.file("wins.csv")).substr(0, 7), "ACC-ID,");
    // Raw options keep the raw unload.
    r = tessu({"-unload", "-t", "data", "lines.csv"});
    EXPECT_EQ(r.status, 0) << r.err;
    // With data.cpy still in place, it is -t that brings back the raw bytes, here with a line end
    // after the record.
    EXPECT_EQ(read_file(dir.file("lines.csv")), std::string("0001") + "\x12\x34\x5D" + "07" + "abcd\n");
}

// The first definition is shown; PATH:NAME shows a redefinition in its place.
TEST_F(UnloadFields, ARedefinitionMayBeShownInstead) {
    // AS-TEXT and AS-NUM lie over the six bytes of AS-DATE, so the record stays 10 bytes long and
    // 202612 can be read as year and month, as text or as one number.
    write_file(dir.file("r.cpy"),
               "01 R.\n"
               "   05 ID       PIC 9(4).\n"
               "   05 AS-DATE.\n"
               "      10 YYYY  PIC 9(4).\n"
               "      10 MM    PIC 99.\n"
               "   05 AS-TEXT REDEFINES AS-DATE PIC X(6).\n"
               "   05 AS-NUM  REDEFINES AS-DATE PIC 9(6).\n");
    make(10, 10, {"0001202612"});
    struct Case {
        const char* copybook;
        const char* csv;
    } cases[] = {
        {"r.cpy", "ID,YYYY,MM\n1,2026,12\n"},
        {"r.cpy:AS-TEXT", "ID,AS-TEXT\n1,202612\n"},
        {"r.cpy:r,AS-NUM", "ID,AS-NUM\n1,202612\n"},
    };
    for (const Case& c : cases) {
        auto r = tessu({"-unload", "-c", c.copybook, "data", "out.csv"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(dir.file("out.csv")), c.csv) << c.copybook;
    }
    // MM exists but redefines nothing, so naming it is an error, not a choice of columns.
    auto r = tessu({"-unload", "-c", "r.cpy:MM", "data", "out.csv"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "r.cpy: no item MM that redefines another in record R\n");
}

// The copybook's letter with another: the command's own letters do not go
// with it, any other is unknown.
TEST_F(UnloadFields, OtherLettersBesideTheCopybookAreUsageErrors) {
    write_file(dir.file("acc.cpy"), kAccount);
    make(13, 13, {std::string("0001") + "\x12\x34\x5D" + "07" + "ab" + "cd"});
    // The copybook's letter is -c for unload and load but -l for info. The message puts the
    // command's own letter first whatever the order typed: "-l acc.cpy -k" gives "-k and -l".
    struct Case {
        std::vector<std::string> args;
        const char* err;
    } cases[] = {
        {{"-unload", "-tc", "acc.cpy", "data", "o.csv"},
         "tessu: -unload: -t and -c cannot be used together\n"},
        {{"-unload", "-c", "acc.cpy", "-z", "data", "o.csv"},
         "tessu: -unload: unknown option -z\n"},
        {{"-load", "-n", "-c", "acc.cpy", "o.csv", "data"},
         "tessu: -load: -n and -c cannot be used together\n"},
        {{"-info", "-l", "acc.cpy", "-k", "data"},
         "tessu: -info: -k and -l cannot be used together\n"},
    };
    for (const Case& c : cases) {
        auto r = tessu(c.args);
        EXPECT_EQ(r.status, 255) << c.args[1];
        // The error, then the command's usage line.
        const std::size_t end = r.err.find('\n') + 1;
        EXPECT_EQ(r.err.substr(0, end), c.err);
        EXPECT_EQ(r.err.compare(end, 13, "usage: tessu "), 0) << r.err;
        // For load, o.csv is the source and does not exist either; the usage error shows that the
        // letters are judged before the source is missed.
        EXPECT_FALSE(std::filesystem::exists(dir.file("o.csv")));
    }
}
