// Fields of records that GnuCOBOL itself encoded: a COBOL program MOVEs
// known values into every kind of item of a copybook and WRITEs the records
// through the handler; tessu's CSV and JSON Lines must give the values
// written, digit for digit.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>

#include "cobol/cobol_harness.h"
#include "harness/run_tessu.h"
#include "harness/temp_dir.h"

using testing_support::compile_cobol_source;
using testing_support::read_file;
using testing_support::run_cobol;
using testing_support::run_tessu;
using testing_support::RunOptions;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// The same string is compiled into the writer and given to tessu as lay.cpy, so both sides work
// from one layout of 105 bytes. Sizes turn on the usage: L-PACK has 9 digits and a sign nibble, 10
// nibbles in 5 bytes, while COMP-6 has no sign nibble, so L-C6 puts 5 digits in 3. A P position
// takes no storage: L-SMALL keeps the 12 of 0.0012, L-HUND the 123 of 12300. L-ALT lies over
// L-PAIR's 8 bytes and adds nothing. A change of layout here also changes the 105 in the tests,
// kCsv and kJson.
const char* const kCopybook =
    "       01 LAY-REC.\n"
    "          05 L-ID        PIC 9(4).\n"
    "          05 L-TEXT      PIC X(12).\n"
    "          05 L-ZONED     PIC S9(5)V99.\n"
    "          05 L-LEAD      PIC S9(3) SIGN LEADING.\n"
    "          05 L-SEP       PIC S9(3)V9 SIGN TRAILING SEPARATE.\n"
    "          05 L-LSEP      PIC S9(3) SIGN IS LEADING SEPARATE CHARACTER.\n"
    "          05 L-PACK      PIC S9(7)V99 COMP-3.\n"
    "          05 L-UPACK     PIC 9(4) PACKED-DECIMAL.\n"
    "          05 L-C6        PIC 9(5) COMP-6.\n"
    "          05 L-BIN2      PIC S9(4) COMP.\n"
    "          05 L-BIN4      PIC 9(9) BINARY.\n"
    "          05 L-BIN8      PIC S9(18) COMP-4.\n"
    "          05 L-N5        PIC S9(9) COMP-5.\n"
    "          05 L-CX        PIC 9(5) COMP-X.\n"
    "          05 L-F1        COMP-1.\n"
    "          05 L-F2        COMP-2.\n"
    "          05 L-SMALL     PIC VPP99.\n"
    "          05 L-HUND      PIC 9(3)PP.\n"
    "          05 L-EDIT      PIC ZZ,ZZ9.99-.\n"
    "          05 L-PAIR.\n"
    "             10 L-TAB OCCURS 2 TIMES.\n"
    "                15 L-T-A PIC 99.\n"
    "                15 L-T-B PIC X(2).\n"
    "          05 L-ALT REDEFINES L-PAIR PIC X(8).\n"
    "          05 FILLER      PIC X(3).\n";

// Goes straight after the copybook, so its first line ends the FD's record. SPACES is moved to the
// whole record before each set of values, so an item not set afterwards, such as L-TEXT in record
// 2 or FILLER, holds blanks and not the bytes of the record before. FS is displayed ahead of
// CLOSE, so it shows the status of the last WRITE.
const char* const kProcedure =
    "       WORKING-STORAGE SECTION.\n"
    "       01 FS PIC XX.\n"
    "       PROCEDURE DIVISION.\n"
    "           OPEN OUTPUT F\n"
    "           MOVE SPACES TO LAY-REC\n"
    "           MOVE 1 TO L-ID\n"
    "           MOVE 'a,\"b' TO L-TEXT\n"
    "           MOVE -12345.67 TO L-ZONED\n"
    "           MOVE -123 TO L-LEAD\n"
    "           MOVE -12.5 TO L-SEP\n"
    "           MOVE 7 TO L-LSEP\n"
    "           MOVE -1234567.89 TO L-PACK\n"
    "           MOVE 0 TO L-UPACK\n"
    "           MOVE 12345 TO L-C6\n"
    "           MOVE -9999 TO L-BIN2\n"
    "           MOVE 999999999 TO L-BIN4\n"
    "           MOVE -999999999999999999 TO L-BIN8\n"
    "           MOVE -123456789 TO L-N5\n"
    "           MOVE 99999 TO L-CX\n"
    "           MOVE 100 TO L-F1\n"
    "           MOVE 0.5 TO L-F2\n"
    "           MOVE 0.0012 TO L-SMALL\n"
    "           MOVE 12300 TO L-HUND\n"
    "           MOVE -1234.5 TO L-EDIT\n"
    "           MOVE 1 TO L-T-A(1)\n"
    "           MOVE \"x1\" TO L-T-B(1)\n"
    "           MOVE 2 TO L-T-A(2)\n"
    "           MOVE \"y2\" TO L-T-B(2)\n"
    "           WRITE LAY-REC\n"
    "           MOVE SPACES TO LAY-REC\n"
    "           MOVE 2 TO L-ID\n"
    "           MOVE ZERO TO L-ZONED L-LEAD L-SEP L-LSEP L-PACK L-UPACK\n"
    "                        L-C6 L-BIN2 L-BIN4 L-BIN8 L-N5 L-CX L-F1\n"
    "                        L-SMALL L-HUND L-EDIT L-T-A(1) L-T-A(2)\n"
    "           COMPUTE L-F2 = 10 ** 16\n"
    "           WRITE LAY-REC\n"
    "           MOVE SPACES TO LAY-REC\n"
    "           MOVE 3 TO L-ID\n"
    "           MOVE ALL \"Z\" TO L-TEXT\n"
    "           MOVE 99999.99 TO L-ZONED\n"
    "           MOVE 999 TO L-LEAD\n"
    "           MOVE -999.9 TO L-SEP\n"
    "           MOVE -999 TO L-LSEP\n"
    "           MOVE 9999999.99 TO L-PACK\n"
    "           MOVE 9999 TO L-UPACK\n"
    "           MOVE 99999 TO L-C6\n"
    "           MOVE 9999 TO L-BIN2\n"
    "           MOVE 0 TO L-BIN4\n"
    "           MOVE 999999999999999999 TO L-BIN8\n"
    "           MOVE 999999999 TO L-N5\n"
    "           MOVE 0 TO L-CX\n"
    "           MOVE -2.5 TO L-F1\n"
    "           MOVE -0.25 TO L-F2\n"
    "           MOVE 0.0099 TO L-SMALL\n"
    "           MOVE 99900 TO L-HUND\n"
    "           MOVE 99999.99 TO L-EDIT\n"
    "           MOVE 99 TO L-T-A(1) L-T-A(2)\n"
    "           WRITE LAY-REC\n"
    "           DISPLAY \"written \" FS\n"
    "           CLOSE F\n"
    "           STOP RUN.\n";

// The program that writes lay.dat, with the copybook as its record.
std::string writer_program() {
    // The std::string around the first literal makes + join text; kCopybook and kProcedure are
    // plain pointers, which cannot be added to each other.
    return std::string("       IDENTIFICATION DIVISION.\n"
                       "       PROGRAM-ID. layw.\n"
                       "       ENVIRONMENT DIVISION.\n"
                       "       INPUT-OUTPUT SECTION.\n"
                       "       FILE-CONTROL.\n"
                       "           SELECT F ASSIGN TO \"lay.dat\"\n"
                       "               ORGANIZATION INDEXED ACCESS DYNAMIC\n"
                       "               RECORD KEY IS L-ID\n"
                       "               FILE STATUS IS FS.\n"
                       "       DATA DIVISION.\n"
                       "       FILE SECTION.\n"
                       "       FD F.\n") +
           kCopybook + kProcedure;
}

// Elementary items get the columns: the group L-PAIR, the redefinition L-ALT and FILLER have none,
// and the table is spread out by subscript. Decimals follow the picture, so zero is 0.00 in
// L-ZONED but 0.0000 in L-SMALL. Trailing blanks go and leading ones stay: ZZ,ZZ9.99- edits zero
// to five blanks, 0.00 and a blank for the sign, and only that last blank is dropped.
const char* const kCsv =
    "L-ID,L-TEXT,L-ZONED,L-LEAD,L-SEP,L-LSEP,L-PACK,L-UPACK,L-C6,L-BIN2,L-BIN4,L-BIN8,L-N5,L-CX,"
    "L-F1,L-F2,L-SMALL,L-HUND,L-EDIT,L-T-A(1),L-T-B(1),L-T-A(2),L-T-B(2)\n"
    "1,\"a,\"\"b\",-12345.67,-123,-12.5,7,-1234567.89,0,12345,-9999,999999999,-999999999999999999,"
    "-123456789,99999,100,0.5,0.0012,12300,\" 1,234.50-\",1,x1,2,y2\n"
    "2,,0.00,0,0.0,0,0.00,0,0,0,0,0,0,0,0,1e+16,0.0000,0,     0.00,0,,0,\n"
    "3,ZZZZZZZZZZZZ,99999.99,999,-999.9,-999,9999999.99,9999,99999,9999,0,999999999999999999,"
    "999999999,0,-2.5,-0.25,0.0099,99900,\"99,999.99\",99,,99,\n";

// The first record only. Unlike the CSV it keeps the groups nested: L-PAIR is an object and L-TAB
// an array with one object per occurrence. The edited L-EDIT is a string, not a number, and keeps
// its leading blank.
const char* const kJson =
    "{\"L-ID\":1,\"L-TEXT\":\"a,\\\"b\",\"L-ZONED\":-12345.67,\"L-LEAD\":-123,\"L-SEP\":-12.5,"
    "\"L-LSEP\":7,\"L-PACK\":-1234567.89,\"L-UPACK\":0,\"L-C6\":12345,\"L-BIN2\":-9999,"
    "\"L-BIN4\":999999999,\"L-BIN8\":-999999999999999999,\"L-N5\":-123456789,\"L-CX\":99999,"
    "\"L-F1\":100,\"L-F2\":0.5,\"L-SMALL\":0.0012,\"L-HUND\":12300,\"L-EDIT\":\" 1,234.50-\","
    "\"L-PAIR\":{\"L-TAB\":[{\"L-T-A\":1,\"L-T-B\":\"x1\"},{\"L-T-A\":2,\"L-T-B\":\"y2\"}]}}\n";

// Each test gets a new fixture and so a directory of its own; a test that needs lay.dat calls
// write_records before it runs tessu.
struct CobolFields : ::testing::Test {
    TempDir dir;
    // Runs in the test's directory, so tests can pass bare file names and the expected messages
    // hold no temporary path.
    testing_support::RunResult tessu(const std::vector<std::string>& args) {
        RunOptions o;
        o.cwd = dir.path().string();
        return run_tessu(args, o);
    }
    // Compiles and runs the writer: lay.dat holds its three records.
    void write_records() {
        // For tessu alone: writer_program() already holds the copybook's text.
        write_file(dir.file("lay.cpy"), kCopybook);
        write_file(dir.file("layw.cob"), writer_program());
        std::string errors;
        const std::string program = compile_cobol_source(dir, dir.file("layw.cob"), "layw", &errors);
        ASSERT_NE(program, "") << errors;
        auto r = run_cobol(dir, program);
        // 00 is the file status after the third WRITE. The ASSERT macros need this helper to
        // return void.
        ASSERT_EQ(r.out, "written 00\n") << r.err;
    }
};

}  // namespace

// The records go out once as CSV and once as JSON Lines; the two commands differ only in the
// output name, whose ending picks the format.
TEST_F(CobolFields, UnloadGivesTheValuesTheProgramMoved) {
    REQUIRE_COBOL();
    write_records();
    auto r = tessu({"-unload", "-c", "lay.cpy", "lay.dat", "out.csv"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Record size = 105\nUnloading lay.dat...\n");
    EXPECT_EQ(r.err, "unload: 3 records read from lay.dat, 3 written to out.csv, 0 invalid values\n");
    EXPECT_EQ(read_file(dir.file("out.csv")), kCsv);

    r = tessu({"-unload", "-c", "lay.cpy", "lay.dat", "out.jsonl"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string json = read_file(dir.file("out.jsonl"));
    // Only the first line is compared whole, with its newline. The other two are sampled through
    // L-F2: 10 ** 16, which comes out in exponent form, and -0.25.
    EXPECT_EQ(json.substr(0, json.find('\n') + 1), kJson);
    EXPECT_NE(json.find("\"L-F2\":1e+16"), std::string::npos) << json;
    EXPECT_NE(json.find("\"L-F2\":-0.25"), std::string::npos) << json;
    EXPECT_EQ(std::count(json.begin(), json.end(), '\n'), 3);
}

// Loading the unloaded text into an empty file of the same description
// gives the bytes the COBOL program wrote.
TEST_F(CobolFields, LoadGivesBackTheBytesTheProgramWrote) {
    REQUIRE_COBOL();
    write_records();
    // 105 is the record size, and the key is the 4 bytes at offset 0, L-ID, as in the writer's
    // file.
    write_file(dir.file("gen.lst"), "copy,1,4,4,0,0;105,0,1;1,0,4,0;;copy\n");
    // Without -c the records go out as raw bytes, the measure for both rounds of the loop.
    ASSERT_EQ(tessu({"-unload", "lay.dat", "written.seq"}).status, 0);
    for (const char* text : {"out.csv", "out.jsonl"}) {
        ASSERT_EQ(tessu({"-unload", "-c", "lay.cpy", "lay.dat", text}).status, 0);
        // The second round must start from an empty copy, or the first round's keys would already
        // be in it. In the first round neither file exists; remove then returns false and does not
        // throw.
        std::filesystem::remove(dir.file("copy"));
        std::filesystem::remove(dir.file("copy.tix"));
        ASSERT_EQ(tessu({"-gen", "gen.lst", "."}).status, 0);
        auto r = tessu({"-load", "-c", "lay.cpy", text, "copy"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "Record size = 105\nLoading copy...\n");
        EXPECT_EQ(r.err, std::string("load: 3 records read from ") + text + ", 3 written to copy, 0 refused\n");
        ASSERT_EQ(tessu({"-unload", "copy", "loaded.seq"}).status, 0);
        // FILLER has no column in the text and still matches: the writer blanked it and load fills
        // it with spaces. Text cut of its trailing blanks is padded back.
        EXPECT_EQ(read_file(dir.file("loaded.seq")), read_file(dir.file("written.seq"))) << text;
    }
}


// A table with OCCURS DEPENDING ON in records of the length the handler
// writes, a negative zero, the smallest value, invalid content under a
// REDEFINES, and the way back.
const char* const kOrderCopybook =
    "       01 ORD-REC.\n"
    "          05 O-ID        PIC 9(4).\n"
    "          05 O-NEGZ      PIC S9(3)V9 COMP-3.\n"
    "          05 O-NZ-X REDEFINES O-NEGZ PIC X(3).\n"
    "          05 O-MIN       PIC S9(5)V99.\n"
    "          05 O-RAW       PIC X(3).\n"
    "          05 O-BAD REDEFINES O-RAW PIC 9(3).\n"
    "          05 O-N         PIC 9 COMP.\n"
    "          05 O-LINE OCCURS 1 TO 4 TIMES DEPENDING ON O-N.\n"
    "             10 O-QTY    PIC S9(3) COMP-3.\n"
    "             10 O-CODE   PIC X(2).\n";

// Kept apart from the procedure so that the copybook can go between them. The FD's range follows
// from the layout: 18 fixed bytes (4 + 3 + 7 + 3 + 1) and 4 for each O-LINE, so one line gives 22
// and four give 34.
const char* const kOrderHead =
    "       IDENTIFICATION DIVISION.\n"
    "       PROGRAM-ID. odow.\n"
    "       ENVIRONMENT DIVISION.\n"
    "       INPUT-OUTPUT SECTION.\n"
    "       FILE-CONTROL.\n"
    "           SELECT F ASSIGN TO \"odo.dat\"\n"
    "               ORGANIZATION INDEXED ACCESS DYNAMIC\n"
    "               RECORD KEY IS O-ID\n"
    "               FILE STATUS IS FS.\n"
    "       DATA DIVISION.\n"
    "       FILE SECTION.\n"
    "       FD F RECORD VARYING 22 TO 34 DEPENDING ON REC-LEN.\n";

// X"00000D" moved through O-NZ-X puts a packed zero with the negative sign nibble D into O-NEGZ
// byte for byte. REC-LEN must be computed after O-N is set and before the WRITE: 18 + 4 * 4 = 34
// for record 2. That record is not blanked first, so it sets each of its items; one left out would
// keep the bytes of record 1.
const char* const kOrderProcedure =
    "       WORKING-STORAGE SECTION.\n"
    "       01 FS PIC XX.\n"
    "       01 REC-LEN PIC 9(4) COMP.\n"
    "       01 NEG PIC S9 VALUE -1.\n"
    "       PROCEDURE DIVISION.\n"
    "           OPEN OUTPUT F\n"
    "           MOVE SPACES TO ORD-REC\n"
    "           MOVE 1 TO O-ID\n"
    "           MOVE X\"00000D\" TO O-NZ-X\n"
    "           MOVE -99999.99 TO O-MIN\n"
    "           MOVE \"123\" TO O-RAW\n"
    "           MOVE 1 TO O-N\n"
    "           MOVE -999 TO O-QTY(1)\n"
    "           MOVE \"a,\" TO O-CODE(1)\n"
    "           COMPUTE REC-LEN = 18 + 4 * O-N\n"
    "           WRITE ORD-REC\n"
    "           MOVE 2 TO O-ID\n"
    "           MOVE -0.1 TO O-NEGZ\n"
    "           MOVE 0 TO O-MIN\n"
    "           MOVE \"1 3\" TO O-RAW\n"
    "           MOVE 4 TO O-N\n"
    "           MOVE 1 TO O-QTY(1)\n"
    "           MOVE 2 TO O-QTY(2)\n"
    "           MOVE 3 TO O-QTY(3)\n"
    "           MOVE 999 TO O-QTY(4)\n"
    "           MOVE SPACES TO O-CODE(1) O-CODE(2) O-CODE(3)\n"
    "           MOVE '\"q' TO O-CODE(4)\n"
    "           COMPUTE REC-LEN = 18 + 4 * O-N\n"
    "           WRITE ORD-REC\n"
    "           DISPLAY \"written \" FS\n"
    "           CLOSE F\n"
    "           STOP RUN.\n";

// One file is unloaded in two views, with O-RAW and with O-BAD over the same bytes; then both
// texts are loaded back and compared with the raw records.
TEST_F(CobolFields, OccursDependingOnNegativeZeroAndInvalidContent) {
    REQUIRE_COBOL();
    write_file(dir.file("odo.cpy"), kOrderCopybook);
    write_file(dir.file("odow.cob"), std::string(kOrderHead) + kOrderCopybook + kOrderProcedure);
    std::string errors;
    const std::string program = compile_cobol_source(dir, dir.file("odow.cob"), "odow", &errors);
    ASSERT_NE(program, "") << errors;
    ASSERT_EQ(run_cobol(dir, program).out, "written 00\n");

    auto r = tessu({"-unload", "-c", "odo.cpy", "odo.dat", "o.csv"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The header has columns for 4 occurrences, the maximum, so record 1 with its single line
    // leaves the last six empty. The negative zero prints as 0.0. The bytes "1 3" are read as
    // O-RAW text here, so nothing is invalid.
    EXPECT_EQ(read_file(dir.file("o.csv")),
              "O-ID,O-NEGZ,O-MIN,O-RAW,O-N,O-QTY(1),O-CODE(1),O-QTY(2),O-CODE(2),O-QTY(3),O-CODE(3),"
              "O-QTY(4),O-CODE(4)\n"
              "1,0.0,-99999.99,123,1,-999,\"a,\",,,,,,\n"
              "2,-0.1,0.00,1 3,4,1,,2,,3,,999,\"\"\"q\"\n");
    r = tessu({"-unload", "-c", "odo.cpy:O-BAD", "odo.dat", "o.jsonl"});
    // Status 3 reports the invalid value, yet both records are written.
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err,
              "Record #2: O-BAD at offset 14: invalid DISPLAY number (bytes 312033)\n"
              "unload: 2 records read from odo.dat, 2 written to o.jsonl, 1 invalid values\n");
    // Content that is no number goes out as hex, 31 20 33 for "1 3", so its bytes are not lost.
    // The arrays end at the count, one entry and then four, with no empty places as in the CSV.
    EXPECT_EQ(read_file(dir.file("o.jsonl")),
              "{\"O-ID\":1,\"O-NEGZ\":0.0,\"O-MIN\":-99999.99,\"O-BAD\":123,\"O-N\":1,"
              "\"O-LINE\":[{\"O-QTY\":-999,\"O-CODE\":\"a,\"}]}\n"
              "{\"O-ID\":2,\"O-NEGZ\":-0.1,\"O-MIN\":0.00,\"O-BAD\":{\"invalid\": \"312033\"},\"O-N\":4,"
              "\"O-LINE\":[{\"O-QTY\":1,\"O-CODE\":\"\"},{\"O-QTY\":2,\"O-CODE\":\"\"},"
              "{\"O-QTY\":3,\"O-CODE\":\"\"},{\"O-QTY\":999,\"O-CODE\":\"\\\"q\"}]}\n");

    // Loaded back: the lengths the counts give, the bytes the program wrote
    // (the negative zero as zero), from CSV and from JSON Lines alike (with
    // the invalid content of the redefinition given back as its bytes).
    ASSERT_EQ(tessu({"-unload", "-v", "odo.dat", "written.seq"}).status, 0);
    std::string want = read_file(dir.file("written.seq"));
    // Offset 10 is 4 bytes of length written by -v, 4 of O-ID and 2 of O-NEGZ, so the last byte of
    // O-NEGZ in record 1: digit 0, sign D. Both texts say 0.0, which loads with the sign C, so
    // that one byte is changed in what is expected.
    ASSERT_EQ(want.substr(10, 1), "\x0D");
    want[10] = '\x0C';
    // 34 and 22 are the longest and shortest record, as in the FD.
    write_file(dir.file("gen.lst"), "copy,1,4,4,0,0;34,22,1;1,0,4,0;;copy\n");
    // Each text is loaded with the view it was unloaded by: the CSV has a column O-RAW, the JSON
    // Lines a member O-BAD.
    for (const auto& [text, named] : {std::pair{"o.csv", "odo.cpy"}, std::pair{"o.jsonl", "odo.cpy:O-BAD"}}) {
        std::filesystem::remove(dir.file("copy"));
        std::filesystem::remove(dir.file("copy.tix"));
        ASSERT_EQ(tessu({"-gen", "gen.lst", "."}).status, 0);
        r = tessu({"-load", "-c", named, text, "copy"});
        EXPECT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(tessu({"-unload", "-v", "copy", "loaded.seq"}).status, 0);
        EXPECT_EQ(read_file(dir.file("loaded.seq")), want) << text;
    }
}
