// The manual's AFTER A CRASH steps, run as written on a file whose writer
// died without closing it, in each format version: what check says, what
// zero leaves, and that the step the manual names makes the file sound.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "commands/inspect/inspect_fixture.h"
#include "engine/indexed_file.h"
#include "harness/run_tessu.h"
#include "harness/temp_dir.h"

namespace tessel {
namespace {

using testing_support::run_tessu;
using testing_support::RunOptions;

// A writer that opens the file for input-output, adds the records and dies
// without closing it (a crash of a program that had it open).
void crash_writer(const std::string& path, const std::vector<std::string>& records) {
    const pid_t child = fork();
    if (child == 0) {
        FCB* f = ix_open(path.c_str(), OM_IO);
        if (f == nullptr) _exit(1);
        for (const std::string& r : records)
            if (!write_record(f, reinterpret_cast<const std::uint8_t*>(r.data()), static_cast<int>(r.size()))) _exit(2);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

struct Step {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
};

// Version 4 is rebuilt at once; a version-4 file zeroed against the manual's
// advice shows code 90 (its index segment's stamp) and is rebuilt then. Versions 2 and 3 are zeroed.
TEST(CrashRunbook, EachVersionEndsSoundByTheStepsOfTheManual) {
    const Step check_a{{"-check", "-a", "f"}, 2, "f: non-zero user count\n", ""};
    const Step zero{{"-zero", "f"}, 0, "", ""};
    const Step rebuild{{"-rebuild", "-a", "f"}, 0, "", "*"};
    const Step zeroed_v4{{"-check", "-f", "f"}, 3, "", "f: File broken (code 90)\n"};
    const Step sound{{"-check", "-f", "f"}, 0, "", ""};
    struct Path {
        int version;
        std::vector<Step> steps;
    } paths[] = {
        {2, {check_a, zero, sound}},
        {3, {check_a, zero, sound}},
        {4, {check_a, rebuild, sound}},
        {4, {check_a, zero, zeroed_v4, rebuild, sound}},
    };
    for (const Path& path : paths) {
        for (bool wrote : {false, true}) {
            SCOPED_TRACE("version " + std::to_string(path.version) + ", " + std::to_string(path.steps.size()) +
                         " steps" + (wrote ? ", records written" : ", only opened"));
            testing_support::TempDir dir;
            RunOptions here;
            here.cwd = dir.path().string();
            const std::string f = dir.file("f");
            testing::make_file(f, path.version, nullptr, "20,10,1", "1,0,4,0");
            testing::write_records(f, {"0001 aaaa x", "0002 bbbb x"});
            crash_writer(f, wrote ? std::vector<std::string>{"0003 cccc x"} : std::vector<std::string>{});
            for (const Step& step : path.steps) {
                auto r = run_tessu(step.args, here);
                std::string line;
                for (const auto& a : step.args) line += a + " ";
                SCOPED_TRACE(line);
                EXPECT_EQ(r.status, step.status) << r.out << r.err;
                if (step.out != "*") { EXPECT_EQ(r.out, step.out); }
                if (step.err != "*") { EXPECT_EQ(r.err, step.err); }
            }
            // Every record the writer wrote is there.
            auto info = run_tessu({"-info", "f"}, here);
            EXPECT_NE(info.out.find(std::string("# of records:                 ") + (wrote ? "3" : "2") + "\n"),
                      std::string::npos)
                << info.out;
        }
    }
}

}  // namespace
}  // namespace tessel
