// The progress line of load, unload and check -f, run as the real program with its
// standard error (and output) on a pseudo-terminal. What the terminal shows
// at the end must be exactly what a pipe gets: the line is drawn in place
// and erased.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "commands/progress.h"
#include "engine/format/engine_switches.h"
#include "engine/indexed_file.h"
#include "harness/run_tessu.h"
#include "harness/temp_dir.h"

namespace {

using testing_support::read_file;
using testing_support::run_tessu;
using testing_support::TempDir;
using testing_support::write_file;

// Runs tessu with standard output and error on a new pseudo-terminal and
// returns every byte the terminal received; the run must end with status.
std::string run_on_terminal(const std::vector<std::string>& args, int want_status = 0) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master, 0);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return "";
    const std::string slave_name = ptsname(master);
    const pid_t child = fork();
    if (child == 0) {
        setsid();
        const int slave = open(slave_name.c_str(), O_RDWR);
        const int nothing = open("/dev/null", O_RDONLY);
        if (slave < 0 || nothing < 0) _exit(127);
        dup2(nothing, 0);
        dup2(slave, 1);
        dup2(slave, 2);
        std::vector<std::string> all = {testing_support::tessu_binary()};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        setenv("Q_MESSAGE", "/nonexistent", 1);
        execv(argv[0], argv.data());
        _exit(127);
    }
    std::string got;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n > 0) {
            got.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;   // EIO once the child has closed the terminal
    }
    int status = 0;
    waitpid(child, &status, 0);
    close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == want_status) << got;
    return got;
}

// What a terminal shows after these bytes: backspace and carriage return
// move the cursor, other characters overwrite; trailing blanks dropped.
std::string screen(const std::string& bytes) {
    std::vector<std::string> lines(1);
    std::size_t column = 0;
    for (char c : bytes) {
        if (c == '\n') {
            lines.emplace_back();
            column = 0;
        } else if (c == '\r') {
            column = 0;
        } else if (c == '\b') {
            if (column > 0) --column;
        } else {
            std::string& line = lines.back();
            if (line.size() <= column) line.resize(column + 1, ' ');
            line[column++] = c;
        }
    }
    std::string out;
    for (std::string& line : lines) {
        line.erase(line.find_last_not_of(' ') + 1);
        out += line + "\n";
    }
    return out.substr(0, out.size() - 1);
}

TEST(Progress, ALongLoadAndUnloadShowItOnATerminalOnly) {
    TempDir dir;
    const std::string src = dir.file("src"), idx = dir.file("idx"), out = dir.file("out");
    std::string records;
    for (int i = 0; i < 3000; ++i) {
        char r[9];
        std::snprintf(r, sizeof r, "%08d", i);
        records.append(r, 8);
    }
    write_file(src, records);
    struct Case {
        std::vector<std::string> args;
        std::string drawn;   // the start of the progress line
        std::string shown;   // the terminal at the end
    } cases[] = {
        {{"-load", src, idx}, "load " + idx + ": 256 records (", 
         "Record size = 8\nLoading " + idx + "...\nload: 3000 records read from " + src + ", 3000 written to " + idx +
             ", 0 refused\n"},
        {{"-unload", idx, out}, "unload " + idx + ": 256 records (8%), ",
         "Record size = 8\nUnloading " + idx + "...\nunload: 3000 records read from " + idx + ", 3000 written to " +
             out + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        if (c.args[0] == "-load") { ASSERT_EQ(tessel::ix_make(idx.c_str(), nullptr, nullptr, "8,8,1", "1,0,8,0", nullptr), 1); }
        const std::string bytes = run_on_terminal(c.args);
        EXPECT_NE(bytes.find(c.drawn), std::string::npos) << bytes;
        // The terminal turns each line end into CR LF.
        EXPECT_EQ(screen(bytes), c.shown);
        // On a pipe: not a byte of it.
        testing_support::RunOptions o;
        o.cwd = dir.path().string();
        if (c.args[0] == "-load") { ASSERT_EQ(tessel::ix_make(idx.c_str(), nullptr, nullptr, "8,8,1", "1,0,8,0", nullptr), 1); }
        auto piped = run_tessu(c.args, o);
        EXPECT_EQ(piped.err.find('\b'), std::string::npos);
        EXPECT_EQ(piped.out + piped.err, c.shown.substr(0, c.shown.size() - 1) + "\n");
    }
    EXPECT_EQ(read_file(out), records);
}

// check -f draws the line while it walks the index and the records (the
// percentage of the records the header counts) and takes it away before
// its findings; on a pipe, and in its JSON report, there is none of it.
TEST(Progress, TheRecordCheckShowsItOnATerminalOnly) {
    TempDir dir;
    const std::string src = dir.file("src"), idx = dir.file("idx");
    std::string records;
    for (int i = 0; i < 3000; ++i) {
        char r[9];
        std::snprintf(r, sizeof r, "%08d", i);
        records.append(r, 8);
    }
    write_file(src, records);
    tessel::ix_version = 4;
    ASSERT_EQ(tessel::ix_make(idx.c_str(), nullptr, nullptr, "8,8,1", "1,0,8,0", nullptr), 1);
    ASSERT_EQ(run_tessu({"-load", src, idx}).status, 0);

    const std::string advice = idx + ": the file needs a rebuild (tessu -rebuild " + idx + ")\n";
    struct Case {
        const char* header_count;   // the record count written into the header
        int status;
        std::string drawn;          // the start of the progress line
        std::string shown;          // what the run writes, and the terminal shows at the end
    } cases[] = {
        {"\x00\x00\x0b\xb8", 0, "check " + idx + ": 256 records (8%), ", ""},
        // One record more than the file holds: 256 of 3001 is 8% too.
        {"\x00\x00\x0b\xb9", 3, "check " + idx + ": 256 records (8%), ",
         idx + ": expected 3001 records, found 3000\n" + advice},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        std::string file = read_file(idx);
        file.replace(52, 4, c.header_count, 4);   // the record count of a version-4 header
        write_file(idx, file);
        const std::string bytes = run_on_terminal({"-check", "-f", idx}, c.status);
        EXPECT_NE(bytes.find(c.drawn), std::string::npos) << bytes;
        // On a terminal a sound file gets a positive word at the end.
        EXPECT_EQ(screen(bytes), c.status == 0 ? idx + ": sound, 3,000 records, 1 key checked\n" : c.shown) << bytes;
        auto piped = run_tessu({"-check", "-f", idx});
        EXPECT_EQ(piped.status, c.status);
        EXPECT_EQ(piped.out, "");
        EXPECT_EQ(piped.err, c.shown);
        // The JSON report on a terminal: one line, nothing drawn in it.
        const std::string json = run_on_terminal({"-check", "-fj", idx}, c.status);
        EXPECT_EQ(json.find('\b'), std::string::npos) << json;
        EXPECT_EQ(json.find("\r\n"), json.size() - 2) << json;
    }
}

}  // namespace

namespace {

// The line says how long is left at the pace so far, once there is a pace.
TEST(Progress, TheLineShowsTheTimeLeft) {
    struct Case {
        std::uint64_t records, done, total;
        double seconds;
        std::string want;
    } cases[] = {
        {500, 50, 100, 10.0, "load X: 500 records (50%), 50 records/s, 0:10 left"},
        {100, 1, 1000, 11.0, "load X: 100 records (0%), 9 records/s, 3:03:09 left"},
        {7, 10, 10, 2.0, "load X: 7 records (100%), 3 records/s, 0:00 left"},
        {256, 0, 10, 1.0, "load X: 256 records (0%), 256 records/s"},   // no pace yet
        {256, 300, 0, 1.0, "load X: 256 records, 256 records/s"},       // no total: a pipe
    };
    for (const Case& c : cases)
        EXPECT_EQ(tessel::progress_text("load X", c.records, c.done, c.total, c.seconds), c.want) << c.want;
}

// check -f on a terminal ends with a positive word for a sound file (the
// records the header counts and the keys checked); a file with findings,
// and any file on a pipe, get no such line. Rebuild on a terminal draws the
// progress line where a pipe gets its dots.
TEST(Progress, APersonWatchingGetsAWordAndALine) {
    TempDir dir;
    const std::string idx = dir.file("idx"), src = dir.file("src");
    std::string records;
    for (int i = 0; i < 3000; ++i) {
        char r[13];
        std::snprintf(r, sizeof r, "%08d%04d", i, i % 7);
        records.append(r, 12);
    }
    write_file(src, records);
    tessel::ix_version = 4;
    ASSERT_EQ(tessel::ix_make(idx.c_str(), nullptr, nullptr, "12,12,3", "1,0,8,0,1,1,4,8,1,1,2,10", nullptr), 1);
    ASSERT_EQ(run_tessu({"-load", src, idx}).status, 0);
    EXPECT_EQ(screen(run_on_terminal({"-check", "-f", idx})), idx + ": sound, 3,000 records, 3 keys checked\n");
    EXPECT_EQ(screen(run_on_terminal({"-check", "-f", "-k", "1", idx})),
              idx + ": sound, 3,000 records, 1 key checked\n");
    EXPECT_EQ(screen(run_on_terminal({"-check", idx})), "");   // without -f no record check was made
    EXPECT_EQ(run_tessu({"-check", "-f", idx}).out, "");

    const std::string bytes = run_on_terminal({"-rebuild", "-a", idx});
    EXPECT_NE(bytes.find("rebuild " + idx + ": 256 records ("), std::string::npos) << bytes;
    EXPECT_NE(bytes.find(" records/s"), std::string::npos) << bytes;
    auto piped = run_tessu({"-rebuild", "-a", idx});
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_NE(piped.err.find("....10%"), std::string::npos) << piped.err;
    // What the terminal shows at the end is the pipe's text without the dots.
    std::string undotted = piped.err;
    const std::size_t dots = undotted.find("....10%");
    const std::size_t end = undotted.find('\n', dots);
    undotted.erase(dots, end + 1 - dots);
    // (The temporary name of the line before differs from run to run.)
    const std::string shown = screen(bytes);
    EXPECT_EQ(shown.substr(shown.find("Rebuilding...")), undotted.substr(undotted.find("Rebuilding...")));
}

}  // namespace
