// Rebuild of files whose header is damaged while their records are intact:
// a damaged record count, a damaged key description. The report says what
// was found, the exit status follows records really lost, and a description
// that the index and the records contradict is never rebuilt from.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "engine/file/file_fixture.h"
#include "engine/format/engine_switches.h"
#include "engine/format/header.h"
#include "engine/indexed_file.h"
#include "harness/run_tessu.h"
#include "harness/temp_dir.h"
#include "support/byte_order.h"

namespace {

namespace fs = std::filesystem;
using tessel::testing::Bytes;
using tessel::testing::file_bytes;
using tessel::testing::patch;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::TempDir;

constexpr int kMax = 60;
constexpr int kMin = 20;

// Record k: a 6-digit key (key 0, unique), a 4-byte group shared by every
// seventh record (key 1, duplicates), then letters up to a length that
// varies with k.
std::string record_of(int k) {
    char key[16];
    std::snprintf(key, sizeof key, "%06dG%03d", k, k % 7);
    std::string r = key;
    const std::size_t length = static_cast<std::size_t>(kMin + (k * 37) % (kMax - kMin + 1));
    for (std::size_t i = r.size(); i < length; ++i) r += static_cast<char>('a' + (k + i) % 26);
    return r;
}

struct RebuildDescription : ::testing::Test {
    TempDir dir;
    std::string name = dir.file("cust.dat");

    // A file of `count` records; `fixed` makes every record kMax bytes.
    void make(int version, int count, bool fixed = false, const char* keys = "1,0,6,0,1,1,4,6", int key_count = 2) {
        tessel::ix_version = static_cast<std::int16_t>(version);
        char logical[32];
        std::snprintf(logical, sizeof logical, "%d,%d,%d", kMax, fixed ? kMax : kMin, key_count);
        ASSERT_EQ(tessel::ix_make(name.c_str(), "customers", "1,0,1,0,0", logical, keys, nullptr), 1);
        tessel::FCB* f = tessel::ix_open(name.c_str(), tessel::OM_IO | tessel::OM_EXCLUSIVE);
        ASSERT_NE(f, nullptr);
        for (int k = 0; k < count; ++k) {
            std::string r = record_of(k);
            if (fixed) r.resize(kMax, '.');
            ASSERT_EQ(tessel::write_record(f, reinterpret_cast<const std::uint8_t*>(r.data()),
                                           static_cast<int>(r.size())), 1);
        }
        ASSERT_EQ(tessel::ix_close(f), 1);
    }

    RunResult run(std::vector<std::string> args, const std::string& input = "") {
        RunOptions o;
        o.cwd = dir.path().string();
        o.input = input;
        return run_tessu(args, o);
    }

    // Every record of the file, read by key 0 in this process, sorted.
    std::vector<std::string> records() {
        std::vector<std::string> all;
        tessel::FCB* f = tessel::ix_open(name.c_str(), tessel::OM_INPUT);
        if (f == nullptr) return {"unreadable"};
        std::vector<std::uint8_t> record(kMax, 0);
        if (tessel::start_from(f, record.data(), 0, 0))
            for (int n; (n = tessel::read_next(f, record.data())) > 0;)
                all.emplace_back(record.begin(), record.begin() + n);
        tessel::ix_close(f);
        std::sort(all.begin(), all.end());
        return all;
    }

    static std::vector<std::string> expected(int count, bool fixed = false) {
        std::vector<std::string> out;
        for (int k = 0; k < count; ++k) {
            std::string r = record_of(k);
            if (fixed) r.resize(kMax, '.');
            out.push_back(r);
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    void fresh() {
        fs::remove_all(dir.path());
        fs::create_directory(dir.path());
    }
};

// Offset of the record count in the header of each version.
std::size_t count_offset(int version) {
    return version == 4 ? tessel::v4::kRecordCount : version == 3 ? tessel::v3::kRecordCount
                                                                  : tessel::v2::kRecordCount;
}

void put_count(const std::string& name, int version, std::uint32_t count) {
    Bytes b(4);
    if (version == 2) tessel::put_le32(b.data(), count);
    else tessel::put_be32(b.data(), count);
    patch(name, count_offset(version), b);
}

// Offset in the data file of the header of record k (plain records).
std::size_t header_of(const std::string& name, int k, int header_size) {
    const Bytes b = file_bytes(name);
    const std::string all(b.begin(), b.end());
    const std::size_t at = all.find(record_of(k).substr(0, 10), 512);
    EXPECT_NE(at, std::string::npos);
    return at - static_cast<std::size_t>(header_size);
}

std::string after(const std::string& text, const std::string& line) {
    const std::size_t at = text.find(line);
    return at == std::string::npos ? "(no line: " + line + ") " + text : text.substr(at + line.size());
}

// A damaged record count, every record intact: the report calls the count
// what it is, every record comes back, and the status is 0 (the count
// decides nothing). Before, the header's count less the records recovered
// was reported as lost (4294966995 for a count of all ones; 17 for a
// count raised by 17, status 2).
TEST_F(RebuildDescription, damaged_record_count_is_called_so_and_decides_nothing) {
    constexpr int kCount = 300;
    for (int version : {2, 3, 4}) {
        const int header = version == 2 ? 9 : 8;
        struct Case {
            std::uint32_t count;
            std::string line;
        } cases[] = {
            {0xFFFFFFFFu, "The header's record count, 4294967295, is damaged: the data has room for at most ROOM records\n"},
            {kCount + 17, "The header counts 317 records; key 0 lists 300 and no record was seen damaged: "
                          "the header's count is wrong\n"},
            {kCount - 8, "The header counts 292 records, fewer than were recovered: its count is wrong\n"},
        };
        for (Case& c : cases) {
            SCOPED_TRACE(std::to_string(version) + " " + std::to_string(c.count));
            make(version, kCount);
            put_count(name, version, c.count);
            const std::string room = std::to_string(fs::file_size(name) / (header + 1));
            if (const std::size_t at = c.line.find("ROOM"); at != std::string::npos) c.line.replace(at, 4, room);
            RunResult r = run({"-rebuild", "-a", name});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(after(r.err, "\n300 records recovered, 0 deleted records removed\n"),
                      c.line + "Renaming temporary file...\n");
            EXPECT_EQ(records(), expected(kCount));
            fresh();
        }
    }
}

// A count lowered to hide records destroyed: the damage seen is the loss,
// whatever the count says (before: no warning, status 0, and -a replaced).
TEST_F(RebuildDescription, count_lowered_over_destroyed_records_hides_no_loss) {
    constexpr int kCount = 300;
    make(4, kCount);
    const std::size_t from = header_of(name, 150, 8), length = 400;
    int destroyed = 0;
    for (int k = 0; k < kCount; ++k) {
        const std::size_t at = header_of(name, k, 8);
        if (at >= from && at < from + length) ++destroyed;
    }
    ASSERT_GT(destroyed, 3);
    Bytes damage(length);
    std::mt19937 random(7);
    for (auto& b : damage) b = static_cast<std::uint8_t>(random() | 1);
    patch(name, from, damage);
    put_count(name, 4, static_cast<std::uint32_t>(kCount - destroyed));
    const Bytes damaged = file_bytes(name);

    RunResult r = run({"-rebuild", "-a", name}, "n\n");
    EXPECT_EQ(r.status, 2) << r.err;
    std::smatch m;
    const std::string report = r.err;
    ASSERT_TRUE(std::regex_search(report, m, std::regex("\n([0-9]+) bytes of damaged data skipped in 1 places\n")))
        << r.err;
    const long seen = std::max(1L, std::stol(m[1].str()) / (8 + kMax));
    ASSERT_GT(seen, 2);
    EXPECT_LE(seen, destroyed);
    EXPECT_EQ(after(r.err, m[0].str()), "Warning: at least " + std::to_string(seen) +
                                             " records lost!\nReplace original file with new one? " + name +
                                             ": not replaced; the new file is kept as " +
                                             after(r.err, "Output = ").substr(0, after(r.err, "Output = ").find(',')) +
                                             "\n");
    EXPECT_EQ(file_bytes(name), damaged);
}

// A key whose description lost its duplicates flag, with no index to show
// it (version 2, the tree cut off at the root): the new file refuses every
// record that repeats a value of key 1. Such a copy never replaces the
// file, even with -a -a (before: 300 records became 7, status 2).
TEST_F(RebuildDescription, copy_that_refuses_many_intact_records_never_replaces) {
    constexpr int kCount = 300;
    make(2, kCount);
    patch(name, tessel::v2::kKeyDuplicates + 1, {0});
    patch(name, tessel::v2::kRoot, {0, 0, 0, 0});
    const Bytes damaged = file_bytes(name);
    RunResult r = run({"-rebuild", "-a", "-a", name});
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_EQ(after(r.err, "\n7 records recovered, 0 deleted records removed\n"),
              name + " is left as it was: the new file refused 293 intact records as duplicates of a key that "
                     "allows none; the partial copy is removed\n");
    EXPECT_EQ(file_bytes(name), damaged);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"cust.dat"});

    // Without -a the question is asked after the warning.
    RunResult asked = run({"-rebuild", name}, "n\n");
    EXPECT_EQ(asked.status, 2) << asked.err;
    const std::string temp = after(asked.err, "Output = ").substr(0, after(asked.err, "Output = ").find(','));
    EXPECT_EQ(after(asked.err, "\n7 records recovered, 0 deleted records removed\n"),
              "Warning: the new file refused 293 intact records as duplicates of a key that allows none\n"
              "Warning: 293 records lost!\nReplace original file with new one? " + name +
                  ": not replaced; the new file is kept as " + temp + "\n");
    EXPECT_EQ(file_bytes(name), damaged);
}

// One byte of a key description damaged (or of the record size of a file
// of fixed-length records), every record intact. Before, rebuild built the
// new file from the damaged description: a wrong key that check -f then
// passed, or (duplicates flag, record size) 96-100 % of the records gone,
// and -a -a replaced the file. Now it stops before making anything, says
// what the index and the records show, and check -f fails the file with
// the same finding instead of advising a rebuild.
TEST_F(RebuildDescription, damaged_description_stops_the_rebuild_and_fails_the_check) {
    using namespace tessel;
    constexpr int kCount = 300;
    const int v4k0 = v4::kFirstDescriptor, v4k1 = v4::kFirstDescriptor + v4::kDescriptorSize;
    const int v3k0 = v3::kFirstDescriptor, v3k1 = v3::kFirstDescriptor + v3::kDescriptorSize;
    struct Case {
        int version;
        bool fixed;
        std::size_t at;
        std::uint8_t value;
        std::string finding;   // after "<name>: "
    } cases[] = {
        {4, false, v4k0 + v4::kdSegOffset + 1, 1,
         "key 0 begins at byte 1 of the record by its description; the values in its index are the bytes at 0"},
        {4, false, v4k1 + v4::kdSegOffset + 1, 7,
         "key 1 begins at byte 7 of the record by its description; the values in its index are the bytes at 6"},
        {4, false, v4k1 + v4::kdSegOffset + 1, 5,
         "key 1 begins at byte 5 of the record by its description; the values in its index are the bytes at 6"},
        {4, false, v4k1 + v4::kdDuplicates, 0,
         "key 1 allows no duplicates by its description; its index holds entries of a key with duplicates"},
        {4, false, v4k0 + v4::kdDuplicates, 1,
         "key 0 allows duplicates by its description; its index holds entries of a key without them"},
        {3, false, v3k0 + v3::kdSegOffset + 1, 1,
         "key 0 begins at byte 1 of the record by its description; the values in its index are the bytes at 0"},
        {3, false, v3k1 + v3::kdDuplicates, 0,
         "key 1 allows no duplicates by its description; its index holds entries of a key with duplicates"},
        {2, false, v2::kKeyOffset + 2, 7,
         "key 1 begins at byte 7 of the record by its description; the values in its index are the bytes at 6"},
        {2, false, v2::kKeySize, 7, "key 0 is 7 bytes long by its description; its index holds keys of 6 bytes"},
        {2, false, v2::kKeySize + 2, 5, "key 1 is 5 bytes long by its description; its index holds keys of 4 bytes"},
        {2, false, v2::kKeyDuplicates + 1, 0,
         "key 1 allows no duplicates by its description; its index holds entries of a key with duplicates"},
        {2, true, v2::kMaxRecord, kMax + 1, "the records are 60 to 60 bytes long; the description says 61 to 61"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.version) + " byte " + std::to_string(c.at) + " = " + std::to_string(c.value));
        make(c.version, kCount, c.fixed);
        ASSERT_EQ(run({"-check", "-f", name}).status, 0);
        patch(name, c.at, {c.value});
        const Bytes damaged = file_bytes(name);

        RunResult r = run({"-rebuild", "-a", "-a", name});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, name + ": " + c.finding + "\n" + name +
                             ": its key description disagrees with its index or its records; nothing is rebuilt "
                             "from it, and the file is left as it was\n");
        EXPECT_EQ(file_bytes(name), damaged);
        std::size_t files = 0;
        for (const auto& e : fs::directory_iterator(dir.path())) files += e.path().filename() != "cust.tix";
        EXPECT_EQ(files, 1u);

        RunResult check = run({"-check", "-f", name});
        EXPECT_EQ(check.status, 3);
        EXPECT_EQ(check.err.substr(0, check.err.find('\n') + 1), name + ": " + c.finding + "\n") << check.err;
        EXPECT_EQ(after(check.err, "\n" + name + ": its key description is damaged; a rebuild refuses the file "
                                   "until the description is put right\n"),
                  "");
        fresh();
    }
}

// The same damage with the index gone (a version-4 file whose index
// segment is lost): nothing shows the description wrong, and the refusals
// of the copy keep it from replacing the file.
TEST_F(RebuildDescription, description_without_an_index_to_show_it_is_caught_by_the_refusals) {
    make(4, 300);
    patch(name, tessel::v4::kFirstDescriptor + tessel::v4::kDescriptorSize + tessel::v4::kdDuplicates, {0});
    fs::remove(dir.file("cust.tix"));
    const Bytes damaged = file_bytes(name);
    RunResult r = run({"-rebuild", "-a", "-a", name});
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_EQ(after(r.err, "\n7 records recovered, 0 deleted records removed\n"),
              name + " is left as it was: the new file refused 293 intact records as duplicates of a key that "
                     "allows none; the partial copy is removed\n");
    EXPECT_EQ(file_bytes(name), damaged);
}

// A key of two segments (the id, then the group) whose second segment's
// offset is damaged: the finding names the segment.
TEST_F(RebuildDescription, damaged_segment_of_a_key_of_two_is_named) {
    make(4, 300, false, "2,0,6,0,4,6", 1);
    patch(name, tessel::v4::kFirstDescriptor + tessel::v4::kdSegOffset + tessel::v4::kdSegStride + 1, {7});
    const std::string finding = name + ": key 0: its segment 2 begins at byte 7 of the record by its description; "
                                       "the values in its index hold the bytes at 6\n";
    RunResult r = run({"-rebuild", "-a", "-a", name});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, finding + name + ": its key description disagrees with its index or its records; nothing is "
                                      "rebuilt from it, and the file is left as it was\n");
    RunResult check = run({"-check", "-f", name});
    EXPECT_EQ(check.status, 3);
    EXPECT_EQ(check.err.substr(0, finding.size()), finding) << check.err;
}

}  // namespace

namespace {

// The records of a sequential file of `form` (fixed images of kMax bytes, or
// 4-byte host-order prefixes).
std::vector<std::string> sequential_records(const Bytes& bytes, bool fixed) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < bytes.size();) {
        std::size_t n = kMax;
        if (!fixed) {
            std::uint32_t length = 0;
            std::memcpy(&length, bytes.data() + at, 4);
            at += 4;
            n = length;
        }
        out.emplace_back(reinterpret_cast<const char*>(bytes.data() + at), n);
        at += n;
    }
    return out;
}

}  // namespace

// A key that lost its duplicates flag, with no index to show it: the two
// records that repeat a value of key 1 are within the allowance, so the copy
// without them replaces the file (before, they were gone without a trace).
// With -w they are in the drop file, in the form load reads back, and load
// puts them back once the key allows duplicates again. The walk into a
// version-2 file inserts; into a version-4 file the trees are built at the end.
TEST_F(RebuildDescription, records_the_copy_refuses_go_into_the_drop_file) {
    struct Case {
        int version;
        bool fixed;
    };
    for (const Case c : {Case{2, false}, Case{4, true}, Case{4, false}}) {
        SCOPED_TRACE("version " + std::to_string(c.version) + (c.fixed ? " fixed" : " variable"));
        for (const auto& e : fs::directory_iterator(dir.path())) fs::remove(e.path());
        make(c.version, 9, c.fixed);
        const std::vector<std::string> all = records();
        if (c.version == 2) {
            patch(name, tessel::v2::kKeyDuplicates + 1, {0});
            patch(name, tessel::v2::kRoot, {0, 0, 0, 0});
        } else {
            patch(name, tessel::v4::kFirstDescriptor + tessel::v4::kDescriptorSize + tessel::v4::kdDuplicates, {0});
            fs::remove(dir.file("cust.tix"));
        }
        const std::string drop = dir.file("dropped.seq");
        RunResult r = run({"-rebuild", "-a", "-w", drop, name});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(after(r.err, "\n7 records recovered, 0 deleted records removed\n"),
                  "2 records written to " + drop + "\nRenaming temporary file...\n");
        std::string fixed7 = record_of(7), fixed8 = record_of(8);
        if (c.fixed) fixed7.resize(kMax, '.'), fixed8.resize(kMax, '.');
        EXPECT_EQ(sequential_records(file_bytes(drop), c.fixed), (std::vector<std::string>{fixed7, fixed8}));

        // Key 1 allows duplicates again (a file made anew): the drop file
        // loads back, and every record is there.
        std::vector<std::string> unloaded;
        ASSERT_EQ(run({"-unload", "-v", name, dir.file("kept.seq")}).status, 0);
        fs::remove(name);
        for (const auto& e : fs::directory_iterator(dir.path()))
            if (e.path().filename().string().rfind("cust.", 0) == 0) fs::remove(e.path());
        make(c.version, 0, c.fixed);
        RunResult kept = run({"-load", "-v", dir.file("kept.seq"), name});
        EXPECT_EQ(kept.status, 0) << kept.err;
        RunResult back = run({"-load", c.fixed ? "-l" : "-v", drop, name});
        EXPECT_EQ(back.status, 0) << back.err;
        EXPECT_EQ(records(), all);
    }
}

// The drop file is never made over a file that exists, nor over a file of
// the indexed file, and only one file's records go into it: each refusal
// comes before anything is read, and leaves the files as they were.
TEST_F(RebuildDescription, drop_file_is_made_only_under_a_free_name) {
    make(4, 20);
    const Bytes before = file_bytes(name);
    const std::string taken = dir.file("taken.seq");
    std::FILE* f = std::fopen(taken.c_str(), "w");
    std::fputs("mine\n", f);
    std::fclose(f);
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::string other = dir.file("other.dat");
    const Case cases[] = {
        {{"-rebuild", "-a", "-w", taken, name}, taken + ": the drop file exists; remove it or name another\n"},
        {{"-rebuild", "-a", "-w", dir.file("cust.tix"), name},
         "Error: " + dir.file("cust.tix") + " is a file of the indexed file " + name + "\n"},
        {{"-rebuild", "-a", "-w", dir.file("d.seq"), "-s", dir.file("d.seq"), name},
         dir.file("d.seq") + ": the drop file cannot be the spool file\n"},
    };
    for (const Case& c : cases) {
        RunResult r = run(c.args);
        EXPECT_EQ(r.status, 255) << r.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(file_bytes(name), before);
    }
    EXPECT_EQ(file_bytes(taken), (Bytes{'m', 'i', 'n', 'e', '\n'}));
    // Two files: the second is not rebuilt. A run that drops nothing makes
    // no drop file.
    fs::copy_file(name, other);
    fs::copy_file(dir.file("cust.tix"), dir.file("other.tix"));
    RunResult two = run({"-rebuild", "-a", "-w", dir.file("none.seq"), name, other});
    EXPECT_EQ(two.status, 255) << two.err;
    EXPECT_NE(two.err.find(other + ": not rebuilt; option -w takes the records of one file only\n"), std::string::npos)
        << two.err;
    EXPECT_FALSE(fs::exists(dir.file("none.seq")));
}

// A record whose stored length runs past its allocated size is left out by
// the walk; with -w its allocated bytes (here the whole record: the damage
// is in its header alone) go into the drop file, and load puts it back.
TEST_F(RebuildDescription, record_left_out_by_the_walk_goes_into_the_drop_file) {
    make(4, 9);
    const std::vector<std::string> all = records();
    const std::string r3 = record_of(3);
    Bytes bytes = file_bytes(name);
    const std::string text(bytes.begin(), bytes.end());
    const std::size_t at = text.find(r3);
    ASSERT_NE(at, std::string::npos);
    // The header's stored length is the 2 bytes before the record (4-byte
    // headers) or 6 before it (8-byte headers, with a sequence number).
    std::size_t stored_at = at - 2;
    if (tessel::get_be16(&bytes[stored_at]) != r3.size()) stored_at = at - 6;
    ASSERT_EQ(tessel::get_be16(&bytes[stored_at]), r3.size());
    const std::uint16_t allocated = tessel::get_be16(&bytes[stored_at - 2]);
    ASSERT_EQ(allocated, r3.size());
    patch(name, static_cast<long>(stored_at), {0, static_cast<std::uint8_t>(allocated + 1)});
    fs::remove(dir.file("cust.tix"));
    const std::string drop = dir.file("left.seq");
    RunResult r = run({"-rebuild", "-a", "-w", drop, name});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(after(r.err, "\n8 records recovered, 0 deleted records removed, 1 broken records skipped\n"),
              "1 records written to " + drop + "\nRenaming temporary file...\n");
    std::uint32_t length = static_cast<std::uint32_t>(r3.size());
    std::string want(4, '\0');
    std::memcpy(want.data(), &length, 4);
    const Bytes dropped = file_bytes(drop);
    EXPECT_EQ(std::string(dropped.begin(), dropped.end()), want + r3);
    RunResult back = run({"-load", "-v", drop, name});
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(records(), all);
}

// A data file cut inside its last record: the walk leaves it out, and with
// -w the bytes the file still holds of it go into the drop file.
TEST_F(RebuildDescription, record_cut_by_the_end_of_its_segment_goes_into_the_drop_file) {
    make(4, 9);
    const std::string r8 = record_of(8);
    const Bytes bytes = file_bytes(name);
    const std::string text(bytes.begin(), bytes.end());
    const std::size_t at = text.find(r8);
    ASSERT_NE(at, std::string::npos);
    fs::resize_file(name, at + r8.size() - 3);
    const std::string drop = dir.file("cut.seq");
    RunResult r = run({"-rebuild", "-a", "-w", drop, name});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(name + " ends inside a record; the rest of it was skipped\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("1 records written to " + drop + "\n"), std::string::npos) << r.err;
    const std::string kept = r8.substr(0, r8.size() - 3);
    std::uint32_t length = static_cast<std::uint32_t>(kept.size());
    std::string want(4, '\0');
    std::memcpy(want.data(), &length, 4);
    const Bytes dropped = file_bytes(drop);
    EXPECT_EQ(std::string(dropped.begin(), dropped.end()), want + kept);
}
