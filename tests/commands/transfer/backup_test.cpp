// The backup command: a copy of one moment of a file that writers keep
// changing, put in place as a replacement is; and its refusals.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "commands/inspect/inspect_fixture.h"
#include "engine/file/file_fixture.h"
#include "engine/indexed_file.h"
#include "harness/run_tessu.h"

namespace tessel {
namespace {

using namespace tessel::testing;
using testing_support::read_file;
using testing_support::run_tessu;
using testing_support::RunOptions;
using testing_support::write_file;

constexpr int kWriters = 4;
constexpr int kPerWriter = 300;    // records of each writer, rewritten round after round
constexpr int kRounds = 60;
constexpr std::size_t kRecord = 64;

// Writer w's record i of round r: the key "w" + 6 digits, then the round.
std::string record(int w, int i, int r) {
    char text[32];
    std::snprintf(text, sizeof text, "%c%06d%04d", 'a' + w, i, r);
    std::string out(text);
    out.resize(kRecord, static_cast<char>('A' + r % 26));
    return out;
}

class Backup : public ::testing::Test {
protected:
    testing_support::TempDir dir;
    RunOptions here() {
        RunOptions o;
        o.cwd = dir.path().string();
        return o;
    }
    // Starts a shell that loads writer w's rounds one after the other, each
    // with its own `tessu -load -l -r` (shared, adding or rewriting), until
    // the file "stop" appears.
    // Writer w loads its rounds one after the other; with `until_stopped` it
    // starts again at round 1 after the last, until the file "stop" appears.
    pid_t start_writer(int w, bool until_stopped = false) {
        std::string script = "for r in";
        for (int r = 1; r <= kRounds; ++r) script += " " + std::to_string(r);
        script += "; do [ -e stop ] && exit 0; \"$0\" -load -l -r w" + std::to_string(w) +
                  ".$r cust >/dev/null 2>>w" + std::to_string(w) + ".err || exit 1; done";
        if (until_stopped) script = "while :; do " + script + "; done";
        const pid_t pid = fork();
        if (pid == 0) {
            if (chdir(dir.path().c_str()) != 0) _exit(126);
            setenv("Q_MESSAGE", "/nonexistent/catalog.msg", 1);
            const std::string tessu = testing_support::tessu_binary();
            execl("/bin/sh", "sh", "-c", script.c_str(), tessu.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        return pid;
    }
};

// Where writer w was at the moment a copy shows: its records in key order
// must be round r+1 up to some record and round r after it (in round 1,
// records 0 to j-1 and no others). Returns r * kPerWriter + j, or -1 (with a
// failure) when the records are no such state: a copy of several moments.
long progress(const std::map<int, int>& rounds, int w) {
    if (rounds.empty()) return 0;
    const int high = rounds.begin()->second;
    int j = 0;
    for (const auto& [i, r] : rounds) {
        if (r == high && i == j) ++j;
        else if (r != high - 1) break;
    }
    int expected = 0;
    for (const auto& [i, r] : rounds) {
        const bool fits = i == expected && (i < j ? r == high : r == high - 1);
        if (!fits) {
            ADD_FAILURE() << "writer " << w << ": record " << i << " of round " << r << " does not fit (round " << high
                          << " up to record " << j << ")";
            return -1;
        }
        ++expected;
    }
    // Round 1 not finished: the records are only those added so far.
    if (high == 1 && expected == j) return j;
    if (expected != kPerWriter) {
        ADD_FAILURE() << "writer " << w << ": " << expected << " records in round " << high;
        return -1;
    }
    return static_cast<long>(high - 1) * kPerWriter + j;
}

// Four writers add and rewrite records while backups are taken, some with
// slices small enough that the writers come in between: every backup
// passes check -f and holds the records of one moment, and the moments of
// the backups follow the writers' progress in the order of their counters.
TEST_F(Backup, EveryCopyIsOneMomentOfFilesThatWritersChange) {
    make_file(dir.file("cust"), 4, nullptr, "64,0,1", "1,0,7,0");
    for (int w = 0; w < kWriters; ++w)
        for (int r = 1; r <= kRounds; ++r) {
            std::string seq;
            for (int i = 0; i < kPerWriter; ++i) seq += record(w, i, r);
            write_file(dir.file("w" + std::to_string(w) + "." + std::to_string(r)), seq);
        }
    std::vector<pid_t> writers;
    for (int w = 0; w < kWriters; ++w) writers.push_back(start_writer(w));

    struct Moment {
        unsigned long counter;
        std::vector<long> progress;
    };
    std::vector<Moment> moments;
    int refused = 0, sliced = 0, again = 0;
    for (int n = 0; moments.size() < 20 && n < 200; ++n) {
        // Every other backup reads 16 kilobytes per hold: several holds.
        std::vector<std::string> args = {"-backup", "-o"};
        if (n % 2 == 1) args.insert(args.end(), {"-s", "16"});
        args.insert(args.end(), {"cust", "copy"});
        auto b = run_tessu(args, here());
        if (b.status == 1 && b.err == "cust: changed during each of 20 passes; no backup made\n") {
            ++refused;
            continue;
        }
        ASSERT_EQ(b.status, 0) << b.err;
        unsigned long counter = 0;
        ASSERT_EQ(std::sscanf(b.out.c_str(), "backup: cust copied to copy at update counter %lu", &counter), 1) << b.out;
        auto check = run_tessu({"-check", "-f", "copy"}, here());
        ASSERT_EQ(check.status, 0) << "backup " << n << ": " << check.out << check.err;
        auto unload = run_tessu({"-unload", "copy", "copy.seq"}, here());
        ASSERT_EQ(unload.status, 0) << unload.err;
        const std::string bytes = read_file(dir.file("copy.seq"));
        ASSERT_EQ(bytes.size() % kRecord, 0u);
        std::vector<std::map<int, int>> rounds(kWriters);
        for (std::size_t at = 0; at < bytes.size(); at += kRecord) {
            const int w = bytes[at] - 'a';
            ASSERT_TRUE(w >= 0 && w < kWriters) << bytes.substr(at, kRecord);
            rounds[w][std::stoi(bytes.substr(at + 1, 6))] = std::stoi(bytes.substr(at + 7, 4));
            ASSERT_EQ(bytes.substr(at, kRecord), record(w, std::stoi(bytes.substr(at + 1, 6)),
                                                       std::stoi(bytes.substr(at + 7, 4))));
        }
        Moment m{counter, {}};
        for (int w = 0; w < kWriters; ++w) {
            m.progress.push_back(progress(rounds[w], w));
            ASSERT_GE(m.progress.back(), 0) << "backup " << n << " at counter " << counter;
        }
        moments.push_back(m);
        sliced += n % 2;
        again += b.out.find(" 1 passes)") == std::string::npos;
    }
    write_file(dir.file("stop"), "");
    for (pid_t pid : writers) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(dir.file("w0.err"));
    }
    ASSERT_EQ(moments.size(), 20u) << refused << " refused";
    // A later counter is a later moment: no writer is behind where it was.
    std::sort(moments.begin(), moments.end(), [](const Moment& a, const Moment& b) { return a.counter < b.counter; });
    int distinct = 1;
    for (std::size_t i = 1; i < moments.size(); ++i) {
        if (moments[i].counter != moments[i - 1].counter) ++distinct;
        for (int w = 0; w < kWriters; ++w)
            EXPECT_GE(moments[i].progress[w], moments[i - 1].progress[w]) << "writer " << w << " at counter "
                                                                          << moments[i].counter;
    }
    // The writers kept writing while the backups were taken. (A copy read in
    // several holds is made only while no writer comes in between; the ones
    // refused were started again 20 times and found a change each time.)
    EXPECT_GE(distinct, 10);
    RecordProperty("refused", refused);
    RecordProperty("sliced", sliced);
    RecordProperty("passed_again", again);
}

// The copy of a still file is the file: every version, every segment file,
// with the user count of the source's open programs left behind.
TEST_F(Backup, CopiesEveryVersionAndClearsTheUserCount) {
    for (int version : {2, 3, 4}) {
        const std::string name = "v" + std::to_string(version);
        make_file(dir.file(name), version, nullptr, "64,20,2", "1,0,7,0,1,1,4,7");
        std::vector<std::string> records;
        for (int i = 0; i < 500; ++i) records.push_back(record(i % 3, i, i % 7).substr(0, 20 + i % 44));
        write_records(dir.file(name), records);
        chmod(dir.file(name).c_str(), 0640);
        // A program that still has the file open for writing.
        patch(dir.file(name), version == 4 ? 78 : version == 3 ? 66 : 126, {0, 1});
        auto b = run_tessu({"-backup", "-s", "1", name, name + "-bk"}, here());
        ASSERT_EQ(b.status, 0) << b.err;
        EXPECT_EQ(b.err, "");
        auto check = run_tessu({"-check", "-f", name + "-bk"}, here());
        EXPECT_EQ(check.status, 0) << name << ": " << check.out << check.err;
        for (const std::string& n : {name, name + "-bk"}) {
            auto u = run_tessu({"-unload", n, n + ".seq"}, here());
            ASSERT_EQ(u.status, 0) << u.err;
        }
        EXPECT_EQ(read_file(dir.file(name + "-bk.seq")), read_file(dir.file(name + ".seq"))) << name;
        struct stat st;
        ASSERT_EQ(stat(dir.file(name + "-bk").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u) << name;
        if (version == 4) {
            EXPECT_EQ(read_file(dir.file(name + "-bk.tix")), read_file(dir.file(name + ".tix")));
        }
    }
}

// An existing destination is replaced only with -o, keeping its mode; the
// source itself, or one of its segment files, is never a destination.
TEST_F(Backup, RefusesWhatItMustNotReplace) {
    make_file(dir.file("cust"), 4, nullptr, "64,0,1", "1,0,7,0");
    write_records(dir.file("cust"), {record(0, 1, 1), record(0, 2, 1)});
    write_file(dir.file("old"), "an older backup");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    for (const Case& c : std::vector<Case>{
             {{"-backup", "cust", "old"}, 255, "cust: old exists already; it is not replaced (-o backs up into its place)\n"},
             {{"-backup", "-o", "cust", "cust"}, 255, "cust: cust is a file of the indexed file itself; no backup made\n"},
             {{"-backup", "-o", "cust", "cust.tix"}, 255,
              "cust: cust.tix is a file of the indexed file itself; no backup made\n"},
             {{"-backup", "cust", "cust.bak"}, 255,
              "cust: cust.tix is a file of the indexed file itself; no backup made\n"},
             {{"-backup", "missing", "new"}, 255, "missing: No such file\n"},
         }) {
        auto r = run_tessu(c.args, here());
        EXPECT_EQ(r.status, c.status) << c.args[2];
        EXPECT_EQ(r.err, c.err) << c.args[2];
        EXPECT_EQ(r.out, "") << c.args[2];
    }
    EXPECT_EQ(read_file(dir.file("old")), "an older backup");
    EXPECT_FALSE(exists(dir.file("new")));
    // Nothing is left behind under a temporary name.
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.push_back(e.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"cust", "cust.tix", "old"}));

    chmod(dir.file("old").c_str(), 0604);
    auto r = run_tessu({"-backup", "-o", "cust", "old"}, here());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, 45), "backup: cust copied to old at update counter ");
    struct stat st;
    ASSERT_EQ(stat(dir.file("old").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0604u);
    auto u = run_tessu({"-unload", "old", "-"}, here());
    EXPECT_EQ(u.out, record(0, 1, 1) + record(0, 2, 1));
}

}  // namespace
}  // namespace tessel

namespace tessel {
namespace {

// check -f of a file that other programs have open for writing checks a
// copy of one moment: beside four writers it never reports damage, and it
// says that it saw one state.
TEST_F(Backup, CheckBesideWritersSeesOneStateAndNoFalseDamage) {
    make_file(dir.file("cust"), 4, nullptr, "64,0,1", "1,0,7,0");
    for (int w = 0; w < kWriters; ++w)
        for (int r = 1; r <= kRounds; ++r) {
            std::string seq;
            for (int i = 0; i < kPerWriter; ++i) seq += record(w, i, r);
            write_file(dir.file("w" + std::to_string(w) + "." + std::to_string(r)), seq);
        }
    std::vector<pid_t> writers;
    for (int w = 0; w < kWriters; ++w) writers.push_back(start_writer(w, true));
    RunOptions o = here();
    o.env["TMPDIR"] = dir.path().string();
    int moments = 0;
    // At least 40 checks, and on until 10 of them met the writers at work
    // (a slow build, a sanitizer one, meets them between their runs more
    // often; the writers go on until stopped): a bound keeps a machine that
    // never lets them overlap finite.
    for (int n = 0; n < 400 && (n < 40 || moments < 10); ++n) {
        auto c = run_tessu({"-check", "-f", "cust"}, o);
        // Between two of a writer's runs nobody may have the file open: the
        // file itself is checked then, held against writers. The user count
        // is the one the header had when the check first looked, a moment
        // before it opened the file or its copy.
        EXPECT_EQ(c.err, "") << c.out;
        const std::string head = "cust: open in other programs; checked as one state, at update counter ";
        std::string rest = c.out;
        if (rest.compare(0, head.size(), head) == 0) {
            rest = rest.substr(rest.find('\n') + 1);
            ++moments;
        }
        if (rest.empty()) EXPECT_EQ(c.status, 0);
        else EXPECT_EQ(c.status, 2) << c.out;
        EXPECT_TRUE(rest.empty() || rest == "cust: non-zero user count\n") << c.out;
    }
    write_file(dir.file("stop"), "");
    for (pid_t pid : writers) waitpid(pid, nullptr, 0);
    EXPECT_GE(moments, 10);
    // The copies are gone.
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(e.path().filename().string().find("tessu-check-"), std::string::npos) << e.path();
}

// Damage in a file that another program holds open is found in the copy,
// and named by the file's own name.
TEST_F(Backup, CheckBesideAWriterFindsRealDamage) {
    make_file(dir.file("cust"), 4, nullptr, "64,0,1", "1,0,7,0");
    write_records(dir.file("cust"), {record(0, 1, 1), record(0, 2, 1), record(0, 3, 1)});
    // Record 2's key, changed in the data: the index no longer matches.
    std::string data = read_file(dir.file("cust"));
    const std::size_t at = data.find(record(0, 2, 1));
    ASSERT_NE(at, std::string::npos);
    data[at + 6] = '9';
    write_file(dir.file("cust"), data);
    // A writer that has the file open and waits for its input.
    ASSERT_EQ(mkfifo(dir.file("in").c_str(), 0600), 0);
    const pid_t writer = testing_support::start_tessu({"-load", "-l", "in", "cust"}, dir.path().string(),
                                                      dir.file("load.out"), dir.file("load.err"));
    const int fifo = open(dir.file("in").c_str(), O_WRONLY);
    ASSERT_GE(fifo, 0);
    RunOptions o = here();
    o.env["TMPDIR"] = dir.path().string();
    // Until the writer has opened the file, the check may see it closed.
    testing_support::RunResult c;
    for (int n = 0; n < 100; ++n) {
        c = run_tessu({"-check", "-f", "cust"}, o);
        if (c.out.find("open in other programs") != std::string::npos) break;
        usleep(20000);
    }
    close(fifo);
    testing_support::wait_tessu(writer);
    EXPECT_EQ(c.status, 3) << c.out << c.err;
    EXPECT_NE(c.out.find("cust: open in other programs; checked as one state"), std::string::npos) << c.out;
    EXPECT_NE(c.err.find("cust: key 0: the index does not match the records"), std::string::npos) << c.err;
    EXPECT_NE(c.err.find("cust: the file needs a rebuild (tessu -rebuild cust)"), std::string::npos) << c.err;
}

// Names read from a file on standard input: every one is checked, also
// after one whose copy was made by a child process (which shares the
// input's offset).
TEST_F(Backup, CheckOfNamesFromAFileGoesOnAfterACopy) {
    for (const char* name : {"a", "b", "c"}) make_file(dir.file(name), 4, nullptr, "64,0,1", "1,0,7,0");
    write_records(dir.file("b"), {record(0, 1, 1)});
    patch(dir.file("b"), 88, {0, 9});   // b: broken code 9
    FCB* writer = ix_open(dir.file("a").c_str(), OM_IO);
    ASSERT_NE(writer, nullptr);
    write_file(dir.file("list"), "a\nb\nc\n");
    RunOptions o = here();
    o.env["TMPDIR"] = dir.path().string();
    auto r = testing_support::run_program(
        {"/bin/sh", "-c", "\"$0\" -check -f < list", testing_support::tessu_binary()}, o);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "a: open in other programs; checked as one state, at update counter 1\na: non-zero user count\n");
    EXPECT_EQ(r.err, "b: File broken (code 9)\n");
    EXPECT_EQ(ix_close(writer), 1);
}

}  // namespace
}  // namespace tessel
