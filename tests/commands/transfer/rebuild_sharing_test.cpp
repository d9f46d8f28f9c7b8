// Rebuilds beside shared writers: real processes add records to a shared
// file (tessu -load -l, or a COBOL program with OPEN I-O) while others
// rebuild it again and again. A writer that ends with status 0 has had its
// records acknowledged; every one of them must be in the final file, which
// must be sound. A writer may only be refused at its open (the rebuild
// holds the file: "File locked", status 61), never fail in any other way.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cobol/cobol_harness.h"
#include "harness/run_tessu.h"
#include "harness/temp_dir.h"

namespace {

using testing_support::read_file;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::run_tessu;
using testing_support::TempDir;
using testing_support::write_file;

struct RaceCase {
    const char* name;
    int version;
    bool spool;   // rebuild -s: the file is made again in place from a spool
    bool cobol;   // the writers are COBOL programs (OPEN I-O, WRITE, CLOSE)
};

std::string key_of(int k) {
    char key[16];
    std::snprintf(key, sizeof key, "%08d", k);
    return key;
}

class RebuildBesideWriters : public ::testing::TestWithParam<RaceCase> {};

TEST_P(RebuildBesideWriters, EveryAcknowledgedRecordIsInTheFinalFile) {
    const RaceCase& c = GetParam();
    if (c.cobol) REQUIRE_COBOL();
    TempDir dir;
    RunOptions o;
    o.cwd = dir.path().string();
    constexpr int kBase = 300, kBatch = 20;
    std::vector<std::string> expected;
    for (int k = 0; k < kBase; ++k) expected.push_back(key_of(k));
    std::string program;
    const std::map<std::string, std::string> cobol_env = {{"SHARED_VERSION", std::to_string(c.version)}};
    if (c.cobol) {
        std::string errors;
        program = testing_support::compile_cobol(dir, "batchwriter", &errors);
        ASSERT_NE(program, "") << errors;
        const RunResult made = testing_support::run_cobol(dir, program, {"make", std::to_string(kBase)}, cobol_env);
        ASSERT_EQ(made.status, 0) << made.out << made.err;
    } else {
        write_file(dir.file("list"), "SHARED,1,1,1,0,0;40,8,1;1,0,8,0\n");
        ASSERT_EQ(run_tessu({"-gen", "-" + std::to_string(c.version), "list", "."}, o).status, 0);
        std::string base;
        for (const std::string& key : expected) base += key + " base\n";
        write_file(dir.file("base.txt"), base);
        ASSERT_EQ(run_tessu({"-load", "-t", "base.txt", "SHARED"}, o).status, 0);
    }

    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::vector<std::string> faults;
    auto fault = [&](const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex);
        faults.push_back(what);
        stop = true;
    };

    // One batch of new records: 0 written (acknowledged), 1 refused at its
    // open (tried again), 2 any other end (a fault).
    auto write_batch = [&](int w, int first) {
        if (c.cobol) {
            const RunResult r = testing_support::run_cobol(
                dir, program, {"add", std::to_string(first), std::to_string(kBatch)}, cobol_env);
            if (r.status == 0 && r.out.empty() && r.err.empty()) return 0;
            if (r.status == 2 && r.out.empty() && r.err.empty()) return 1;
            fault("program: status " + std::to_string(r.status) + ": " + r.out + r.err);
            return 2;
        }
        const std::string batch_name = "batch" + std::to_string(w) + ".txt";
        std::string batch;
        for (int i = 0; i < kBatch; ++i) batch += key_of(first + i) + " new\n";
        write_file(dir.file(batch_name), batch);
        const RunResult r = run_tessu({"-load", "-tl", batch_name, "SHARED"}, o);
        if (r.status == 0) return 0;
        if (r.err == "SHARED: File locked\n") return 1;
        fault("load: status " + std::to_string(r.status) + ": " + r.err);
        return 2;
    };

    // Two writers, each adding batches of new keys in a range of its own.
    std::vector<std::string> acknowledged[2];
    auto writer = [&](int w) {
        for (int n = 0; !stop; n += kBatch) {
            const int first = (w + 1) * 1000000 + n;
            int result;
            while ((result = write_batch(w, first)) == 1 && !stop)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (result != 0) return;
            for (int i = 0; i < kBatch; ++i) acknowledged[w].push_back(key_of(first + i));
        }
    };

    // Rebuilds until 20 of them replaced the file (status 1: a writer had it
    // open and the rebuild was refused); at most 60 seconds.
    int replaced = 0, refused = 0;
    auto rebuilder = [&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!stop && replaced < 20 && std::chrono::steady_clock::now() < deadline) {
            std::vector<std::string> args = {"-rebuild", "-a"};
            if (c.spool) {
                std::remove(dir.file("spool").c_str());
                args.insert(args.end(), {"-s", "spool"});
            }
            args.push_back("SHARED");
            const RunResult r = run_tessu(args, o);
            if (r.status == 0) {
                ++replaced;
            } else if (r.status == 1 && r.err == "SHARED: File locked\n") {
                ++refused;
            } else {
                fault("rebuild: status " + std::to_string(r.status) + ": " + r.err);
            }
            // A pause lets the writers in between the rebuilds as well.
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
        stop = true;
    };

    std::thread w0(writer, 0), w1(writer, 1), rb(rebuilder);
    rb.join();
    w0.join();
    w1.join();
    for (const std::string& f : faults) ADD_FAILURE() << f;
    EXPECT_GT(replaced, 0);
    EXPECT_GT(acknowledged[0].size() + acknowledged[1].size(), 0u);

    const RunResult check = run_tessu({"-check", "-f", "SHARED"}, o);
    EXPECT_EQ(check.status, 0) << check.err;
    ASSERT_EQ(run_tessu({"-unload", "-t", "SHARED", "final.txt"}, o).status, 0);

    // The keys in the file are exactly those written with status 0, in
    // order, each once.
    for (const auto& keys : acknowledged) expected.insert(expected.end(), keys.begin(), keys.end());
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> got;
    std::istringstream lines(read_file(dir.file("final.txt")));
    for (std::string line; std::getline(lines, line);) got.push_back(line.substr(0, 8));
    std::vector<std::string> missing;
    std::set_difference(expected.begin(), expected.end(), got.begin(), got.end(), std::back_inserter(missing));
    EXPECT_EQ(missing.size(), 0u) << missing.size() << " of " << expected.size()
                                  << " acknowledged records lost after " << replaced << " rebuilds ("
                                  << refused << " refused), first: " << (missing.empty() ? "" : missing.front());
    EXPECT_TRUE(got == expected) << "the file holds records that were never acknowledged, or repeats one";
}

INSTANTIATE_TEST_SUITE_P(Writers, RebuildBesideWriters,
                         ::testing::Values(RaceCase{"Version2", 2, false, false},
                                           RaceCase{"Version3", 3, false, false},
                                           RaceCase{"Version4", 4, false, false},
                                           RaceCase{"Version4Spool", 4, true, false},
                                           RaceCase{"Version2Cobol", 2, false, true},
                                           RaceCase{"Version4Cobol", 4, false, true}),
                         [](const ::testing::TestParamInfo<RaceCase>& info) { return info.param.name; });

}  // namespace
