// Writing commands on a real full device (a small tmpfs) and under a real
// file-size limit (ulimit -f in the child): each ends with status 255 and
// the system's reason, leaves no copy behind, and leaves the file it wrote
// sound with exactly the records its line of counts says; after room is
// made, the same command completes.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "harness/run_tessu.h"
#include "harness/small_device.h"
#include "harness/temp_dir.h"

namespace {

using testing_support::read_file;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::SmallDevice;
using testing_support::TempDir;
using testing_support::write_file;

// 60-byte text records: an 8-digit id (the primary key), a group of 977
// values (a key with duplicates), filler; ids first..first+count-1, in order.
std::string records(int first, int count) {
    std::string text;
    char line[64];
    for (int i = first; i < first + count; ++i) {
        std::snprintf(line, sizeof line, "%08d%-10d%042d\n", i, i % 977, i);
        text += line;
    }
    return text;
}

RunResult tessu_in(const std::string& dir, const std::vector<std::string>& args) {
    RunOptions o;
    o.cwd = dir;
    return testing_support::run_tessu(args, o);
}

// Makes F in dir, empty, of format version (records as above), with
// segments of `segment_size` bytes (0: the default).
void make_file(const std::string& dir, int version, int segment_size = 0) {
    write_file(dir + "/list", "F,1,1,1,0,0;60,0,2;1,0,8,0,1,1,10,8;;\n");
    RunOptions o;
    o.cwd = dir;
    if (segment_size > 0) o.env["T_SEG_SIZE"] = std::to_string(segment_size);
    const RunResult r = testing_support::run_tessu({"-gen", "-" + std::to_string(version), "list", "."}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    std::filesystem::remove(dir + "/list");
}

// The number in "N written to" of load's line of counts (-1 when none).
long written_of(const std::string& err) {
    const std::size_t counts = err.rfind("load: ");
    const std::size_t at = err.find(", ", counts);
    if (counts == std::string::npos || at == std::string::npos) return -1;
    long n = -1;
    return std::sscanf(err.c_str() + at + 2, "%ld written", &n) == 1 ? n : -1;
}

// check -f ends with 0, and the unload gives exactly `want` (text records).
void expect_sound_with(const std::string& dir, const std::string& want, const std::string& what) {
    const RunResult check = tessu_in(dir, {"-check", "-f", "F"});
    EXPECT_EQ(check.status, 0) << what << ": " << check.out << check.err;
    TempDir out;
    const RunResult unload = tessu_in(dir, {"-unload", "-t", "F", out.file("F.txt")});
    EXPECT_EQ(unload.status, 0) << what << ": " << unload.err;
    EXPECT_TRUE(read_file(out.file("F.txt")) == want) << what << ": the unload holds "
                                                     << read_file(out.file("F.txt")).size() / 61
                                                     << " records, not the " << want.size() / 61 << " expected";
}

std::set<std::string> names_in(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// A load into an empty file that fills the device: the records it took are
// in a sound file and the counts say how many; with room made the same load
// completes, each record once (before: indexes holding none of the stored
// records, the file left in use, and a second run storing them twice).
// The last case, a device of 12 MiB with small segments: the load learns the room left for
// the segment files still to come while megabytes are spare, and must still
// stop in time when the records eat it up.
TEST(FullDevice, AFullDeviceLeavesASoundFileWithTheRecordsCountedAndTheLoadRunsAgain) {
    struct Case {
        int version;
        const char* again;    // the options of the second run
        int segment_size;     // version 4: small segments spread records and trees over segment files
        int records;          // in the source
        std::size_t device;   // bytes of the device at first
    } cases[] = {{4, "-t", 0, 30000, 1u << 20},     {3, "-t", 0, 30000, 1u << 20},
                 {2, "-t", 0, 30000, 1u << 20},     {4, "-tr", 0, 30000, 1u << 20},
                 {2, "-tr", 0, 30000, 1u << 20},    {4, "-t", 74240, 30000, 1u << 20},
                 {4, "-t", 1 << 20, 120000, 12u << 20}};
    for (const Case& c : cases) {
        const std::string source = records(1, c.records);
        const std::string what = "version " + std::to_string(c.version) + ", segments of " +
                                 std::to_string(c.segment_size) + ", device of " + std::to_string(c.device) +
                                 ", then " + c.again;
        SmallDevice device(c.device);
        REQUIRE_SMALL_DEVICE(device);
        TempDir home;
        write_file(home.file("src.txt"), source);
        make_file(device.path(), c.version, c.segment_size);
        const RunResult first = tessu_in(device.path(), {"-load", "-t", home.file("src.txt"), "F"});
        EXPECT_EQ(first.status, 255) << what;
        EXPECT_NE(first.err.find("F: Disk full\n"), std::string::npos) << what << ": " << first.err;
        EXPECT_NE(first.err.find("load: F holds the records written; the same load run again adds the rest\n"),
                  std::string::npos)
            << what << ": " << first.err;
        const long written = written_of(first.err);
        ASSERT_GT(written, 1000) << what << ": " << first.err;
        ASSERT_LT(written, c.records) << what << ": the device never filled";
        expect_sound_with(device.path(), records(1, static_cast<int>(written)), what + ", after the full device");
        if (c.segment_size == 0) {
            EXPECT_EQ(names_in(device.path()), (c.version == 4 ? std::set<std::string>{"F", "F.tix"}
                                                                : std::set<std::string>{"F"}))
                << what;
        }

        ASSERT_TRUE(device.resize(c.device + (c.device < (4u << 20) ? 15u << 20 : 40u << 20)));
        const RunResult again = tessu_in(device.path(), {"-load", c.again, home.file("src.txt"), "F"});
        EXPECT_EQ(again.status, 0) << what << ": " << again.err;
        expect_sound_with(device.path(), source, what + ", run again");
    }
}

// Runs `tessu args` in dir with its files limited to `kib` KiB (ulimit -f,
// SIGXFSZ at its default action, as a shell gives it).
RunResult limited(const std::string& dir, int kib, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/bin/sh", "-c", "ulimit -f " + std::to_string(kib) + " && exec \"$0\" \"$@\"",
                                     testing_support::tessu_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions o;
    o.cwd = dir;
    return testing_support::run_program(argv, o);
}

// Every command that writes past the file-size limit (before: killed by
// SIGXFSZ, status 153, with its copy left behind or the file in use) ends
// with 255 and "File too large", removes what it made, and leaves the file
// sound: a load with exactly the records it counts, the others with the file
// as it was.
TEST(FileSizeLimit, EveryWritingCommandEndsWithTheReasonAndLeavesNothingBehind) {
    // The child must meet the signal's default action, whatever other tests
    // of this process set.
    struct sigaction saved {};
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGXFSZ, &dfl, &saved);
    const std::string source = records(1, 30000);   // about 1.8 MiB of data
    struct Case {
        const char* what;
        int version;
        bool loaded;                    // F holds every record before the command
        std::vector<std::string> args;
    } cases[] = {
        {"bulk load, version 4", 4, false, {"-load", "-t", "src.txt", "F"}},
        {"bulk load, version 3", 3, false, {"-load", "-t", "src.txt", "F"}},
        {"bulk load, version 2", 2, false, {"-load", "-t", "src.txt", "F"}},
        {"shared load", 4, false, {"-load", "-tl", "src.txt", "F"}},
        {"load -r", 3, false, {"-load", "-tr", "src.txt", "F"}},
        {"rebuild", 4, true, {"-rebuild", "-a", "F"}},
        {"rebuild, version 2", 2, true, {"-rebuild", "-a", "F"}},
        {"unload", 4, true, {"-unload", "-t", "F", "out.txt"}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        write_file(dir.file("src.txt"), source);
        make_file(dir.path().string(), c.version);
        if (c.loaded) {
            ASSERT_EQ(tessu_in(dir.path().string(), {"-load", "-t", "src.txt", "F"}).status, 0);
        }
        const std::set<std::string> before = names_in(dir.path().string());
        const std::string data = read_file(dir.file("F"));
        const RunResult r = limited(dir.path().string(), 512, c.args);
        EXPECT_EQ(r.status, 255) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find(": File too large\n"), std::string::npos) << c.what << ": " << r.err;
        EXPECT_EQ(r.err.find("Inappropriate ioctl"), std::string::npos) << c.what << ": " << r.err;
        EXPECT_EQ(names_in(dir.path().string()), before) << c.what << ": " << r.err;
        if (c.loaded) {
            EXPECT_TRUE(read_file(dir.file("F")) == data) << c.what << ": the file changed";
            expect_sound_with(dir.path().string(), source, c.what);
        } else {
            const long written = written_of(r.err);
            ASSERT_GT(written, 0) << c.what << ": " << r.err;
            expect_sound_with(dir.path().string(), records(1, static_cast<int>(written)), c.what);
        }
    }
    // convert: the C-ISAM pair stays as it was, and nothing else is left.
    {
        const std::filesystem::path fixtures =
            std::filesystem::path(__FILE__).parent_path().parent_path() / "fixtures" / "cisam";
        TempDir dir;
        for (const char* name : {"chained.dat", "chained.idx"})
            std::filesystem::copy_file(fixtures / name, dir.file(name));
        const std::set<std::string> before = names_in(dir.path().string());
        const RunResult r = limited(dir.path().string(), 20, {"-convert", "-a", "chained"});
        EXPECT_EQ(r.status, 255) << "convert: " << r.err;
        EXPECT_NE(r.err.find("chained: File too large\n"), std::string::npos) << "convert: " << r.err;
        EXPECT_EQ(names_in(dir.path().string()), before) << "convert: " << r.err;
        for (const char* name : {"chained.dat", "chained.idx"})
            EXPECT_TRUE(read_file(dir.file(name)) == read_file((fixtures / name).string())) << name;
    }
    ::sigaction(SIGXFSZ, &saved, nullptr);
}

// A report on standard output that does not reach it (a full device; the
// file-size limit, whose signal is ignored) is no success: before, the
// command ended with 0 and the output cut short.
TEST(FullDevice, AReportThatCannotBeWrittenIsAFailure) {
    TempDir dir;
    make_file(dir.path().string(), 4);
    std::vector<std::string> sizes = {"-size"};
    for (int i = 0; i < 300; ++i) sizes.push_back("F");
    struct Case {
        const char* what;
        std::string shell;
        std::vector<std::string> args;
    } cases[] = {
        {"info to /dev/full", "exec \"$0\" \"$@\" > /dev/full", {"-info", "F"}},
        {"size past ulimit -f 1", "ulimit -f 1 && exec \"$0\" \"$@\" > out.txt", sizes},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {"/bin/sh", "-c", c.shell, testing_support::tessu_binary()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunOptions o;
        o.cwd = dir.path().string();
        const RunResult r = testing_support::run_program(argv, o);
        EXPECT_EQ(r.status, 255) << c.what << ": " << r.err;
        EXPECT_EQ(r.err.rfind("standard output: write error\n", 0), 0u) << c.what << ": " << r.err;
    }
}

}  // namespace
