// The record census against reading by key: it proves sound files (several
// data segments, deleted records, duplicates, compressed and scrambled
// records) on every key, refuses what it does not handle, and never proves
// a damaged file that reading by key refutes.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/index/engine_switches.h"
#include "engine/indexed_file.h"
#include "harness/temp_dir.h"

namespace {

using tessel::FCB;
namespace fs = std::filesystem;

constexpr int kMax = 90;
constexpr int kKeys = 3;

struct Config {
    const char* name;
    const char* physical;   // blocks per node, prealloc, extension, compression, scramble
    const char* logical;
};

// Key 0 (unique): a long shared stem and a 6-digit id. Key 1 (duplicates):
// one of a few long stems. Key 2 (unique): the id reversed behind a stem.
std::string make_record(unsigned id, std::mt19937& rng, int length) {
    std::string r(static_cast<std::size_t>(length), ' ');
    char buf[64];
    std::snprintf(buf, sizeof buf, "account-holder-reference-%06u", id);
    r.replace(0, 31, buf);
    static const char* cities[] = {"springfield-north-", "springfield-south-", "shelbyville-east--"};
    r.replace(31, 18, cities[rng() % 3]);
    std::snprintf(buf, sizeof buf, "zz-%06u", 999999 - id);
    r.replace(50, 9, buf);
    for (int i = 60; i < length; ++i) r[static_cast<std::size_t>(i)] = static_cast<char>('a' + rng() % 3);
    return r;
}

void PrintTo(const Config& c, std::ostream* out) { *out << c.name; }

const std::uint8_t* bytes(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

class RecordCensus : public ::testing::TestWithParam<Config> {
protected:
    testing_support::TempDir dir;
    std::string path = dir.file("census");

    void SetUp() override {
        tessel::ix_version = 4;
        tessel::ix_seg_size = 74240;   // the smallest segments: several data segments
    }
    void TearDown() override {
        tessel::ix_version = 4;
        tessel::ix_seg_size = 0;
        tessel::ix_force = 1;
    }

    // Writes `count` records, then deletes and rewrites some of them, so
    // that the data segments hold deleted records and moved ones.
    void fill(int count) {
        ASSERT_EQ(tessel::ix_make(path.c_str(), nullptr, GetParam().physical, GetParam().logical,
                                  "1,0,31,0,1,1,18,31,1,0,9,50", nullptr),
                  1)
            << tessel::ix_errno;
        FCB* f = tessel::ix_open(path.c_str(), tessel::OM_IO);
        ASSERT_NE(f, nullptr);
        std::mt19937 rng(7);
        const bool variable = std::string(GetParam().logical).find(",60,") != std::string::npos;
        for (int i = 0; i < count; ++i) {
            const int length = variable ? 60 + static_cast<int>(rng() % (kMax - 59)) : kMax;
            const std::string r = make_record(static_cast<unsigned>(i * 7 % count), rng, length);
            ASSERT_EQ(tessel::write_record(f, bytes(r), length), 1) << i << " " << tessel::ix_errno;
        }
        for (int i = 0; i < count; i += 5) {
            const std::string r = make_record(static_cast<unsigned>(i), rng, kMax);
            ASSERT_EQ(tessel::delete_record(f, bytes(r)), 1) << i;
        }
        for (int i = 2; i < count; i += 9) {
            if (i % 5 == 0) continue;   // deleted above
            const std::string r = make_record(static_cast<unsigned>(i), rng, kMax);
            ASSERT_EQ(tessel::rewrite_record(f, bytes(r), kMax), 1) << i;
        }
        records = f->hdr.record_count;
        ASSERT_EQ(tessel::ix_close(f), 1);
    }

    FCB* open_held() {
        tessel::ix_force = 0;
        FCB* f = tessel::ix_open(path.c_str(), tessel::OM_INPUT | tessel::OM_DENY_WRITE);
        tessel::ix_force = 1;
        return f;
    }

    // Reading by key, as the record check does: exactly `expected` records,
    // every one read, then the end.
    static bool reads_whole(FCB* f, int key, unsigned long expected) {
        std::vector<std::uint8_t> buffer(kMax + 8, 0);
        if (!tessel::start_from(f, buffer.data(), key, 0)) return false;
        for (unsigned long n = 0; n < expected; ++n)
            if (tessel::read_next(f, buffer.data()) <= 0) return false;
        return tessel::read_next(f, buffer.data()) <= 0 && tessel::ix_errno == tessel::IX_NOTFOUND;
    }

    unsigned long records = 0;
};

TEST_P(RecordCensus, ProvesASoundFileOnEveryKey) {
    fill(1500);
    ASSERT_GT(fs::file_size(tessel::ix_segment_name(path.c_str(), tessel::SEG_DATA, 1)), 0u);
    FCB* f = open_held();
    ASSERT_NE(f, nullptr);
    for (int key = 0; key < kKeys; ++key) {
        EXPECT_EQ(tessel::census_records(f, key, records), 1) << "key " << key << " errno " << tessel::ix_errno;
        EXPECT_TRUE(reads_whole(f, key, records)) << "key " << key;
        // A count that differs from the file's is never proven.
        EXPECT_EQ(tessel::census_records(f, key, records - 1), 0);
        EXPECT_EQ(tessel::ix_errno, tessel::IX_UNSUPPORTED);
    }
    EXPECT_EQ(tessel::census_records(f, kKeys, records), 0);
    EXPECT_EQ(tessel::ix_close(f), 1);

    // An input open that lets writers in is not proven: a writer could change
    // the file between the two walks.
    FCB* shared = tessel::ix_open(path.c_str(), tessel::OM_INPUT);
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(tessel::census_records(shared, 0, records), 0);
    EXPECT_EQ(tessel::ix_errno, tessel::IX_UNSUPPORTED);
    EXPECT_EQ(tessel::ix_close(shared), 1);
}

// Damage anywhere in the data or index segments: whenever the census
// proves the file, reading it by key must give every record. Runs that the
// census refuses are left to reading by key (the record check does so).
TEST_P(RecordCensus, NeverProvesWhatReadingRefutes) {
    fill(400);
    std::map<std::string, std::string> pristine;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        pristine[entry.path().string()] = testing_support::read_file(entry.path().string());
    std::vector<std::string> names;
    for (const auto& [name, content] : pristine)
        if (content.size() > 512) names.push_back(name);

    std::mt19937 rng(1234);
    int proven = 0, refuted = 0, unopened = 0;
    for (int round = 0; round < 500; ++round) {
        for (const auto& [name, content] : pristine) testing_support::write_file(name, content);
        // One to three bytes changed in one segment file, past its first
        // block (damage to the header block is the open's to find).
        const std::string& victim = names[rng() % names.size()];
        std::string damaged = pristine[victim];
        const int changes = 1 + static_cast<int>(rng() % 3);
        for (int i = 0; i < changes; ++i) {
            const std::size_t at = 512 + rng() % (damaged.size() - 512);
            damaged[at] = static_cast<char>(rng() % 4 == 0 ? 0 : damaged[at] ^ static_cast<char>(1 + rng() % 255));
        }
        testing_support::write_file(victim, damaged);
        FCB* f = open_held();
        if (f == nullptr) {
            ++unopened;
            continue;
        }
        const int key = static_cast<int>(rng() % kKeys);
        const unsigned long expected = f->hdr.record_count;
        if (tessel::census_records(f, key, expected) == 1) {
            ++proven;
            EXPECT_TRUE(reads_whole(f, key, expected))
                << "round " << round << ": " << victim << " key " << key << " proven but reads refute it";
        } else {
            ++refuted;
        }
        tessel::ix_close(f);
    }
    // Both outcomes occur: damage to unused bytes leaves the file sound.
    EXPECT_GT(proven, 10);
    EXPECT_GT(refuted, 50);
    std::printf("proven %d, not proven %d, not opened %d\n", proven, refuted, unopened);
}

INSTANTIATE_TEST_SUITE_P(Configs, RecordCensus,
                         ::testing::Values(Config{"fixed", "2,1,4,0,0", "90,90,3"},
                                           Config{"variable_compressed", "1,1,4,60,0", "90,60,3"},
                                           Config{"scrambled", "2,1,4,0,1", "90,60,3"}),
                         [](const ::testing::TestParamInfo<Config>& info) { return std::string(info.param.name); });

}  // namespace
