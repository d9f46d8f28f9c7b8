// Failed reads, writes, fsyncs and renames during whole commands: each I/O
// call of a small load, of rebuild and of zero is made to fail in turn (EIO, a full
// device, a short transfer). The command runs in a child process of this
// test, through the same entry point as the program, with the failure set in
// the platform layer of that child.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/entry.h"
#include "engine/format/header.h"
#include "engine/indexed_file.h"
#include "harness/temp_dir.h"
#include "platform/os_file.h"

namespace {

using tessel::IoFailKind;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

struct Outcome {
    int status = -1;
    std::string out, err;
    long calls = 0;          // I/O calls the run made
    std::string failed_op;   // the call that was made to fail, if it came
};

std::string counts_path;

void write_counts() {
    std::FILE* f = std::fopen(counts_path.c_str(), "w");
    if (f == nullptr) return;
    const char* op = tessel::platform_faults.failed_op;
    std::fprintf(f, "%ld %s", tessel::platform_faults.io_calls, op != nullptr ? op : "-");
    std::fclose(f);
}

// Runs `tessu args...` in dir in a child process whose call number fail_call
// fails as kind says (-1: nothing fails).
Outcome run_failing(const std::string& dir, std::vector<std::string> args, long fail_call,
                    IoFailKind kind) {
    TempDir capture;
    const std::string out = capture.file("out"), err = capture.file("err");
    counts_path = capture.file("counts");
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || o < 0 || e < 0 || ::chdir(dir.c_str()) != 0) ::_exit(126);
        ::dup2(in, 0);
        ::dup2(o, 1);
        ::dup2(e, 2);
        ::setenv("Q_MESSAGE", "/nonexistent/catalog.msg", 1);
        tessel::platform_reset_faults();
        tessel::platform_faults.fail_call = fail_call;
        tessel::platform_faults.fail_kind = kind;
        std::atexit(write_counts);
        args.insert(args.begin(), "tessu");
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        tessel::tessu_main(static_cast<int>(args.size()), argv.data());
        ::_exit(125);
    }
    Outcome r;
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = read_file(out);
    r.err = read_file(err);
    const std::string counts = read_file(counts_path);
    char op[16] = {};
    if (std::sscanf(counts.c_str(), "%ld %15s", &r.calls, op) == 2 && op[0] != '-') r.failed_op = op;
    return r;
}

const char* kind_name(IoFailKind kind) {
    switch (kind) {
    case tessel::IO_FAIL_EIO: return "EIO";
    case tessel::IO_FAIL_FULL: return "full";
    default: return "short";
    }
}

// A failed call is reported by the system's text for its error (EIO: the
// system's "Input/output error"), by the engine's text for a full device,
// or by what the engine makes of the bytes it could not read.
bool names_the_failure(const std::string& err) {
    for (const char* text : {"Input/output error", "Disk full", "No space left on device", "write error",
                             "File broken", "Incorrect file type"})
        if (err.find(text) != std::string::npos) return true;
    return false;
}

// The kinds of failure that differ for a call of kind op: a read knows no
// full device, fsync and rename no short transfer.
std::vector<IoFailKind> kinds_for(const std::string& op) {
    if (op == "read") return {tessel::IO_FAIL_SHORT};
    if (op == "write") return {tessel::IO_FAIL_FULL, tessel::IO_FAIL_SHORT};
    return {};
}

// Runs args with each call of the clean run failing in turn, EIO first and
// then the other kinds that call can meet, and hands each outcome to judge.
template <typename Fresh, typename Judge>
void walk(const std::string& dir, const std::vector<std::string>& args, long calls, Fresh fresh,
          Judge judge, long first = 0) {
    for (long n = first; n < calls; ++n) {
        fresh();
        const Outcome eio = run_failing(dir, args, n, tessel::IO_FAIL_EIO);
        if (eio.failed_op.empty()) continue;   // the run took another path before call n
        judge(eio, "call " + std::to_string(n) + " (" + eio.failed_op + ", EIO)");
        for (IoFailKind kind : kinds_for(eio.failed_op)) {
            fresh();
            const Outcome r = run_failing(dir, args, n, kind);
            judge(r, "call " + std::to_string(n) + " (" + r.failed_op + ", " + kind_name(kind) + ")");
        }
    }
}

struct IoFailure : ::testing::Test {
    TempDir dir;
    std::string path(const char* name) { return dir.file(name); }
};

// Six text records of 12 bytes keyed by their first 4, into an empty file,
// by an exclusive bulk load and by a shared one.
TEST_F(IoFailure, EveryFailedCallOfALoadIsReported) {
    std::string records;
    for (int i = 0; i < 6; ++i) records += std::to_string(1000 + i * 7) + "-record" + std::to_string(i) + "\n";
    write_file(path("src.txt"), records);
    ASSERT_EQ(tessel::ix_make(path("empty").c_str(), nullptr, "1,1,1,0,0", "12,4,1", "1,0,4,0", nullptr), 1);
    const std::string empty = read_file(path("empty")), empty_index = read_file(path("empty.tix"));
    auto fresh_dest = [&] {
        write_file(path("dest"), empty);
        write_file(path("dest.tix"), empty_index);
    };

    for (const char* mode : {"-t", "-tl"}) {
        const std::vector<std::string> args = {"-load", mode, "src.txt", "dest"};
        fresh_dest();
        const Outcome clean = run_failing(dir.path().string(), args, -1, tessel::IO_FAIL_EIO);
        ASSERT_EQ(clean.status, 0) << mode << ": " << clean.err;
        ASSERT_GT(clean.calls, 10) << mode;
        const std::string loaded = read_file(path("dest")), loaded_index = read_file(path("dest.tix"));
        walk(dir.path().string(), args, clean.calls, fresh_dest, [&](const Outcome& r, const std::string& call) {
            const std::string what = std::string(mode) + " " + call;
            EXPECT_EQ(read_file(path("src.txt")), records) << what;
            // Success only when the failure changed nothing (a failed probe
            // whether the source is an indexed file, say).
            if (r.status == 0) {
                EXPECT_EQ(read_file(path("dest")), loaded) << what << ": reported success";
                EXPECT_EQ(read_file(path("dest.tix")), loaded_index) << what << ": reported success";
            } else {
                EXPECT_TRUE(names_the_failure(r.err)) << what << ": " << r.err;
            }
        });
    }
}

// Rebuild of a version-4 file of 8 records and 2 deleted ones (a data file
// and an index file, so the replacement goes through its recorded plan): in
// place, and into a work directory, which removes the original. At every failure the run ends
// with a non-zero status and names the failure; the original is then as it
// was, or replaced by the finished copy, or its replacement is recorded and
// the next run completes it. Success only with the finished copy in place.
TEST_F(IoFailure, EveryFailedCallOfARebuildIsReported) {
    const std::string work = dir.file("work");
    ASSERT_EQ(tessel::ix_make(path("f").c_str(), nullptr, "1,1,1,0,0", "12,4,1", "1,0,4,0", nullptr), 1);
    tessel::FCB* f = tessel::ix_open(path("f").c_str(), tessel::OM_IO);
    ASSERT_NE(f, nullptr);
    for (int i = 0; i < 10; ++i) {
        std::string r = std::to_string(1000 + i * 3 % 10) + "-rec" + std::to_string(i);
        ASSERT_EQ(tessel::write_record(f, reinterpret_cast<const std::uint8_t*>(r.data()),
                                       static_cast<int>(r.size())), 1);
    }
    for (const char* key : {"1005", "1002"}) {   // the copy leaves them out
        std::string r = key;
        ASSERT_EQ(tessel::delete_record(f, reinterpret_cast<std::uint8_t*>(r.data())), 1);
    }
    ASSERT_EQ(tessel::ix_close(f), 1);
    const std::string original = read_file(path("f")), original_index = read_file(path("f.tix"));
    auto fresh = [&] {
        std::filesystem::remove_all(dir.path());
        std::filesystem::create_directories(work);
        write_file(path("f"), original);
        write_file(path("f.tix"), original_index);
    };
    auto gone = [](const std::string& p) { return !std::filesystem::exists(p); };

    // Without the cache (T_BUFFERS=0) every write of a record into the copy
    // is a call of its own: a copy cut short by a failed write must never
    // replace the file, even with -a -a, which replaces a copy that lost
    // records of a damaged file.
    struct Run {
        bool into_work;
        std::vector<std::string> args;
        const char* buffers;
    } runs[] = {
        {false, {"-rebuild", "-a", "f"}, nullptr},
        {true, {"-rebuild", "-d", work, "f"}, nullptr},
        {false, {"-rebuild", "-a", "-a", "-k", "0", "f"}, "0"},
    };
    for (const Run& run : runs) {
        const bool into_work = run.into_work;
        const std::vector<std::string>& args = run.args;
        if (run.buffers != nullptr) ::setenv("T_BUFFERS", run.buffers, 1);
        else ::unsetenv("T_BUFFERS");
        const std::string result = into_work ? work + "/f" : path("f");
        fresh();
        const Outcome clean = run_failing(dir.path().string(), args, -1, tessel::IO_FAIL_EIO);
        ASSERT_EQ(clean.status, 0) << clean.err;
        ASSERT_GT(clean.calls, 10);
        const std::string rebuilt = read_file(result), rebuilt_index = read_file(result + ".tix");
        ASSERT_NE(rebuilt, original);
        auto replaced = [&] {
            return !gone(result) && read_file(result) == rebuilt && read_file(result + ".tix") == rebuilt_index &&
                   (!into_work || (gone(path("f")) && gone(path("f.tix"))));
        };
        auto unchanged = [&] {
            return read_file(path("f")) == original && read_file(path("f.tix")) == original_index &&
                   (!into_work || gone(result));
        };
        walk(dir.path().string(), args, clean.calls, fresh, [&](const Outcome& r, const std::string& call) {
            const std::string what = std::string(into_work ? "-d " : "") + call;
            if (r.status == 0) {
                // A short read is what a file cut short gives: the record
                // there is broken, and a copy without it replaces the file
                // when -a -a says so (a shortfall of 1 or 2 is no failure).
                if (r.err.find(" broken records skipped") != std::string::npos && run.buffers != nullptr) return;
                EXPECT_TRUE(replaced()) << what << ": reported success: " << r.err;
                return;
            }
            EXPECT_TRUE(names_the_failure(r.err)) << what << ": " << r.err;
            if (unchanged() || replaced()) return;
            // A replacement cut short: the next run completes it.
            const Outcome again = run_failing(dir.path().string(), args, -1, tessel::IO_FAIL_EIO);
            EXPECT_EQ(again.status, 0) << what << ": " << again.err;
            EXPECT_NE(again.err.find("replacement by the rebuilt file completed"), std::string::npos)
                << what << ": neither the original nor the copy, and no replacement recorded: " << again.err;
            EXPECT_TRUE(replaced()) << what;
        }, into_work ? clean.calls - 20 : 0);   // -d: the last calls, the replacement
    }
    ::unsetenv("T_BUFFERS");
}

// check -f of a file whose index names a deleted record: the walk of the
// records finds one record fewer than the header and the indexes count, and
// one deleted record the header does not count. A failure anywhere must not
// let the check pass.
TEST_F(IoFailure, NoFailedCallLetsADamagedFilePassTheRecordCheck) {
    ASSERT_EQ(tessel::ix_make(path("f").c_str(), nullptr, "1,1,1,0,0", "12,10,2", "1,0,4,0,1,1,2,4", nullptr), 1) << tessel::ix_errno;
    tessel::FCB* f = tessel::ix_open(path("f").c_str(), tessel::OM_IO);
    ASSERT_NE(f, nullptr);
    for (const char* r : {"1001ab-one", "1002ba-two", "1003ab-thr", "1004ab-fou"})
        ASSERT_EQ(tessel::write_record(f, reinterpret_cast<const std::uint8_t*>(r), 10), 1);
    ASSERT_EQ(tessel::ix_close(f), 1);
    // The third record's stored length (bytes 2-3 of its 8-byte header) set
    // to 0: deleted in the data, still named by both keys.
    std::string data = read_file(path("f"));
    const std::size_t at = data.find("1003ab-thr");
    ASSERT_NE(at, std::string::npos);
    data[at - 6] = data[at - 5] = 0;
    write_file(path("f"), data);
    const std::vector<std::string> args = {"-check", "-f", "f"};
    const Outcome clean = run_failing(dir.path().string(), args, -1, tessel::IO_FAIL_EIO);
    ASSERT_EQ(clean.status, 3);
    ASSERT_EQ(clean.err, "f: expected 4 records, found 3\n"
                         "f: the header counts 0 deleted records, the data holds 1\n"
                         "f: key 0: the index holds 4 entries for 3 records\n"
                         "f: key 1: the index holds 4 entries for 3 records\n"
                         "f: the file needs a rebuild (tessu -rebuild f)\n");
    walk(dir.path().string(), args, clean.calls, [] {}, [&](const Outcome& r, const std::string& what) {
        // A header block that comes short to the open looks like no indexed
        // file at all, which the check reports and passes over.
        if (r.err != "f: Incorrect file type\n") { EXPECT_NE(r.status, 0) << what << ": " << r.out << r.err; }
        EXPECT_FALSE(r.out.empty() && r.err.empty()) << what;
        EXPECT_EQ(read_file(path("f")), data) << what;
    });
}

// A file left with a user count of 1: zero writes only the header's first
// bytes; a run that fails before that write leaves the file as it was. A
// failed read that the open takes for damage ("File broken", "Incorrect file
// type") is reported like any file that does not open, and leaves the exit
// status alone.
TEST_F(IoFailure, EveryFailedCallOfZeroIsReported) {
    ASSERT_EQ(tessel::ix_make(path("f").c_str(), nullptr, "1,1,1,0,0", "12,4,1", "1,0,4,0", nullptr), 1);
    std::string in_use = read_file(path("f"));
    in_use[tessel::v4::kUserCount + 1] = 1;
    write_file(path("f"), in_use);
    const std::vector<std::string> args = {"-zero", "f"};
    const Outcome clean = run_failing(dir.path().string(), args, -1, tessel::IO_FAIL_EIO);
    ASSERT_EQ(clean.status, 0) << clean.err;
    const std::string zeroed = read_file(path("f"));
    ASSERT_NE(zeroed, in_use);
    ASSERT_GT(clean.calls, 1);
    walk(dir.path().string(), args, clean.calls, [&] { write_file(path("f"), in_use); },
         [&](const Outcome& r, const std::string& what) {
             if (r.status == 0 && r.err.empty()) {
                 EXPECT_EQ(read_file(path("f")), zeroed) << what << ": reported success";
                 return;
             }
             if (r.status == 0) {
                 EXPECT_TRUE(r.err.find("File broken") != std::string::npos ||
                             r.err.find("Incorrect file type") != std::string::npos)
                     << what << ": " << r.err;
                 EXPECT_EQ(read_file(path("f")), in_use) << what;
                 return;
             }
             EXPECT_TRUE(names_the_failure(r.err)) << what << ": " << r.err;
             if (r.failed_op != "write") {
                 EXPECT_EQ(read_file(path("f")), in_use) << what;
             }
         });
}

}  // namespace
