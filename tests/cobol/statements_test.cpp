// COBOL programs compiled with tessel-cobc: every statement on an
// ORGANIZATION INDEXED file, with the file status of each outcome.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cobol/cobol_harness.h"

using testing_support::compile_cobol;
using testing_support::run_cobol;
using testing_support::TempDir;

namespace {

// Compiles and runs programs/<name>.cob in dir; fails the test on a failed
// compile or a non-zero exit.
std::string run_program_output(const TempDir& dir, const std::string& name,
                               const std::map<std::string, std::string>& env = {}) {
    std::string errors;
    const std::string program = compile_cobol(dir, name, &errors);
    EXPECT_NE(program, "") << errors;
    if (program.empty()) return "";
    auto r = run_cobol(dir, program, {}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return r.out;
}

}  // namespace

// Three keys (prime, with duplicates, split in two parts): WRITE in random
// key order, READ NEXT/PREVIOUS along each key, READ by each key, START with
// every relation and FIRST/LAST (also with a key item shorter than the key),
// REWRITE and DELETE in dynamic access.
TEST(CobolStatements, EveryStatementOnAFileWithThreeKeys) {
    REQUIRE_COBOL();
    TempDir dir;
    EXPECT_EQ(run_program_output(dir, "basic"),
              "open output 00\n"
              "write 0003 00\n"
              "write 0001 00\n"
              "write 0005 02\n"     // second PARIS: a duplicate of the city key
              "write 0002 00\n"
              "write 0004 02\n"
              "write dup 22\n"
              "close 00\n"
              "open input 00\n"
              "next 00 0001ALICE ROME  rest    \n"
              "next 00 0002BOB   OSLO  rest    \n"
              "next 00 0003CAROL PARIS rest    \n"
              "next 00 0004DAVE  PARIS rest    \n"
              "next 00 0005EVE   PARIS rest    \n"
              "next 10 0005EVE   PARIS rest    \n"
              "next again 46\n"
              "key 0004 00 0004DAVE  PARIS rest    \n"
              "previous 00 0003CAROL PARIS rest    \n"
              "key 0009 23\n"
              "next after 23 46\n"
              // Duplicates come back in the order written; 02 while another
              // record with the same city follows.
              "city 02 0003CAROL PARIS rest    \n"
              "city next 02 0005EVE   PARIS rest    \n"
              "city next 00 0004DAVE  PARIS rest    \n"
              "city next 00 0001ALICE ROME  rest    \n"
              "name-id 00 0004DAVE  PARIS rest    \n"
              "name-id next 00 0005EVE   PARIS rest    \n"
              "start = 00\n"
              "  0003CAROL PARIS rest    \n"
              "start > 00\n"
              "  0004DAVE  PARIS rest    \n"
              "start >= 00\n"
              "  0004DAVE  PARIS rest    \n"
              "start < 00\n"
              "  0003CAROL PARIS rest    \n"
              "start <= 00\n"
              "  0003CAROL PARIS rest    \n"
              "start first 00\n"
              "  0001ALICE ROME  rest    \n"
              "start last 00\n"
              "  0005EVE   PARIS rest    \n"
              "start city > 00\n"
              "  0001ALICE ROME  rest    \n"
              "start < lowest 23\n"
              // A key item of 3 bytes on the 4-byte key compares only those
              // 3 bytes, whatever the record area holds after them.
              "start = 000 00\n"
              "  0001ALICE ROME  rest    \n"
              "start > 000 23\n"
              "start < 001 00\n"
              "  0005EVE   PARIS rest    \n"
              "start <= 000 00\n"
              "  0005EVE   PARIS rest    \n"
              "start >= 000 00\n"
              "  0001ALICE ROME  rest    \n"
              "open i-o 00\n"
              "rewrite 00\n"
              "rewrite city dup 02\n"
              "rewrite other record 02\n"
              "delete 00\n"
              "delete again 23\n"
              "rewrite missing 23\n"
              "after 00 0001ALICE PARIS changed \n"
              "after 00 0002BOB   PARIS changed \n"
              "after 00 0003CAROL PARIS rest    \n"
              "after 00 0004DAVE  PARIS rest    \n"
              "after 10 0004DAVE  PARIS rest    \n");
    // The file is a sound Tessel file.
    auto check = testing_support::run_tessu({"-check", "-f", dir.file("basic.dat")});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
}

// The logic errors the handler finds itself, the ascending keys of
// sequential access, OPTIONAL and missing files, a program whose description
// differs from the file's, and variable-length records.
TEST(CobolStatements, LogicErrorsOptionalFilesAndRecordLengths) {
    REQUIRE_COBOL();
    TempDir dir;
    EXPECT_EQ(run_program_output(dir, "logic"),
              "close not open 42\n"
              "read not open 47\n"
              "write not open 48\n"
              "open output 00\n"
              "open again 41\n"
              "read in output 47\n"
              "start in output 47\n"
              "rewrite in output 49\n"
              "delete in output 49\n"
              "write 0002 00\n"
              "write 0001 21\n"
              "write 0002 again 21\n"
              "write 0003 00\n"
              "close 00\n"
              "close again 42\n"
              "open extend 00\n"
              "extend 0002 21\n"    // below the highest key already in the file
              "extend 0005 00\n"
              "read in extend 47\n"
              "open i-o 00\n"
              "write in i-o 48\n"   // sequential access writes only in OUTPUT and EXTEND
              "rewrite before read 43\n"
              "delete before read 43\n"
              "read 00 0002two   \n"
              "rewrite other key 21\n"
              "read 00 0003three \n"
              "rewrite 00\n"
              "rewrite again 43\n"
              "read 00 0005five  \n"
              "delete the record read 00\n"
              "delete again 43\n"
              "start 00\n"
              "read 00 0002two   \n"
              "read 00 0003TWO   \n"
              "read 10 0003TWO   \n"
              "read 46 0003TWO   \n"
              "open input 00\n"
              "write in input 48\n"
              "rewrite in input 49\n"
              "delete in input 49\n"
              "other record size 39\n"
              "other keys 39\n"
              "optional input 05\n"
              "  read next 10\n"
              "  read key 23\n"
              "  start 23\n"
              "  close 00\n"
              "optional i-o 05\n"
              "  write 00\n"
              "optional input again 00\n"
              "  read next 00 0001opt   \n"
              "missing input 35\n"
              "missing i-o 35\n"
              "missing extend 35\n"
              "var output 00\n"
              "  write 9 00\n"
              "  write 4 44\n"
              "  write 30 00\n"
              "  read 00 0001short                     \n"
              "  read 00 0003the longest record here   \n"
              "  read 10\n"
              "  read key 00 0001short                     \n"
              // libcob 3.1.2 passes the maximum length for REWRITE: the
              // record is stored with 30 bytes.
              "  rewrite 00\n"
              "  read key 00 0001SHORT                     \n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("missing.dat")));
    // The program left var.dat open in I-O mode: closed at its end, the
    // file's user count is back at 0.
    auto check = testing_support::run_tessu({"-check", "-f", dir.file("var.dat")});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
}
