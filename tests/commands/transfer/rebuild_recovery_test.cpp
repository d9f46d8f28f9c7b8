// The default rebuild on files with one kind of damage each: every record
// whose bytes are intact comes back, none twice and nothing that is not a
// record, and the report says what was passed over.
#include <gtest/gtest.h>
#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "commands/inspect/probe.h"
#include "commands/transfer/recovery_readers.h"
#include "engine/file/file_fixture.h"
#include "engine/format/engine_switches.h"
#include "engine/format/header.h"
#include "engine/indexed_file.h"
#include "harness/run_tessu.h"
#include "harness/temp_dir.h"
#include "platform/os_file.h"
#include "support/byte_order.h"

namespace {

namespace fs = std::filesystem;
using tessel::testing::Bytes;
using tessel::testing::file_bytes;
using tessel::testing::patch;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::TempDir;

constexpr int kMax = 128;
constexpr int kMin = 10;

// Record k: its 6-digit key (key 0), a 4-byte group with duplicates (key
// 1), then letters and spaces up to a length that varies with k.
std::string record_of(int k) {
    char key[16];
    std::snprintf(key, sizeof key, "%06dG%03d", k, k % 7);
    std::string r = key;
    const std::size_t length = static_cast<std::size_t>(kMin + (k * 37) % (kMax - kMin + 1));
    for (std::size_t i = r.size(); i < length; ++i) r += i % 5 == 0 ? ' ' : static_cast<char>('a' + (k + i) % 26);
    return r.substr(0, length);
}

// Where a record lies: its data segment, the offset of its header, its bytes.
struct Placed {
    int segment;
    std::uint32_t start;
    std::string bytes;
};

struct RebuildRecovery : ::testing::Test {
    TempDir dir;
    std::string name = dir.file("cust.dat");
    std::map<std::string, std::string> env = {{"T_SEG_SIZE", "74240"}};

    void make(int version, const char* physical, int count, std::vector<int> deleted = {},
              const std::uint8_t* collating = nullptr) {
        tessel::ix_version = static_cast<std::int16_t>(version);
        tessel::ix_seg_size = 74240;
        char logical[32];
        std::snprintf(logical, sizeof logical, "%d,%d,2", kMax, kMin);
        ASSERT_EQ(tessel::ix_make(name.c_str(), "customers", physical, logical, "1,0,6,0,1,1,4,6",
                                  collating), 1);
        tessel::FCB* f = tessel::ix_open(name.c_str(), tessel::OM_IO | tessel::OM_EXCLUSIVE);
        ASSERT_NE(f, nullptr);
        for (int k = 0; k < count; ++k) {
            const std::string r = record_of(k);
            ASSERT_EQ(tessel::write_record(f, reinterpret_cast<const std::uint8_t*>(r.data()),
                                           static_cast<int>(r.size())), 1);
        }
        for (int k : deleted) {
            const std::string r = record_of(k);
            ASSERT_EQ(tessel::delete_record(f, reinterpret_cast<const std::uint8_t*>(r.data())), 1);
        }
        ASSERT_EQ(tessel::ix_close(f), 1);
    }

    RunResult run(std::vector<std::string> args, const std::string& input = "") {
        RunOptions o;
        o.cwd = dir.path().string();
        o.env = env;
        o.input = input;
        return run_tessu(args, o);
    }

    // Every live record of the sound file with its place, by walking it.
    std::vector<Placed> placed() {
        std::vector<Placed> out;
        EXPECT_EQ(tessel::probe_header(name.c_str()), 1);
        const auto s = tessel::hdr_summary;
        tessel::FCB* f = tessel::ix_open(name.c_str(), tessel::OM_INPUT);
        EXPECT_NE(f, nullptr);
        tessel::ChainWalk w;
        w.version = s.version;
        w.header_size = s.record_header_size;
        w.node_size = s.node_size;
        w.max_record = kMax;
        w.min_record = kMin;
        w.compresses = f->compression != 0;
        w.scrambles = f->scrambled != 0;
        tessel::ix_close(f);
        std::vector<std::uint8_t> record(kMax);
        for (int segment = 0; segment <= s.data_end.segment; ++segment) {
            tessel::chain_start(w, tessel::os_open(tessel::ix_segment_name(name.c_str(), tessel::SEG_DATA, segment),
                                                   O_RDONLY));
            std::uint32_t position = segment == 0 ? s.first_record.offset : 512;
            for (int r; (r = tessel::read_chain_record(w, record.data(), position)) != tessel::READ_END &&
                        r != tessel::READ_NEXT_SEGMENT;) {
                EXPECT_NE(r, tessel::READ_FAILED);
                if (r == tessel::READ_FAILED) break;
                if (r > 0) out.push_back({segment, w.record_at, std::string(record.begin(), record.begin() + r)});
            }
            tessel::os_close(w.fd);
        }
        return out;
    }

    // Every record of the file, read by key 0 in this process, sorted.
    std::vector<std::string> records(const std::string& file) {
        std::vector<std::string> all;
        tessel::FCB* f = tessel::ix_open(file.c_str(), tessel::OM_INPUT);
        if (f == nullptr) return {"unreadable"};
        std::vector<std::uint8_t> record(kMax, 0);
        if (tessel::start_from(f, record.data(), 0, 0))
            for (int n; (n = tessel::read_next(f, record.data())) > 0;)
                all.emplace_back(record.begin(), record.begin() + n);
        tessel::ix_close(f);
        std::sort(all.begin(), all.end());
        return all;
    }

    static std::vector<std::string> bytes_of(const std::vector<Placed>& p) {
        std::vector<std::string> out;
        for (const auto& r : p) out.push_back(r.bytes);
        std::sort(out.begin(), out.end());
        return out;
    }

    void fresh() {
        fs::remove_all(dir.path());
        fs::create_directory(dir.path());
    }
};

std::string segment_file(const std::string& name, int n) {
    return tessel::ix_segment_name(name.c_str(), tessel::SEG_DATA, n);
}

// Bytes overwritten from the header of a record in the middle of the data:
// random bytes, or zero bytes. The records whose headers lie in the damaged
// bytes are lost; every other record comes back once.
TEST_F(RebuildRecovery, overwritten_bytes_lose_only_the_records_they_hit) {
    struct Case {
        int version;
        const char* physical;
        const char* form;
        std::size_t length;   // bytes overwritten (within one data node in versions 2, 3)
        bool zeros;
    } cases[] = {
        {2, "1,0,1,0,0", "plain", 60, false},
        {2, "1,0,1,1,0", "compressed", 60, false},
        {3, "1,0,1,0,0", "plain", 60, false},
        {3, "2,0,1,1,1", "compressed, scrambled", 200, false},
        {4, "1,0,1,0,0", "plain", 300, false},
        {4, "1,0,1,0,0", "plain, zero bytes", 300, true},
        {4, "1,0,1,1,1", "compressed, scrambled", 300, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.version) + " " + c.form);
        make(c.version, c.physical, 300, {7, 150});
        const std::vector<Placed> sound = placed();
        ASSERT_EQ(sound.size(), 298u);
        // The first record from the middle on whose damage stays in its node.
        const std::uint32_t node = tessel::hdr_summary.node_size;
        std::uint32_t from = 0;
        for (std::size_t i = sound.size() / 2; i < sound.size() && from == 0; ++i)
            if (sound[i].segment == 0 && (c.version == 4 || sound[i].start % node + c.length + 4 <= node))
                from = sound[i].start;
        ASSERT_NE(from, 0u);
        std::vector<Placed> intact;
        for (const auto& r : sound)
            if (r.segment != 0 || r.start < from || r.start >= from + c.length) intact.push_back(r);
        ASSERT_LT(intact.size(), sound.size());
        Bytes damage(c.length, 0);
        std::mt19937 random(25);
        if (!c.zeros)
            for (auto& b : damage) b = static_cast<std::uint8_t>(random());
        patch(name, from, damage);

        RunResult r = run({"-rebuild", "-a", "-a", name});
        const long lost = static_cast<long>(sound.size() - intact.size());
        EXPECT_EQ(r.status, lost > 2 ? 2 : 0) << r.err;
        EXPECT_NE(r.err.find(std::to_string(intact.size()) + " records recovered, 2 deleted records removed, "),
                  std::string::npos) << r.err;
        EXPECT_NE(r.err.find(" bytes of damaged data skipped in 1 places\n"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Chain of records is broken"), std::string::npos) << r.err;
        EXPECT_EQ(records(name), bytes_of(intact));
        fresh();
    }
}

// One of three data segment files missing: reported and passed over, the
// records of the others all come back.
TEST_F(RebuildRecovery, missing_data_segment_is_skipped) {
    make(4, "1,0,1,0,0", 2500);
    const std::vector<Placed> sound = placed();
    ASSERT_TRUE(fs::exists(segment_file(name, 2)));
    std::vector<Placed> kept;
    for (const auto& p : sound)
        if (p.segment != 1) kept.push_back(p);
    ASSERT_LT(kept.size(), sound.size());
    fs::remove(segment_file(name, 1));

    RunResult asked = run({"-rebuild", "-a", name}, "n\n");
    EXPECT_EQ(asked.status, 2);
    EXPECT_NE(asked.err.find(segment_file(name, 1) + ": No such file or directory\n"
                             "Data segment file " + segment_file(name, 1) +
                             " skipped; the walk goes on with the next one\n"),
              std::string::npos) << asked.err;
    EXPECT_NE(asked.err.find("Warning: " + std::to_string(sound.size() - kept.size()) +
                             " records lost!\nReplace original file with new one? "),
              std::string::npos) << asked.err;

    RunResult r = run({"-rebuild", "-a", "-a", name});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(records(name), bytes_of(kept));
}

// A data segment file cut short inside a record: the records before the cut
// and those of the other segments come back, and the report names the file.
TEST_F(RebuildRecovery, segment_cut_short_inside_a_record) {
    make(4, "1,0,1,0,0", 2500);
    const std::vector<Placed> sound = placed();
    std::vector<Placed> in_one;
    for (const auto& p : sound)
        if (p.segment == 1) in_one.push_back(p);
    ASSERT_GT(in_one.size(), 20u);
    const std::uint32_t cut = in_one[10].start + 5;   // inside record 10 of segment 1
    fs::resize_file(segment_file(name, 1), cut);
    std::vector<Placed> kept;
    for (const auto& p : sound)
        if (p.segment != 1 || p.start < in_one[10].start) kept.push_back(p);

    RunResult r = run({"-rebuild", "-a", "-a", name});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(segment_file(name, 1) + " ends inside a record; the rest of it was skipped\n"),
              std::string::npos) << r.err;
    EXPECT_EQ(records(name), bytes_of(kept));
}

// A bulk load into an empty file killed before its header was written: the
// header is still that of the empty file, the records and the further data
// segments are on disk. Every record comes back, and the report says where
// they were found.
TEST_F(RebuildRecovery, records_past_the_recorded_end_come_back) {
    for (int version : {3, 4}) {
        SCOPED_TRACE(version);
        make(version, "1,0,1,0,0", 0);
        const Bytes empty_header = tessel::testing::slice(file_bytes(name), 0, 512);
        fresh();
        make(version, "1,0,1,0,0", 2500);
        const std::vector<Placed> sound = placed();
        Bytes b = file_bytes(name);
        std::copy(empty_header.begin(), empty_header.end(), b.begin());
        // The open of the killed load is still counted.
        const std::size_t users = version == 4 ? tessel::v4::kUserCount : tessel::v3::kUserCount;
        b[users + 1] = 1;
        tessel::testing::write_bytes(name, b);
        ASSERT_EQ(tessel::probe_header(name.c_str()), 1);
        ASSERT_EQ(tessel::hdr_summary.record_count, 0u);

        RunResult r = run({"-rebuild", "-a", name});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find(std::to_string(sound.size()) + " records recovered, 0 deleted records removed\n" +
                             std::to_string(sound.size()) + " records found past the recorded end of the data\n"
                             "Renaming temporary file...\n"),
                  std::string::npos) << r.err;
        EXPECT_EQ(records(name), bytes_of(sound));
        fresh();
    }
}

// Header fields the walk needs destroyed: the first record position, the
// append position, the count of data segments. The walk starts at the
// first record area and visits the segment files on disk.
TEST_F(RebuildRecovery, destroyed_header_positions_and_segment_count) {
    make(4, "1,0,1,0,0", 2500, {3});
    const std::vector<Placed> sound = placed();
    patch(name, tessel::v4::kFirstRecord, {0x7F, 0x00, 0x33, 0x01, 0x00, 0x09});
    patch(name, tessel::v4::kAppend, {0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00});
    patch(name, tessel::v4::kHighDataSeg, {0x00, 0x00});
    RunResult r = run({"-rebuild", "-a", name});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(name + ": the header's first record position is impossible; "
                                "the walk starts at the first record area\n"),
              std::string::npos) << r.err;
    EXPECT_NE(r.err.find(std::to_string(sound.size()) + " records recovered, 1 deleted records removed\n"),
              std::string::npos) << r.err;
    EXPECT_EQ(records(name), bytes_of(sound));
}

// Versions 2 and 3: a data node's link destroyed breaks the chain; the
// records behind it are found in the data nodes the chain no longer
// reaches.
TEST_F(RebuildRecovery, broken_chain_of_data_nodes_the_rest_comes_from_the_nodes_outside_it) {
    for (int version : {2, 3}) {
        SCOPED_TRACE(version);
        make(version, "1,0,1,0,0", 400, {5});
        const std::vector<Placed> sound = placed();
        const std::uint32_t node = tessel::hdr_summary.node_size;
        const std::uint32_t middle = sound[sound.size() / 2].start;
        const std::uint32_t link = middle - middle % node + node - 4;
        patch(name, link, {0x00, 0x00, 0x77, 0x77});   // outside the file
        // The record that crosses that link can be read by nobody.
        std::vector<Placed> readable;
        for (const auto& p : sound) {
            const std::uint32_t h = version == 2 ? 9 : 4;
            const bool crosses = p.start / node == link / node && p.start + h + p.bytes.size() > link;
            if (!crosses) readable.push_back(p);
        }
        RunResult r = run({"-rebuild", "-a", name});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("Chain of records is broken!\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(std::to_string(readable.size()) + " records recovered, "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(" records found in data nodes the chain of data nodes does not reach\n"),
                  std::string::npos) << r.err;
        EXPECT_EQ(records(name), bytes_of(readable));
        fresh();
    }
}

// A collating table that puts the zero byte above every digit: reading by
// key starts below every key all the same.
TEST_F(RebuildRecovery, by_key_with_a_collating_table_starts_below_every_key) {
    std::uint8_t table[256];
    for (int b = 0; b < 256; ++b) table[b] = static_cast<std::uint8_t>(b);
    table[0] = 0xFE;
    make(4, "1,0,1,0,0", 3, {}, table);
    const std::vector<std::string> before = records(name);
    ASSERT_EQ(before.size(), 3u);
    RunResult r = run({"-rebuild", "-a", "-k", "0", name});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("No records to read"), std::string::npos) << r.err;
    EXPECT_EQ(records(name), before);
}

// Nothing recovered from a file whose header counts records: never put in
// its place in silence, even when the count is 1 or 2.
TEST_F(RebuildRecovery, nothing_recovered_from_a_file_that_counts_records_is_asked) {
    struct Case {
        std::vector<std::string> options;
        std::string input;
        int status;
        bool replaced;
    } cases[] = {
        {{"-a"}, "n\n", 2, false},
        {{"-a", "-k", "0"}, "n\n", 2, false},
        {{"-a", "-a"}, "", 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options.size());
        make(4, "1,0,1,0,0", 0);
        patch(name, tessel::v4::kRecordCount, {0, 0, 0, 2});
        const Bytes before = file_bytes(name);
        std::vector<std::string> args = {"-rebuild"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(name);
        RunResult r = run(args, c.input);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find("Warning: 2 records lost!\n"), std::string::npos) << r.err;
        EXPECT_EQ(file_bytes(name) == before, !c.replaced);
        fresh();
    }
}

}  // namespace
