// Trees built bottom-up from sorted keys (bulk_begin .. bulk_finish) against
// the same records written by inserts, in every file configuration: the same
// leaf entries, a sound tree, and afterwards inserts, rewrites and deletes
// that behave as in any other tree. A small run arena makes many sorted runs
// and more than one merge pass from a few thousand records.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/format/engine_switches.h"
#include "engine/indexed_file.h"
#include "engine/tree/bulk_build.h"
#include "engine/tree/node.h"
#include "engine/tree/verifier.h"
#include "harness/temp_dir.h"
#include "platform/page_store.h"

namespace {

using tessel::FCB;

constexpr int kRecord = 120;

struct FileConfig {
    const char* name;
    int version;
    int blocks_per_node;
    int compression;
    int scramble;
    bool collating;
    std::int32_t seg_size;
};

// Key 0 (unique): 32 shared bytes and an 8-digit id at 0. Key 1
// (duplicates): one of three long stems and a tail of two letters at 40.
// Key 2 (unique): a shared stem and a 6-digit code at 80.
std::string make_record(std::mt19937& rng, unsigned id, unsigned code, int serial) {
    std::string r(kRecord, ' ');
    char buf[48];
    std::snprintf(buf, sizeof buf, "customer-record-identifier-0000-%08u", id);
    r.replace(0, 40, buf);
    static const char* stems[] = {"northern-district-office-", "northern-district-offices", "southern-district-office-"};
    r.replace(40, 25, stems[rng() % 3]);
    r[65] = "ab"[rng() % 2];
    r[66] = "ab"[rng() % 2];
    std::snprintf(buf, sizeof buf, "product-code-%06u", code);
    r.replace(80, 19, buf);
    std::snprintf(buf, sizeof buf, "%06d", serial);
    r.replace(110, 6, buf);
    return r;
}

const std::uint8_t* bytes(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

class BulkBuild : public ::testing::TestWithParam<FileConfig> {
protected:
    testing_support::TempDir dir;
    std::vector<FCB*> open_files;

    void SetUp() override { tessel::bulk_arena_bytes = 4096; }
    void TearDown() override {
        for (FCB* f : open_files) tessel::ix_close(f);
        tessel::bulk_arena_bytes = 8u << 20;
    }

    FCB* make(const std::string& name) {
        const FileConfig c = GetParam();
        tessel::ix_version = static_cast<std::int16_t>(c.version);
        tessel::ix_seg_size = c.seg_size;
        const std::string physical = std::to_string(c.blocks_per_node) + ",1,4," + std::to_string(c.compression) +
                                     "," + std::to_string(c.scramble);
        std::vector<std::uint8_t> table(256);
        for (int i = 0; i < 256; ++i) table[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(255 - i);
        const std::string path = dir.file(name);
        EXPECT_EQ(tessel::ix_make(path.c_str(), nullptr, physical.c_str(), "120,120,3",
                                  "1,0,40,0,1,1,30,40,1,0,20,80", c.collating ? table.data() : nullptr),
                  1);
        FCB* f = tessel::ix_open(path.c_str(), tessel::OM_IO | tessel::OM_EXCLUSIVE | tessel::OM_BULK);
        EXPECT_NE(f, nullptr) << tessel::ix_errno;
        if (f) open_files.push_back(f);
        return f;
    }

    static void verify(FCB* f, std::size_t records) {
        testing_support::TreeReport report = testing_support::verify_index(*f);
        ASSERT_TRUE(report.errors.empty()) << report.summary();
        for (std::size_t k = 0; k < report.keys.size(); ++k) ASSERT_EQ(report.keys[k].size(), records) << "key " << k;
        EXPECT_EQ(f->hdr.record_count, records);
    }

    // Every record of the file in the order of each key.
    static std::vector<std::vector<std::string>> read_all(FCB* f) {
        std::vector<std::vector<std::string>> keys(3);
        std::uint8_t buf[kRecord];
        for (int k = 0; k < 3; ++k) {
            std::string low(kRecord, '\0');
            if (!tessel::start_from(f, reinterpret_cast<std::uint8_t*>(low.data()), k, 0)) continue;
            int n;
            while ((n = tessel::read_next(f, buf)) > 0) keys[static_cast<std::size_t>(k)].emplace_back(reinterpret_cast<char*>(buf), n);
            EXPECT_EQ(tessel::ix_errno, tessel::IX_NOTFOUND);
        }
        return keys;
    }
};

struct Refusals {
    std::vector<long> at;   // records accepted before each refused one
};

void note_refusal(void* context, long accepted_before) {
    EXPECT_EQ(tessel::ix_errno, tessel::IX_DUPLICATE);
    static_cast<Refusals*>(context)->at.push_back(accepted_before);
}

// The same records written by inserts and built bottom-up give the same leaf
// entries (key, uniq; record address in version 4) and header counts; the built
// file then takes writes, rewrites and deletes against a model.
TEST_P(BulkBuild, SameTreesAsInsertsThenUpdatesAgreeWithModel) {
    FCB* inserted = make("inserted.dat");
    FCB* built = make("built.dat");
    ASSERT_TRUE(inserted && built);
    ASSERT_EQ(tessel::bulk_begin(built, dir.path().c_str()), 1) << tessel::ix_errno;

    std::mt19937 rng(11);
    const int records = 2500;
    std::vector<unsigned> ids(records);
    for (int i = 0; i < records; ++i) ids[static_cast<std::size_t>(i)] = static_cast<unsigned>(i * 7 + 3);
    std::shuffle(ids.begin(), ids.end(), rng);
    std::map<std::string, std::string> model;   // id -> record
    for (int i = 0; i < records; ++i) {
        const std::string r = make_record(rng, ids[static_cast<std::size_t>(i)], static_cast<unsigned>(i), i);
        ASSERT_EQ(tessel::write_record(inserted, bytes(r), kRecord), 1) << i;
        ASSERT_EQ(tessel::write_record(built, bytes(r), kRecord), 1) << i << ": " << tessel::ix_errno;
        model[r.substr(0, 40)] = r;
    }
    // Runs of entries are on disk only as unlinked files: nothing new in the
    // directory while the build is active.
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(e.path().filename().string().find("tessu-bulk"), std::string::npos) << e.path();

    Refusals refusals;
    ASSERT_EQ(tessel::bulk_finish(built, note_refusal, &refusals), 1) << tessel::ix_errno << "/" << tessel::ix_broken_code;
    EXPECT_TRUE(refusals.at.empty());
    EXPECT_EQ(tessel::bulk_finish(built, nullptr, nullptr), 0);   // the build is over
    EXPECT_EQ(tessel::ix_errno, tessel::IX_BADPARAM);

    verify(built, model.size());
    const testing_support::TreeReport a = testing_support::verify_index(*inserted);
    const testing_support::TreeReport b = testing_support::verify_index(*built);
    ASSERT_EQ(a.keys.size(), b.keys.size());
    for (std::size_t k = 0; k < a.keys.size(); ++k) {
        ASSERT_EQ(a.keys[k].size(), b.keys[k].size());
        for (std::size_t i = 0; i < a.keys[k].size(); ++i) {
            ASSERT_EQ(a.keys[k][i].key, b.keys[k][i].key) << "key " << k << " entry " << i;
            ASSERT_EQ(a.keys[k][i].uniq, b.keys[k][i].uniq) << "key " << k << " entry " << i;
            // Versions 2 and 3 interleave index and data nodes, so only
            // version 4 places the records at the same addresses.
            if (GetParam().version == 4) {
                ASSERT_EQ(a.keys[k][i].record, b.keys[k][i].record) << "key " << k << " entry " << i;
            }
        }
    }
    EXPECT_EQ(inserted->hdr.record_count, built->hdr.record_count);
    EXPECT_EQ(inserted->hdr.dup_sequence, built->hdr.dup_sequence);
    if (GetParam().version == 4) {
        EXPECT_EQ(inserted->hdr.append_pos, built->hdr.append_pos);
    }
    EXPECT_EQ(built->hdr.user_count, 1);   // this open only
    EXPECT_EQ(read_all(inserted), read_all(built));

    // Updates on the built tree against the model.
    auto code_taken = [&](const std::string& code, const std::string& except) {
        for (const auto& [id, r] : model)
            if (id != except && r.compare(80, 20, code) == 0) return true;
        return false;
    };
    int serial = 100000;
    for (int i = 0; i < 1500; ++i) {
        const unsigned op = rng() % 4;
        const unsigned id = static_cast<unsigned>(rng() % (records * 8));
        std::string r = make_record(rng, id, static_cast<unsigned>(rng() % (records * 2)), ++serial);
        const std::string key = r.substr(0, 40);
        const bool present = model.count(key) != 0;
        if (op == 0) {
            const bool refused = present || code_taken(r.substr(80, 20), "");
            ASSERT_EQ(tessel::write_record(built, bytes(r), kRecord), refused ? 0 : 1) << i << ": " << tessel::ix_errno;
            if (!refused) model[key] = r;
        } else if (op == 1) {
            if (present && rng() % 2) r.replace(80, 20, model[key].substr(80, 20));   // key 2 kept
            const bool ok = present && !code_taken(r.substr(80, 20), key);
            ASSERT_EQ(tessel::rewrite_record(built, bytes(r), kRecord), ok ? 1 : 0) << i << ": " << tessel::ix_errno;
            if (ok) model[key] = r;
        } else {
            ASSERT_EQ(tessel::delete_record(built, bytes(r)), present ? 1 : 0) << i << ": " << tessel::ix_errno;
            model.erase(key);
        }
        if (i % 500 == 499) verify(built, model.size());
    }
    verify(built, model.size());
    const std::vector<std::vector<std::string>> all = read_all(built);
    std::vector<std::string> by_id;
    for (const auto& [id, r] : model) by_id.push_back(r);
    for (std::size_t k = 0; k < 3; ++k) {
        std::vector<std::string> sorted = all[k];
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, by_id) << "key " << k;
    }
}

// Values that a key without duplicates receives twice: the build refuses the
// same records as write_record would, reports each with the count of
// records accepted before it, and the trees hold what inserts would hold.
TEST_P(BulkBuild, RepeatedUniqueValuesAreRefusedAsByInserts) {
    FCB* inserted = make("inserted.dat");
    FCB* built = make("built.dat");
    ASSERT_TRUE(inserted && built);
    ASSERT_EQ(tessel::bulk_begin(built, nullptr), 1);
    std::mt19937 rng(5);
    std::vector<long> refused_by_insert;
    long accepted = 0;
    for (int i = 0; i < 1200; ++i) {
        // ids repeat now and then; so do codes (key 2)
        const unsigned id = static_cast<unsigned>(i % 97 == 13 ? i / 2 : i);
        const unsigned code = static_cast<unsigned>(i % 89 == 7 ? i / 3 : i);
        const std::string r = make_record(rng, id, code, i);
        if (tessel::write_record(inserted, bytes(r), kRecord)) {
            ++accepted;
        } else {
            ASSERT_EQ(tessel::ix_errno, tessel::IX_DUPLICATE);
            refused_by_insert.push_back(accepted);
        }
        ASSERT_EQ(tessel::write_record(built, bytes(r), kRecord), 1);
    }
    ASSERT_GT(refused_by_insert.size(), 10u);
    Refusals refusals;
    ASSERT_EQ(tessel::bulk_finish(built, note_refusal, &refusals), 1) << tessel::ix_errno << "/" << tessel::ix_broken_code;
    EXPECT_EQ(refusals.at, refused_by_insert);
    verify(built, static_cast<std::size_t>(accepted));
    EXPECT_EQ(built->hdr.deleted_count, refused_by_insert.size());
    EXPECT_EQ(built->hdr.user_count, 1);
    EXPECT_EQ(read_all(inserted), read_all(built));
}

// The keys of each run are sorted side by side on several threads; the file
// they make is the same, byte for byte, as the one made on one thread, with
// many runs (the small arena) and with one run that never leaves memory.
TEST_P(BulkBuild, SortingOnSeveralThreadsMakesTheSameFile) {
    std::mt19937 rng(23);
    std::vector<std::string> records;
    for (int i = 0; i < 1500; ++i)
        records.push_back(make_record(rng, static_cast<unsigned>((i * 7919) % 100003), static_cast<unsigned>(i), i));
    for (const std::size_t arena : {std::size_t{4096}, std::size_t{8u << 20}}) {
        tessel::bulk_arena_bytes = arena;
        std::map<std::string, std::string> first;   // extension -> bytes
        for (const int threads : {1, 2, 3}) {
            SCOPED_TRACE("arena " + std::to_string(arena) + ", threads " + std::to_string(threads));
            tessel::bulk_sort_threads = threads;
            const std::string name = "t" + std::to_string(arena) + "-" + std::to_string(threads) + ".dat";
            FCB* f = make(name);
            ASSERT_NE(f, nullptr);
            ASSERT_EQ(tessel::bulk_begin(f, dir.path().c_str()), 1) << tessel::ix_errno;
            for (const std::string& r : records) ASSERT_EQ(tessel::write_record(f, bytes(r), kRecord), 1);
            ASSERT_EQ(tessel::bulk_finish(f, nullptr, nullptr), 1) << tessel::ix_errno;
            verify(f, records.size());
            open_files.erase(std::find(open_files.begin(), open_files.end(), f));
            ASSERT_EQ(tessel::ix_close(f), 1);
            // Every file of the set (data segments, index), by extension.
            const std::string stem = name.substr(0, name.size() - 4);
            std::map<std::string, std::string> set;
            for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
                const std::string file = e.path().filename().string();
                if (file.rfind(stem + ".", 0) == 0)
                    set[file.substr(stem.size())] = testing_support::read_file(e.path().string());
            }
            ASSERT_FALSE(set.empty());
            if (threads == 1) {
                first = set;
                continue;
            }
            ASSERT_EQ(set.size(), first.size());
            for (const auto& [ext, content] : set) EXPECT_TRUE(content == first[ext]) << ext;
        }
    }
    tessel::bulk_sort_threads = 0;
}

INSTANTIATE_TEST_SUITE_P(
    Files, BulkBuild,
    ::testing::Values(FileConfig{"v4_512", 4, 1, 0, 0, false, tessel::kDefaultSegSize},
                      FileConfig{"v4_1024_compressed_scrambled_collated", 4, 2, 1, 1, true, tessel::kDefaultSegSize},
                      FileConfig{"v4_small_segments", 4, 1, 1, 0, false, 74240},
                      FileConfig{"v3_512_scrambled_collated", 3, 1, 0, 1, true, tessel::kDefaultSegSize},
                      FileConfig{"v3_1024_compressed", 3, 2, 1, 0, false, tessel::kDefaultSegSize},
                      FileConfig{"v2_512", 2, 1, 0, 0, false, tessel::kDefaultSegSize},
                      FileConfig{"v2_1024_compressed_scrambled", 2, 2, 1, 1, false, tessel::kDefaultSegSize}),
    [](const ::testing::TestParamInfo<FileConfig>& info) { return std::string(info.param.name); });

// Key shapes that the sort takes apart chunk by chunk, compared with the same
// records written by inserts: key 0 (unique) has 3 bytes, shorter than a
// chunk, with values around the space byte; key 1 (duplicates) has 250
// bytes, the longest, whose values differ only in the last byte; key 2
// (duplicates) has 7 bytes and three values. The sequence numbers pass 2^32
// during the writes, so equal keys are ordered by uniq number, not by the
// order of the writes. Each arena size reaches other paths: many runs and
// two merge passes; runs large enough to be sorted by counting; a single
// run that never leaves memory.
class BulkBuildKeyShapes : public ::testing::TestWithParam<std::size_t> {
protected:
    testing_support::TempDir dir;
    void SetUp() override {
        tessel::ix_version = 4;
        tessel::ix_seg_size = tessel::kDefaultSegSize;
        tessel::bulk_arena_bytes = GetParam();
    }
    void TearDown() override { tessel::bulk_arena_bytes = 8u << 20; }
};

TEST_P(BulkBuildKeyShapes, SameTreesAsInserts) {
    constexpr int kSize = 260;
    constexpr std::uint32_t kFirstSequence = 0xffffffffu - 1005;
    std::vector<FCB*> files;
    for (const char* name : {"inserted.dat", "built.dat"}) {
        const std::string path = dir.file(name);
        ASSERT_EQ(tessel::ix_make(path.c_str(), nullptr, "2,1,4,0,0", "260,260,3", "1,0,3,0,1,1,250,3,1,1,7,253",
                                  nullptr),
                  1);
        FCB* f = tessel::ix_open(path.c_str(), tessel::OM_IO | tessel::OM_EXCLUSIVE | tessel::OM_BULK);
        ASSERT_NE(f, nullptr) << tessel::ix_errno;
        f->hdr.dup_sequence = kFirstSequence;
        files.push_back(f);
    }
    FCB* inserted = files[0];
    FCB* built = files[1];
    ASSERT_EQ(tessel::bulk_begin(built, dir.path().c_str()), 1) << tessel::ix_errno;

    const int records = 3000;
    std::vector<int> order(records);
    for (int i = 0; i < records; ++i) order[static_cast<std::size_t>(i)] = i;
    std::mt19937 rng(7);
    std::shuffle(order.begin(), order.end(), rng);
    static const char* shorts[] = {"aaaaaaa", "aaaaaab", "b      "};
    for (int i : order) {
        std::string r(kSize, 'x');
        r[0] = static_cast<char>(0x1f + i % 3);
        r[1] = static_cast<char>(i / 3 % 256);
        r[2] = static_cast<char>(i / 768);
        if (rng() % 5 == 0) r[252] = 'w';
        r.replace(253, 7, shorts[rng() % 3]);
        ASSERT_EQ(tessel::write_record(inserted, bytes(r), kSize), 1) << i << ": " << tessel::ix_errno;
        ASSERT_EQ(tessel::write_record(built, bytes(r), kSize), 1) << i << ": " << tessel::ix_errno;
    }
    ASSERT_EQ(tessel::bulk_finish(built, nullptr, nullptr), 1) << tessel::ix_errno << "/" << tessel::ix_broken_code;
    EXPECT_EQ(built->hdr.dup_sequence, kFirstSequence + records);   // wrapped past 0

    const testing_support::TreeReport a = testing_support::verify_index(*inserted);
    const testing_support::TreeReport b = testing_support::verify_index(*built);
    ASSERT_TRUE(a.errors.empty()) << a.summary();
    ASSERT_TRUE(b.errors.empty()) << b.summary();
    ASSERT_EQ(b.keys.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
        ASSERT_EQ(a.keys[k].size(), static_cast<std::size_t>(records));
        ASSERT_EQ(b.keys[k].size(), static_cast<std::size_t>(records));
        for (std::size_t i = 0; i < a.keys[k].size(); ++i) {
            ASSERT_EQ(a.keys[k][i].key, b.keys[k][i].key) << "key " << k << " entry " << i;
            ASSERT_EQ(a.keys[k][i].uniq, b.keys[k][i].uniq) << "key " << k << " entry " << i;
            ASSERT_EQ(a.keys[k][i].record, b.keys[k][i].record) << "key " << k << " entry " << i;
        }
    }
    EXPECT_EQ(tessel::ix_close(inserted), 1);
    EXPECT_EQ(tessel::ix_close(built), 1);
}

INSTANTIATE_TEST_SUITE_P(Arenas, BulkBuildKeyShapes, ::testing::Values(4096u, 256u << 10, 8u << 20),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return "arena_" + std::to_string(info.param);
                         });

class BulkBuildFile : public ::testing::Test {
protected:
    testing_support::TempDir dir;
    void SetUp() override {
        tessel::ix_version = 4;
        tessel::ix_seg_size = tessel::kDefaultSegSize;
    }
};

// Who may start a build: only an empty file held exclusively for bulk update.
TEST_F(BulkBuildFile, BeginRefusesSharedOrFilledFiles) {
    const std::string name = dir.file("f.dat");
    ASSERT_EQ(tessel::ix_make(name.c_str(), nullptr, nullptr, "20,20,1", "1,0,4,0", nullptr), 1);
    FCB* shared = tessel::ix_open(name.c_str(), tessel::OM_IO);
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(tessel::bulk_begin(shared, nullptr), 0);
    EXPECT_EQ(tessel::ix_errno, tessel::IX_BADMODE);
    const std::string r = "0001 and some text..";
    ASSERT_EQ(tessel::write_record(shared, bytes(r), 20), 1);
    ASSERT_EQ(tessel::ix_close(shared), 1);

    FCB* f = tessel::ix_open(name.c_str(), tessel::OM_IO | tessel::OM_EXCLUSIVE | tessel::OM_BULK);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(tessel::bulk_begin(f, nullptr), 0);
    EXPECT_EQ(tessel::ix_errno, tessel::IX_UNSUPPORTED);
    EXPECT_EQ(tessel::bulk_finish(f, nullptr, nullptr), 0);
    EXPECT_EQ(tessel::ix_errno, tessel::IX_BADPARAM);
    EXPECT_EQ(tessel::ix_close(f), 1);
}

// A build that never finished (the process failed before bulk_finish) leaves
// the user count raised on disk, so that check and rebuild see the file as
// not closed; the records are in the data area for a rebuild to find.
TEST_F(BulkBuildFile, UnfinishedBuildLeavesUserCountRaised) {
    const std::string name = dir.file("f.dat");
    ASSERT_EQ(tessel::ix_make(name.c_str(), nullptr, nullptr, "20,20,1", "1,0,4,0", nullptr), 1);
    FCB* f = tessel::ix_open(name.c_str(), tessel::OM_IO | tessel::OM_EXCLUSIVE | tessel::OM_BULK);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(tessel::bulk_begin(f, nullptr), 1);
    for (int i = 0; i < 50; ++i) {
        char r[21];
        std::snprintf(r, sizeof r, "%04d and some text..", i);
        ASSERT_EQ(tessel::write_record(f, reinterpret_cast<const std::uint8_t*>(r), 20), 1);
    }
    ASSERT_EQ(tessel::ix_close(f), 1);
    const std::string header = testing_support::read_file(name).substr(0, 116);
    EXPECT_EQ(header.substr(78, 2), std::string("\0\1", 2));                   // user count 1
    EXPECT_EQ(header.substr(52, 4), std::string("\0\0\0\x32", 4));             // record count 50
    EXPECT_EQ(testing_support::read_file(name).substr(160, 7), std::string(7, '\0'));   // key 0: no tree
}

// While builds collect records, the pages of files held in memory are capped
// at 16 MiB (the records are not read again before the trees are built);
// the cap goes with the last build, however it ends: finished, finished by
// inserts after a repeated unique value, or closed unfinished.
TEST_F(BulkBuildFile, PagesHeldInMemoryAreCappedWhileRecordsAreCollected) {
    namespace ps = tessel::page_store;
    const std::size_t limit = ps::page_limit;
    auto open_new = [&](const char* file) {
        const std::string name = dir.file(file);
        EXPECT_EQ(tessel::ix_make(name.c_str(), nullptr, nullptr, "20,20,1", "1,0,4,0", nullptr), 1);
        FCB* f = tessel::ix_open(name.c_str(), tessel::OM_IO | tessel::OM_EXCLUSIVE | tessel::OM_BULK);
        EXPECT_NE(f, nullptr);
        EXPECT_EQ(tessel::bulk_begin(f, nullptr), 1);
        return f;
    };
    auto write = [](FCB* f, int id) {
        char r[21];
        std::snprintf(r, sizeof r, "%04d and some text..", id);
        return tessel::write_record(f, reinterpret_cast<const std::uint8_t*>(r), 20);
    };
    FCB* a = open_new("a.dat");
    EXPECT_EQ(ps::page_limit, std::min<std::size_t>(limit, 4096));
    FCB* b = open_new("b.dat");
    FCB* c = open_new("c.dat");
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(write(a, i), 1);
        ASSERT_EQ(write(b, i % 10), 1);   // repeated values: finished by inserts
        ASSERT_EQ(write(c, i), 1);
    }
    EXPECT_EQ(tessel::bulk_finish(a, nullptr, nullptr), 1);
    EXPECT_EQ(ps::page_limit, std::min<std::size_t>(limit, 4096)) << "two builds still collect";
    EXPECT_EQ(tessel::bulk_finish(b, nullptr, nullptr), 1);
    EXPECT_EQ(ps::page_limit, std::min<std::size_t>(limit, 4096)) << "one build still collects";
    EXPECT_EQ(tessel::ix_close(c), 1);   // unfinished
    EXPECT_EQ(ps::page_limit, limit);
    EXPECT_EQ(tessel::ix_close(a), 1);
    EXPECT_EQ(tessel::ix_close(b), 1);
}

// A run that cannot be written (the device takes no more: here a file size
// limit, which the run file meets long before the data file) ends the
// taking of records, whether the runs are written as the arena fills or by
// a background job while the records go on: the WRITE that meets it is
// refused with the limit's own reason (not a stale errno), so are the
// WRITEs after it, nothing hangs, and the finish builds the trees of every
// record taken, from the runs written and the batches held in memory: a
// sound file with exactly those records.
TEST_F(BulkBuildFile, RunsThatCannotBeWrittenFailTheBuild) {
    tessel::bulk_arena_bytes = 4096;
    for (const int threads : {1, 2}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        tessel::bulk_sort_threads = threads;
        const std::string name = dir.file("f" + std::to_string(threads) + ".dat");
        ASSERT_EQ(tessel::ix_make(name.c_str(), nullptr, nullptr, "20,20,5",
                                  "1,0,20,0,1,1,20,0,1,1,20,0,1,1,20,0,1,1,20,0", nullptr),
                  1);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::signal(SIGXFSZ, SIG_IGN);
            struct rlimit rl;
            ::getrlimit(RLIMIT_FSIZE, &rl);
            rl.rlim_cur = 65536;
            ::setrlimit(RLIMIT_FSIZE, &rl);
            FCB* f = tessel::ix_open(name.c_str(), tessel::OM_IO | tessel::OM_EXCLUSIVE | tessel::OM_BULK);
            if (f == nullptr || tessel::bulk_begin(f, dir.path().c_str()) != 1) ::_exit(10);
            int failed_at = -1;
            for (int i = 0; i < 1500 && failed_at < 0; ++i) {
                char r[21];
                std::snprintf(r, sizeof r, "%08d-%011d", i * 7919 % 100000, i);
                if (tessel::write_record(f, reinterpret_cast<const std::uint8_t*>(r), 20) != 1) failed_at = i;
            }
            if (failed_at < 0) ::_exit(13);   // 1500 records make about 240 KiB of runs
            if (tessel::ix_errno != tessel::IX_DISKFULL || tessel::ix_full_reason != EFBIG) ::_exit(11);
            if (failed_at >= 1000) ::_exit(12);   // not the runs: the data file
            const char later[21] = "99999999-99999999999";
            if (tessel::write_record(f, reinterpret_cast<const std::uint8_t*>(later), 20) != 0) ::_exit(14);
            if (tessel::bulk_finish(f, nullptr, nullptr) != 1) ::_exit(15);
            const testing_support::TreeReport report = testing_support::verify_index(*f);
            if (!report.errors.empty()) ::_exit(16);
            for (const auto& key : report.keys)
                if (key.size() != static_cast<std::size_t>(failed_at)) ::_exit(17);
            if (f->hdr.record_count != static_cast<std::uint32_t>(failed_at)) ::_exit(18);
            if (tessel::ix_close(f) != 1 || tessel::ix_errno != 0) ::_exit(19);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    tessel::bulk_arena_bytes = 8u << 20;
    tessel::bulk_sort_threads = 0;
}

}  // namespace
