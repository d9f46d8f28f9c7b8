// SIGTERM, SIGHUP and SIGINT sent to a COBOL program (a real process)
// while it changes a file with three keys, at moments spread over its
// statements. GnuCOBOL's own handling of those signals closes the files
// and ends the program; the file must then be whole: check -a and check -f
// say it is sound only when it is, and it takes further writes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "cobol/cobol_harness.h"

using testing_support::compile_cobol;
using testing_support::read_file;
using testing_support::run_cobol;
using testing_support::run_tessu;
using testing_support::start_cobol;
using testing_support::TempDir;
using testing_support::wait_cobol;
using testing_support::wait_for_file;

namespace {

struct Case {
    int signal;
    const char* mode;   // "io": WRITE, REWRITE and DELETE in I-O; "fill": OPEN OUTPUT
};

// Waits up to seconds for the program to end: its status as wait_cobol
// gives it, or -1 while it still runs.
int wait_until(int pid, int seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
        if (done < 0) return 255;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

}  // namespace

TEST(CobolSignals, AProgramEndedByASignalLeavesEveryChangeWhole) {
    REQUIRE_COBOL();
    TempDir dir;
    std::string errors;
    const std::string writer = compile_cobol(dir, "sigwriter", &errors);
    ASSERT_NE(writer, "") << errors;
    const Case cases[] = {{SIGTERM, "io"}, {SIGHUP, "io"}, {SIGINT, "io"},
                          {SIGTERM, "fill"}, {SIGHUP, "fill"}, {SIGINT, "fill"}};
    constexpr int kRounds = 6;
    std::mt19937 random(42);
    const std::string data = dir.file("sig.dat");
    int stuck_rounds = 0;
    for (const Case& c : cases) {
        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE(std::string(c.mode) + " signal " + std::to_string(c.signal) + " round " +
                         std::to_string(round));
            std::filesystem::remove(data);
            std::filesystem::remove(dir.file("sig.tix"));
            std::filesystem::remove(dir.file("started"));
            if (std::string(c.mode) == "io") {
                ASSERT_EQ(run_cobol(dir, writer, {"output", "300"}).status, 0);
            }
            const int pid = start_cobol(dir, writer, {c.mode, "1000"}, dir.file("writer.out"));
            ASSERT_TRUE(wait_for_file(dir.file("started"), 60));
            // Every round lands somewhere else in the statements.
            std::this_thread::sleep_for(std::chrono::microseconds(2000 + random() % 40000));
            ASSERT_EQ(kill(pid, c.signal), 0);
            int status = wait_until(pid, 5);
            const bool stuck = status < 0;
            if (stuck) {
                // GnuCOBOL's own handler of the signal hangs when the signal
                // came while the run-time allocated memory (it allocates
                // too): outside any statement of the handler. Killed, the
                // program leaves the file as a crash does.
                kill(pid, SIGKILL);
                status = wait_cobol(pid);
                ++stuck_rounds;
            }
            const std::string said = read_file(dir.file("writer.out"));
            EXPECT_NE(status, 0) << said;
            EXPECT_EQ(said.find("status "), std::string::npos) << said;   // a statement failed

            auto quick = run_tessu({"-check", "-a", data});
            if (stuck) {
                EXPECT_NE(quick.status, 0) << quick.out << quick.err;   // marked as a crash
                continue;
            }
            EXPECT_EQ(quick.status, 0) << quick.out << quick.err;
            auto full = run_tessu({"-check", "-f", data});
            EXPECT_EQ(full.status, 0) << full.out << full.err;
            auto more = run_cobol(dir, writer, {"more", "90000000"});
            EXPECT_EQ(more.status, 0) << more.out << more.err;
            auto after = run_tessu({"-check", "-f", data});
            EXPECT_EQ(after.status, 0) << after.out << after.err;
            if (HasFailure()) return;
        }
    }
    EXPECT_LE(stuck_rounds, 3);
}
