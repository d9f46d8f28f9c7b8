// A shared writer killed between the block writes of its insertions and
// rewrites: node splits at every level, new roots, records that move, the
// header. A child process writes records into a shared file, then rewrites
// some of them longer (they move, and their alternate key changes), and ends
// as if killed before its n-th block write, for every n of the whole run.
// After each stop every record written before is found by every read path
// with its old or its new value, nothing reports the file broken, and the
// header counts the records found or, while a record was being written,
// that one more.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/format/engine_switches.h"
#include "engine/indexed_file.h"
#include "engine/records/record_internal.h"
#include "engine/storage/errors.h"
#include "engine/tree/verifier.h"
#include "harness/run_tessu.h"
#include "harness/temp_dir.h"
#include "platform/os_file.h"

namespace tessel {
namespace {

namespace fs = std::filesystem;
using testing_support::RunOptions;
using testing_support::run_tessu;
using testing_support::TempDir;

constexpr int kRecords = 24;
constexpr int kSize = 120;
constexpr int kLonger = 150;   // a rewritten record: it moves

// Key 0: 100 bytes that differ in their first bytes, so that a node holds
// four or five entries and splits come at every level; the records arrive
// in a scattered order. Key 1: 10 bytes with duplicates, three values; a
// rewritten record has a fourth and is longer.
std::string record(int i, bool rewritten = false) {
    const int n = (i * 17) % kRecords;
    std::string r(rewritten ? kLonger : kSize, 'R');
    char head[8];
    std::snprintf(head, sizeof head, "%03d", n);
    r.replace(0, 3, head);
    r.replace(3, 97, std::string(97, static_cast<char>('a' + n % 26)));
    std::snprintf(head, sizeof head, "D%d", rewritten ? 9 : n % 3);
    r.replace(100, 2, head);
    r.replace(102, 18, std::string(18, ' '));
    return r;
}

bool is_rewritten(int i) { return i % 3 == 1; }

const std::uint8_t* bytes(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

std::map<std::string, std::string> snapshot(const TempDir& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(dir.path()))
        files[e.path().string()] = testing_support::read_file(e.path().string());
    return files;
}

void restore(const TempDir& dir, const std::map<std::string, std::string>& files) {
    for (const auto& e : fs::directory_iterator(dir.path())) fs::remove(e.path());
    for (const auto& [path, content] : files) testing_support::write_file(path, content);
}

// Writes every record into the file opened shared, then rewrites every
// third, stopping before block write stop (-1: never). Sends the write count
// after each operation down fd.
[[noreturn]] void writer(const std::string& path, long stop, int fd) {
    platform_reset_faults();
    FCB* f = ix_open(path.c_str(), OM_IO);
    if (f == nullptr) ::_exit(3);
    platform_faults.exit_after_writes = stop;
    auto done = [&] {
        const long writes = platform_faults.writes;
        if (fd >= 0 && ::write(fd, &writes, sizeof writes) != static_cast<ssize_t>(sizeof writes)) ::_exit(5);
    };
    for (int i = 0; i < kRecords; ++i) {
        const std::string r = record(i);
        if (write_record(f, bytes(r), kSize) != 1) ::_exit(4);
        done();
    }
    for (int i = 0; i < kRecords; ++i) {
        if (!is_rewritten(i)) continue;
        const std::string r = record(i, true);
        if (rewrite_record(f, bytes(r), kLonger) != 1) ::_exit(4);
        done();
    }
    ::_exit(ix_close(f) == 1 ? 0 : 6);
}

// Runs the writer in a child; the write count after each record (the trial
// run) or nothing. Returns the child's exit status.
int run_writer(const std::string& path, long stop, std::vector<long>* ends) {
    int pipe_fds[2] = {-1, -1};
    if (ends != nullptr && ::pipe(pipe_fds) != 0) return -1;
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);
        writer(path, stop, pipe_fds[1]);
    }
    if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
    if (ends != nullptr) {
        long done = 0;
        while (::read(pipe_fds[0], &done, sizeof done) == static_cast<ssize_t>(sizeof done))
            ends->push_back(done);
        ::close(pipe_fds[0]);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Reads every record by key k, forward or backward: the records in key 0
// order (sorted for key 1, whose order is by duplicate value).
std::vector<std::string> read_all(FCB* f, int k, bool forward, std::string* error) {
    std::vector<std::string> records;
    std::string r(kLonger, forward ? '\0' : '\xff');
    std::uint8_t* buffer = reinterpret_cast<std::uint8_t*>(r.data());
    if (start_key(f, buffer, k, 0, forward ? 1 : 4) != 1) {
        if (ix_errno != IX_NOTFOUND) *error = "start: " + std::to_string(ix_errno) + "/" + std::to_string(ix_broken_code);
        return records;
    }
    for (;;) {
        const int got = forward ? read_next(f, buffer) : read_previous(f, buffer);
        if (got <= 0) {
            if (ix_errno != IX_NOTFOUND) *error = "read: " + std::to_string(ix_errno) + "/" + std::to_string(ix_broken_code);
            break;
        }
        records.push_back(r.substr(0, static_cast<std::size_t>(got)));
    }
    if (!forward) std::reverse(records.begin(), records.end());
    if (k != 0) std::sort(records.begin(), records.end());
    return records;
}

// The records as "017+" (key number, + when rewritten), for messages.
std::string brief(const std::vector<std::string>& records) {
    std::string s;
    for (const std::string& r : records) s += r.substr(0, 3) + (r.size() == kLonger ? "+ " : " ");
    return s;
}

// What a torn insertion may leave besides sound trees: header counts of
// nodes and bytes not yet written, and entries of a split node that its new
// left neighbour holds too (below the separator, where no search looks:
// records or child nodes reached twice), or the old and the new entry of a
// changed key during a rewrite.
bool tolerated(const std::string& error) {
    return error.find("header says") != std::string::npos ||
           error.find("referenced twice") != std::string::npos ||
           error.find("reached twice") != std::string::npos;
}

TEST(TornWrite, EveryStopOfASharedWriterLeavesEveryRecordFoundAndTheCountHighByAtMostOne) {
    // The operations in the writer's order: (record, rewritten).
    std::vector<std::pair<int, bool>> ops;
    for (int i = 0; i < kRecords; ++i) ops.emplace_back(i, false);
    for (int i = 0; i < kRecords; ++i) {
        if (is_rewritten(i)) ops.emplace_back(i, true);
    }

    for (int version : {2, 3, 4}) {
        SCOPED_TRACE("version " + std::to_string(version));
        TempDir dir;
        const std::string path = dir.file("T");
        ix_version = static_cast<std::int16_t>(version);
        ASSERT_EQ(ix_make(path.c_str(), nullptr, "1,1,1,0,0", "150,120,2", "1,0,100,0,1,1,10,100", nullptr), 1)
            << ix_errno;
        const auto empty = snapshot(dir);

        std::vector<long> ends;
        ASSERT_EQ(run_writer(path, -1, &ends), 0);
        ASSERT_EQ(ends.size(), ops.size());
        {
            // The complete run: sound, with height 3 on key 0 (splits of
            // leaves, of internal nodes and of two roots were walked).
            FCB* f = ix_open(path.c_str(), OM_INPUT);
            ASSERT_NE(f, nullptr);
            testing_support::TreeReport report = testing_support::verify_index(*f);
            EXPECT_TRUE(report.errors.empty()) << report.summary();
            if (version != 2) {
                EXPECT_GE(f->keys[0].height, 3);
            }
            EXPECT_EQ(f->hdr.record_count, static_cast<std::uint32_t>(kRecords));
            ix_close(f);
        }

        int count_high = 0;
        for (long stop = 0; stop < ends.back(); ++stop) {
            SCOPED_TRACE("stopped before write " + std::to_string(stop + 1));
            restore(dir, empty);
            ASSERT_EQ(run_writer(path, stop, nullptr), 137);
            const std::size_t done = static_cast<std::size_t>(
                std::count_if(ends.begin(), ends.end(), [&](long e) { return e <= stop; }));
            // Each record's value after the operations done, and the value
            // the operation cut short may have left instead.
            std::map<std::string, std::string> want;
            std::string pending_key, pending_value;
            for (std::size_t o = 0; o < ops.size() && o <= done; ++o) {
                const std::string r = record(ops[o].first, ops[o].second);
                if (o < done) {
                    want[r.substr(0, 100)] = r;
                } else {
                    pending_key = r.substr(0, 100);
                    pending_value = r;
                }
            }

            ix_force = 0;   // every damage check of the open, as check applies them
            FCB* f = ix_open(path.c_str(), OM_INPUT | OM_DENY_WRITE);
            ix_force = 1;
            ASSERT_NE(f, nullptr) << ix_errno << "/" << ix_broken_code;
            // Each read path finds every record of the operations done with
            // its last value; the operation cut short is not seen, or seen
            // done (by the keys it reached).
            std::map<std::string, std::string> after = want;
            if (!pending_key.empty()) after[pending_key] = pending_value;
            auto as_map = [](const std::vector<std::string>& records) {
                std::map<std::string, std::string> m;
                for (const std::string& r : records) m[r.substr(0, 100)] = r;
                return m;
            };
            std::string error;
            const std::vector<std::string> found = read_all(f, 0, true, &error);
            ASSERT_EQ(error, "");
            EXPECT_EQ(as_map(found).size(), found.size()) << "a key read twice: " << brief(found);
            EXPECT_TRUE(as_map(found) == want || as_map(found) == after)
                << brief(found) << "found, " << done << " operations done";
            for (int k : {0, 1}) {
                for (bool forward : {true, false}) {
                    if (k == 0 && forward) continue;
                    std::vector<std::string> other = read_all(f, k, forward, &error);
                    EXPECT_EQ(error, "") << "key " << k;
                    // A rewrite cut short may show a changed alternate key
                    // twice, under its old and its new value.
                    if (k == 1) other.erase(std::unique(other.begin(), other.end()), other.end());
                    EXPECT_TRUE(as_map(other) == want || as_map(other) == after)
                        << "key " << k << (forward ? " forward: " : " backward: ") << brief(other);
                }
            }
            const std::uint32_t counted = f->hdr.record_count;
            EXPECT_TRUE(counted == found.size() || counted == found.size() + 1)
                << "header counts " << counted << ", " << found.size() << " found";
            count_high += counted == found.size() + 1;
            testing_support::TreeReport report = testing_support::verify_index(*f);
            for (const std::string& e : report.errors) EXPECT_TRUE(tolerated(e)) << e;
            ix_close(f);

            // check -f says that a writer did not close, and whether what it
            // left is whole: a record the header counts but an index lacks
            // (or one in the data that no index holds yet), a split cut short,
            // counts not yet written are reported, with the advice to
            // rebuild. (At every eighth stop: the command's run costs more
            // than all of the above.)
            if (stop % 8 != 1) continue;   // stop 0: before the open raised the user count
            RunOptions in_dir;
            in_dir.cwd = dir.path().string();
            testing_support::RunResult check = run_tessu({"-check", "-f", "T"}, in_dir);
            EXPECT_EQ(check.out.rfind("T: non-zero user count\n", 0), 0u) << check.out;
            if (check.status == 2) {
                EXPECT_EQ(check.out, "T: non-zero user count\n");
                EXPECT_EQ(check.err, "");
                EXPECT_EQ(counted, found.size());
                EXPECT_TRUE(report.errors.empty()) << report.summary();
            } else {
                EXPECT_EQ(check.status, 3);
                const std::string advice = "T: the file needs a rebuild (tessu -rebuild T)\n";
                EXPECT_TRUE(check.err.size() > advice.size() &&
                            check.err.compare(check.err.size() - advice.size(), advice.size(), advice) == 0)
                    << check.err;
            }
            if (counted == found.size() + 1) {
                // The record being written is missing from the primary index.
                EXPECT_EQ(check.status, 3);
                EXPECT_TRUE(check.err.find("T: key 0: ") != std::string::npos ||
                            check.err.find("T: the index is damaged") != std::string::npos)
                    << check.err;
            }
        }
        // Stops inside an insertion leave the count one high.
        EXPECT_GT(count_high, kRecords);
    }
}

// The duplicate sequence counter: a writer stopped anywhere within its
// insertions, a node split writing the header again included, leaves the
// header's counter past the sequence number of every record in the file,
// so that the next record written gets a number no record holds. Key 1
// allows duplicates, so verify_file compares every record's number with
// the counter.
TEST(TornWrite, EveryStopOfASharedWriterLeavesTheSequenceCounterPastEveryRecord) {
    for (int version : {2, 3, 4}) {
        SCOPED_TRACE("version " + std::to_string(version));
        TempDir dir;
        const std::string path = dir.file("T");
        ix_version = static_cast<std::int16_t>(version);
        ASSERT_EQ(ix_make(path.c_str(), nullptr, "1,1,1,0,0", "150,120,2", "1,0,100,0,1,1,10,100", nullptr), 1)
            << ix_errno;
        const auto empty = snapshot(dir);
        std::vector<long> ends;
        ASSERT_EQ(run_writer(path, -1, &ends), 0);
        ASSERT_GE(ends.size(), static_cast<std::size_t>(kRecords));
        int sequence_faults = 0;
        // Every stop up to the end of the last insertion.
        for (long stop = 0; stop < ends[kRecords - 1]; ++stop) {
            SCOPED_TRACE("stopped before write " + std::to_string(stop + 1));
            restore(dir, empty);
            ASSERT_EQ(run_writer(path, stop, nullptr), 137);
            ix_force = 0;
            FCB* f = ix_open(path.c_str(), OM_INPUT | OM_DENY_WRITE);
            ix_force = 1;
            ASSERT_NE(f, nullptr) << ix_errno << "/" << ix_broken_code;
            VerifyReport report;
            ASSERT_EQ(verify_file(f, -1, &report), 1) << ix_errno;
            const bool records_end_past_header =
                std::any_of(report.findings.begin(), report.findings.end(),
                            [](const VerifyFinding& v) { return v.fault == VF_APPEND; });
            for (const VerifyFinding& v : report.findings) {
                if (v.fault != VF_SEQUENCE) continue;
                // Version 4 walks the written space to its end: a record a
                // writer wrote past the header's append position, stopped
                // before the header took it, is none of the file's (the next
                // write goes there; the walk reports where the records end).
                if (!address_before(v.at, f->hdr.append_pos)) {
                    EXPECT_TRUE(records_end_past_header);
                    continue;
                }
                ++sequence_faults;
                ADD_FAILURE() << "record at " << v.at.offset << " has sequence number " << v.found
                              << ", the header's counter is " << v.expected;
            }
            ix_close(f);
        }
        EXPECT_EQ(sequence_faults, 0);
    }
}

}  // namespace
}  // namespace tessel
