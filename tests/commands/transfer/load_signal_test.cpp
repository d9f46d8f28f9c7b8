// Ctrl-C, SIGTERM and SIGHUP sent to a running load (a real process): it
// stops between two records, closes the file whole and gives its counts.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "engine/format/engine_switches.h"
#include "engine/indexed_file.h"
#include "harness/run_tessu.h"
#include "harness/temp_dir.h"

namespace {

using testing_support::read_file;
using testing_support::run_tessu;
using testing_support::TempDir;
using testing_support::write_file;

constexpr int kRecords = 1000000;

// Fixed 8-byte records: a 4-byte big-endian number (the key) and "rec!".
std::string source_bytes() {
    std::string s;
    s.reserve(kRecords * 8);
    for (std::uint32_t i = 0; i < kRecords; ++i) {
        s += static_cast<char>(i >> 24);
        s += static_cast<char>(i >> 16);
        s += static_cast<char>(i >> 8);
        s += static_cast<char>(i);
        s += "rec!";
    }
    return s;
}

}  // namespace

TEST(LoadSignals, AnInterruptedLoadClosesTheFileWholeWithItsCounts) {
    struct Case {
        int signal;
        const char* options;   // "" for the exclusive bulk load
        int version;
        int status;            // how the load ends
    } cases[] = {
        {SIGINT, "", 4, 1},   {SIGTERM, "", 3, 128 + SIGTERM}, {SIGHUP, "-l", 4, 128 + SIGHUP},
        {SIGINT, "-l", 2, 1}, {SIGTERM, "-r", 4, 128 + SIGTERM}, {SIGINT, "", 2, 1},
    };
    TempDir dir;
    const std::string src = dir.file("src.seq");
    const std::string all = source_bytes();
    write_file(src, all);
    int interrupted = 0;
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("signal ") + std::to_string(c.signal) + " options '" + c.options +
                     "' version " + std::to_string(c.version));
        const std::string dest = dir.file("dest" + std::to_string(round++));
        tessel::ix_version = static_cast<std::int16_t>(c.version);
        ASSERT_EQ(tessel::ix_make(dest.c_str(), nullptr, nullptr, "8,8,1", "1,0,4,0", nullptr), 1);
        std::vector<std::string> args = {"-load"};
        if (*c.options) args.push_back(c.options);
        args.insert(args.end(), {src, dest});
        const std::string out = dir.file("load.out"), err = dir.file("load.err");
        std::remove(out.c_str());   // not the last run's, when this one has not begun yet
        const int pid = testing_support::start_tessu(args, dir.path().string(), out, err);
        for (int i = 0; i < 12000 && read_file(out).find("Loading") == std::string::npos; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + 10 * round));
        kill(pid, c.signal);
        const int status = testing_support::wait_tessu(pid);
        const std::string said = read_file(err);

        // How far it came: the counts, which must match the file.
        const std::string counts = "load: ";
        const std::size_t at = said.rfind(counts);
        ASSERT_NE(at, std::string::npos) << said;
        const long read = std::stol(said.substr(at + counts.size()));
        if (status == 0 && read == kRecords) continue;   // done before the signal came
        ++interrupted;
        EXPECT_EQ(status, c.status) << said;
        const std::string n = std::to_string(read);
        std::string expected = "load: interrupted after record #" + n + " of " + src + "; " + dest +
                               " is closed with the records written so far\n" + "load: " + n +
                               " records read from " + src + ", " + n + " written to " + dest +
                               ", 0 refused\n";
        if (c.signal == SIGINT) expected += "\n*** Aborted ***\n";
        EXPECT_EQ(said, expected);

        auto quick = run_tessu({"-check", "-a", dest});
        EXPECT_EQ(quick.status, 0) << quick.out << quick.err;
        auto full = run_tessu({"-check", "-f", dest});
        EXPECT_EQ(full.status, 0) << full.out << full.err;
        // The file holds the first records of the source, each once.
        auto unload = run_tessu({"-unload", dest, dir.file("back.seq")});
        EXPECT_EQ(unload.status, 0) << unload.err;
        EXPECT_TRUE(read_file(dir.file("back.seq")) == all.substr(0, static_cast<std::size_t>(read) * 8))
            << "records back: " << read_file(dir.file("back.seq")).size() / 8 << " of " << read;
    }
    EXPECT_GE(interrupted, 3);   // most loads were stopped, not done before the signal
}

// A load whose source is a pipe that its writer keeps open without writing
// (tessu waiting in read) still stops at once when a signal comes: it does
// not wait for more input or its end. The file holds the first records it
// names, whole.
TEST(LoadSignals, ALoadWaitingForItsSourceStopsAtOnce) {
    struct Case {
        int signal;
        const char* options;
        int status;
    } cases[] = {{SIGTERM, "", 128 + SIGTERM}, {SIGINT, "-l", 1}, {SIGHUP, "-r", 128 + SIGHUP}};
    TempDir dir;
    std::string records;
    for (std::uint32_t i = 0; i < 1000; ++i)
        records += std::string{'\0', '\0', static_cast<char>(i >> 8), static_cast<char>(i)} + "rec!";
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "signal " << c.signal << " options '" << c.options << "'");
        const std::string dest = dir.file("dest" + std::to_string(round++));
        tessel::ix_version = 4;
        ASSERT_EQ(tessel::ix_make(dest.c_str(), nullptr, nullptr, "8,8,1", "1,0,4,0", nullptr), 1);
        std::vector<std::string> args = {"-load"};
        if (*c.options) args.push_back(c.options);
        args.insert(args.end(), {"-", dest});
        int input = -1;
        const std::string out = dir.file("load.out"), err = dir.file("load.err");
        const int pid = testing_support::start_tessu(args, dir.path().string(), out, err, &input);
        ASSERT_EQ(write(input, records.data(), records.size()), static_cast<ssize_t>(records.size()));
        // Every byte taken from the pipe and tessu asleep in its read of more
        // (the kernel names that wait pipe_read or anon_pipe_read).
        const std::string wchan = "/proc/" + std::to_string(pid) + "/wchan";
        const auto waiting = [&] {
            const std::string at = read_file(wchan);
            return at.size() >= 9 && at.compare(at.size() - 9, 9, "pipe_read") == 0;
        };
        int queued = 1;
        for (int i = 0; i < 6000 && (queued != 0 || !waiting()); ++i) {
            ASSERT_EQ(ioctl(input, FIONREAD, &queued), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(waiting()) << read_file(wchan);
        kill(pid, c.signal);
        int status = 0;
        bool ended = false;
        for (int i = 0; i < 500 && !ended; ++i) {
            ended = waitpid(pid, &status, WNOHANG) == pid;
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        close(input);
        if (!ended) {
            ADD_FAILURE() << "the load did not end in 5 s while its source waited";
            waitpid(pid, &status, 0);
            continue;
        }
        EXPECT_EQ(WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status), c.status);
        const std::string said = read_file(err);
        const std::string mark = "interrupted after record #";
        const std::size_t at = said.find(mark);
        ASSERT_NE(at, std::string::npos) << said;
        const std::string n = std::to_string(std::stol(said.substr(at + mark.size())));
        std::string expected = "Record size = 8\nLoading " + dest + "...\nload: interrupted after record #" + n +
                               " of -; " + dest + " is closed with the records written so far\nload: " + n +
                               " records read from -, " + n + " written to " + dest + ", 0 refused\n";
        if (c.signal == SIGINT) expected += "\n*** Aborted ***\n";
        EXPECT_EQ(said, expected);
        auto full = run_tessu({"-check", "-f", dest});
        EXPECT_EQ(full.status, 0) << full.out << full.err;
        auto unload = run_tessu({"-unload", dest, dir.file("back.seq")});
        EXPECT_EQ(unload.status, 0) << unload.err;
        EXPECT_TRUE(read_file(dir.file("back.seq")) == records.substr(0, std::stoul(n) * 8));
    }
}
