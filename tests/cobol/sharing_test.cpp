// Several COBOL programs (real processes) on one file: record locks give 51
// at once, and concurrent READ / REWRITE updates lose nothing.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "cobol/cobol_harness.h"

using testing_support::compile_cobol;
using testing_support::read_file;
using testing_support::run_cobol;
using testing_support::start_cobol;
using testing_support::TempDir;
using testing_support::wait_cobol;
using testing_support::wait_for_file;
using testing_support::write_file;

// Two programs each add 1 to the counters 3000 times, reading each record
// under the automatic lock and rewriting it. Every update must survive.
TEST(CobolSharing, TwoProgramsUpdatingTheSameRecordsLoseNothing) {
    REQUIRE_COBOL();
    TempDir dir;
    std::string errors;
    const std::string counters = compile_cobol(dir, "counters", &errors);
    ASSERT_NE(counters, "") << errors;
    ASSERT_EQ(run_cobol(dir, counters, {"make", "5"}).status, 0);
    const int a = start_cobol(dir, counters, {"add", "3000", "5"}, dir.file("a.out"));
    const int b = start_cobol(dir, counters, {"add", "3000", "5"}, dir.file("b.out"));
    EXPECT_EQ(wait_cobol(a), 0) << read_file(dir.file("a.out"));
    EXPECT_EQ(wait_cobol(b), 0) << read_file(dir.file("b.out"));
    EXPECT_EQ(read_file(dir.file("a.out")), "");
    EXPECT_EQ(read_file(dir.file("b.out")), "");
    auto sum = run_cobol(dir, counters, {"sum"});
    EXPECT_EQ(sum.out, "records 000000005 sum 000000006000\n");
    auto check = testing_support::run_tessu({"-check", "-f", dir.file("counters.dat")});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
}

// A record held by one program: another program's READ (WITH LOCK, in
// AUTOMATIC or MANUAL mode), REWRITE and DELETE of it give 51 at once, while
// its other records and a program reading in INPUT mode are not held up, and
// WITH NO LOCK reads it. The holder's next READ releases the lock.
TEST(CobolSharing, ALockedRecordGives51AtOnce) {
    REQUIRE_COBOL();
    TempDir dir;
    std::string errors;
    const std::string counters = compile_cobol(dir, "counters", &errors);
    ASSERT_NE(counters, "") << errors;
    const std::string holder = compile_cobol(dir, "holder", &errors);
    ASSERT_NE(holder, "") << errors;
    ASSERT_EQ(run_cobol(dir, counters, {"make", "5"}).status, 0);

    const int pid = start_cobol(dir, holder, {"hold"}, dir.file("hold.out"));
    ASSERT_TRUE(wait_for_file(dir.file("held"), 60));
    auto tried = run_cobol(dir, holder, {"try"});
    EXPECT_EQ(tried.out,
              "read 0001 with lock 51\n"
              "read 0001 00\n"             // MANUAL mode: a plain READ takes no lock
              "read 0001 no lock 00\n"
              "rewrite 0001 51\n"
              "delete 0001 51\n"
              "read 0002 with lock 00\n"
              "input read 0001 00 0001\n");
    write_file(dir.file("release"), "");
    ASSERT_TRUE(wait_for_file(dir.file("moved"), 60));
    auto moved = run_cobol(dir, holder, {"try2"});
    EXPECT_EQ(moved.out,
              "read 0001 with lock 00\n"
              "read 0002 with lock 51\n");
    write_file(dir.file("release2"), "");
    EXPECT_EQ(wait_cobol(pid), 0);
    EXPECT_EQ(read_file(dir.file("hold.out")), "hold read 0001 00\nhold read 0002 00\n");
}

// LOCK MODE MANUAL: a lock taken WITH LOCK stays through plain READs,
// START, READ NEXT, WRITE and the REWRITE of another record; it goes with
// the REWRITE of the record, and a READ WITH LOCK of another record moves
// it there.
TEST(CobolSharing, AManualLockStaysUntilTheRecordIsRewrittenOrAnotherLocked) {
    REQUIRE_COBOL();
    TempDir dir;
    std::string errors;
    const std::string counters = compile_cobol(dir, "counters", &errors);
    ASSERT_NE(counters, "") << errors;
    const std::string holder = compile_cobol(dir, "holder", &errors);
    ASSERT_NE(holder, "") << errors;
    ASSERT_EQ(run_cobol(dir, counters, {"make", "5"}).status, 0);

    const int pid = start_cobol(dir, holder, {"keep"}, dir.file("keep.out"));
    ASSERT_TRUE(wait_for_file(dir.file("held"), 60));
    EXPECT_EQ(run_cobol(dir, holder, {"probe"}).out,
              "read 0001 with lock 51\n"
              "read 0002 with lock 00\n"
              "read 0003 with lock 00\n"
              "rewrite 0001 51\n");
    write_file(dir.file("release"), "");
    ASSERT_TRUE(wait_for_file(dir.file("moved"), 60));
    EXPECT_EQ(run_cobol(dir, holder, {"probe"}).out,
              "read 0001 with lock 00\n"
              "read 0002 with lock 51\n"
              "read 0003 with lock 00\n"
              "rewrite 0001 00\n");
    write_file(dir.file("release2"), "");
    EXPECT_EQ(wait_cobol(pid), 0);
    EXPECT_EQ(read_file(dir.file("keep.out")),
              "keep read 0001 with lock 00\n"
              "keep read 0002 00\n"
              "keep start 00\n"
              "keep read next 00 0002\n"
              "keep write 0009 00\n"
              "keep read 0003 no lock 00\n"
              "keep rewrite 0003 00\n"
              "keep rewrite 0001 00\n"
              "keep read 0003 with lock 00\n"
              "keep read 0002 with lock 00\n");
    // The holder's two REWRITEs each added 1 (0001 and 0003); 0009 is new.
    EXPECT_EQ(run_cobol(dir, counters, {"sum"}).out, "records 000000006 sum 000000000002\n");
}

// Two programs in LOCK MODE MANUAL each add 1 to the counters 3000 times:
// READ WITH LOCK, a plain READ of another counter, REWRITE of the one locked.
// The plain READ does not release the lock: every update survives.
TEST(CobolSharing, TwoProgramsInManualModeLoseNoUpdate) {
    REQUIRE_COBOL();
    TempDir dir;
    std::string errors;
    const std::string counters = compile_cobol(dir, "counters", &errors);
    ASSERT_NE(counters, "") << errors;
    ASSERT_EQ(run_cobol(dir, counters, {"make", "3"}).status, 0);
    const int a = start_cobol(dir, counters, {"madd", "3000", "3"}, dir.file("a.out"));
    const int b = start_cobol(dir, counters, {"madd", "3000", "3"}, dir.file("b.out"));
    EXPECT_EQ(wait_cobol(a), 0) << read_file(dir.file("a.out"));
    EXPECT_EQ(wait_cobol(b), 0) << read_file(dir.file("b.out"));
    EXPECT_EQ(read_file(dir.file("a.out")), "");
    EXPECT_EQ(read_file(dir.file("b.out")), "");
    EXPECT_EQ(run_cobol(dir, counters, {"sum"}).out, "records 000000003 sum 000000006000\n");
    auto check = testing_support::run_tessu({"-check", "-f", dir.file("counters.dat")});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
}

// OPEN of a file that another program holds: OPEN OUTPUT and LOCK MODE
// EXCLUSIVE keep every other OPEN out (61); a plain I-O open shares the file
// with readers and writers but not with an OPEN OUTPUT that would replace it.
TEST(CobolSharing, OpenOfAFileAnotherProgramHolds) {
    REQUIRE_COBOL();
    TempDir dir;
    std::string errors;
    const std::string sharing = compile_cobol(dir, "sharing", &errors);
    ASSERT_NE(sharing, "") << errors;
    struct Case {
        const char* hold;
        const char* tried;
    } cases[] = {
        {"output", "input 61\ni-o 61\noutput 61\n"},
        {"excl", "input 61\ni-o 61\noutput 61\n"},
        {"io", "input 00\ni-o 00\noutput 61\n"},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(dir.file("held"));
        std::filesystem::remove(dir.file("release"));
        const int pid = start_cobol(dir, sharing, {"hold", c.hold}, dir.file("hold.out"));
        ASSERT_TRUE(wait_for_file(dir.file("held"), 60)) << c.hold;
        EXPECT_EQ(run_cobol(dir, sharing, {"try"}).out, c.tried) << c.hold;
        write_file(dir.file("release"), "");
        EXPECT_EQ(wait_cobol(pid), 0);
        EXPECT_EQ(read_file(dir.file("hold.out")).substr(0, 5), "hold ") << c.hold;
        EXPECT_NE(read_file(dir.file("hold.out")).find(" 00\n"), std::string::npos) << c.hold;
    }
}

// A file that the program may not read or write: 37 for every OPEN.
TEST(CobolSharing, OpenWithoutPermissionGives37) {
    REQUIRE_COBOL();
    TempDir dir;
    std::string errors;
    const std::string sharing = compile_cobol(dir, "sharing", &errors);
    ASSERT_NE(sharing, "") << errors;
    write_file(dir.file("files.lst"), "shared.dat,1,1,1,0,0;4,4,1;1,0,4,0\n");
    ASSERT_EQ(testing_support::run_tessu({"-gen", dir.file("files.lst"), dir.path().string()}).status, 0);
    ::chmod(dir.file("shared.dat").c_str(), 0);
    ::chmod(dir.file("shared.tix").c_str(), 0);
    ::chmod(dir.path().c_str(), 0755);
    testing_support::RunOptions o;
    o.cwd = dir.path().string();
    if (::geteuid() == 0) o.uid = 65534;   // the superuser may open any file
    auto r = testing_support::run_program({sharing, "try"}, o);
    EXPECT_EQ(r.out, "input 37\ni-o 37\noutput 37\n") << r.err;
}

// A damaged file: OPEN I-O gives 30 with the engine's message on standard
// error; OPEN INPUT still reads it, OPEN OUTPUT replaces it.
TEST(CobolSharing, ABrokenFileGives30WithTheEnginesMessage) {
    REQUIRE_COBOL();
    TempDir dir;
    std::string errors;
    const std::string sharing = compile_cobol(dir, "sharing", &errors);
    ASSERT_NE(sharing, "") << errors;
    write_file(dir.file("files.lst"), "shared.dat,1,1,1,0,0;4,4,1;1,0,4,0\n");
    ASSERT_EQ(testing_support::run_tessu({"-gen", dir.file("files.lst"), dir.path().string()}).status, 0);
    // Bytes beyond the data file's recorded end.
    write_file(dir.file("shared.dat"), read_file(dir.file("shared.dat")) + std::string(512, 'x'));
    auto r = run_cobol(dir, sharing, {"try"});
    EXPECT_EQ(r.out, "input 00\ni-o 30\noutput 00\n");
    EXPECT_EQ(r.err, "shared.dat: File broken (code 1)\n");
    EXPECT_EQ(testing_support::run_tessu({"-check", "-f", dir.file("shared.dat")}).status, 0);
}
