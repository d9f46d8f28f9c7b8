// How many files and record locks one COBOL program holds at once through
// the handler: hundreds of files, each with its record lock, and the
// MAX_FILES setting.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "cobol/cobol_harness.h"

using testing_support::compile_cobol_source;
using testing_support::run_cobol;
using testing_support::TempDir;

namespace {

// A program with n indexed files: each is made with one record, then all
// are opened I-O and their record read (LOCK MODE AUTOMATIC: each keeps
// its lock while the others are opened and read); displays how many OPENs
// and READs gave 00.
std::string many_files_program(int n) {
    std::string select, fd, make, hold;
    char buf[512];
    for (int i = 1; i <= n; ++i) {
        std::snprintf(buf, sizeof buf,
                      "    SELECT F%03d ASSIGN TO \"f%03d.dat\"\n"
                      "        ORGANIZATION INDEXED ACCESS DYNAMIC RECORD KEY IS K%03d\n"
                      "        LOCK MODE IS AUTOMATIC FILE STATUS IS FS.\n",
                      i, i, i);
        select += buf;
        std::snprintf(buf, sizeof buf, "FD F%03d.\n01 R%03d.\n   05 K%03d PIC X(4).\n   05 D%03d PIC X(4).\n",
                      i, i, i, i);
        fd += buf;
        std::snprintf(buf, sizeof buf,
                      "    OPEN OUTPUT F%03d MOVE \"0001data\" TO R%03d WRITE R%03d CLOSE F%03d\n", i, i, i, i);
        make += buf;
        std::snprintf(buf, sizeof buf,
                      "    OPEN I-O F%03d IF FS = \"00\" ADD 1 TO OPENED END-IF\n"
                      "    MOVE \"0001\" TO K%03d READ F%03d IF FS = \"00\" ADD 1 TO LOCKED END-IF\n",
                      i, i, i);
        hold += buf;
    }
    return "IDENTIFICATION DIVISION.\nPROGRAM-ID. many.\nENVIRONMENT DIVISION.\n"
           "INPUT-OUTPUT SECTION.\nFILE-CONTROL.\n" + select +
           "DATA DIVISION.\nFILE SECTION.\n" + fd +
           "WORKING-STORAGE SECTION.\n01 FS PIC XX.\n01 OPENED PIC 9(4) VALUE 0.\n"
           "01 LOCKED PIC 9(4) VALUE 0.\nPROCEDURE DIVISION.\n" + make + hold +
           "    DISPLAY \"opened \" OPENED \" locked \" LOCKED\n    STOP RUN.\n";
}

}  // namespace

// 150 files open I-O at once, each holding the lock of the record it read
// (more than 64 files, more than 32 locks); with MAX_FILES=100 (100 segment
// files: 50 version-4 files) the 51st OPEN gives 30 with the engine's
// message.
TEST(CobolLimits, HundredsOfFilesEachWithItsLock) {
    REQUIRE_COBOL();
    TempDir dir;
    testing_support::write_file(dir.file("many.cob"), many_files_program(150));
    std::string errors;
    const std::string many = compile_cobol_source(dir, dir.file("many.cob"), "many", &errors);
    ASSERT_NE(many, "") << errors;
    auto r = run_cobol(dir, many);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "opened 0150 locked 0150\n");

    r = run_cobol(dir, many, {}, {{"MAX_FILES", "100"}});
    EXPECT_EQ(r.out, "opened 0050 locked 0050\n");
    EXPECT_NE(r.err.find("Too many files opened"), std::string::npos) << r.err;
}
