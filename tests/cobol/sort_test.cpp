// SORT and MERGE read and write their USING and GIVING files through
// libcob's own file handling, never through the file handler, and GnuCOBOL
// 3.1.2 does not hand LOCK ON MULTIPLE RECORDS to the handler: tessel-cobc
// reads the program's sources and refuses such a program with a message
// that says how to write it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cobol/cobol_harness.h"

using testing_support::compile_cobol;
using testing_support::run_cobol;
using testing_support::RunOptions;
using testing_support::run_program;
using testing_support::TempDir;

namespace {

// Runs tessel-cobc -fsyntax-only on source (written to dir/name), with
// -free when free is set.
testing_support::RunResult check_source(const TempDir& dir, const std::string& name,
                                        const std::string& source, bool free) {
    testing_support::write_file(dir.file(name), source);
    std::vector<std::string> argv = {TESSEL_COBC, "-fsyntax-only", "-I", "inc"};
    if (free) argv.push_back("-free");
    argv.push_back(name);
    RunOptions o;
    o.cwd = dir.path().string();
    o.env["PATH"] = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin";
    o.timeout_seconds = 120;
    return run_program(argv, o);
}

const char* kUsing =
    "tessel-cobc: %s:%d: SORT ... USING %s: %s is an ORGANIZATION INDEXED file, and SORT reads and "
    "writes its USING and GIVING files without the file handler, so it cannot use a Tessel file; "
    "write the SORT with an INPUT PROCEDURE that READs %s and RELEASEs each record\n";

std::string using_message(const std::string& file, int line, const std::string& name) {
    char buf[1024];
    std::snprintf(buf, sizeof buf, kUsing, file.c_str(), line, name.c_str(), name.c_str(), name.c_str());
    return buf;
}

}  // namespace

// The program with an indexed file in a SORT's USING and a MERGE's GIVING
// is refused, with a line for each, before cobc runs; GnuCOBOL's own
// compiler takes it.
TEST(CobolSort, SortAndMergeOfIndexedFilesAreRefusedWithTheWayToWriteThem) {
    REQUIRE_COBOL();
    TempDir dir;
    std::string errors;
    EXPECT_EQ(compile_cobol(dir, "sortusing", &errors), "");
    const std::string source = std::string(TESSU_SOURCE_DIR) + "/tests/cobol/programs/sortusing.cob";
    EXPECT_EQ(errors,
              using_message(source, 43, "IDX") +
                  "tessel-cobc: " + source +
                  ":46: MERGE ... GIVING BYNAME: BYNAME is an ORGANIZATION INDEXED file, and MERGE "
                  "reads and writes its USING and GIVING files without the file handler, so it "
                  "cannot use a Tessel file; write the MERGE with an OUTPUT PROCEDURE that RETURNs "
                  "each record and WRITEs it to BYNAME\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("sortusing")));
    EXPECT_NE(compile_cobol(dir, "sortusing", &errors, true), "") << errors;
}

// Written with an INPUT and an OUTPUT PROCEDURE, the same sort runs through
// the handler as with GnuCOBOL's own files.
TEST(CobolSort, AnInputAndOutputProcedureSortsIndexedFiles) {
    REQUIRE_COBOL();
    const std::string expected =
        "sort-return +000000000\n"
        "by name alpha 0002\n"
        "by name mu    0003\n"
        "by name zeta  0001\n";
    for (const bool plain : {false, true}) {
        TempDir dir;
        std::string errors;
        const std::string program = compile_cobol(dir, "sortproc", &errors, plain);
        ASSERT_NE(program, "") << errors;
        auto r = run_cobol(dir, program);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, expected) << (plain ? "plain cobc" : "tessel-cobc");
        if (!plain) {
            EXPECT_EQ(testing_support::run_tessu({"-check", "-f", dir.file("byname.dat")}).status, 0);
        }
    }
}

// What the reading of the source finds and what it leaves alone: fixed and
// free format, comments and literals, a sentence that names an indexed
// file after a SORT of other files, LOCK ON MULTIPLE RECORDS, a SELECT in a
// copybook found through -I.
TEST(CobolSort, TheSourceIsReadInEitherFormat) {
    REQUIRE_COBOL();
    const std::string head_free =
        "IDENTIFICATION DIVISION.\nPROGRAM-ID. p.\nENVIRONMENT DIVISION.\nINPUT-OUTPUT SECTION.\n"
        "FILE-CONTROL.\n"
        "    SELECT IDX ASSIGN TO \"i.dat\" ORGANIZATION INDEXED RECORD KEY IS I-ID\n"
        "        FILE STATUS IS FS.\n"
        "    SELECT SEQ ASSIGN TO \"s.txt\" ORGANIZATION LINE SEQUENTIAL.\n"
        "    SELECT SRT ASSIGN TO \"sort.tmp\".\n"
        "DATA DIVISION.\nFILE SECTION.\nFD IDX.\n01 I-REC.\n   05 I-ID PIC X(4).\n"
        "FD SEQ.\n01 Q-REC PIC X(4).\nSD SRT.\n01 S-REC PIC X(4).\n"
        "WORKING-STORAGE SECTION.\n01 FS PIC XX.\nPROCEDURE DIVISION.\n";
    struct Case {
        const char* name;
        std::string source;
        bool free;
        std::string error;   // "" when it compiles
        std::string copybook = "";   // inc/selidx.cpy, found through -I inc
    } cases[] = {
        {"comment.cob",
         head_free + "    *> SORT SRT ON ASCENDING KEY S-REC USING IDX GIVING SEQ\n"
                     "    DISPLAY \"SORT SRT USING IDX\"\n"
                     "    SORT SRT ON ASCENDING KEY S-REC USING SEQ GIVING SEQ OPEN INPUT IDX\n"
                     "    CLOSE IDX.\n    STOP RUN.\n",
         true, ""},
        {"free.cob",
         head_free + "    SORT SRT ON ASCENDING KEY S-REC USING SEQ, IDX GIVING SEQ.\n    STOP RUN.\n",
         true, using_message("free.cob", 22, "IDX")},
        {"fixed.cob",
         "000100 IDENTIFICATION DIVISION.\n"
         "000200 PROGRAM-ID. p.\n"
         "000300 ENVIRONMENT DIVISION.\n"
         "000400 INPUT-OUTPUT SECTION.\n"
         "000500 FILE-CONTROL.\n"
         "000600     SELECT IDX ASSIGN TO \"i.dat\"\n"
         "000700         ORGANIZATION IS INDEXED RECORD KEY IS I-ID.\n"
         "000800     SELECT SEQ ASSIGN TO \"s.txt\" ORGANIZATION LINE SEQUENTIAL.\n"
         "000900     SELECT SRT ASSIGN TO \"sort.tmp\".\n"
         "001000 DATA DIVISION.\n"
         "001100 FILE SECTION.\n"
         "001200 FD IDX.\n"
         "001300 01 I-REC.\n"
         "001400    05 I-ID PIC X(4).\n"
         "001500 FD SEQ.\n"
         "001600 01 Q-REC PIC X(4).\n"
         "001700 SD SRT.\n"
         "001800 01 S-REC PIC X(4).\n"
         "001900 PROCEDURE DIVISION.\n"
         "002000*    SORT SRT ON ASCENDING KEY S-REC USING SEQ GIVING IDX.\n"
         "002100     SORT SRT ON ASCENDING KEY S-REC\n"
         "002200          USING IDX GIVING SEQ.\n"
         "002300     STOP RUN.\n",
         false, using_message("fixed.cob", 21, "IDX")},
        {"multiple.cob",
         "IDENTIFICATION DIVISION.\nPROGRAM-ID. p.\nENVIRONMENT DIVISION.\nINPUT-OUTPUT SECTION.\n"
         "FILE-CONTROL.\n"
         "    SELECT IDX ASSIGN TO \"i.dat\" ORGANIZATION INDEXED RECORD KEY IS I-ID\n"
         "        LOCK MODE IS AUTOMATIC WITH LOCK ON MULTIPLE RECORDS.\n"
         "DATA DIVISION.\nFILE SECTION.\nFD IDX.\n01 I-REC.\n   05 I-ID PIC X(4).\n"
         "PROCEDURE DIVISION.\n    STOP RUN.\n",
         true,
         "tessel-cobc: multiple.cob:6: LOCK ON MULTIPLE RECORDS of IDX is not supported: GnuCOBOL "
         "3.1.2 does not pass it to the file handler, and the file would hold one record lock at a "
         "time; use LOCK MODE MANUAL (the record read WITH LOCK stays locked until it is rewritten "
         "or deleted, another record is locked or the file is closed) or LOCK MODE EXCLUSIVE\n"},
        {"copied.cob",
         "IDENTIFICATION DIVISION.\nPROGRAM-ID. p.\nENVIRONMENT DIVISION.\nINPUT-OUTPUT SECTION.\n"
         "FILE-CONTROL.\n    COPY selidx.\n"
         "    SELECT SEQ ASSIGN TO \"s.txt\" ORGANIZATION LINE SEQUENTIAL.\n"
         "    SELECT SRT ASSIGN TO \"sort.tmp\".\n"
         "DATA DIVISION.\nFILE SECTION.\nFD IDX.\n01 I-REC.\n   05 I-ID PIC X(4).\n"
         "FD SEQ.\n01 Q-REC PIC X(4).\nSD SRT.\n01 S-REC PIC X(4).\n"
         "PROCEDURE DIVISION.\n    SORT SRT ON ASCENDING KEY S-REC USING SEQ GIVING IDX.\n    STOP RUN.\n",
         true,
         "tessel-cobc: copied.cob:19: SORT ... GIVING IDX: IDX is an ORGANIZATION INDEXED file, and "
         "SORT reads and writes its USING and GIVING files without the file handler, so it cannot "
         "use a Tessel file; write the SORT with an OUTPUT PROCEDURE that RETURNs each record and "
         "WRITEs it to IDX\n",
         "    SELECT IDX ASSIGN TO \"i.dat\" ORGANIZATION INDEXED RECORD KEY IS I-ID.\n"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        std::filesystem::create_directories(dir.path() / "inc");
        if (!c.copybook.empty()) testing_support::write_file(dir.file("inc/selidx.cpy"), c.copybook);
        auto r = check_source(dir, c.name, c.source, c.free);
        EXPECT_EQ(r.err, c.error) << c.name;
        EXPECT_EQ(r.status, c.error.empty() ? 0 : 1) << c.name << "\n" << r.out;
    }
}
