// The SQLite module over real Tessel files, driven by the real sqlite3 shell
// and by Python's sqlite3 module: the same answers as a native SQLite table
// holding the same records, writes that leave the same records and a sound
// file, and a record locked by another process reported as SQLITE_BUSY.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "cobol/cobol_harness.h"
#include "engine/indexed_file.h"
#include "harness/run_tessu.h"
#include "harness/temp_dir.h"

using testing_support::read_file;
using testing_support::run_program;
using testing_support::run_tessu;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

const std::string kModule = TESSEL_SQLITE_MODULE;
const std::string kShell = "/usr/bin/sqlite3";
const std::string kPython = "/usr/bin/python3";
const std::string kOracle = std::string(TESSU_SOURCE_DIR) + "/tests/sql/oracle.py";

// Empty when the module, the shell and Python's sqlite3 with extension
// loading are all here, else why not.
std::string sql_unavailable() {
    if (kModule.empty()) return "the SQLite module is not built here (no sqlite3ext.h: install libsqlite3-dev; never in the sanitizer build, whose library the sqlite3 shell cannot load)";
    if (!std::filesystem::exists(kShell)) return "no sqlite3 shell (install sqlite3)";
    RunResult r = run_program({kPython, "-c", "import sqlite3; sqlite3.connect(':memory:').enable_load_extension"});
    if (r.status != 0) return "Python's sqlite3 cannot load extensions";
    return "";
}

#define REQUIRE_SQL()                                     \
    do {                                                  \
        const std::string why_not = sql_unavailable();    \
        if (!why_not.empty()) GTEST_SKIP() << why_not;    \
    } while (0)

// The module's path without ".so", as .load takes it.
std::string module_stem() {
    std::string m = kModule;
    if (m.size() > 3 && m.compare(m.size() - 3, 3, ".so") == 0) m.resize(m.size() - 3);
    return m;
}

// CUST: 30-byte records, key 0 six bytes at 0 (unique), key 1 three bytes
// at 20 then four at 6 (duplicates), `count` records in an order that is
// not their key order; their lines go to records.txt too.
void make_cust(const TempDir& dir, int count) {
    write_file(dir.file("list"), "CUST,1,4,4,0,0;30,0,2;1,0,6,0,2,1,3,20,4,6\n");
    RunOptions o;
    o.cwd = dir.path().string();
    ASSERT_EQ(run_tessu({"-gen", "list", "."}, o).status, 0);
    static const char* cities[] = {"PARIS", "LYON ", "NICE ", "BREST"};
    std::string lines;
    for (int i = 0; i < count; ++i) {
        char line[40];
        std::snprintf(line, sizeof line, "%06d%-5sxxxxxxxxx%03d%07d", (i * 7919) % 1000003,
                      cities[(i * 13) % 4], (i * 31) % 7, i);
        lines += line;
        lines += '\n';
    }
    write_file(dir.file("records.txt"), lines);
    RunResult load = run_tessu({"-load", "-t", "records.txt", "CUST"}, o);
    ASSERT_EQ(load.status, 0) << load.err;
}

RunResult shell(const TempDir& dir, const std::string& sql) {
    RunOptions o;
    o.cwd = dir.path().string();
    o.input = ".load " + module_stem() + "\nCREATE VIRTUAL TABLE t USING tessel('CUST');\n" + sql;
    return run_program({kShell, "-bail"}, o);
}

RunResult oracle(const TempDir& dir, const std::string& records, const std::string& mode) {
    RunOptions o;
    o.cwd = dir.path().string();
    return run_program({kPython, kOracle, kModule, "CUST", records, mode}, o);
}

void expect_sound_file(const TempDir& dir, const std::string& name) {
    RunOptions o;
    o.cwd = dir.path().string();
    RunResult check = run_tessu({"-check", "-f", name}, o);
    EXPECT_EQ(check.status, 0) << check.out << check.err;
}

void expect_sound(const TempDir& dir) { expect_sound_file(dir, "CUST"); }

// The file's records, one a line, in key 0 order.
std::string unload(const TempDir& dir) {
    RunOptions o;
    o.cwd = dir.path().string();
    std::filesystem::remove(dir.file("unload.txt"));
    RunResult r = run_tessu({"-unload", "-t", "CUST", "unload.txt"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    return read_file(dir.file("unload.txt"));
}

}  // namespace

// Every query of the oracle (full walks, =, ranges on both keys, BETWEEN,
// ORDER BY, bounds that are no BLOBs or longer than the key, a self join)
// against the native table; the keyed ones name their key in the plan.
TEST(SqlModule, QueriesGiveTheNativeTablesAnswers) {
    REQUIRE_SQL();
    TempDir dir;
    make_cust(dir, 500);
    RunResult r = oracle(dir, "records.txt", "read");
    EXPECT_EQ(r.out, "0 failures\n") << r.err;
    EXPECT_EQ(r.status, 0);
}

TEST(SqlModule, ShellShowsTheKeyInThePlanAndTheCount) {
    REQUIRE_SQL();
    TempDir dir;
    make_cust(dir, 300);
    RunResult r = shell(dir,
                        "SELECT count(*) FROM t;\n"
                        "EXPLAIN QUERY PLAN SELECT * FROM t WHERE key0 = x'303030303030';\n"
                        "EXPLAIN QUERY PLAN SELECT * FROM t WHERE key1 BETWEEN x'30' AND x'31';\n"
                        "EXPLAIN QUERY PLAN SELECT key0 FROM t ORDER BY key1;\n"
                        "EXPLAIN QUERY PLAN SELECT key0 FROM t;\n"
                        "SELECT CAST(record AS TEXT), hex(key1) FROM t WHERE key0 = CAST('007919' AS BLOB);\n");
    EXPECT_EQ(r.out,
              "300\n"
              "QUERY PLAN\n`--SCAN t VIRTUAL TABLE INDEX 4096:key0 =\n"
              "QUERY PLAN\n`--SCAN t VIRTUAL TABLE INDEX 1281:key1 range\n"
              "QUERY PLAN\n`--SCAN t VIRTUAL TABLE INDEX 1:key1 full walk\n"
              "QUERY PLAN\n`--SCAN t VIRTUAL TABLE INDEX 0:key0 full walk\n"
              "007919LYON xxxxxxxxx0030000001|3030334C594F4E\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

// INSERT, UPDATE of the record and of a key column alone, DELETE by key 0
// and by ranges, and a refused duplicate, applied to the file and to the
// native table: then the same records, compared through tessu -unload.
TEST(SqlModule, WritesLeaveTheNativeTablesRecords) {
    REQUIRE_SQL();
    TempDir dir;
    make_cust(dir, 400);
    RunResult r = oracle(dir, "records.txt", "write");
    EXPECT_EQ(r.out, "0 failures\n") << r.err;
    EXPECT_EQ(r.status, 0);
    const std::string expected = read_file(dir.file("CUST.expected"));
    EXPECT_NE(expected, read_file(dir.file("records.txt")));
    EXPECT_EQ(unload(dir), expected);
    expect_sound(dir);
    // and the file answers as the native table does afterwards
    write_file(dir.file("after.txt"), expected);
    r = oracle(dir, "after.txt", "read");
    EXPECT_EQ(r.out, "0 failures\n") << r.err;
}

// What a refused row says, and that a statement stops there with the rows
// before it applied.
TEST(SqlModule, RefusedRowsStopTheStatementAndSayWhy) {
    REQUIRE_SQL();
    TempDir dir;
    make_cust(dir, 3);   // keys 000000, 007919, 015838
    const std::string a = "CAST('100000PARIS...................' AS BLOB)";
    const std::string dup = "CAST('007919PARIS...................' AS BLOB)";
    const std::string c = "CAST('200000PARIS...................' AS BLOB)";
    struct Case {
        std::string sql;
        std::string err;
    } cases[] = {
        {"INSERT INTO t(record) VALUES (" + a + "), (" + dup + "), (" + c + ");",
         "Runtime error near line 3: CUST: Duplicate key (insert; 1 row of this transaction applied before it) (19)\n"},
        {"INSERT INTO t(record) VALUES (x'3031');",
         "Runtime error near line 3: record: 2 bytes; the file's records have 30 to 30 bytes (19)\n"},
        {"INSERT INTO t(record) VALUES ('007919PARIS.........xxxxxxxxx');",
         "Runtime error near line 3: record: a record is a BLOB (CAST(... AS BLOB) makes one of a text) (19)\n"},
        {"UPDATE t SET key1 = x'3030' WHERE key0 = CAST('007919' AS BLOB);",
         "Runtime error near line 3: key1: the key's value is a BLOB of 7 bytes (19)\n"},
        {"UPDATE t SET key0 = CAST('300000' AS BLOB) WHERE key0 = CAST('007919' AS BLOB);",
         "Runtime error near line 3: key0: UPDATE cannot change a record's key 0; DELETE the record and INSERT it again (19)\n"},
    };
    for (const Case& k : cases) {
        RunResult r = shell(dir, k.sql);
        EXPECT_EQ(r.err, k.err) << k.sql;
        EXPECT_NE(r.status, 0) << k.sql;
    }
    EXPECT_EQ(unload(dir),
              "000000PARISxxxxxxxxx0000000000\n"
              "007919LYON xxxxxxxxx0030000001\n"
              "015838NICE xxxxxxxxx0060000002\n"
              "100000PARIS...................\n");
    expect_sound(dir);

    RunResult missing = run_program({kShell, "-bail"}, [&] {
        RunOptions o;
        o.cwd = dir.path().string();
        o.input = ".load " + module_stem() + "\nCREATE VIRTUAL TABLE m USING tessel('NOFILE');\n";
        return o;
    }());
    EXPECT_EQ(missing.err, "Runtime error near line 2: NOFILE: No such file\n");
    EXPECT_NE(missing.status, 0);
}

// Another process holds record 007919 locked (as a COBOL program's READ
// in I-O mode does): UPDATE and DELETE of it are SQLITE_BUSY at once, other
// records change, and once the lock goes the same UPDATE works.
TEST(SqlModule, RecordLockedByAnotherProcessIsBusy) {
    REQUIRE_SQL();
    TempDir dir;
    make_cust(dir, 3);
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    const std::string path = dir.file("CUST");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        close(release[1]);
        tessel::FCB* fcb = tessel::ix_open(path.c_str(), tessel::OM_IO);
        std::uint8_t record[30] = {};
        std::memcpy(record, "007919", 6);
        tessel::set_read_lock_option(0);
        const bool held = fcb != nullptr && tessel::start_key(fcb, record, 0, 0, 0) &&
                          tessel::read_next(fcb, record) == 30;
        const char c = held ? 'y' : 'n';
        if (write(ready[1], &c, 1) != 1) _exit(2);
        char done;
        (void)!read(release[0], &done, 1);
        _exit(held && tessel::ix_close(fcb) ? 0 : 1);
    }
    close(ready[1]);
    close(release[0]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    const std::string busy =
        "CUST: Record locked by another program (%s; 0 rows of this transaction applied before it) (5)\n";
    struct Case {
        const char* sql;
        const char* what;
    } cases[] = {
        {"UPDATE t SET key1 = CAST('999ROME' AS BLOB) WHERE key0 = CAST('007919' AS BLOB);", "update"},
        {"UPDATE t SET record = CAST('007919ROME xxxxxxxxx9990000001' AS BLOB) WHERE key0 = CAST('007919' AS BLOB);", "update"},
        {"DELETE FROM t WHERE key0 = CAST('007919' AS BLOB);", "delete"},
    };
    for (const Case& k : cases) {
        RunResult r = shell(dir, k.sql);
        char text[200];
        std::snprintf(text, sizeof text, busy.c_str(), k.what);
        EXPECT_EQ(r.err, std::string("Runtime error near line 3: ") + text) << k.sql;
        EXPECT_NE(r.status, 0);
    }
    RunResult other = shell(dir, "DELETE FROM t WHERE key0 = CAST('015838' AS BLOB);\nSELECT count(*) FROM t;\n");
    EXPECT_EQ(other.out, "2\n");
    EXPECT_EQ(other.err, "");
    close(release[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(status, 0);
    RunResult after = shell(dir, cases[0].sql);
    EXPECT_EQ(after.err, "");
    EXPECT_EQ(unload(dir), "000000PARISxxxxxxxxx0000000000\n007919ROME xxxxxxxxx9990000001\n");
    expect_sound(dir);
}

namespace {

const char* kAcctCopybook =
    "       01 ACCT.\n"
    "          05 ACCT-ID     PIC 9(6).\n"
    "          05 BAL         PIC S9(5)V99 COMP-3.\n"
    "          05 OWNER       PIC X(8).\n"
    "          05 DELTA       PIC S9(4) COMP.\n"
    "          05 MONTH       PIC 9(2) OCCURS 3.\n"
    "          05 RATE        COMP-2.\n";

// ACCT, 34-byte records of acct.cpy, loaded from rows.csv: key 0 ACCT-ID,
// key 1 OWNER, key 2 BAL (signed packed), key 3 DELTA (signed binary), all
// but key 0 with duplicates; negative and equal values in every key.
void make_acct(const TempDir& dir, int count) {
    write_file(dir.file("acct.cpy"), kAcctCopybook);
    write_file(dir.file("list"), "ACCT,1,4,4,0,0;34,0,5;1,0,6,0,1,1,8,10,1,1,4,6,1,1,2,18,3,1,2,20,2,18,8,10\n");
    RunOptions o;
    o.cwd = dir.path().string();
    ASSERT_EQ(run_tessu({"-gen", "list", "."}, o).status, 0);
    static const char* owners[] = {"MARTIN", "MA", "BERNARD", "", "DUBOIS", "MARTINEZ", "A B", "ZOE"};
    static const char* balances[] = {"-12.50", "0.00", "12.50", "-99999.99", "4711.05", "-0.01"};
    static const int deltas[] = {-3, -2, 0, 3, 9999, -9999, 17};
    static const char* rates[] = {"0.5", "-1e10", "3.25"};
    std::string csv = "ACCT-ID,BAL,OWNER,DELTA,MONTH(1),MONTH(2),MONTH(3),RATE\n";
    for (int i = 0; i < count; ++i) {
        char line[120];
        std::snprintf(line, sizeof line, "%d,%s,%s,%d,%d,%d,%d,%s\n", (i * 7919) % 1000003, balances[(i * 5) % 6],
                      owners[(i * 3) % 8], deltas[(i * 11) % 7], 1 + i % 12, 1 + (i * 7) % 12, 1 + (i * 5) % 12,
                      rates[i % 3]);
        csv += line;
    }
    write_file(dir.file("rows.csv"), csv);
    RunResult load = run_tessu({"-load", "-c", "acct.cpy", "rows.csv", "ACCT"}, o);
    ASSERT_EQ(load.status, 0) << load.err;
}

}  // namespace

// The copybook's columns with their types, and every query of the oracle
// against the native table made from the same CSV: the unsigned number and
// the text key walked for ranges, the signed binary one for equality only,
// the signed packed one never.
TEST(SqlModule, CopybookColumnsGiveTheNativeTablesAnswers) {
    REQUIRE_SQL();
    TempDir dir;
    make_acct(dir, 400);
    RunOptions o;
    o.cwd = dir.path().string();
    RunResult r = run_program({kPython, std::string(TESSU_SOURCE_DIR) + "/tests/sql/typed_oracle.py", kModule,
                               "ACCT", "acct.cpy", "rows.csv"},
                              o);
    EXPECT_EQ(r.out, "0 failures\n") << r.err;
    EXPECT_EQ(r.status, 0);
}

// A field whose bytes are no value is NULL (changed here through the table
// without a copybook).
TEST(SqlModule, CopybookInvalidValueIsNull) {
    REQUIRE_SQL();
    TempDir dir;
    make_acct(dir, 3);   // ACCT-ID 0, 7919, 15838
    RunOptions o;
    o.cwd = dir.path().string();
    o.input = ".load " + module_stem() +
              "\n"
              "CREATE VIRTUAL TABLE raw USING tessel('ACCT');\n"
              "CREATE VIRTUAL TABLE acct USING tessel('ACCT', 'acct.cpy');\n"
              "UPDATE raw SET record = CAST(substr(record, 1, 6) || x'FFFFFFFF' || substr(record, 11) AS BLOB)"
              " WHERE key0 = CAST('007919' AS BLOB);\n"
              "SELECT acct_id, bal IS NULL, owner, delta, month_2 FROM acct;\n"
              "SELECT typeof(bal), typeof(rate), typeof(owner) FROM acct WHERE acct_id = 0;\n";
    RunResult r = run_program({kShell, "-bail"}, o);
    EXPECT_EQ(r.out, "0|0|MARTIN|-3|1\n7919|1||9999|8\n15838|0|A B|-2|3\nreal|real|text\n");
    EXPECT_EQ(r.err, "");
}

// Writes through the copybook's columns against the same writes on the
// native table, values that do not fit refused by name; then the file is
// sound and unloads by its copybook to as many rows as the table has.
TEST(SqlModule, CopybookWritesLeaveTheNativeTablesRows) {
    REQUIRE_SQL();
    TempDir dir;
    make_acct(dir, 400);
    RunOptions o;
    o.cwd = dir.path().string();
    RunResult r = run_program({kPython, std::string(TESSU_SOURCE_DIR) + "/tests/sql/typed_oracle.py", kModule,
                               "ACCT", "acct.cpy", "rows.csv", "write"},
                              o);
    EXPECT_EQ(r.out, "0 failures\n") << r.err;
    EXPECT_EQ(r.status, 0);
    expect_sound_file(dir, "ACCT");
    RunResult unloaded = run_tessu({"-unload", "-c", "acct.cpy", "ACCT", "after.csv"}, o);
    ASSERT_EQ(unloaded.status, 0) << unloaded.err;
    // and the file read anew answers as its own unload does
    r = run_program({kPython, std::string(TESSU_SOURCE_DIR) + "/tests/sql/typed_oracle.py", kModule, "ACCT",
                     "acct.cpy", "after.csv"},
                    o);
    EXPECT_EQ(r.out, "0 failures\n") << r.err;
}

// Without key 0 as one field of the layout the table is read only.
TEST(SqlModule, CopybookWithoutKeyFieldIsReadOnly) {
    REQUIRE_SQL();
    TempDir dir;
    make_acct(dir, 3);
    write_file(dir.file("split.cpy"), "       01 ACCT.\n          05 ACCT-HI PIC 9(3).\n          05 ACCT-LO PIC 9(3).\n"
                                      "          05 REST    PIC X(28).\n");
    RunOptions o;
    o.cwd = dir.path().string();
    o.input = ".load " + module_stem() +
              "\nCREATE VIRTUAL TABLE s USING tessel('ACCT', 'split.cpy');\n"
              "SELECT acct_hi, acct_lo FROM s;\nDELETE FROM s;\n";
    RunResult r = run_program({kShell, "-bail"}, o);
    EXPECT_EQ(r.out, "0|0\n7|919\n15|838\n");
    EXPECT_EQ(r.err,
              "Runtime error near line 4: ACCT: this table with a copybook is read only (it writes only where key 0 "
              "is one field of the layout and the records have one length) (8)\n");
}

// A COBOL program (tessel-cobc) holds record 0001 locked by its READ WITH
// LOCK: the SQL UPDATE of it is SQLITE_BUSY, of 0002 it goes through; once
// the program's next READ moves the lock to 0002, the other way round.
TEST(SqlModule, RecordLockedByACobolProgramIsBusy) {
    REQUIRE_SQL();
    REQUIRE_COBOL();
    TempDir dir;
    std::string errors;
    const std::string counters = testing_support::compile_cobol(dir, "counters", &errors);
    ASSERT_NE(counters, "") << errors;
    const std::string holder = testing_support::compile_cobol(dir, "holder", &errors);
    ASSERT_NE(holder, "") << errors;
    ASSERT_EQ(testing_support::run_cobol(dir, counters, {"make", "5"}).status, 0);
    const int pid = testing_support::start_cobol(dir, holder, {"hold"}, dir.file("hold.out"));
    ASSERT_TRUE(testing_support::wait_for_file(dir.file("held"), 60));

    auto update = [&](const char* id, const char* count) {
        RunOptions o;
        o.cwd = dir.path().string();
        o.input = ".load " + module_stem() +
                  "\nCREATE VIRTUAL TABLE c USING tessel('counters.dat');\n"
                  "UPDATE c SET record = CAST('" + std::string(id) + count +
                  "' || substr(record, 14) AS BLOB) WHERE key0 = CAST('" + id + "' AS BLOB);\n";
        return run_program({kShell, "-bail"}, o);
    };
    const std::string busy = "Runtime error near line 3: counters.dat: Record locked by another program "
                             "(update; 0 rows of this transaction applied before it) (5)\n";
    RunResult r = update("0001", "000000007");
    EXPECT_EQ(r.err, busy);
    EXPECT_NE(r.status, 0);
    r = update("0002", "000000008");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    write_file(dir.file("release"), "");
    ASSERT_TRUE(testing_support::wait_for_file(dir.file("moved"), 60));
    r = update("0002", "000000009");
    EXPECT_EQ(r.err, busy);
    r = update("0001", "000000007");
    EXPECT_EQ(r.err, "");
    write_file(dir.file("release2"), "");
    EXPECT_EQ(testing_support::wait_cobol(pid), 0);
    EXPECT_EQ(read_file(dir.file("hold.out")), "hold read 0001 00\nhold read 0002 00\n");
    auto sum = testing_support::run_cobol(dir, counters, {"sum"});
    EXPECT_EQ(sum.out, "records 000000005 sum 000000000015\n");
    RunOptions o;
    o.cwd = dir.path().string();
    RunResult check = run_tessu({"-check", "-f", "counters.dat"}, o);
    EXPECT_EQ(check.status, 0) << check.out << check.err;
}
