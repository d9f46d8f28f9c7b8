// Files shared by COBOL programs and tessu: a file that a program wrote
// checks sound and unloads to its records; a file that tessu made and loaded
// reads correctly by every key in a program; a program killed while writing
// leaves a file that check reports and rebuild makes sound, with every
// record written before the kill.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cobol/cobol_harness.h"

using testing_support::compile_cobol;
using testing_support::read_file;
using testing_support::run_cobol;
using testing_support::run_tessu;
using testing_support::start_cobol;
using testing_support::TempDir;
using testing_support::wait_cobol;
using testing_support::write_file;

namespace {

constexpr std::size_t kRecord = 40;

// n records of 40 bytes in scrambled id order: id 6 (starting "000"), city 8
// (7 values), name 10, the rest 16 bytes with binary bytes in them.
std::vector<std::string> make_records(int n) {
    const char* cities[] = {"OSLO    ", "PARIS   ", "ROME    ", "LIMA    ",
                            "BERN    ", "KYIV    ", "ACCRA   "};
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
        const int id = (i * 7919) % 1000;   // a permutation of 0..999 for n <= 1000
        char head[32];
        std::snprintf(head, sizeof head, "000%03d", id);
        std::string r = head;
        r += cities[(i * 5) % 7];
        char name[16];
        std::snprintf(name, sizeof name, "N%02d%-7s", (i * 13) % 50, "x");
        r += name;
        std::string rest(16, ' ');
        rest[0] = static_cast<char>(i % 256);
        rest[1] = '\0';
        rest[2] = '\n';
        rest[3] = static_cast<char>(0xFF);
        r += rest;
        out.push_back(r);
    }
    return out;
}

std::string joined(const std::vector<std::string>& records) {
    std::string s;
    for (const std::string& r : records) s += r;
    return s;
}

// The records in the order of key k: 0 id; 1 city, equal cities in the
// order written; 2 name then id.
std::vector<std::string> by_key(std::vector<std::string> records, int k) {
    auto key = [k](const std::string& r) {
        if (k == 0) return r.substr(0, 6);
        if (k == 1) return r.substr(6, 8);
        return r.substr(14, 10) + r.substr(0, 6);
    };
    std::stable_sort(records.begin(), records.end(),
                     [&](const std::string& a, const std::string& b) { return key(a) < key(b); });
    return records;
}

}  // namespace

TEST(CobolInterop, AFileWrittenByAProgramChecksSoundAndUnloadsToItsRecords) {
    REQUIRE_COBOL();
    TempDir dir;
    std::string errors;
    const std::string interop = compile_cobol(dir, "interop", &errors);
    ASSERT_NE(interop, "") << errors;
    const auto records = make_records(600);
    write_file(dir.file("in.seq"), joined(records));
    auto load = run_cobol(dir, interop, {"load", "in.seq"});
    ASSERT_EQ(load.status, 0) << load.out << load.err;

    auto check = run_tessu({"-check", "-f", dir.file("interop.dat")});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    auto unload = run_tessu({"-unload", dir.file("interop.dat"), dir.file("out.seq")});
    ASSERT_EQ(unload.status, 0) << unload.err;
    EXPECT_EQ(read_file(dir.file("out.seq")), joined(by_key(records, 0)));
    // The description tessu sees is the program's: 40-byte records, three
    // keys, the city key with duplicates, the name key in two parts.
    auto info = run_tessu({"-info", "-k", dir.file("interop.dat")});
    EXPECT_NE(info.out.find("40"), std::string::npos) << info.out;
}

TEST(CobolInterop, AFileMadeAndLoadedByTessuReadsByEveryKey) {
    REQUIRE_COBOL();
    TempDir dir;
    std::string errors;
    const std::string interop = compile_cobol(dir, "interop", &errors);
    ASSERT_NE(interop, "") << errors;
    const auto records = make_records(500);
    write_file(dir.file("in.seq"), joined(records));
    write_file(dir.file("files.lst"), "interop.dat,1,1,1,0,0;40,40,3;1,0,6,0,1,1,8,6,2,0,10,14,6,0\n");
    auto gen = run_tessu({"-gen", dir.file("files.lst"), dir.path().string()});
    ASSERT_EQ(gen.status, 0) << gen.out << gen.err;
    auto load = run_tessu({"-load", dir.file("in.seq"), dir.file("interop.dat")});
    ASSERT_EQ(load.status, 0) << load.out << load.err;

    for (int k = 0; k < 3; ++k) {
        const std::string out = "by" + std::to_string(k) + ".seq";
        auto r = run_cobol(dir, interop, {"read", std::to_string(k), out});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(read_file(dir.file(out)), joined(by_key(records, k))) << "key " << k;
    }
    auto find = run_cobol(dir, interop, {"find", "in.seq"});
    EXPECT_EQ(find.out, "found 000500 000500 000500\n");
}

// A program writing in I-O mode is killed; check reports the file (status 2
// or 3), rebuild makes it sound, and it holds every record of the rounds
// finished before the kill and the records of the last round in the order
// written (the one being written at the kill may be missing).
TEST(CobolInterop, AKilledWriterLeavesAFileThatRebuildMakesSound) {
    REQUIRE_COBOL();
    TempDir dir;
    std::string errors;
    const std::string interop = compile_cobol(dir, "interop", &errors);
    ASSERT_NE(interop, "") << errors;
    const auto records = make_records(400);
    write_file(dir.file("in.seq"), joined(records));
    ASSERT_EQ(run_cobol(dir, interop, {"load", "in.seq"}).status, 0);

    const int pid = start_cobol(dir, interop, {"slow", "in.seq"}, dir.file("slow.out"));
    // Let it write a few rounds.
    for (int i = 0; i < 600; ++i) {
        std::error_code ec;
        auto size = std::filesystem::file_size(dir.file("interop.dat"), ec);
        if (!ec && size > 400 * 60 * 4) break;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    EXPECT_EQ(wait_cobol(pid), 128 + SIGKILL);

    auto check = run_tessu({"-check", dir.file("interop.dat")});
    EXPECT_TRUE(check.status == 2 || check.status == 3) << check.status << check.out << check.err;
    auto rebuild = run_tessu({"-rebuild", "-a", dir.file("interop.dat")});
    EXPECT_LE(rebuild.status, 2) << rebuild.err;
    auto sound = run_tessu({"-check", "-f", dir.file("interop.dat")});
    EXPECT_EQ(sound.status, 0) << sound.out << sound.err;
    ASSERT_EQ(run_tessu({"-unload", dir.file("interop.dat"), dir.file("out.seq")}).status, 0);

    // Group the records by round (the first three bytes of the id).
    const std::string all = read_file(dir.file("out.seq"));
    ASSERT_EQ(all.size() % kRecord, 0u);
    std::map<std::string, std::set<std::string>> rounds;
    for (std::size_t at = 0; at < all.size(); at += kRecord) {
        std::string r = all.substr(at, kRecord);
        std::string round = r.substr(0, 3);
        r.replace(0, 3, "000");
        rounds[round].insert(r);
    }
    ASSERT_GE(rounds.size(), 2u) << "the writer was killed before it wrote a round";
    const std::set<std::string> input(records.begin(), records.end());
    const std::string last = rounds.rbegin()->first;
    for (const auto& [round, got] : rounds) {
        if (round != last) {
            EXPECT_EQ(got, input) << "round " << round;
            continue;
        }
        // The last round: the first j records of the input, in input order.
        std::size_t j = 0;
        while (j < records.size() && got.count(records[j])) ++j;
        EXPECT_EQ(j, got.size()) << "round " << round << " is not a prefix of the input";
    }
}
