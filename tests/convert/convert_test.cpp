// The convert command on C-ISAM pairs: the real pairs of tests/fixtures/cisam
// convert record for record, and pairs built here byte by byte show the
// refusals, the damaged index files and the data file's slots.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "commands/inspect/inspect_fixture.h"
#include "convert/foreign_files.h"
#include "engine/indexed_file.h"
#include "harness/run_tessu.h"
#include "harness/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::run_tessu;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::write_file;

const fs::path kFixtures = fs::path(__FILE__).parent_path().parent_path() / "fixtures" / "cisam";

std::string be16(unsigned v) { return {static_cast<char>(v >> 8 & 0xFF), static_cast<char>(v & 0xFF)}; }
std::string be32(std::uint32_t v) { return be16(v >> 16) + be16(v & 0xFFFF); }

// --- C-ISAM pairs built byte by byte ------------------------------------------

struct Part {
    int size;
    int offset;
    int type = 0;
};

// A key description: its length (given, or the true one), five unused bytes,
// then the parts, the duplicates bit on the first part's length.
std::string description(bool duplicates, const std::vector<Part>& parts, int length = -1) {
    std::string d = be16(length >= 0 ? length : static_cast<int>(7 + 5 * parts.size())) +
                    std::string(5, '\0');
    for (std::size_t i = 0; i < parts.size(); ++i)
        d += be16(parts[i].size | (i == 0 && duplicates ? 0x8000 : 0)) + be16(parts[i].offset) +
             std::string(1, static_cast<char>(parts[i].type));
    return d;
}

// A key-description node: used end (given, or the true one), next node, the
// descriptions.
std::string key_node(const std::vector<std::string>& descriptions, std::uint32_t next = 0,
                     int used_end = -1) {
    std::string body;
    for (const std::string& d : descriptions) body += d;
    return be16(used_end >= 0 ? used_end : static_cast<int>(6 + body.size())) + be32(next) + body;
}

// The index file: the dictionary node (node 1), then the given nodes 2, 3, ...
// each padded to the node size (node_field + 1). A node size too small for
// the dictionary's fields gets a 1024-byte dictionary.
std::string index_file(int record_size, int key_count, const std::vector<std::string>& nodes,
                       unsigned node_field = 511, std::uint32_t first_node = 2) {
    const std::size_t node_size = std::size_t{node_field} + 1;
    std::string file = "\xFE\x53" + std::string(4, '\0') + be16(node_field) + be16(key_count) +
                       std::string(3, '\0') + be16(record_size) + be32(first_node);
    file.resize(node_size >= file.size() ? node_size : 1024, '\0');
    for (std::string node : nodes) {
        node.resize(std::max(node.size(), node_size), '\0');
        file += node;
    }
    return file;
}

// Data slots: each record padded with '.' to the record size, then its flag.
std::string slot(const std::string& record, int record_size, char flag = '\n') {
    std::string s = record;
    s.resize(record_size, '.');
    return s + flag;
}

// --- reading the converted file: foreign_files.h ---------------------------

using foreign_files::Converted;
using foreign_files::read_converted;

std::set<std::string> files_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
    return names;
}

// The base names of every segment file of the indexed file `path`.
std::set<std::string> segment_files(const std::string& path) {
    std::set<std::string> names;
    for (int kind : {tessel::SEG_DATA, tessel::SEG_INDEX}) {
        const std::string segment = tessel::ix_segment_name(path.c_str(), kind, 0);
        if (fs::exists(segment)) names.insert(fs::path(segment).filename());
    }
    return names;
}

struct Convert : ::testing::Test {
    TempDir dir;
    std::string name = "cust";

    RunResult run(std::vector<std::string> args, const std::string& input = "") {
        RunOptions o;
        o.cwd = dir.path().string();
        o.input = input;
        args.insert(args.begin(), "-convert");
        return run_tessu(args, o);
    }
    void write_pair(const std::string& index, const std::string& data) {
        write_file(dir.file(name + ".idx"), index);
        write_file(dir.file(name + ".dat"), data);
    }
};

// --- the real pairs -----------------------------------------------------------

// What the generator declared for one pair, from NAME.keys.txt.
struct Declared {
    std::vector<std::string> keys;      // in the form of ix_info
    std::vector<Part> primary;          // the primary key's parts
};

Declared read_declared(const fs::path& path) {
    Declared d;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string word;
        words >> word;
        int n = 0, dups = 0, flags = 0, count = 0, offset = 0, length = 0, type = 0;
        std::string w1, w2, w3;   // the field names between the numbers
        if (word == "key" && words >> n >> w1 >> dups >> w2 >> flags >> w3 >> count) {
            char text[16];
            std::snprintf(text, sizeof text, "%02d,%01d", count, dups);
            d.keys.push_back(text);
        } else if (word == "part" && words >> n >> w1 >> offset >> w2 >> length >> w3 >> type) {
            char text[16];
            std::snprintf(text, sizeof text, ",%03d,%05d", length, offset);
            d.keys.back() += text;
            if (d.keys.size() == 1) d.primary.push_back({length, offset, type});
        }
    }
    return d;
}

TEST_F(Convert, RealPairsConvertRecordForRecord) {
    struct Case {
        std::string pair;
        std::string option;   // "" or a version letter
        int record_size;
        long live;
    } cases[] = {
        {"orders", "", 80, 240},
        {"wide", "", 200, 50},
        {"chained", "", 200, 40},
        {"chained", "-3", 200, 40},   // six parts still fit version 3
        {"onerec", "", 10, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pair + " " + c.option);
        TempDir here;
        for (const char* ext : {".idx", ".dat"})
            fs::copy_file(kFixtures / (c.pair + ext), here.path() / (c.pair + ext));
        const std::string index = read_file(here.file(c.pair + ".idx"));
        const std::string data = read_file(here.file(c.pair + ".dat"));
        char header_word[32];
        std::snprintf(header_word, sizeof header_word, "Header word : %02x%02x%02x%02x\n",
                      static_cast<std::uint8_t>(index[0]), static_cast<std::uint8_t>(index[1]),
                      static_cast<std::uint8_t>(index[2]), static_cast<std::uint8_t>(index[3]));

        RunOptions o;
        o.cwd = here.path().string();
        std::vector<std::string> args = {"-convert", "-a"};
        if (!c.option.empty()) args.push_back(c.option);
        args.push_back(c.pair);
        RunResult r = run_tessu(args, o);
        EXPECT_EQ(r.status, 0);
        const std::string live = std::to_string(c.live);
        EXPECT_EQ(r.err, "convert: " + live + " records read from " + c.pair + ", " + live + " written to " +
                             c.pair + ".tes\n");
        EXPECT_EQ(r.out, std::string(header_word) + "Converting CISAM file " + c.pair + "..." +
                             std::to_string(c.live) + " records\n");

        // The pair is untouched; beside it only the new file, no temporary.
        EXPECT_EQ(read_file(here.file(c.pair + ".idx")), index);
        EXPECT_EQ(read_file(here.file(c.pair + ".dat")), data);
        const std::string result = here.file(c.pair + ".tes");
        std::set<std::string> want = segment_files(result);
        want.insert({c.pair + ".idx", c.pair + ".dat"});
        EXPECT_EQ(files_in(here.path()), want);
        EXPECT_EQ(want.size(), c.option == "-3" ? 3u : 4u);

        const Declared declared = read_declared(kFixtures / (c.pair + ".keys.txt"));
        const Converted got = read_converted(result);
        EXPECT_EQ(got.keys, declared.keys);
        EXPECT_EQ(got.comment, "Converted CISAM file");
        EXPECT_EQ(got.physical, "01,00000,01,000,0");   // one block per node, not compressed

        // The expected records, sorted by the primary key's parts.
        const std::string expected = read_file((kFixtures / (c.pair + ".expected")).string());
        std::vector<std::string> records;
        for (std::size_t at = 0; at < expected.size(); at += c.record_size)
            records.push_back(expected.substr(at, c.record_size));
        ASSERT_EQ(records.size(), static_cast<std::size_t>(c.live));
        auto primary = [&](const std::string& record) {
            std::string key;
            for (const Part& p : declared.primary) key += record.substr(p.offset, p.size);
            return key;
        };
        std::sort(records.begin(), records.end(),
                  [&](const std::string& a, const std::string& b) { return primary(a) < primary(b); });
        EXPECT_EQ(got.records, records);
    }
}

// --- pairs built here -----------------------------------------------------------

TEST_F(Convert, SlotsOfADataFileWithoutSuffix) {
    // Key 0 has seven parts (version 4 takes up to 16); key 1 one part of 127
    // bytes, the longest that seven bits can say, of a type the new file does
    // not know (a warning, not a refusal). The data file is named like the
    // argument: a live slot, a deleted one, one whose flag is not a line
    // feed, and a partial slot at the end.
    std::vector<Part> seven;
    for (int i = 0; i < 7; ++i) seven.push_back({2, 2 * i});
    write_file(dir.file("cust.idx"),
               index_file(140, 2, {key_node({description(false, seven),
                                             description(true, {{127, 10, 3}})})}));
    const std::string a = slot("a1b2c3d4e5f6g7", 140), b = slot("b1", 140, 'x');
    write_file(dir.file("cust"), a + slot("zz", 140, '\0') + b + "partial");

    RunResult r = run({"-a", "cust"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Warning: Unsupported data type detected in key, (type = 3)\n"
                     "convert: 2 records read from cust, 2 written to cust.tes\n");
    EXPECT_EQ(r.out, "Header word : fe530000\nConverting CISAM file cust...2 records\n");
    const Converted got = read_converted(dir.file("cust.tes"));
    EXPECT_EQ(got.keys, (std::vector<std::string>{
                            "07,0,002,00000,002,00002,002,00004,002,00006,002,00008,002,00010,002,00012",
                            "01,1,127,00010"}));
    EXPECT_EQ(got.records, (std::vector<std::string>{a.substr(0, 140), b.substr(0, 140)}));
}

// A part's length is the low 7 bits of its first word; the bits above carry
// flags of the part (0x8000 of a key's first part: duplicates allowed) and
// never add to the length.
TEST_F(Convert, PartLengthIsTheLowSevenBitsOfItsWord) {
    struct Case {
        const char* what;
        unsigned primary_word, alternate_word;   // the first word of each key's one part
        std::vector<std::string> keys;
    } cases[] = {
        {"plain lengths", 0x0004, 0x8006, {"01,0,004,00000", "01,1,006,00004"}},
        {"bit 7 set", 0x0084, 0x8086, {"01,0,004,00000", "01,1,006,00004"}},
        {"bits 8 to 14 set", 0x7F04, 0xC106, {"01,0,004,00000", "01,1,006,00004"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(dir.file("cust.tes"));
        fs::remove(dir.file("cust.tix"));
        // The words go in as given: the duplicates bit is already in them.
        write_pair(index_file(16, 2, {key_node({description(false, {{static_cast<int>(c.primary_word), 0}}),
                                                description(false, {{static_cast<int>(c.alternate_word), 4}})})}),
                   slot("k001aaaaaa", 16) + slot("k002aaaaaa", 16));
        RunResult r = run({"-a", "cust"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "convert: 2 records read from cust, 2 written to cust.tes\n");
        EXPECT_EQ(r.out, "Header word : fe530000\nConverting CISAM file cust...2 records\n");
        const Converted got = read_converted(dir.file("cust.tes"));
        EXPECT_EQ(got.keys, c.keys);
        EXPECT_EQ(got.records, (std::vector<std::string>{slot("k001aaaaaa", 16).substr(0, 16),
                                                         slot("k002aaaaaa", 16).substr(0, 16)}));
    }
}

// Every refusal leaves the pair as it was and no file beside it.
TEST_F(Convert, RefusalsNameTheFileAndLeaveNothing) {
    const std::string one_key = description(false, {{4, 0}});
    std::vector<Part> seven;
    for (int i = 0; i < 7; ++i) seven.push_back({2, 2 * i});
    std::vector<std::string> many(130);   // empty nodes 2..131, each naming the next
    for (std::uint32_t i = 0; i < many.size(); ++i) many[i] = key_node({}, i + 3);
    many.back() = key_node({}, 0);

    const std::string damaged = "cust.idx: damaged CISAM index file\n";
    struct Case {
        const char* what;
        std::string index;
        std::vector<std::string> options;
        std::string err;
    } cases[] = {
        {"primary key with duplicates", index_file(16, 1, {key_node({description(true, {{4, 0}})})}),
         {}, "Primary key allows duplicates!\n"},
        {"fewer descriptions than keys", index_file(16, 2, {key_node({one_key})}), {},
         "cust: Key mismatch.  Found 1, should have 2\n"},
        {"no key-description node", index_file(16, 1, {}, 511, 0), {},
         "cust: Key mismatch.  Found 0, should have 1\n"},
        {"121 keys", index_file(16, 121, {key_node({one_key})}), {}, "cust: too many keys (120 max)\n"},
        {"251-byte key", index_file(300, 1, {key_node({description(false, {{127, 0}, {124, 127}})})}),
         {}, "cust: key too large (250 bytes max)\n"},
        {"seven parts in version 3", index_file(16, 1, {key_node({description(false, seven)})}),
         {"-3"}, "cust: too many segments (6 max)\n"},
        {"record size above 32767", index_file(32768, 1, {key_node({one_key})}), {},
         "cust: record or block size too large\n"},
        {"node size 65536", index_file(16, 1, {key_node({one_key})}, 0xFFFF), {},
         "cust: record or block size too large\n"},
        {"node size 1", index_file(16, 1, {key_node({one_key})}, 0), {}, damaged},
        {"record size 0", index_file(0, 1, {key_node({one_key})}), {}, damaged},
        {"no keys", index_file(16, 0, {key_node({})}), {}, damaged},
        {"node naming itself", index_file(16, 1, {key_node({one_key}, 2)}), {}, damaged},
        {"two nodes naming each other",
         index_file(16, 2, {key_node({one_key}, 3), key_node({description(true, {{4, 4}})}, 2)}), {},
         damaged},
        {"130 chained nodes", index_file(16, 0, many), {}, damaged},
        {"next node past the end", index_file(16, 1, {key_node({one_key}, 9)}), {}, damaged},
        {"first node past the end", index_file(16, 1, {key_node({one_key})}, 511, 7), {}, damaged},
        {"used end past the node", index_file(16, 1, {key_node({one_key}, 0, 513)}), {}, damaged},
        {"used end inside the node header", index_file(16, 1, {key_node({one_key}, 0, 4)}), {}, damaged},
        {"description past the used end", index_file(16, 1, {key_node({description(false, {{4, 0}}, 17)}, 0, 18)}), {}, damaged},
        {"description of length 0", index_file(16, 1, {key_node({description(false, {}, 0)}, 0, 18)}), {}, damaged},
        {"description ending inside a part", index_file(16, 1, {key_node({description(false, {{4, 0}}, 11)}, 0, 17)}), {}, damaged},
        {"part beyond the record", index_file(16, 1, {key_node({description(false, {{8, 12}})})}), {}, damaged},
    };
    const std::string data = slot("abcd", 16) + slot("efgh", 16);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_pair(c.index, data);
        std::vector<std::string> args = {"-a"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back("cust");
        RunResult r = run(args);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "Header word : fe530000\n");
        EXPECT_EQ(files_in(dir.path()), (std::set<std::string>{"cust.idx", "cust.dat"}));
        EXPECT_EQ(read_file(dir.file("cust.idx")), c.index);
        EXPECT_EQ(read_file(dir.file("cust.dat")), data);
    }
}

// A copy that fails leaves neither the new file nor its temporary name.
TEST_F(Convert, FailedCopyRemovesTheNewFile) {
    const std::string index = index_file(16, 1, {key_node({description(false, {{4, 0}})})});
    const std::string converting = "Header word : fe530000\nConverting CISAM file cust...error!\n";

    // Two live slots with the same primary key: the second write fails.
    write_pair(index, slot("same1", 16) + slot("same2", 16));
    RunResult r = run({"-a", "cust"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, converting);
    EXPECT_EQ(r.err, "cust: Duplicate key\n");
    EXPECT_EQ(files_in(dir.path()), (std::set<std::string>{"cust.idx", "cust.dat"}));

    // A data file that cannot be read (the catalog has no text for EISDIR:
    // the system's own).
    fs::remove(dir.file("cust.dat"));
    fs::create_directory(dir.file("cust.dat"));
    r = run({"-a", "cust"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, converting);
    EXPECT_EQ(r.err, "cust.dat: Is a directory\n");
    EXPECT_EQ(files_in(dir.path()), (std::set<std::string>{"cust.idx", "cust.dat"}));
}

// An interrupt, SIGTERM or SIGHUP while a conversion copies records (a real
// process) stops it: nothing is replaced and the partial copy is removed.
// The signal goes 20 ms after the copy began; on a machine slow enough that
// the copy was over by then (its count of records printed) that run proves
// only what ASignalAtAnyMomentLeavesNoCopyBehind proves, and the signal is
// sent to a fresh run again: each signal must stop a copy in the middle.
TEST_F(Convert, InterruptedCopyRemovesTheNewFile) {
    const std::string index = index_file(16, 1, {key_node({description(false, {{4, 0}})})});
    std::string data;
    constexpr std::uint32_t kSlots = 1000000;
    data.reserve(kSlots * 17);
    for (std::uint32_t i = 0; i < kSlots; ++i) data += slot(be32(i), 16);
    write_pair(index, data);
    const std::set<std::string> pair = {"cust.idx", "cust.dat"};
    struct Case {
        int signal;
        int status;
        const char* tail;
    } cases[] = {{SIGINT, 1, "\n*** Aborted ***\n"}, {SIGTERM, 128 + SIGTERM, ""}, {SIGHUP, 128 + SIGHUP, ""}};
    TempDir logs;   // the run's output, away from the files it leaves
    for (const Case& c : cases) {
        SCOPED_TRACE(c.signal);
        bool stopped_in_copy = false;
        for (int attempt = 0; attempt < 5 && !stopped_in_copy; ++attempt) {
            const std::string out = logs.file("convert.out"), err = logs.file("convert.err");
            fs::remove(out);   // not the last run's, when this one has not begun yet
            const int pid = testing_support::start_tessu({"-convert", "-a", "cust"}, dir.path().string(), out, err);
            for (int i = 0; i < 30000 && read_file(out).find("Converting") == std::string::npos; ++i) usleep(2000);
            usleep(20000);
            kill(pid, c.signal);
            const int status = testing_support::wait_tessu(pid);
            const std::string said = read_file(out);
            if (said.find(" records\n") != std::string::npos) {   // the copy was over before the signal
                const std::set<std::string> left = files_in(dir.path());
                EXPECT_TRUE(left == pair || left == (std::set<std::string>{"cust.idx", "cust.dat", "cust.tes", "cust.tix"}))
                    << testing::PrintToString(left);
                for (const std::string& made : segment_files(dir.file("cust.tes"))) fs::remove(dir.path() / made);
                continue;
            }
            stopped_in_copy = true;
            EXPECT_EQ(status, c.status);
            EXPECT_EQ(said, "Header word : fe530000\nConverting CISAM file cust...interrupted\n");
            EXPECT_EQ(read_file(err),
                      std::string("cust: conversion interrupted; nothing was replaced and the partial copy is removed\n") +
                          c.tail);
            EXPECT_EQ(files_in(dir.path()), pair);
        }
        EXPECT_TRUE(stopped_in_copy) << "five runs were all over before the signal came";
    }
}

// A signal at any moment of a conversion, from before its new file is made
// to the end of the replacement, leaves either the pair alone or the pair
// and the whole converted file: never the new file under its temporary name
// (nothing would ever remove it). The status is the signal's unless the run
// was done first, and a run after it converts the pair. The moments are
// spread over the time a whole run takes on this machine.
TEST_F(Convert, ASignalAtAnyMomentLeavesNoCopyBehind) {
    const std::string index = index_file(16, 1, {key_node({description(false, {{4, 0}})})});
    constexpr std::uint32_t kSlots = 20000;
    std::string data;
    for (std::uint32_t i = 0; i < kSlots; ++i) data += slot(be32(i), 16);
    write_pair(index, data);
    const std::set<std::string> pair = {"cust.idx", "cust.dat"};
    const std::set<std::string> converted = {"cust.idx", "cust.dat", "cust.tes", "cust.tix"};
    const std::string counts = "convert: 20000 records read from cust, 20000 written to cust.tes\n";
    const auto clear = [&] {
        for (const std::string& made : segment_files(dir.file("cust.tes"))) fs::remove(dir.path() / made);
    };

    const auto began = std::chrono::steady_clock::now();
    ASSERT_EQ(run({"-a", "cust"}).err, counts);
    const auto whole_us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began).count();
    clear();

    const int signals[] = {SIGTERM, SIGHUP, SIGINT};
    constexpr int kRounds = 30;
    TempDir logs;
    for (int round = 0; round < kRounds; ++round) {
        const int sig = signals[round % 3];
        const long delay = whole_us * 13 / 10 * round / kRounds;
        SCOPED_TRACE(testing::Message() << "signal " << sig << " after " << delay << " us");
        const int pid = testing_support::start_tessu({"-convert", "-a", "cust"}, dir.path().string(),
                                                     logs.file("convert.out"), logs.file("convert.err"));
        usleep(static_cast<useconds_t>(delay));
        kill(pid, sig);
        const int status = testing_support::wait_tessu(pid);
        const std::set<std::string> left = files_in(dir.path());
        EXPECT_TRUE(left == pair || left == converted) << testing::PrintToString(left);
        // (An interrupt ends a run with status 1 once tessu has set its
        // handler, by the signal itself before.)
        if (status != 0 && !(sig == SIGINT && status == 1)) {
            EXPECT_EQ(status, 128 + sig);
        }
        clear();
        const RunResult again = run({"-a", "cust"});
        EXPECT_EQ(again.status, 0);
        EXPECT_EQ(again.err, counts);
        EXPECT_EQ(files_in(dir.path()), converted);
        clear();
    }
}

// A segment file name of the new file that belongs to another file, or is
// a file of its own, refuses the conversion before anything is written; the
// segments of an earlier conversion's file under the same name are its own.
TEST_F(Convert, SegmentNamesOfAnotherFileAreNeverTaken) {
    const std::string index = index_file(16, 1, {key_node({description(false, {{4, 0}})})});
    const std::string data = slot("abcd", 16);
    const std::string refused =
        "cust: segment file cust.tix exists already; nothing made\n";
    struct Case {
        const char* what;
        void (*prepare)(Convert&);
        int status;
        std::string err;
    } cases[] = {
        // The directory: a version-4 file cust beside the pair.
        {"the index segment of the indexed file cust",
         [](Convert& t) {
             tessel::testing::make_file(t.dir.file("cust"), 4, nullptr, "16,16,1", "1,0,4,0");
             tessel::testing::write_records(t.dir.file("cust"), {"kept record 0001"});
         },
         255, refused},
        {"the index segment of the indexed file cust.old",
         [](Convert& t) { tessel::testing::make_file(t.dir.file("cust.old"), 4, nullptr, "16,16,1", "1,0,4,0"); },
         255, refused},
        {"a file of its own", [](Convert& t) { write_file(t.dir.file("cust.tix"), "notes"); }, 255, refused},
        // An earlier conversion's cust.tes already shares it with cust.
        {"the index segment of both cust.tes and cust",
         [](Convert& t) {
             tessel::testing::make_file(t.dir.file("cust.tes"), 4, nullptr, "16,16,1", "1,0,4,0");
             tessel::testing::make_file(t.dir.file("cust"), 4, nullptr, "16,16,1", "1,0,4,0");
         },
         255, refused},
        {"the segments of cust.tes itself",
         [](Convert& t) { tessel::testing::make_file(t.dir.file("cust.tes"), 4, nullptr, "16,16,1", "1,0,4,0"); },
         0, "convert: 1 records read from cust, 1 written to cust.tes\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& n : files_in(dir.path())) fs::remove(dir.file(n));
        write_pair(index, data);
        c.prepare(*this);
        std::map<std::string, std::string> before;
        for (const std::string& n : files_in(dir.path())) before[n] = read_file(dir.file(n));

        // An earlier conversion's cust.tes is replaced only when asked (-o).
        RunResult r = run({"-a", "-o", "cust"});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        if (c.status != 0) {
            EXPECT_EQ(r.out, "Header word : fe530000\n");
            std::map<std::string, std::string> after;
            for (const std::string& n : files_in(dir.path())) after[n] = read_file(dir.file(n));
            EXPECT_EQ(after, before);
        } else {
            EXPECT_EQ(r.out, "Header word : fe530000\nConverting CISAM file cust...1 records\n");
            EXPECT_EQ(read_converted(dir.file("cust.tes")).records,
                      (std::vector<std::string>{data.substr(0, 16)}));
        }
    }
    // The file cust is still sound: its index is its own.
    for (const std::string& n : files_in(dir.path())) fs::remove(dir.file(n));
    write_pair(index, data);
    tessel::testing::make_file(dir.file("cust"), 4, nullptr, "16,16,1", "1,0,4,0");
    tessel::testing::write_records(dir.file("cust"), {"kept record 0001"});
    ASSERT_EQ(run({"-a", "cust"}).status, 255);
    RunOptions o;
    o.cwd = dir.path().string();
    RunResult check = run_tessu({"-check", "-f", "cust"}, o);
    EXPECT_EQ(check.status, 0);
    EXPECT_EQ(check.err, "");
    EXPECT_EQ(read_converted(dir.file("cust")).records, (std::vector<std::string>{"kept record 0001"}));
}

// In the work directory the names there count; and a new file that grows a
// second data segment (a small T_SEG_SIZE) does not take a file of that
// name either: the copy is discarded before it replaces anything.
TEST_F(Convert, SegmentNamesInTheWorkDirectoryAndOfFurtherSegments) {
    write_pair(index_file(16, 1, {key_node({description(false, {{4, 0}})})}), slot("abcd", 16));
    fs::create_directory(dir.file("work"));
    tessel::testing::make_file(dir.file("work/cust"), 4, nullptr, "16,16,1", "1,0,4,0");
    RunResult r = run({"-d", "work", "cust"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "Header word : fe530000\n");
    EXPECT_EQ(r.err, "cust: segment file work/cust.tix exists already; nothing made\n");
    EXPECT_EQ(files_in(dir.path() / "work"), (std::set<std::string>{"cust", "cust.tix"}));

    // 200 records of 500 bytes do not fit one segment of 74240 bytes.
    fs::remove_all(dir.file("work"));
    std::string data;
    for (int i = 0; i < 200; ++i) data += slot("k" + std::to_string(1000 + i), 500);
    write_pair(index_file(500, 1, {key_node({description(false, {{5, 0}})})}), data);
    write_file(dir.file("cust.d01"), "someone else's");
    RunOptions o;
    o.cwd = dir.path().string();
    o.env["T_SEG_SIZE"] = "74240";
    r = run_tessu({"-convert", "-a", "cust"}, o);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "Header word : fe530000\nConverting CISAM file cust...200 records\n");
    EXPECT_EQ(r.err, "cust: segment file cust.d01 exists already; nothing made\n");
    EXPECT_EQ(files_in(dir.path()), (std::set<std::string>{"cust.idx", "cust.dat", "cust.d01"}));
    EXPECT_EQ(read_file(dir.file("cust.d01")), "someone else's");

    // Without that file the same conversion gives both data segments.
    fs::remove(dir.file("cust.d01"));
    r = run_tessu({"-convert", "-a", "cust"}, o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "convert: 200 records read from cust, 200 written to cust.tes\n");
    EXPECT_EQ(read_converted(dir.file("cust.tes")).records.size(), 200u);
    EXPECT_TRUE(fs::exists(dir.file("cust.d01")));
}

TEST_F(Convert, WorkDirectoryAndCompression) {
    write_pair(index_file(16, 1, {key_node({description(false, {{4, 0}})})}), slot("abcd", 16));
    fs::create_directory(dir.path() / "work");
    // -d asks no question (standard input is empty and there is no terminal).
    RunResult r = run({"-d", "work/", "+c", "-f", "50", "cust"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "convert: 1 records read from cust, 1 written to work/cust.tes\n");
    EXPECT_EQ(r.out, "Header word : fe530000\nConverting CISAM file cust...1 records\n");
    EXPECT_EQ(files_in(dir.path()), (std::set<std::string>{"cust.idx", "cust.dat", "work"}));
    const Converted got = read_converted(dir.file("work/cust.tes"));
    EXPECT_EQ(got.physical, "01,00000,01,050,0");
    EXPECT_EQ(got.records, (std::vector<std::string>{slot("abcd", 16).substr(0, 16)}));
    EXPECT_EQ(files_in(dir.path() / "work"), segment_files(dir.file("work/cust.tes")));
}

TEST_F(Convert, NamesFromStandardInputAndUnknownTypes) {
    write_pair(index_file(16, 1, {key_node({description(false, {{4, 0}})})}), slot("abcd", 16));
    write_file(dir.file("plain"), "no index beside me");
    write_file(dir.file("other.idx"), "\x12\x34\x56\x78 whatever");
    write_file(dir.file("mf.idx"), std::string("\x33\xFE\x00\x01", 4));
    // An RM/COBOL-85 file is recognised before any index beside it.
    write_file(dir.file("rm"), std::string("\x00\x01\x00\x00\x00\x00RMKF", 10));
    write_file(dir.file("rm.idx"), std::string("\xFE\x53\x00\x00", 4));
    RunResult r = run({"-a"}, "plain\nmissing\nother\nmf\nrm\ncust\n");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out,
              "Header word : 12345678\n"
              "Header word : 33fe0001\n"
              "Header word : fe530000\nConverting CISAM file cust...1 records\n");
    EXPECT_EQ(r.err,
              "plain: Unknown file type or file not found\n"
              "missing: Unknown file type or file not found\n"
              "other: Unknown file type or file not found\n"
              "mf.dat: No such file or directory\n"
              "rm: damaged RM/COBOL-85 file\n"
              "convert: 1 records read from cust, 1 written to cust.tes\n");
    EXPECT_TRUE(fs::exists(dir.file("cust.tes")));
}

// Runs tessu -convert in `cwd` with a pseudo-terminal as its controlling
// terminal, on which `typed` is typed; standard input is empty.
RunResult run_on_terminal(const std::vector<std::string>& args, const std::string& cwd,
                          const std::string& typed) {
    RunResult result;
    TempDir capture;
    const std::string out = capture.file("out"), err = capture.file("err");
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return result;
    const std::string terminal = ::ptsname(master);
    std::vector<std::string> words = {testing_support::tessu_binary(), "-convert"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    char q_message[] = "Q_MESSAGE=/nonexistent";
    char* envp[] = {q_message, nullptr};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        if (::open(terminal.c_str(), O_RDWR) < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(100);
        ::dup2(::open("/dev/null", O_RDONLY), 0);
        ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
        ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
        ::execve(argv[0], argv.data(), envp);
        ::_exit(127);
    }
    if (::write(master, typed.data(), typed.size()) < 0) ADD_FAILURE() << "typing failed";
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(master);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = read_file(out);
    result.err = read_file(err);
    return result;
}

TEST_F(Convert, WarningQuestionOnTheTerminal) {
    write_pair(index_file(16, 1, {key_node({description(false, {{4, 0}})})}), slot("abcd", 16));
    const std::string question =
        "Warning: this procedure may destroy your original files!\n"
        "You should make current backups of these files before proceeding\n"
        "\nDo you want to continue (y/n): ";

    RunResult r = run_on_terminal({"cust"}, dir.path().string(), "no\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, question);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(dir.file("cust.tes")));

    r = run_on_terminal({"cust"}, dir.path().string(), "Yes\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, question + "convert: 1 records read from cust, 1 written to cust.tes\n");
    EXPECT_EQ(r.out, "Header word : fe530000\nConverting CISAM file cust...1 records\n");
    EXPECT_TRUE(fs::exists(dir.file("cust.tes")));
}

TEST_F(Convert, BadOptions) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"-ax", "cust"}, ""},   // the usage text: checked by its status and start
        {{"-a", "-f", "101", "cust"}, "'-f' value must be between 0 and 100\n"},
        {{"-a", "-f"}, "Missing value for '-f' option\n"},
        {{"-a", "-d"}, "Missing value for '-d' option\n"},
        {{"-d", "nowhere/deeper", "cust"}, "Cannot access directory 'nowhere/deeper'\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        RunResult r = run(c.args);
        if (c.err.empty()) {
            EXPECT_EQ(r.status, 255);
            EXPECT_EQ(r.err, "tessu: -convert: unknown option -x\nusage: tessu -convert [-acdjo234] [-f #] [+c] [files]\n");
        } else {
            EXPECT_EQ(r.status, c.err.rfind("Cannot", 0) == 0 ? 1 : 255);
            EXPECT_EQ(r.err, c.err);
        }
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace

namespace {

// Without a terminal the question cannot be answered: the run says to give
// -a and ends with 1 before touching anything; with -a it converts.
TEST_F(Convert, WithoutATerminalTheQuestionSaysToGiveA) {
    testing_support::write_file(dir.file("plain"), "no indexed file of any kind");
    RunOptions o;
    o.cwd = dir.path().string();
    auto r = testing_support::run_program({"/usr/bin/setsid", "-w", testing_support::tessu_binary(), "-convert", "plain"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "convert: no terminal to ask whether to go on; give -a to convert without the question\n");
    EXPECT_EQ(testing_support::read_file(dir.file("plain")), "no indexed file of any kind");
}

}  // namespace
