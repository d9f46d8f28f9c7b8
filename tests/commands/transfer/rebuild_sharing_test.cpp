// Rebuilds beside shared writers: real tessu processes load records into a
// shared file (-load -l) while others rebuild it again and again. A load
// that ends with status 0 has had its records acknowledged; every one of
// them must be in the final file, which must be sound. A load may only be
// refused at its open ("File locked": the rebuild holds the file), never
// fail in any other way.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
};

std::string key_line(int k, const char* value) {
    char line[64];
    std::snprintf(line, sizeof line, "%08d %s\n", k, value);
    return line;
}

class RebuildBesideWriters : public ::testing::TestWithParam<RaceCase> {};

TEST_P(RebuildBesideWriters, EveryAcknowledgedRecordIsInTheFinalFile) {
    const RaceCase& c = GetParam();
    TempDir dir;
    RunOptions o;
    o.cwd = dir.path().string();
    write_file(dir.file("list"), "SHARED,1,1,1,0,0;40,8,1;1,0,8,0\n");
    ASSERT_EQ(run_tessu({"-gen", "-" + std::to_string(c.version), "list", "."}, o).status, 0);
    std::string base;
    for (int k = 0; k < 300; ++k) base += key_line(k, "base");
    write_file(dir.file("base.txt"), base);
    ASSERT_EQ(run_tessu({"-load", "-t", "base.txt", "SHARED"}, o).status, 0);

    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::vector<std::string> faults;
    auto fault = [&](const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex);
        faults.push_back(what);
        stop = true;
    };

    // Two writers, each loading batches of new keys in a range of its own.
    std::string acknowledged[2];
    int loads[2] = {0, 0};
    auto writer = [&](int w) {
        const std::string batch_name = "batch" + std::to_string(w) + ".txt";
        for (int n = 0; !stop; n += 20) {
            std::string batch;
            for (int i = 0; i < 20; ++i) batch += key_line((w + 1) * 1000000 + n + i, "new");
            write_file(dir.file(batch_name), batch);
            for (;;) {
                const RunResult r = run_tessu({"-load", "-tl", batch_name, "SHARED"}, o);
                if (r.status == 0) {
                    acknowledged[w] += batch;
                    ++loads[w];
                    break;
                }
                if (r.err != "SHARED: File locked\n") {
                    fault("load: status " + std::to_string(r.status) + ": " + r.err);
                    return;
                }
                if (stop) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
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
    EXPECT_GT(loads[0] + loads[1], 0);

    const RunResult check = run_tessu({"-check", "-f", "SHARED"}, o);
    EXPECT_EQ(check.status, 0) << check.err;
    ASSERT_EQ(run_tessu({"-unload", "-t", "SHARED", "final.txt"}, o).status, 0);

    // The records in the file are exactly those loaded with status 0, in key
    // order, each once.
    std::vector<std::string> expected, missing;
    std::istringstream all(base + acknowledged[0] + acknowledged[1]);
    for (std::string line; std::getline(all, line);) expected.push_back(line + "\n");
    std::sort(expected.begin(), expected.end());
    std::string want;
    for (const std::string& line : expected) want += line;
    const std::string got = read_file(dir.file("final.txt"));
    std::set<std::string> present;
    std::istringstream lines(got);
    for (std::string line; std::getline(lines, line);) present.insert(line + "\n");
    for (const std::string& line : expected)
        if (present.count(line) == 0) missing.push_back(line);
    EXPECT_EQ(missing.size(), 0u) << missing.size() << " of " << expected.size()
                                  << " acknowledged records lost after " << replaced
                                  << " rebuilds (" << refused << " refused), first: "
                                  << (missing.empty() ? "" : missing.front());
    EXPECT_TRUE(got == want) << "the file holds records that were never acknowledged, or in the wrong order";
}

INSTANTIATE_TEST_SUITE_P(Versions, RebuildBesideWriters,
                         ::testing::Values(RaceCase{"Version2", 2, false}, RaceCase{"Version3", 3, false},
                                           RaceCase{"Version4", 4, false},
                                           RaceCase{"Version4Spool", 4, true}),
                         [](const ::testing::TestParamInfo<RaceCase>& info) { return info.param.name; });

}  // namespace
