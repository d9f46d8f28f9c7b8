// The size and zero commands.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "commands/inspect/inspect_fixture.h"
#include "engine/file/file_fixture.h"
#include "engine/indexed_file.h"
#include "harness/run_tessu.h"

namespace tessel {
namespace {

using namespace tessel::testing;
using testing_support::run_tessu;
using testing_support::RunOptions;

class InspectCommand : public ::testing::Test {
protected:
    testing_support::TempDir dir;
    // The command runs inside the temporary directory, so tests pass bare names and the expected
    // output holds no path that changes from run to run.
    RunOptions here(const std::string& input = "") {
        RunOptions o;
        o.cwd = dir.path().string();
        o.input = input;
        return o;
    }
};

const char* const kSizeHeading = "File                               size   # recs  # empty   % used\n\n";

TEST_F(InspectCommand, SizeLines) {
    make_file(dir.file("v4.dat"), 4, "1,3,1,0,0", "10,0,1", "1,0,4,0");
    make_file(dir.file("v3.dat"), 3, nullptr, "10,0,1", "1,0,4,0");
    make_file(dir.file("v2.dat"), 2, nullptr, "10,0,1", "1,0,4,0");
    patch(dir.file("v4.dat"), 52, {0, 0, 1, 44, 0, 0, 0, 100});   // 300 records, 100 deleted
    patch(dir.file("v2.dat"), 44, {3, 0, 0, 0, 1, 0, 0, 0});       // 3 records, 1 deleted
    patch(dir.file("v2.dat"), 140, {2, 0, 0, 0});                  // the word at 140 counts as empty
    testing_support::write_file(dir.file("plain"), "not an indexed file");
    const std::string long_name(34, 'L');
    make_file(dir.file(long_name), 3, nullptr, "10,0,1", "1,0,4,0");
    auto r = run_tessu({"-size", "v4.dat", "v3.dat", "v2.dat", "plain", "missing", long_name}, here());
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "missing: No such file\n");
    EXPECT_EQ(r.out, std::string(kSizeHeading) +
                         "v4.dat                             1536      300      100      75%\n"
                         "v3.dat                              512        0        0     100%\n"
                         "v2.dat                              512        3        3      50%\n" +
                         long_name + "      512        0        0     100%\n");
}

TEST_F(InspectCommand, SizeReadsNamesFromStandardInput) {
    make_file(dir.file("a.dat"), 4, nullptr, "10,0,1", "1,0,4,0");
    auto r = run_tessu({"-size"}, here("a.dat\n\nnope\n"));
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "nope: No such file\n");
    EXPECT_EQ(r.out, std::string(kSizeHeading) +
                         "a.dat                               512        0        0     100%\n");
}

TEST_F(InspectCommand, ZeroClearsOnlyTheUserCount) {
    struct Where { int version; std::size_t user; };
    for (const Where& w : {Where{2, 126}, Where{3, 66}, Where{4, 78}}) {
        const std::string name = dir.file("z" + std::to_string(w.version));
        make_file(name, w.version, nullptr, "10,0,1", "1,0,4,0", "keep me");
        patch(name, 52, {9, 9, 9, 9});   // some counter that must survive
        // The snapshot is taken after the counter is patched but before the user count is raised.
        // Equality after the run therefore proves both that the count is back to zero and that no
        // other byte changed.
        const Bytes before = file_bytes(name);
        patch(name, w.user, {0, 3});
        auto r = run_tessu({"-zero", "z" + std::to_string(w.version)}, here());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(file_bytes(name), before) << w.version;
    }
}

// A header that cannot be rewritten is a failure with the system's reason;
// the files named after it are still done.
TEST_F(InspectCommand, ZeroReportsAHeaderItCannotRewrite) {
    for (const char* name : {"ro", "rw"}) {
        make_file(dir.file(name), 4, nullptr, "10,0,1", "1,0,4,0");
        patch(dir.file(name), 78, {0, 2});
    }
    // The snapshot includes the raised user count, so the refused file must keep it. The modes set
    // next let another user enter the directory and write "rw" but not "ro".
    const Bytes read_only = file_bytes(dir.file("ro"));
    ::chmod(dir.file("ro").c_str(), 0444);
    ::chmod(dir.file("rw").c_str(), 0666);
    ::chmod(dir.path().c_str(), 0755);
    RunOptions o = here();
    if (::geteuid() == 0) o.uid = 65534;   // the superuser writes read-only files
    auto r = run_tessu({"-zero", "ro", "rw"}, o);
    // A header that opens but cannot be rewritten gives 255, whereas names that cannot be opened
    // as indexed files leave the status at 0, as the next test shows.
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ro: Permission denied\n");
    EXPECT_EQ(file_bytes(dir.file("ro")), read_only);
    EXPECT_EQ(slice(file_bytes(dir.file("rw")), 78, 2), (Bytes{0, 0}));
}

TEST_F(InspectCommand, ZeroReportsFilesItCannotOpenAndCreatesNothing) {
    testing_support::write_file(dir.file("plain"), std::string(700, 'p'));
    auto r = run_tessu({"-zero", "missing", "plain", "."}, here());
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "missing: No such file\nplain: Incorrect file type\n.: Incorrect file type\n");
    EXPECT_FALSE(exists(dir.file("missing")));
    EXPECT_EQ(testing_support::read_file(dir.file("plain")), std::string(700, 'p'));
}

TEST_F(InspectCommand, ZeroLetsTheStampCheckRunAgain) {
    // A writer that died left the user count raised and its segment stamps
    // old; after zero the open compares the stamps again.
    make_file(dir.file("w.dat"), 4, nullptr, "10,0,1", "1,0,4,0");
    patch(dir.file("w.dat"), 78, {0, 1});
    patch(dir.file("w.tix"), 12, {0, 0, 0, 7});
    // While the user count is 1, the changed stamp in the index segment goes unreported. Once zero
    // has cleared the count, the same command on the same stamps gives code 90.
    auto before = run_tessu({"-info", "w.dat"}, here());
    EXPECT_EQ(before.err, "");
    run_tessu({"-zero", "w.dat"}, here());
    auto after = run_tessu({"-info", "w.dat"}, here());
    EXPECT_EQ(after.err, "w.dat: File broken (code 90)\n");
}

// info, size and zero give a file they could not look at the status check
// gives it (1 locked, 3 missing or damaged), with check's message on
// standard error; a file that is no indexed file and an empty line of a
// list leave the status as it was. The worst status of the run is the one
// it ends with.
TEST_F(InspectCommand, FilesThatCannotBeLookedAtGiveCheckStatuses) {
    make_file(dir.file("good"), 4, nullptr, "10,0,1", "1,0,4,0");
    make_file(dir.file("held"), 4, nullptr, "10,0,1", "1,0,4,0");
    testing_support::write_file(dir.file("plain"), std::string(700, 'p'));
    // A header lost while the index segment is there: a damaged file.
    make_file(dir.file("lost"), 4, nullptr, "10,0,1", "1,0,4,0");
    testing_support::write_file(dir.file("lost"), std::string(600, 'x'));
    FCB* holder = ix_open(dir.file("held").c_str(), OM_INPUT | OM_EXCLUSIVE);
    ASSERT_NE(holder, nullptr);
    struct Case {
        std::vector<std::string> names;
        int status;
        std::string err;   // the line of the one bad name, "" for none
    } cases[] = {
        {{"good"}, 0, ""},
        {{"plain", "good"}, 0, "plain: Incorrect file type\n"},
        {{"held", "good"}, 1, "held: File locked\n"},
        {{"missing", "good"}, 3, "missing: No such file\n"},
        {{"lost", "good"}, 3, "lost: Incorrect file type\n"},
        {{"missing", "held"}, 3, "missing: No such file\nheld: File locked\n"},
    };
    for (const Case& c : cases) {
        for (const std::string command : {"-info", "-size", "-zero", "-check"}) {
            std::vector<std::string> args = {command};
            args.insert(args.end(), c.names.begin(), c.names.end());
            auto r = run_tessu(args, here());
            EXPECT_EQ(r.status, c.status) << command << " " << c.names[0];
            // size and check pass over a file that is no indexed file in
            // silence; check words a lost header its own way.
            if (command == "-check" && c.names[0] == "lost") continue;
            const bool silent = (command == "-size" || command == "-check") && c.names[0] == "plain";
            EXPECT_EQ(r.err, silent ? "" : c.err) << command << " " << c.names[0];
        }
    }
    // Names from standard input: an empty line changes nothing.
    auto r = run_tessu({"-zero"}, here("good\n\n"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(ix_close(holder), 1);
}

}  // namespace
}  // namespace tessel
