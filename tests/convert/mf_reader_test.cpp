// The Micro Focus reader on index and data files built byte by byte: the
// order and the lengths in which records are delivered, the key layout, the
// command's names and messages, and hostile trees.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "convert/convert.h"
#include "convert/mf_reader.h"
#include "foreign_files.h"
#include "harness/run_tessu.h"
#include "harness/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace foreign_files;
using testing_support::read_file;
using testing_support::run_tessu;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::write_file;

// Records of 12 to 16 bytes: a 4-byte id, a 2-byte group, 6 fixed bytes,
// then a tail of 0 to 4 bytes.
std::vector<std::string> shuffled_records(int n) {
    // The id is zero-padded, unique and stands first, so sorting whole records also sorts them by
    // id; the tests get their expected order that way. Id 0 gives "0000G0abcdef", 12 bytes, and id
    // 4 gives "0004G0abcdefwxyz", 16.
    std::vector<std::string> records;
    for (int i = 0; i < n; ++i) {
        // For n = 8 the ids come out as 3, 2, 1, 0, 7, 6, 5, 4. A factor shared by 7 and n would
        // repeat some ids and leave others out.
        const int id = (i * 7 + 3) % n;   // data file order is not key order (n prime to 7)
        char text[32];
        std::snprintf(text, sizeof text, "%04dG%dabcdef%.*s", id, id % 2, id % 5, "wxyz");
        records.push_back(text);
    }
    return records;
}

// Has a unique key over the id and a split key with duplicates over the group and the last 2 fixed
// bytes. The result is already built, so a later change to its keys or records needs another
// build().
MfFile two_key_file(int n) {
    MfFile f;
    f.record_size = 12;
    f.max_record_size = 16;
    // Two entries per node make a deep tree from few records: 8 records fill 4 leaves, these need
    // 2 nodes above them, and those a root.
    f.leaf_entries = 2;
    f.fanout = 2;
    // MfSegment lists length before offset: {4, 0} is 4 bytes at offset 0, and {2, 4}, {2, 10} are
    // bytes 4 to 5 and 10 to 11. Both keys end within the minimum of 12 bytes, so the shortest
    // record holds them whole.
    f.keys = {{{{4, 0}}}, {{{2, 4}, {2, 10}}, true}};
    f.records = shuffled_records(n);
    f.build();
    return f;
}

struct MfRead : ::testing::Test {
    TempDir dir;

    // Opens NAME through the reader and collects what it delivers.
    std::vector<std::string> read_all(const MfFile& f, tessel::ConversionDescription& d,
                                      bool* complete = nullptr) {
        write_file(dir.file("cust.idx"), f.index);
        write_file(dir.file("cust"), f.data);
        tessel::MfReader reader;
        std::vector<std::string> got;
        // A failed open returns an empty list and leaves *complete as the caller set it, so a
        // caller should start it at the opposite of what it expects.
        if (!reader.open(dir.file("cust").c_str(), d)) return got;
        const std::uint8_t* record = nullptr;
        int length = 0;
        // Copies the bytes before asking for the next record, so the list does not depend on how
        // long the reader's pointer stays valid. The loop ends at the first result that is not a
        // record; complete() then judges the count.
        while (reader.next(record, length) == tessel::ReadResult::record)
            got.emplace_back(reinterpret_cast<const char*>(record), static_cast<std::size_t>(length));
        if (complete) *complete = reader.complete(static_cast<long>(got.size()));
        return got;
    }
};

TEST_F(MfRead, ThreeLevelTreeDeliversKeyOrderWithOwnLengths) {
    const MfFile f = two_key_file(8);
    ASSERT_EQ(f.first_tree.size(), 3u);
    auto d = std::make_unique<tessel::ConversionDescription>();
    bool complete = false;
    std::vector<std::string> got = read_all(f, *d, &complete);
    std::vector<std::string> want = f.records;
    // Plain string order is the order of key 0 here. Comparing whole strings also checks the
    // lengths, since a padded or cut record would be a different string.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    EXPECT_TRUE(complete);

    EXPECT_EQ(d->record_size, 12);
    EXPECT_EQ(d->max_record_size, 16);
    EXPECT_FALSE(d->source_compressed);
    EXPECT_EQ(d->comment, "Converted MicroFocus file");
    ASSERT_EQ(d->key_count, 2);
    EXPECT_EQ(d->keys[0].segment_count, 1);
    EXPECT_FALSE(d->keys[0].duplicates);
    EXPECT_EQ(d->keys[1].segment_count, 2);
    EXPECT_TRUE(d->keys[1].duplicates);
    // The second segment's offset is stored 0x0A 0x00.
    EXPECT_EQ(d->keys[1].segments[1].offset, 10);
    EXPECT_EQ(d->keys[1].segments[1].size, 2);
}

TEST_F(MfRead, LeafEntriesOfADuplicatesKeyCarryTheirCounter) {
    MfFile f;
    // The default record sizes of 8 fit these records. Five of them at the default 4 entries per
    // leaf need a second leaf, so the scan has to cross from one leaf to the next.
    f.keys = {{{{2, 0}}, true}};
    f.records = {"bbrec-01", "aarec-02", "bbrec-03", "aarec-04", "bbrec-05"};
    f.build();
    auto d = std::make_unique<tessel::ConversionDescription>();
    EXPECT_EQ(read_all(f, *d),
              (std::vector<std::string>{"aarec-02", "aarec-04", "bbrec-01", "bbrec-03", "bbrec-05"}));
    EXPECT_TRUE(d->keys[0].duplicates);
}

// A maximum record size below the record size is taken as the record size,
// in the description as in the records delivered: the new file is made for
// exactly what the reader gives it.
TEST_F(MfRead, MaximumBelowTheRecordSizeIsTheRecordSize) {
    MfFile f = two_key_file(8);
    put16(f.index, 56, 8);
    auto d = std::make_unique<tessel::ConversionDescription>();
    // Starts as true so that the false expected below must come from the reader.
    bool complete = true;
    // With a maximum of 12, the records that fit are those with id % 5 == 0, ids 0 and 5; the
    // other six are 13 to 16 bytes long.
    EXPECT_EQ(read_all(f, *d, &complete), (std::vector<std::string>{"0000G0abcdef", "0005G1abcdef"}));
    EXPECT_FALSE(complete);   // the longer records are left out
    EXPECT_EQ(d->record_size, 12);
    EXPECT_EQ(d->max_record_size, 12);
}

struct MfConvert : ::testing::Test {
    TempDir dir;

    RunResult run(std::vector<std::string> args) {
        RunOptions o;
        // The command runs inside the temporary directory, so tests pass bare names and the
        // expected messages hold no path that changes between runs.
        o.cwd = dir.path().string();
        args.insert(args.begin(), "-convert");
        return run_tessu(args, o);
    }
    std::set<std::string> files() const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir.path())) names.insert(e.path().filename());
        return names;
    }
};

// Two keys make two key-information records; each record is still
// delivered once, and the data file is found as cust.dat.
TEST_F(MfConvert, DataFileWithSuffixAndEveryRecordOnce) {
    // Both keys lead to the same 20 records, so a reader that also walked the second key's tree
    // would report 40.
    const MfFile f = two_key_file(20);
    write_file(dir.file("cust.idx"), f.index);
    write_file(dir.file("cust.dat"), f.data);
    RunResult r = run({"-a", "cust"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "convert: 20 records read from cust, 20 written to cust.tes\n");
    EXPECT_EQ(r.out, "Header word : 31a8c5e2\nConverting MicroFocus file cust...20 records\n");
    const Converted c = read_converted(dir.file("cust.tes"));
    EXPECT_EQ(c.sizes, "00016,00012,002");
    // Segment count, duplicates flag, then length and offset per segment:
    // "02,1,002,00004,002,00010" is two segments with duplicates allowed, 2 bytes at 4 and 2 bytes
    // at 10.
    EXPECT_EQ(c.keys, (std::vector<std::string>{"01,0,004,00000", "02,1,002,00004,002,00010"}));
    std::vector<std::string> want = f.records;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(c.records, want);
    EXPECT_EQ(read_file(dir.file("cust.idx")), f.index);
    EXPECT_EQ(read_file(dir.file("cust.dat")), f.data);
}

TEST_F(MfConvert, KeyFlagsAreRefused) {
    MfFile f = two_key_file(4);
    f.keys[1].flags = 2;
    // two_key_file() built the index without the flag; a second build() is needed to bring it into
    // the bytes.
    f.build();
    write_file(dir.file("cust.idx"), f.index);
    write_file(dir.file("cust"), f.data);
    RunResult r = run({"-a", "cust"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "Header word : 31a8c5e2\nKey compression not supported yet.\nCouldn't read keys\n");
    EXPECT_EQ(files(), (std::set<std::string>{"cust", "cust.idx"}));
}

// A variable-length file followed by a fixed-length RM/COBOL-85 file: the
// second description starts afresh.
TEST_F(MfConvert, FollowedByAnRm85File) {
    const MfFile f = two_key_file(3);
    write_file(dir.file("mf.idx"), f.index);
    write_file(dir.file("mf"), f.data);
    RmFile rm;
    rm.record_size = 16;
    // RmKey lists offset before size, the reverse of MfSegment: {0, 4} is 4 bytes at offset 0.
    rm.keys = {{0, 4}};
    rm.blocks = {{6, {"R001", "R002"}}};
    write_file(dir.file("rm"), rm.bytes());
    RunResult r = run({"-a", "mf", "rm"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "convert: 3 records read from mf, 3 written to mf.tes\n"
                     "convert: 2 records read from rm, 2 written to rm\n");
    EXPECT_EQ(r.out,
              "Header word : 31a8c5e2\nConverting MicroFocus file mf...3 records\n"
              "Converting RM-85 file rm...2 records\n");
    EXPECT_EQ(read_converted(dir.file("mf.tes")).sizes, "00016,00012,002");
    const Converted c = read_converted(dir.file("rm"));
    // A minimum of 12 or a key count of 2 here would be a leftover of the first file's
    // description.
    EXPECT_EQ(c.sizes, "00016,00016,001");
    EXPECT_EQ(c.records, (std::vector<std::string>{"R001            ", "R002            "}));
}

// Damaged and hostile index and data files end with a message; a copy that
// lost records keeps them under the temporary name with status 2.
TEST_F(MfConvert, HostileFiles) {
    // The tree of key 0 has 128-byte nodes, with leaves from 768 to 1152 and the root at 1536.
    // After 2 leading bytes, an entry is a 4-byte key and a 4-byte pointer, so the first pointer
    // lies at node + 2 + 4 and the second at node + 2 + 4 + 4 + 4. Losing a leaf costs 2 of the 8
    // records, losing the root's first child costs 4.
    struct Case {
        const char* name;
        // Gets a freshly built file, so the cases do not add up. Of the two bad used lengths, 200
        // exceeds the 128-byte node and costs both entries, while 12 still covers the first entry
        // whole and costs just the second.
        void (*damage)(MfFile&);
        int status;
        std::string out;   // after the header word line
        std::string err;
        long copied;       // records in the kept file, -1: none kept
    } cases[] = {
        {"a child that is the root again",
         [](MfFile& f) {
             // The second entry of the root's first child points to the root.
             put32(f.index, f.first_tree[1][0] + 2 + 4 + 4 + 4, f.first_tree[2][0]);
         },
         2, "Converting MicroFocus file cust...6 records\n",
         "cust.idx: index node at 1536 is reached twice; its entries are skipped\n"
         "cust: conversion incomplete; the new file is kept as T******\n",
         6},
        {"a child past the end of the file",
         [](MfFile& f) { put32(f.index, f.first_tree[2][0] + 2 + 4, 0x7FFFFF00); },
         2, "Converting MicroFocus file cust...4 records\n",
         "Error (0): (ReadKey) couldn't read file\n"
         "cust: conversion incomplete; the new file is kept as T******\n",
         4},
        {"a child whose level is not below its parent's",
         [](MfFile& f) { f.index[f.first_tree[0][3] + 127] = '\x82'; },
         2, "Converting MicroFocus file cust...6 records\n",
         "cust.idx: index node at 1152 is damaged; its entries are skipped\n"
         "cust: conversion incomplete; the new file is kept as T******\n",
         6},
        {"a used length past the node",
         [](MfFile& f) { put16(f.index, f.first_tree[0][0], 0x8000 | 200); },
         2, "Converting MicroFocus file cust...6 records\n",
         "cust.idx: index node at 768 is damaged; its entries are skipped\n"
         "cust: conversion incomplete; the new file is kept as T******\n",
         6},
        {"a used length that cuts an entry",
         [](MfFile& f) { put16(f.index, f.first_tree[0][0], 0x8000 | 12); },
         2, "Converting MicroFocus file cust...7 records\n",
         "cust.idx: index node at 768 is damaged; its entries are skipped\n"
         "cust: conversion incomplete; the new file is kept as T******\n",
         7},
        {"a record past the end of the data file",
         [](MfFile& f) { put32(f.index, f.first_tree[0][0] + 2 + 4, 0xFFFFFFF0); },
         2, "Converting MicroFocus file cust...7 records\n",
         "cust: the record at 4294967280 is damaged; skipped\n"
         "cust: conversion incomplete; the new file is kept as T******\n",
         7},
        {"a record longer than the maximum",
         [](MfFile& f) { put16(f.data, f.record_offsets[0], 0xB000 | 17); },
         2, "Converting MicroFocus file cust...7 records\n",
         "cust: the record at 7 is damaged; skipped\n"
         "cust: conversion incomplete; the new file is kept as T******\n",
         7},
        {"a huge key count", [](MfFile& f) { put16(f.index, 140, 0xFFFF); }, 255, "",
         "cust: too many keys (120 max)\n", -1},
        {"key information past the end", [](MfFile& f) { put32(f.index, 148, 0x10000000); }, 255,
         "Couldn't read keys\n", "", -1},
        {"a description longer than its record", [](MfFile& f) { put16(f.index, f.key_info[1] + 6, 200); },
         255, "Couldn't read keys\n", "", -1},
        {"a short header", [](MfFile& f) { f.index.resize(300); }, 255, "Couldn't read headers\n", "", -1},
        {"a record size of 0", [](MfFile& f) { put16(f.index, 60, 0); }, 255, "Couldn't read headers\n", "", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the last case left; its kept copy would otherwise be taken for the one of
        // this case.
        for (const std::string& n : files()) fs::remove(dir.file(n));
        MfFile f = two_key_file(8);
        c.damage(f);
        write_file(dir.file("cust.idx"), f.index);
        write_file(dir.file("cust"), f.data);
        RunResult r = run({"-a", "cust"});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "Header word : 31a8c5e2\n" + c.out);
        // A kept copy ends with the line of counts naming it.
        const std::string counts = c.copied < 0 ? "" : "convert: " + std::to_string(c.copied) + " records read from cust, " +
                                                          std::to_string(c.copied) + " written to T******\n";
        EXPECT_EQ(mask_temp_names(r.err), c.err + counts);
        std::set<std::string> left = files();
        left.erase("cust");
        left.erase("cust.idx");
        if (c.copied < 0) {
            EXPECT_TRUE(left.empty());
            continue;
        }
        // Stops before *left.begin() is read from an empty set. The set is sorted, so if the copy
        // has companion files with a suffix, the plain name comes first and is the one opened.
        ASSERT_FALSE(left.empty());
        EXPECT_EQ(read_converted(dir.file(*left.begin())).records.size(),
                  static_cast<std::size_t>(c.copied));
    }
}

}  // namespace
