// The rebuild command, run as the real program against files made and
// damaged in this process.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "cli/entry.h"
#include "commands/inspect/probe.h"
#include "commands/transfer/spool.h"
#include "engine/file/file_fixture.h"
#include "engine/format/engine_switches.h"
#include "engine/format/header.h"
#include "engine/indexed_file.h"
#include "harness/conversation.h"
#include "harness/run_tessu.h"
#include "harness/temp_dir.h"
#include "platform/os_file.h"
#include "support/byte_order.h"

namespace {

namespace fs = std::filesystem;
using tessel::testing::Bytes;
using tessel::testing::file_bytes;
using tessel::testing::patch;
using testing_support::read_file;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::TempDir;

constexpr int kMax = 128;
constexpr int kMin = 10;

// Record k: its 6-digit key (key 0), a 4-byte group with duplicates (key
// 1), then spaces and a letter up to a length that varies with k.
std::string record_of(int k) {
    char key[16];
    std::snprintf(key, sizeof key, "%06dG%03d", k, k % 7);
    std::string r = key;
    r.resize(static_cast<std::size_t>(kMin + (k * 37) % (kMax - kMin + 1)), ' ');
    r.back() = static_cast<char>('a' + k % 26);
    return r;
}

std::string progress_line(int upto = 100) {
    std::string s;
    for (int p = 2; p <= upto; p += 2) s += p % 10 == 0 ? std::to_string(p) + "%" : ".";
    return s + "\n";
}

// The command line and environment of a run of the real tessu in a child.
struct TessuCommand {
    std::vector<std::string> argv, envp;

    TessuCommand(const std::vector<std::string>& args, const std::map<std::string, std::string>& env)
        : argv{testing_support::tessu_binary()}, envp{"PATH=/usr/bin:/bin", "Q_MESSAGE=/nonexistent"} {
        argv.insert(argv.end(), args.begin(), args.end());
        for (const auto& [k, v] : env) envp.push_back(k + "=" + v);
    }

    // Replaces the process with tessu; returns only when that fails.
    void exec() {
        std::vector<char*> a, e;
        for (auto& s : argv) a.push_back(s.data());
        a.push_back(nullptr);
        for (auto& s : envp) e.push_back(s.data());
        e.push_back(nullptr);
        ::execve(a[0], a.data(), e.data());
    }
};

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

struct Rebuild : ::testing::Test {
    TempDir dir;
    std::string name = dir.file("cust.dat");
    std::map<std::string, std::string> env = {{"T_SEG_SIZE", "74240"}};

    // Records of record_of(k), or with full_length each padded to the maximum.
    void make(int version, const char* physical, int count, std::vector<int> deleted = {},
              bool full_length = false) {
        tessel::ix_version = static_cast<std::int16_t>(version);
        tessel::ix_seg_size = 74240;
        char logical[32];
        std::snprintf(logical, sizeof logical, "%d,%d,2", kMax, kMin);
        ASSERT_EQ(tessel::ix_make(name.c_str(), "customers", physical, logical, "1,0,6,0,1,1,4,6",
                                  nullptr), 1);
        tessel::FCB* f = tessel::ix_open(name.c_str(), tessel::OM_IO | tessel::OM_EXCLUSIVE);
        ASSERT_NE(f, nullptr);
        for (int k = 0; k < count; ++k) {
            std::string r = record_of(k);
            if (full_length) r.resize(kMax, '.');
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

    // The records in key-0 order, as unload writes them with length prefixes.
    std::string unload(const std::string& file) {
        const std::string out = dir.file("unloaded.seq");
        RunResult r = run({"-unload", "-v", file, out});
        // A scrambled file is refused (status 255) and gives no records.
        const bool scrambled = r.err == file + " encrypted, unload not allowed\n";
        EXPECT_EQ(r.status, scrambled ? 255 : 0) << r.err;
        std::string bytes = read_file(out);
        fs::remove(out);
        return bytes;
    }

    // Every record in the order of key 0 and then of key 1, each with its
    // length, read in this process (unload refuses scrambled files).
    std::string contents(const std::string& file) {
        tessel::FCB* f = tessel::ix_open(file.c_str(), tessel::OM_INPUT);
        if (f == nullptr) return "unreadable";
        std::string all;
        std::vector<std::uint8_t> record(kMax);
        for (int key : {0, 1}) {
            std::fill(record.begin(), record.end(), 0);
            if (!tessel::start_key(f, record.data(), key, 0, 1)) continue;
            for (int n; (n = tessel::read_next(f, record.data())) > 0;)
                all += std::to_string(n) + ":" + std::string(record.begin(), record.begin() + n) + "\n";
        }
        tessel::ix_close(f);
        return all;
    }

    // Every index node of a version 2 or 3 file becomes zero bytes: all
    // nodes after the header that the chain of data nodes does not hold.
    void zero_index_nodes(int version) {
        ASSERT_EQ(tessel::probe_header(name.c_str()), 1);
        const auto s = tessel::hdr_summary;
        const std::size_t node = static_cast<std::size_t>(s.node_size);
        Bytes b = file_bytes(name);
        std::set<std::size_t> data_nodes;
        std::size_t at = s.first_record.offset - s.first_record.offset % node;
        while (at != 0 && at + node <= b.size() && data_nodes.insert(at).second) {
            const std::uint8_t* link = b.data() + at + node - 4;
            at = version == 3 ? tessel::get_be32(link) : tessel::get_le32(link);
        }
        const std::size_t header = static_cast<std::size_t>(tessel::header_blocks(version, 2, false)) * 512;
        std::size_t zeroed = 0;
        for (std::size_t n = (header + node - 1) / node * node; n + node <= b.size(); n += node) {
            if (data_nodes.count(n)) continue;
            std::fill(b.begin() + static_cast<long>(n), b.begin() + static_cast<long>(n + node), 0);
            ++zeroed;
        }
        ASSERT_GT(zeroed, 0u);
        tessel::testing::write_bytes(name, b);
    }

    void delete_index_segments() {
        for (int n = 0; fs::exists(tessel::ix_segment_name(name.c_str(), tessel::SEG_INDEX, n)); ++n)
            fs::remove(tessel::ix_segment_name(name.c_str(), tessel::SEG_INDEX, n));
    }

    // Header record count raised by `more`.
    void raise_record_count(int version, int more) {
        const std::size_t at = version == 4 ? tessel::v4::kRecordCount : tessel::v3::kRecordCount;
        Bytes b = file_bytes(name);
        tessel::put_be32(b.data() + at, tessel::get_be32(b.data() + at) + static_cast<std::uint32_t>(more));
        tessel::testing::write_bytes(name, b);
    }

    // Offset in the data file of the header of record k (v4, plain records).
    std::size_t header_of(int k) {
        const Bytes b = file_bytes(name);
        const std::string all(b.begin(), b.end());
        const std::size_t at = all.find(record_of(k).substr(0, 10), 512);
        EXPECT_NE(at, std::string::npos);
        return at - 8;
    }

    std::string temp_of(const RunResult& r) {
        std::smatch m;
        std::regex pattern("Output = ([^,]*),");
        return std::regex_search(r.err, m, pattern) ? m[1].str() : "";
    }
};

// The whole report of a default rebuild that replaces without asking.
std::string clean_report(const std::string& name, const std::string& temp, int count, int deleted) {
    return "Input = " + name + ", Output = " + temp + ", " + std::to_string(count) + " records\n" +
           "Rebuilding...\n" + progress_line() + std::to_string(count) + " records recovered, " +
           std::to_string(deleted) + " deleted records removed\nRenaming temporary file...\n";
}

TEST_F(Rebuild, destroyed_index_every_record_comes_back_byte_for_byte) {
    struct Case {
        int version;
        const char* physical;
        const char* form;
        int count;
    } cases[] = {
        {2, "1,0,1,0,0", "plain", 1500},      {2, "1,0,1,1,0", "compressed", 1500},
        {3, "2,0,1,1,0", "compressed", 1500}, {3, "1,0,1,0,1", "scrambled", 1500},
        {4, "1,0,1,1,1", "compressed, scrambled, several segments", 5000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.version) + " " + c.form);
        const std::vector<int> gone = {0, 17, c.count - 1};
        make(c.version, c.physical, c.count, gone);
        const std::string before = contents(name);
        const std::string unloaded = unload(name);   // empty for a scrambled file
        if (c.version == 4) {
            ASSERT_TRUE(fs::exists(dir.file("cust.d01")));
            delete_index_segments();
        } else {
            zero_index_nodes(c.version);
        }
        RunResult r = run({"-rebuild", "-a", name});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, clean_report(name, temp_of(r), c.count - 3, 3));
        RunResult check = run({"-check", "-f", name});
        EXPECT_EQ(check.status, 0) << check.out << check.err;
        EXPECT_EQ(check.out + check.err, "");
        EXPECT_EQ(contents(name), before);
        EXPECT_EQ(unload(name), unloaded);
        for (const auto& n : names_in(dir.path()))
            EXPECT_TRUE(n == "cust.dat" || n.rfind("cust.t", 0) == 0 || n.rfind("cust.d0", 0) == 0) << n;
        ASSERT_EQ(tessel::probe_header(name.c_str()), 1);
        EXPECT_EQ(tessel::hdr_summary.version, c.version);
        fs::remove_all(dir.path());
        fs::create_directory(dir.path());
    }
}

TEST_F(Rebuild, broken_record_in_the_middle_is_skipped_and_the_walk_goes_on) {
    make(4, "1,0,1,0,0", 12);
    patch(name, header_of(5) + 2, {0x00, 0x05});   // stored length below the minimum
    RunResult r = run({"-rebuild", "-a", name});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Input = " + name + ", Output = " + temp_of(r) + ", 12 records\nRebuilding...\n" +
                         progress_line(90) +
                         "11 records recovered, 0 deleted records removed, 1 broken records skipped\n"
                         "Renaming temporary file...\n");
}

// An impossible record header no longer ends the walk: it goes on at the
// next record whose header and the three after it are plausible.
TEST_F(Rebuild, impossible_allocated_size_is_passed_over_to_the_next_record) {
    make(4, "1,0,1,0,0", 12);
    const std::size_t at = header_of(5);
    const Bytes b = file_bytes(name);
    const std::size_t length = static_cast<std::size_t>(b[at] << 8 | b[at + 1]);
    patch(name, at, {0x7F, 0xFF});
    RunResult r = run({"-rebuild", "-a", name}, "n\n");
    const std::string temp = temp_of(r);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Input = " + name + ", Output = " + temp + ", 12 records\nRebuilding...\n" +
                         progress_line(90) +
                         "11 records recovered, 0 deleted records removed, 1 broken records skipped\n" +
                         std::to_string(8 + length) + " bytes of damaged data skipped in 1 places\n"
                         "Renaming temporary file...\n");
    EXPECT_FALSE(fs::exists(temp));
}

// A leaf in the middle of the primary tree is made unreadable: reading by
// key stops there, starts again from the end and comes back down to it.
TEST_F(Rebuild, reading_by_key_over_a_damaged_node_reads_from_the_end) {
    make(4, "1,0,1,0,0", 1000);
    // Leaves of the .tix segment in file order: kind 1, first pointer negative.
    const std::string tix = dir.file("cust.tix");
    Bytes b = file_bytes(tix);
    std::vector<std::size_t> leaves;
    for (std::size_t n = 512; n + 512 <= b.size(); n += 512)
        // Entry 0 at byte 3: pointer (6 bytes), size 8, pre 0, key number 0.
        if (b[n] == 1 && (b[n + 3] & 0x80) && b[n + 9] == 8 && b[n + 10] == 0 && b[n + 11] == 0)
            leaves.push_back(n);
    ASSERT_GT(leaves.size(), 4u);
    const std::size_t victim = leaves[leaves.size() / 2];
    patch(tix, victim + 1, {0xFF, 0xFF});   // used byte count beyond the node
    RunResult r = run({"-rebuild", "-a", "-a", "-k", "0", name});
    EXPECT_EQ(r.status, 2);
    const std::string temp = temp_of(r);
    EXPECT_NE(r.err.find("cust.dat: File broken (code "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Trying to read from end...\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" records lost!\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Renaming temporary file...\n"), std::string::npos) << r.err;
    // The records on both sides of the damage are there, the first and the last.
    tessel::FCB* f = tessel::ix_open(name.c_str(), tessel::OM_INPUT);
    ASSERT_NE(f, nullptr);
    for (int k : {0, 999}) {
        std::string want = record_of(k);
        std::vector<std::uint8_t> got(want.begin(), want.end());
        ASSERT_EQ(tessel::start_key(f, got.data(), 0, 0, 0), 1) << k;
    }
    char count[32] = {};
    tessel::ix_info(f, -4, count);
    EXPECT_GT(std::atoi(count), 900);
    tessel::ix_close(f);
}

TEST_F(Rebuild, count_above_the_records_found_warns_from_three_on) {
    struct Case {
        int more;
        std::vector<std::string> options;
        std::string input;
        int status;
        bool replaced;
        std::string tail;
    } cases[] = {
        {2, {"-a"}, "", 0, true, "Renaming temporary file...\n"},
        {3, {"-a"}, "n\n", 2, false,
         "Warning: 3 records lost!\nReplace original file with new one? " + name +
             ": not replaced; the new file is kept as TEMP\n"},
        {3, {"-a", "-a"}, "", 2, true, "Warning: 3 records lost!\nRenaming temporary file...\n"},
        {0, {}, "y\n", 0, true, "Replace original file with new one? "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.more) + " " + std::to_string(c.options.size()));
        make(4, "1,0,1,0,0", 20, {3, 4});
        // The last records gone without a trace (zero bytes), while the
        // header and the index still count them.
        if (c.more > 0) {
            const std::size_t from = header_of(20 - c.more);
            patch(name, from, Bytes(fs::file_size(name) - from, 0));
        }
        std::vector<std::string> args = {"-rebuild"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(name);
        RunResult r = run(args, c.input);
        EXPECT_EQ(r.status, c.status);
        const std::string head = std::to_string(18 - c.more) + " records recovered, 2 deleted records removed\n";
        std::string tail = r.err.substr(r.err.find(head) + head.size());
        if (const std::size_t at = tail.find(temp_of(r)); at != std::string::npos)
            tail.replace(at, temp_of(r).size(), "TEMP");
        EXPECT_EQ(tail, c.tail);
        EXPECT_EQ(fs::exists(temp_of(r)), !c.replaced);
        fs::remove_all(dir.path());
        fs::create_directory(dir.path());
    }
}

TEST_F(Rebuild, work_directory_gets_the_result_and_the_original_goes) {
    TempDir work;
    make(4, "1,0,1,0,0", 1500);
    const std::string before = unload(name);
    RunResult r = run({"-rebuild", "-d", work.path().string(), name});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(temp_of(r).rfind(work.path().string() + "/T", 0), 0u);
    EXPECT_TRUE(names_in(dir.path()).empty());
    EXPECT_EQ(names_in(work.path()), (std::set<std::string>{"cust.dat", "cust.d01", "cust.tix"}));
    EXPECT_EQ(unload(work.file("cust.dat")), before);
}

TEST_F(Rebuild, options_shape_the_new_file) {
    struct Case {
        std::vector<std::string> options;
        int version;
        const char* physical;   // item -2 of the new file
    } cases[] = {
        {{"-3"}, 3, "01,00000,01,000,0"},
        {{"-2"}, 2, "01,00000,01,000,0"},
        {{"-b", "2", "-g", "5"}, 4, "02,00000,05,000,0"},
        {{"+c"}, 4, "01,00000,01,001,0"},
        {{"-f", "50", "-c"}, 4, "01,00000,01,050,0"},
        {{"-fc", "50"}, 4, "01,00000,01,050,0"},
        {{"+e"}, 4, "01,00000,01,000,1"},
        {{"-t", "NEW.XXXXXX", "-x", "-l"}, 4, "01,00000,01,000,0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options.front());
        make(4, "1,0,1,0,0", 30);
        const std::string before = contents(name);
        std::vector<std::string> args = {"-rebuild", "-a"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(name);
        RunResult r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        if (c.options.front() == "-t") {
            EXPECT_EQ(temp_of(r).rfind(dir.file("NEW."), 0), 0u);
        }
        ASSERT_EQ(tessel::probe_header(name.c_str()), 1);
        EXPECT_EQ(tessel::hdr_summary.version, c.version);
        tessel::FCB* f = tessel::ix_open(name.c_str(), tessel::OM_INPUT);
        ASSERT_NE(f, nullptr);
        char physical[256] = {};
        tessel::ix_info(f, -2, physical);
        tessel::ix_close(f);
        EXPECT_STREQ(physical, c.physical);
        EXPECT_EQ(contents(name), before);
        fs::remove_all(dir.path());
        fs::create_directory(dir.path());
    }
}

TEST_F(Rebuild, refusals) {
    make(4, "1,0,1,0,0", 3);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err_start;
    } cases[] = {
        {{"-rebuild", "-k", "2", name}, 255, name + ": key number 2 does not exist\n"},
        {{"-rebuild", "-e", name}, 255, "tessu: -rebuild: unknown option -e\nusage: tessu -rebuild "},
        {{"-rebuild", "-m", "7", "-s", "spool", name}, 255, "'-m' value must be between 8 and 999999999\n"},
        {{"-rebuild", "-r", name}, 255, "Rebuild option -r requires option -s\n"},
        {{"-rebuild", "-d", dir.path().string(), "-s", "spool", name}, 255,
         "Options -d and -s may not be used together\n"},
        {{"-rebuild", "-a", "-s", name, name}, 255, "Option -s must be followed by the name of a spool file\n"},
        // A piece of the file itself is never written over.
        {{"-rebuild", "-a", "-s", dir.file("cust.tix"), name}, 255,
         "Option -s must be followed by the name of a spool file\n"},
        {{"-rebuild", "-t"}, 255, "Missing value for '-t' option\n"},
        // The temporary file goes beside the file (or into -d): never elsewhere.
        {{"-rebuild", "-a", "-t", "../scratch/TXXXXXX", name}, 255,
         "Option -t takes a file name without a directory: ../scratch/TXXXXXX\n"},
        {{"-rebuild", "-a", "-t", "dir\\TXXXXXX", name}, 255,
         "Option -t takes a file name without a directory: dir\\TXXXXXX\n"},
        {{"-rebuild", "-a", "-k", "x", name}, 255, "'-k' value must be a number, not 'x'\n"},
        {{"-rebuild", dir.file("none")}, 255, dir.file("none") + ": "},
    };
    const std::string before = read_file(dir.file("cust.tix"));
    for (const auto& c : cases) {
        RunResult r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[1];
        EXPECT_EQ(r.err.substr(0, c.err_start.size()), c.err_start) << r.err;
    }
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"cust.dat", "cust.tix"}));
    EXPECT_EQ(read_file(dir.file("cust.tix")), before);
}

// Failures once the new file is due: the message names the user's file and
// says what is wrong, and no temporary file stays behind.
TEST_F(Rebuild, failures_name_the_file_and_leave_no_temporary_file) {
    struct Case {
        const char* what;
        const char* logical;
        const char* keys;
        std::vector<std::string> options;
        std::function<void(Rebuild&)> prepare;
        std::string err;
        bool as_user = false;   // run as an ordinary user (the superuser writes anywhere)
    } cases[] = {
        {"multi-segment key", "40,10,1", "2,0,3,0,3,4", {"-2"}, nullptr,
         name + ": version 2 allows one segment per key; key 0 has 2 segments\n"},
        {"long key", "200,130,1", "1,0,126,0", {"-2"}, nullptr,
         name + ": version 2 allows keys of at most 125 bytes; key 0 has 126\n"},
        // Every node of the index segment is garbage: the start on the key fails.
        {"damaged index", "40,10,1", "1,0,6,0", {"-k", "0"},
         [](Rebuild& t) {
             tessel::FCB* f = tessel::ix_open(t.name.c_str(), tessel::OM_IO);
             ASSERT_NE(f, nullptr);
             for (const char* r : {"000001 one", "000002 two", "000003 three"})
                 ASSERT_EQ(tessel::write_record(f, reinterpret_cast<const std::uint8_t*>(r),
                                                static_cast<int>(std::strlen(r))), 1);
             ASSERT_EQ(tessel::ix_close(f), 1);
             const std::string tix = t.dir.file("cust.tix");
             std::string bytes = read_file(tix);
             std::fill(bytes.begin() + 512, bytes.end(), '\xFF');
             testing_support::write_file(tix, bytes);
         },
         name + ": File broken (code 21)\nUnable to start on key 0 - rebuild aborted\n"},
        // A directory that takes no new file (run as an ordinary user).
        {"read-only directory", "40,10,1", "1,0,6,0", {},
         [](Rebuild& t) { fs::permissions(t.dir.path(), fs::perms(0555)); },
         name + ": the new file cannot be made in " + dir.path().string() + ": Permission denied\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tessel::ix_version = 4;
        tessel::ix_seg_size = 74240;
        ASSERT_EQ(tessel::ix_make(name.c_str(), nullptr, nullptr, c.logical, c.keys, nullptr), 1);
        if (c.prepare) c.prepare(*this);
        const std::set<std::string> files = names_in(dir.path());
        std::vector<std::string> args = {"-rebuild", "-a"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(name);
        RunOptions o;
        o.cwd = dir.path().string();
        o.env = env;
        if (c.as_user && ::geteuid() == 0) o.uid = 65534;
        RunResult r = run_tessu(args, o);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(names_in(dir.path()), files);
        fs::permissions(dir.path(), fs::perms::owner_all);
        fs::remove_all(dir.path());
        fs::create_directory(dir.path());
    }
}

// A version-4 file keeps its segment size (the header's, whatever T_SEG_SIZE
// says), and no segment file of the old file that the new one lacks stays.
TEST_F(Rebuild, segment_size_is_kept_and_no_old_segment_file_stays) {
    env.clear();   // new files would get segments of the largest size
    const std::set<std::string> five_and_two = {"cust.dat", "cust.d01", "cust.d02", "cust.d03",
                                                "cust.d04", "cust.tix", "cust.t01"};
    struct Case {
        int count;
        std::vector<int> deleted;
        std::set<std::string> before, after;
        bool index_gone = false;   // the first index segment destroyed (the walk needs none)
    } cases[] = {
        {600, {}, {"cust.dat", "cust.d01", "cust.tix"}, {"cust.dat", "cust.d01", "cust.tix"}},
        // Most records deleted: the new file needs fewer segments of each kind.
        {2400, {}, five_and_two, {"cust.dat", "cust.tix"}},
        // The old file's index segments after a missing one go as well.
        {2400, {}, five_and_two, {"cust.dat", "cust.tix"}, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + (c.index_gone ? " without cust.tix" : ""));
        if (c.count > 600)
            for (int k = 10; k < c.count; ++k) c.deleted.push_back(k);
        make(4, "1,0,1,0,0", c.count, c.deleted, true);
        ASSERT_EQ(names_in(dir.path()), c.before);
        const std::string before = contents(name);
        if (c.index_gone) fs::remove(dir.file("cust.tix"));
        RunResult r = run({"-rebuild", "-a", name});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(names_in(dir.path()), c.after);
        ASSERT_EQ(tessel::probe_header(name.c_str()), 1);
        EXPECT_EQ(tessel::hdr_summary.segment_size, 74240u);
        EXPECT_EQ(contents(name), before);
        fs::remove_all(dir.path());
        fs::create_directory(dir.path());
    }
}

TEST_F(Rebuild, names_come_from_standard_input_when_none_are_given) {
    make(3, "1,0,1,0,0", 5);
    RunResult r = run({"-rebuild", "-a"}, name + "\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, clean_report(name, temp_of(r), 5, 0));
}

// ---- interrupts and kills -------------------------------------------------------

// A running tessu whose standard error is read as it comes.
struct Child {
    pid_t pid = -1;
    int in = -1, err = -1;
    std::string seen;

    int err_writer = -1;   // kept open by a prefilled pipe

    // With prefill, standard error is a pipe of one page that already holds
    // page - prefill bytes: the child blocks in the write after `prefill`
    // bytes of its own until the pipe is read.
    void start(const std::vector<std::string>& args, const std::string& cwd,
               const std::map<std::string, std::string>& env, std::size_t prefill = 0) {
        int in_pipe[2], err_pipe[2];
        ASSERT_EQ(::pipe2(in_pipe, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
        if (prefill > 0) {
            const int page = ::fcntl(err_pipe[0], F_SETPIPE_SZ, 4096);
            ASSERT_GT(page, static_cast<int>(prefill));
            const std::string junk(static_cast<std::size_t>(page) - prefill, 'J');
            ASSERT_EQ(::write(err_pipe[1], junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
            skip = junk.size();
        }
        TessuCommand command(args, env);
        pid = ::fork();
        if (pid == 0) {
            ::dup2(in_pipe[0], 0);
            ::dup2(err_pipe[1], 2);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            if (::chdir(cwd.c_str()) != 0) ::_exit(126);
            command.exec();
            ::_exit(127);
        }
        ::close(in_pipe[0]);
        if (prefill > 0) err_writer = err_pipe[1];
        else ::close(err_pipe[1]);
        in = in_pipe[1];
        err = err_pipe[0];
    }
    std::size_t skip = 0;
    // True once the child's bytes fill the prefilled pipe and it sleeps.
    bool blocked_on_full_pipe() {
        for (int tries = 0; tries < 2000; ++tries) {
            int queued = 0;
            ::ioctl(err, FIONREAD, &queued);
            std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
            const std::size_t paren = stat.rfind(')');
            if (queued == ::fcntl(err, F_GETPIPE_SZ) && paren != std::string::npos &&
                stat.compare(paren + 2, 1, "S") == 0) {
                ::usleep(20000);
                return true;
            }
            ::usleep(5000);
        }
        return false;
    }
    // Reads standard error until it holds `text` (true) or ends (false).
    bool wait_for(const std::string& text) {
        while (seen.find(text) == std::string::npos) {
            pollfd p{err, POLLIN, 0};
            if (::poll(&p, 1, 20000) <= 0) return false;
            char buf[4096];
            const ssize_t n = ::read(err, buf, sizeof buf);
            if (n <= 0) return false;
            seen.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }
    void type(const std::string& text) { ASSERT_EQ(::write(in, text.data(), text.size()), static_cast<ssize_t>(text.size())); }
    int finish() {
        if (err_writer >= 0) ::close(err_writer);
        err_writer = -1;
        ::close(in);
        wait_for("\x01never");
        ::close(err);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};

// The child is held in the write of its first progress dot, inside the
// record loop, while the interrupt arrives. "n" goes on; "y" stops, and the
// original stays whatever -a says: the partial copy is removed (or the spool
// left without its end mark, the file not re-created).
TEST_F(Rebuild, interrupt_asks_and_terminating_never_replaces_the_file) {
    make(3, "1,0,1,0,0", 100);
    const std::string temp_like = dir.path().string() + "/T123456";
    const std::string spool = dir.file("spool");
    struct Case {
        std::vector<std::string> options;
        const char* answer;
        int status;
        std::string tail;   // after the question
    } cases[] = {
        {{"-a"}, "n\n", 0, "100 records recovered, 0 deleted records removed\nRenaming temporary file...\n"},
        {{"-a"}, "y\n", 1, "Rebuild terminated\n\n" + name + " is left as it was; the partial copy is removed\n"},
        {{"-a", "-a"}, "y\n", 1, "Rebuild terminated\n\n" + name + " is left as it was; the partial copy is removed\n"},
        {{"-a", "-a", "-s", spool}, "y\n", 1,
         "Rebuild terminated\n\n" + name + " is left as it was; the spool " + spool + " is not complete\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.options.size()) + " " + c.answer);
        const std::string before = read_file(name);
        const bool spooling = c.options.size() > 2;
        const std::size_t own = ("Input = " + name + ", Output = " + (spooling ? spool : temp_like) +
                                 ", 100 records\n").size() +
                                std::string(spooling ? "Spooling records...\n" : "Rebuilding...\n").size();
        std::vector<std::string> args = {"-rebuild"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(name);
        Child child;
        child.start(args, dir.path().string(), env, own);
        ASSERT_TRUE(child.blocked_on_full_pipe());
        ::kill(child.pid, SIGINT);
        ASSERT_TRUE(child.wait_for("Do you want to terminate? ")) << child.seen;
        EXPECT_EQ(child.seen.substr(child.skip + own), ".\nInput records = 2, output records = 2\n"
                                                       "Do you want to terminate? ");
        child.type(c.answer);
        EXPECT_EQ(child.finish(), c.status) << child.seen;
        const std::string& seen = child.seen;
        EXPECT_EQ(seen.substr(seen.size() - std::min(seen.size(), c.tail.size())), c.tail) << seen;
        if (c.status == 0) continue;
        EXPECT_EQ(read_file(name), before);
        for (const auto& n : names_in(dir.path())) EXPECT_TRUE(n == "cust.dat" || n == "spool") << n;
        fs::remove(spool);
    }
}

// The rebuild ends at every rename and removal in turn, as if killed there;
// the same command then ends with the complete file under its name.
// Runs tessu with args (without the program name) in a child process that
// ends with status 137 before its n-th change of the directory (rename,
// removal), its standard error going to err_path. Returns the exit status,
// or -1 when the child did not exit.
int run_stopped_at_change(long at, const std::vector<std::string>& args, const std::string& err_path) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(err, 2);
        ::setenv("T_SEG_SIZE", "74240", 1);
        tessel::platform_faults.exit_after_changes = at;
        std::vector<std::string> strings = {"tessu"};
        strings.insert(strings.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& s : strings) argv.push_back(s.data());
        tessel::tessu_main(static_cast<int>(argv.size()), argv.data());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(Rebuild, killed_at_every_change_of_the_directory_the_next_run_completes) {
    TempDir work;
    struct Case {
        int version;
        int count;
        std::vector<std::string> options;
    } cases[] = {
        {3, 50, {}},                              // one file over one file
        {4, 600, {}},                             // segment files renamed one by one
        {4, 600, {"-d", work.path().string()}},   // the original removed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.version) + (c.options.empty() ? "" : " " + c.options[0]));
        const bool into_work = !c.options.empty() && c.options[0] == "-d";
        const std::string result = into_work ? work.file("cust.dat") : name;
        std::vector<std::string> args = {"-rebuild", "-a", "-a"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(name);
        bool completed = false;
        long kills = 0;
        for (long at = 0; !completed && at < 50; ++at) {
            // Each run starts from the original file.
            for (const auto* d : {&dir, &work}) {
                fs::remove_all(d->path());
                fs::create_directory(d->path());
            }
            make(c.version, "1,0,1,0,0", c.count, {}, true);   // 600: two data segments
            const std::string before = contents(name);
            const int status = run_stopped_at_change(at, args, "/dev/null");
            completed = status == 0;
            if (!completed) {
                ASSERT_EQ(status, 137);
                ++kills;
                RunResult again = run(args);
                ASSERT_EQ(again.status, 0) << "killed at change " << at << ": " << again.err;
            }
            ASSERT_EQ(contents(result), before) << "killed at change " << at;
            ASSERT_FALSE(fs::exists(result + ".replacing")) << "killed at change " << at;
            if (into_work) {
                ASSERT_FALSE(fs::exists(name)) << "killed at change " << at;
            }
        }
        EXPECT_TRUE(completed);
        // Version 4 on either side takes a replacement record and several renames.
        EXPECT_GE(kills, c.version == 4 || !c.options.empty() ? 4 : 1);
    }
}

// Real kills at random moments of real runs.
TEST_F(Rebuild, kill_9_at_random_moments_never_loses_a_record) {
    for (int version : {3, 4}) {
        make(version, "1,0,1,0,0", version == 4 ? 600 : 300, {}, true);
        const std::string before = contents(name);
        std::mt19937 random(static_cast<unsigned>(version));
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(run({"-rebuild", "-a", "-a", name}).status, 0);
        const long full_us = std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::steady_clock::now() - t0).count();
        for (int round = 0; round < 8; ++round) {
            Child c;
            c.start({"-rebuild", "-a", "-a", name}, dir.path().string(), env);
            ::usleep(static_cast<useconds_t>(random() % static_cast<unsigned>(full_us + 1)));
            ::kill(c.pid, SIGKILL);
            c.finish();
            RunResult again = run({"-rebuild", "-a", "-a", name});
            ASSERT_EQ(again.status, 0) << again.err;
            ASSERT_EQ(contents(name), before) << "round " << round;
        }
        fs::remove_all(dir.path());
        fs::create_directory(dir.path());
    }
}

// The path of the first piece of the new file named in a replacement record.
std::string first_rename_source(const std::string& record) {
    const std::string text = read_file(record);
    const std::size_t at = text.find("\nrename ");
    if (at == std::string::npos) return "";
    const std::size_t from = at + 8;
    return text.substr(from, text.find('\n', from) - from);
}

// A rebuild ended after it recorded the replacement, before the first
// rename: the old file is whole and in use again. Check and a load say that
// a replacement is pending; records loaded meanwhile survive the next
// rebuild, which discards the stale record and keeps the copy, named.
TEST_F(Rebuild, stale_replacement_record_is_discarded_and_records_added_since_stay) {
    make(4, "1,0,1,0,0", 600, {}, true);   // two data segments: the replacement is recorded
    const std::string record = name + ".replacing";
    const std::vector<std::string> args = {"-rebuild", "-a", "-a", name};
    std::string copy;
    for (long at = 0; at < 50 && copy.empty(); ++at) {
        ASSERT_EQ(run_stopped_at_change(at, args, "/dev/null"), 137);
        if (fs::exists(record)) copy = first_rename_source(record);
    }
    ASSERT_TRUE(fs::exists(copy)) << copy;   // the first rename is not done

    const std::string pending = name + ": an interrupted replacement of this file is pending (" + record +
                                "); run the rebuild or convert of it again to complete it\n";
    RunResult check = run({"-check", "-f", name});
    EXPECT_EQ(check.status, 0);
    EXPECT_EQ(check.err, pending);
    testing_support::write_file(dir.file("more.txt"), "900000G001 added since\n");
    RunResult load = run({"-load", "-tl", "more.txt", name});
    EXPECT_EQ(load.status, 0);
    EXPECT_EQ(load.err, pending + "load: 1 records read from more.txt, 1 written to " + name + ", 0 refused\n");
    const std::string with_added = contents(name);
    ASSERT_NE(with_added.find("added since"), std::string::npos);

    RunResult again = run(args);
    EXPECT_EQ(again.status, 0) << again.err;
    const std::string discarded = name + ": the file changed after its replacement was recorded; the "
                                         "replacement is discarded and the new copy kept as " + copy + "\n";
    EXPECT_EQ(again.err.substr(0, discarded.size()), discarded) << again.err;
    EXPECT_NE(again.err.find("601 records recovered"), std::string::npos) << again.err;
    EXPECT_EQ(contents(name), with_added);
    EXPECT_FALSE(fs::exists(record));
    EXPECT_TRUE(fs::exists(copy));
}

// rebuild -d W F ended before it removed the original F: the record in W
// is F's. A rebuild of W's file of the same name neither completes it (which
// would remove F) nor replaces the destination it holds; a rebuild of F
// with -d W completes it.
TEST_F(Rebuild, pending_replacement_of_a_file_elsewhere_is_left_to_that_file) {
    TempDir work;
    const std::vector<std::string> args = {"-rebuild", "-d", work.path().string(), name};
    const std::string result = work.file("cust.dat");
    std::string before;
    bool stopped = false;
    for (long at = 0; at < 50 && !stopped; ++at) {
        for (const auto* d : {&dir, &work}) {
            fs::remove_all(d->path());
            fs::create_directory(d->path());
        }
        make(4, "1,0,1,0,0", 600, {}, true);
        before = contents(name);
        ASSERT_EQ(run_stopped_at_change(at, args, "/dev/null"), 137);
        // Every piece renamed into W, the original not yet removed.
        stopped = fs::exists(result + ".replacing") && fs::exists(name) &&
                  !fs::exists(first_rename_source(result + ".replacing"));
    }
    ASSERT_TRUE(stopped);
    const std::string original = read_file(name);
    const std::string copy = read_file(result);

    RunOptions o;
    o.cwd = work.path().string();
    o.env = env;
    RunResult other = run_tessu({"-rebuild", "-a", "cust.dat"}, o);
    EXPECT_EQ(other.status, 255);
    const std::string target = fs::canonical(name).string();
    EXPECT_EQ(other.err, "cust.dat: the replacement of " + target + " by this file is pending "
                         "(cust.dat.replacing); run the same command for " + target +
                         " again to complete it\n");
    EXPECT_EQ(read_file(name), original);
    EXPECT_EQ(read_file(result), copy);
    RunResult check = run_tessu({"-check", "cust.dat"}, o);
    EXPECT_EQ(check.err.rfind("cust.dat: the replacement of " + target + " by this file is pending", 0), 0u)
        << check.err;

    RunResult again = run(args);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err, name + ": replacement by the rebuilt file completed\n");
    EXPECT_FALSE(fs::exists(name));
    EXPECT_EQ(contents(result), before);
}

// While the finished copy takes the old file's place (held here in the
// write of "Renaming temporary file..."), a shared writer is kept out, so
// nothing it could write is lost by the replacement.
TEST_F(Rebuild, writers_are_kept_out_until_the_copy_has_taken_the_place) {
    testing_support::write_file(dir.file("more.txt"), "900000G001 added meanwhile\n");
    for (int version : {3, 4}) {
        SCOPED_TRACE(version);
        make(version, "1,0,1,0,0", 100);
        const std::string before = contents(name);
        const std::string report = clean_report(name, dir.path().string() + "/T123456", 100, 0);
        // The pipe is full once everything before that line is written.
        const std::size_t own = report.size() - std::string("Renaming temporary file...\n").size();
        Child c;
        c.start({"-rebuild", "-a", name}, dir.path().string(), env, own);
        ASSERT_TRUE(c.blocked_on_full_pipe());
        RunResult load = run({"-load", "-tl", "more.txt", name});
        EXPECT_EQ(load.status, 255);
        EXPECT_EQ(load.err, name + ": File locked\n");
        EXPECT_EQ(c.finish(), 0) << c.seen;
        EXPECT_EQ(contents(name), before);
    }
}

// ---- through a spool ------------------------------------------------------------

using testing_support::Conversation;
using testing_support::converse;
using testing_support::Step;

const std::string kContinue = "Type 'Y' to continue, 'N' to abort: ";
const std::string kVolumeOne = "Ready to start reading records from the spool file\n"
                               "Please insure that volume 1 of the spool file is mounted\n"
                               "Type 'Y' when ready, 'N' to abort: ";

struct SpoolRebuild : Rebuild {
    std::string spool = dir.file("spool");

    // Runs the real tessu in a child answering the steps' questions.
    Conversation talk(const std::vector<std::string>& args, const std::vector<Step>& steps) {
        TessuCommand command(args, env);
        const std::string cwd = dir.path().string();
        return converse([&]() -> int {
            if (::chdir(cwd.c_str()) != 0) return 126;
            command.exec();
            return 127;
        }, steps);
    }

    // Steps that move what stands at the spool name to "spool.<away>" and
    // mount "spool.<next>" (or nothing) there.
    std::function<void()> swap(int away, int next) {
        return [this, away, next] {
            fs::rename(spool, spool + "." + std::to_string(away));
            if (next > 0) fs::rename(spool + "." + std::to_string(next), spool);
        };
    }
    std::function<void()> mount(const std::string& bytes) {
        return [this, bytes] { testing_support::write_file(spool, bytes); };
    }

    std::string mark() const { return name + ".spooling"; }

    // Makes the file `file` instead of `name`, as make() does.
    void make_other(const std::string& file, int count) {
        const std::string keep = name;
        name = file;
        make(4, "1,0,1,0,0", count, {}, true);
        name = keep;
    }

    // Every byte of the data and index segment files of `file`.
    std::string all_bytes(const std::string& file) {
        std::string all;
        for (int kind : {tessel::SEG_DATA, tessel::SEG_INDEX})
            for (int n = 0; n < 8; ++n) {
                const std::string piece = tessel::ix_segment_name(file.c_str(), kind, n);
                if (fs::exists(piece)) all += piece + ":" + read_file(piece);
            }
        return all;
    }

    // Starts the rebuild in a child and kills it while it is held in the
    // write of the progress mark after `before` (its own output up to then)
    // and `shown` of the dots. The child's output is checked up to there.
    void kill_while_writing(const std::vector<std::string>& args, const std::string& before,
                            const std::string& shown) {
        Child c;
        c.start(args, dir.path().string(), env, before.size() + shown.size());
        ASSERT_TRUE(c.blocked_on_full_pipe());
        ::kill(c.pid, SIGKILL);
        c.finish();
        const std::string seen = c.seen.substr(c.skip);
        ASSERT_EQ(seen.substr(0, before.size() + shown.size()), before + shown);
        ASSERT_EQ(seen.find("recovered"), std::string::npos) << seen;
    }
};

// The origin block a spool made from `file` carries after byte 10 of every
// volume header: "FROM", device, inode and size of the data file, header
// update counter, name length, the absolute name, FNV-1a 32 of all that.
std::string origin_block(const std::string& file) {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    const std::string head = read_file(file).substr(0, 512);
    const std::uint32_t counter =
        tessel::get_be32(reinterpret_cast<const std::uint8_t*>(head.data()) + tessel::v4::kUpdateCounter);
    const std::string absolute = fs::canonical(fs::path(file).parent_path()).string() + "/" +
                                 fs::path(file).filename().string();
    std::string b = "FROM";
    auto be = [&b](std::uint64_t v, int bytes) {
        for (int i = bytes - 1; i >= 0; --i) b += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    be(st.st_dev, 8);
    be(st.st_ino, 8);
    be(static_cast<std::uint64_t>(st.st_size), 8);
    be(counter, 4);
    be(absolute.size(), 2);
    b += absolute;
    std::uint32_t h = 2166136261u;
    for (unsigned char c : b) h = (h ^ c) * 16777619u;
    be(h, 4);
    return b;
}

// A volume header block as the bytes on disk.
std::string volume_header(int volume, std::uint32_t identity) {
    std::string h(8192, '\0');
    h.replace(0, 4, "TSPL");
    h[4] = static_cast<char>(volume >> 8);
    h[5] = static_cast<char>(volume);
    for (int i = 0; i < 4; ++i) h[6 + i] = static_cast<char>(identity >> (24 - 8 * i));
    return h;
}

// 1550 records of 128 bytes: a stream of 201502 bytes, over four volumes of
// 64 KiB (each an 8192-byte header and 57344 bytes of the stream, the last
// one four units). Volume 1 is asked for even with -a.
// While rebuild asks whether to replace the file, another file takes its
// name: a copy of it with the same header (so the same update counter) and
// one record changed. The file that now stands at the name is not the one
// read: it is not replaced.
TEST_F(SpoolRebuild, a_file_that_took_the_name_during_the_question_is_not_replaced) {
    make(3, "1,0,1,0,0", 40);
    std::string copy = read_file(name);
    const std::size_t at = copy.find(record_of(7));
    ASSERT_NE(at, std::string::npos);
    copy[at + 7] = 'X';
    Conversation c = talk({"-rebuild", name},
                          {{"Replace original file with new one? ", [&] {
                                testing_support::write_file(dir.file("copy.dat"), copy);
                                fs::rename(dir.file("copy.dat"), name);
                            },
                            "y"}});
    EXPECT_EQ(c.failure, "");
    EXPECT_EQ(c.status, 255);
    EXPECT_NE(c.err.find(name + ": the file changed while it was rebuilt; it is not replaced\n"),
              std::string::npos)
        << c.err;
    EXPECT_EQ(read_file(name), copy);
}

TEST_F(SpoolRebuild, four_volumes_of_64_kib_exact_bytes_and_every_record_back) {
    const int count = 1550;
    make(4, "1,0,1,0,0", count, {}, true);
    const std::string before = contents(name);
    const std::string origin = origin_block(name);
    std::vector<Step> steps;
    for (int full = 1; full <= 3; ++full)
        steps.push_back({"End of media on spool file #" + std::to_string(full) + ", mount next volume\n" +
                             kContinue, swap(full, 0), "y"});
    steps.push_back({"1550 records spooled\n" + kVolumeOne, swap(4, 1), "y"});
    for (int next = 2; next <= 4; ++next)
        steps.push_back({"\nEnd of media on spool file, mount volume " + std::to_string(next) + "\n" +
                             kContinue, swap(next - 1, next), "y"});
    const auto t0 = static_cast<std::uint32_t>(std::time(nullptr));
    Conversation c = talk({"-rebuild", "-a", "-m", "64", "-s", spool, name}, steps);
    const auto t1 = static_cast<std::uint32_t>(std::time(nullptr));
    ASSERT_EQ(c.failure, "") << c.err;
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.err.rfind("Input = " + name + ", Output = " + spool + ", 1550 records\nSpooling records...\n", 0),
              0u) << c.err;
    EXPECT_NE(c.err.find("1550 records recovered\n"), std::string::npos) << c.err;
    EXPECT_EQ(contents(name), before);
    RunResult check = run({"-check", "-f", name});
    EXPECT_EQ(check.status, 0) << check.out << check.err;

    fs::rename(spool, spool + ".4");
    std::string expected;   // the stream: records in storage order, end mark, filler
    for (int k = 0; k < count; ++k) {
        std::string r = record_of(k);
        r.resize(kMax, '.');
        expected += std::string{'\0', static_cast<char>(kMax)} + r;
    }
    expected += std::string(2, '\0');
    expected.resize((expected.size() + 8191) / 8192 * 8192, '\0');
    std::string stream;
    const std::size_t sizes[] = {65536, 65536, 65536, 40960};
    const std::string volume1 = read_file(spool + ".1");
    ASSERT_GE(volume1.size(), 10u);
    const std::uint32_t identity = tessel::get_be32(reinterpret_cast<const std::uint8_t*>(volume1.data()) + 6);
    EXPECT_GE(identity, t0);
    EXPECT_LE(identity, t1);
    for (int v = 1; v <= 4; ++v) {
        const std::string bytes = read_file(spool + "." + std::to_string(v));
        ASSERT_EQ(bytes.size(), sizes[v - 1]) << v;
        const std::string header = volume_header(v, identity).replace(10, origin.size(), origin);
        EXPECT_EQ(bytes.substr(0, 8192), header) << v;
        stream += bytes.substr(8192);
    }
    EXPECT_FALSE(fs::exists(mark()));
    EXPECT_EQ(stream == expected, true);
}

// 450 records of 128 bytes take two volumes of 64 KiB.
TEST_F(SpoolRebuild, refused_volumes_are_asked_for_again) {
    make(4, "1,0,1,0,0", 450, {}, true);
    const std::string before = contents(name);
    const std::string again = "Please insure that volume 1 of the spool file is mounted\n"
                              "Type 'Y' when ready, 'N' to abort: ";
    std::string other = volume_header(1, 12345);
    other.resize(65536, '\0');
    const std::vector<Step> steps = {
        // Volume 1 still mounted for writing the second.
        {"End of media on spool file #1, mount next volume\n" + kContinue, nullptr, "y"},
        {"You used that volume already!\n" + kContinue, swap(1, 0), "y"},
        // Volume 2 is mounted when volume 1 is asked for.
        {"450 records spooled\n" + kVolumeOne, nullptr, "y"},
        {"\nThat's volume 2, please mount volume 1\n" + again, [this, other] {
             fs::rename(spool, spool + ".2");
             testing_support::write_file(spool, std::string(9000, 'x'));
         }, "y"},
        {"\nThat's not a spool volume!\n" + again, mount(other), "y"},
        {"\nThat volume is for a different file!\n" + again, [this] { fs::rename(spool + ".1", spool); }, "y"},
        {"\nEnd of media on spool file, mount volume 2\n" + kContinue, swap(1, 2), "y"},
    };
    Conversation c = talk({"-rebuild", "-a", "-m", "64", "-s", spool, name}, steps);
    ASSERT_EQ(c.failure, "") << c.err;
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_NE(c.err.find("450 records recovered\n"), std::string::npos) << c.err;
    EXPECT_EQ(contents(name), before);
}

// No at a volume question: "*** Aborted ***", 255, and in the first pass the
// original as it was. The complete spool left by the abort at volume 1 then
// fills the file with -r, as long as the file is still as it was spooled;
// a file changed since is refused and left as it is.
TEST_F(SpoolRebuild, abort_leaves_the_original_and_restart_fills_it_from_the_spool) {
    make(4, "1,0,1,0,0", 450, {}, true);
    const std::string before = contents(name);
    const std::string data = read_file(name);

    Conversation c = talk({"-rebuild", "-m", "64", "-s", spool, name},
                          {{"End of media on spool file #1, mount next volume\n" + kContinue, nullptr, "n"}});
    ASSERT_EQ(c.failure, "") << c.err;
    EXPECT_EQ(c.status, 255);
    EXPECT_NE(c.err.find(kContinue + "*** Aborted ***\n"), std::string::npos) << c.err;
    EXPECT_EQ(read_file(name), data);
    EXPECT_FALSE(fs::exists(mark()));   // the spool never got its end mark

    struct Case {
        std::vector<std::string> options;
        std::string input;
        std::string head;
    } cases[] = {
        {{"-a"}, "", ""},
        {{}, "y\n", kVolumeOne},
    };
    for (const auto& k : cases) {
        RunResult r = run({"-rebuild", "-s", spool, name}, "n\n");
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err.substr(r.err.find("450 records spooled\n")), "450 records spooled\n" + kVolumeOne +
                                                                         "*** Aborted ***\n");
        EXPECT_EQ(read_file(name), data);
        EXPECT_TRUE(fs::exists(mark()));

        std::vector<std::string> args = {"-rebuild", "-r", "-s", spool};
        args.insert(args.end(), k.options.begin(), k.options.end());
        args.push_back(name);
        RunResult restart = run(args, k.input);
        EXPECT_EQ(restart.status, 0) << restart.err;
        const std::string start = "Restarting rebuild of " + name + "\nWarning: proceeding will overwrite file\n" +
                                  k.head + "Rebuilding...\n";
        EXPECT_EQ(restart.err.substr(0, start.size()), start) << restart.err;
        EXPECT_EQ(restart.err.substr(restart.err.size() - 23), "\n450 records recovered\n") << restart.err;
        EXPECT_EQ(contents(name), before);
        EXPECT_FALSE(fs::exists(mark()));
    }

    // Records written after the spooling would be lost by a restart.
    RunResult spooled = run({"-rebuild", "-s", spool, name}, "n\n");
    ASSERT_EQ(spooled.status, 255);
    make(4, "1,0,1,0,0", 20);
    const std::string changed = read_file(name);
    RunResult refused = run({"-rebuild", "-r", "-a", "-s", spool, name});
    EXPECT_EQ(refused.status, 255);
    EXPECT_EQ(refused.err, name + " has changed since it was spooled into " + spool + "; filling it from that "
                           "spool would lose the changes.  Nothing was done; run the command without -r\n");
    EXPECT_EQ(read_file(name), changed);
}

// A spool fills only the file it was made from, and only while that file is
// as it was spooled: never another file (the spool of 50 records would
// replace one of 200), nor the same file after the spool has filled it.
TEST_F(SpoolRebuild, a_spool_refills_only_the_file_it_was_made_from) {
    const std::string from = dir.file("ledger.dat");
    make_other(from, 50);
    RunResult made = run({"-rebuild", "-a", "-s", spool, from});
    ASSERT_EQ(made.status, 0) << made.err;
    make(4, "1,0,1,0,0", 200, {}, true);
    const std::string volume = read_file(spool);
    const std::string absolute_from = fs::canonical(dir.path()).string() + "/ledger.dat";
    struct Case {
        std::string file;
        std::string err;
    } cases[] = {
        {name, name + ": " + spool + " holds the records of " + absolute_from +
                   ", not of this file; nothing was done\n"},
        {from, from + " has changed since it was spooled into " + spool + "; filling it from that spool would "
                   "lose the changes.  Nothing was done; run the command without -r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string data = all_bytes(c.file);
        RunResult r = run({"-rebuild", "-a", "-r", "-s", spool, c.file});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(all_bytes(c.file), data);
        EXPECT_FALSE(fs::exists(c.file + ".spooling"));
    }
    EXPECT_TRUE(read_file(spool) == volume);
}

// A length in the stream beyond the maximum record size: the reading stops
// with a message, the records before it are in the file, and the status says
// that the file was not filled.
TEST_F(SpoolRebuild, damaged_length_in_the_spool_stops_the_reading) {
    make(3, "1,0,1,0,0", 40, {}, true);
    RunResult first = run({"-rebuild", "-s", spool, name}, "n\n");
    ASSERT_EQ(first.status, 255) << first.err;
    std::string bytes = read_file(spool);
    const std::size_t at = 8192 + 5 * (2 + kMax);   // the length of record 5
    ASSERT_EQ(bytes.substr(at, 2), std::string({'\0', static_cast<char>(kMax)}));
    bytes[at] = '\x01';
    testing_support::write_file(spool, bytes);
    RunResult r = run({"-rebuild", "-r", "-a", "-s", spool, name});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("\n" + spool + ": damaged spool volume 1: record length 384\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.substr(r.err.find("5 records recovered\n")),
              "5 records recovered\nWarning: " + name + " was not filled from the whole spool; rebuild it "
              "again with -r\n");
    std::string first_five;
    for (int k = 0; k < 5; ++k) {
        std::string rec = record_of(k);
        rec.resize(kMax, '.');
        first_five += std::to_string(kMax) + ":" + rec + "\n";
    }
    EXPECT_EQ(contents(name).substr(0, first_five.size()), first_five);
}

// Nothing from the key: the original stays, it is not re-created empty.
TEST_F(SpoolRebuild, no_records_on_the_key_leaves_the_original) {
    make(4, "1,0,1,0,0", 0);
    const std::string data = read_file(name);
    RunResult r = run({"-rebuild", "-a", "-k", "1", "-s", spool, name});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "No records to read from key 1.  The original file is left as it was.\n");
    EXPECT_EQ(read_file(name), data);
}

// The rebuild is killed in the second pass, while the re-created file is
// being filled (held in the write of a progress mark): the same command run
// again fills it from the spool again, as does a run with -r.
TEST_F(SpoolRebuild, killed_in_the_second_pass_the_same_command_or_a_restart_recovers_every_record) {
    make(4, "1,0,1,0,0", 600, {}, true);   // two data segments
    const std::string before = contents(name);
    const std::string spooled = "Input = " + name + ", Output = " + spool + ", 600 records\nSpooling records...\n" +
                                progress_line() + "600 records spooled\nRebuilding...\n";
    const std::vector<std::string> args = {"-rebuild", "-a", "-s", spool, name};
    const std::vector<std::string> restart = {"-rebuild", "-r", "-a", "-s", spool, name};
    const std::string again_head = name + ": the second pass of its rebuild, filling it from " + spool +
                                   ", was interrupted; it is filled from the spool again\n";
    const std::string restart_head = "Restarting rebuild of " + name + "\nWarning: proceeding will overwrite file\n"
                                     "Rebuilding...\n";
    for (const std::string& shown : {std::string("."), progress_line(50).substr(0, 35)}) {
        for (const auto* rerun : {&args, &restart}) {
            SCOPED_TRACE(shown + (rerun == &args ? " same command" : " -r"));
            kill_while_writing(args, spooled, shown);
            ASSERT_TRUE(fs::exists(mark()));
            RunResult again = run(*rerun);
            ASSERT_EQ(again.status, 0) << again.err;
            const std::string head = (rerun == &args ? again_head : "") + restart_head;
            EXPECT_EQ(again.err.substr(0, head.size()), head);
            EXPECT_EQ(again.err.substr(again.err.size() - 23), "\n600 records recovered\n");
            ASSERT_EQ(contents(name), before);
            ASSERT_FALSE(fs::exists(mark()));
        }
    }
}

// The rebuild ends at every rename and removal in turn, as if killed there.
// The same command run again always ends with every record in the file. A
// run with -r instead does so once the first pass had finished (the mark is
// there); before that it is refused, changes nothing, and says to run the
// command without -r.
TEST_F(SpoolRebuild, killed_at_every_change_of_the_directory_the_same_command_completes) {
    make(4, "1,0,1,0,0", 600, {}, true);
    const std::string before = contents(name);
    const std::vector<std::string> args = {"-rebuild", "-a", "-s", spool, name};
    const std::vector<std::string> restart = {"-rebuild", "-r", "-a", "-s", spool, name};
    for (bool with_restart : {false, true}) {
        SCOPED_TRACE(with_restart ? "-r" : "same command");
        bool completed = false;
        long refused = 0, filled = 0;
        for (long at = 0; !completed && at < 30; ++at) {
            const int status = run_stopped_at_change(at, args, "/dev/null");
            completed = status == 0;
            if (!completed) {
                ASSERT_EQ(status, 137);
                const bool marked = fs::exists(mark());
                if (with_restart && !marked) {
                    const std::string data = all_bytes(name);
                    RunResult r = run(restart);
                    ASSERT_EQ(r.status, 255) << "killed at change " << at << ": " << r.err;
                    ASSERT_EQ(r.err, name + ": the first pass of its rebuild into " + spool + " did not finish; the file "
                                     "was not changed.  Run the command without -r\n");
                    ASSERT_EQ(all_bytes(name), data);
                    ++refused;
                }
                RunResult again = run(with_restart && marked ? restart : args);
                ASSERT_EQ(again.status, 0) << "killed at change " << at << ": " << again.err;
                filled += marked;
            }
            ASSERT_EQ(contents(name), before) << "killed at change " << at;
            ASSERT_FALSE(fs::exists(name + ".replacing")) << "killed at change " << at;
            ASSERT_FALSE(fs::exists(mark())) << "killed at change " << at;
        }
        EXPECT_TRUE(completed);
        EXPECT_GE(filled, 4);   // the marks, the replacement record, its renames, the end of the fill
        if (with_restart) {
            EXPECT_GE(refused, 1);
        }
    }
}

// Killed in the first pass, the spool has no end mark: a restart from it is
// refused and changes nothing; the same command run again rebuilds the file.
TEST_F(SpoolRebuild, killed_in_the_first_pass_a_restart_is_refused_and_the_same_command_completes) {
    make(4, "1,0,1,0,0", 600, {}, true);
    const std::string before = contents(name);
    const std::string data = all_bytes(name);
    const std::vector<std::string> args = {"-rebuild", "-a", "-s", spool, name};
    kill_while_writing(args, "Input = " + name + ", Output = " + spool + ", 600 records\nSpooling records...\n",
                       progress_line(20).substr(0, 14));
    const std::string partial = read_file(spool);
    RunResult r = run({"-rebuild", "-r", "-a", "-s", spool, name});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, name + ": the first pass of its rebuild into " + spool + " did not finish; the file was not "
                     "changed.  Run the command without -r\n");
    EXPECT_EQ(all_bytes(name), data);
    EXPECT_TRUE(read_file(spool) == partial);

    RunResult again = run(args);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(contents(name), before);
}

// While a file is being filled from a spool, its records are only whole in
// that spool: every rebuild that would read the file into another spool or
// into a temporary file is refused, as is every first pass of another file
// that would write over the spool. Nothing is changed; the message says
// what to run. Then the same command finishes the fill.
TEST_F(SpoolRebuild, a_file_being_filled_and_its_spool_are_refused_to_every_other_rebuild) {
    make(4, "1,0,1,0,0", 600, {}, true);
    const std::string before = contents(name);
    const std::string other = dir.file("ledger.dat");
    make_other(other, 40);
    const std::string other_before = contents(other);
    const std::vector<std::string> args = {"-rebuild", "-a", "-s", spool, name};
    kill_while_writing(args, "Input = " + name + ", Output = " + spool + ", 600 records\nSpooling records...\n" +
                                 progress_line() + "600 records spooled\nRebuilding...\n", "....");
    const std::string data = all_bytes(name);
    const std::string other_data = all_bytes(other);
    const std::string volume = read_file(spool);
    const std::string absolute = fs::canonical(dir.path()).string() + "/";
    const std::string filling = name + ": the second pass of its rebuild, filling it from " + absolute + "spool" +
                                ", was interrupted; its records are in that spool.  Nothing was done; run: "
                                "tessu -rebuild -r -s " + absolute + "spool " + name + "\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"-rebuild", "-a", name}, 255, filling},
        {{"-rebuild", "-a", "-k", "1", name}, 255, filling},
        {{"-rebuild", "-a", "-s", dir.file("other.spool"), name}, 255, filling},
        {{"-rebuild", "-a", "-r", "-s", dir.file("other.spool"), name}, 255, filling},
        {{"-rebuild", "-a", "-s", spool, other}, 255,
         spool + ": that volume belongs to the spool that " + absolute + "cust.dat is being filled from; it is "
                 "not written over.  Finish that file first: tessu -rebuild -r -s " + absolute + "spool " +
                 absolute + "cust.dat\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[c.args.size() - 2]);
        RunResult r = run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(all_bytes(name), data);
        EXPECT_EQ(all_bytes(other), other_data);
        EXPECT_TRUE(read_file(spool) == volume);
        EXPECT_FALSE(fs::exists(dir.file("other.spool")));
    }

    RunResult again = run(args);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(contents(name), before);
    RunResult next = run({"-rebuild", "-a", "-s", spool, other});
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(contents(other), other_before);
}

// A mark that does not read back whole stops every rebuild of the file (it
// may say the file is being filled); a restart from another spool than the
// one the mark names is refused and names the right one.
TEST_F(SpoolRebuild, a_damaged_mark_or_another_spool_changes_nothing) {
    make(4, "1,0,1,0,0", 100, {}, true);
    RunResult spooled = run({"-rebuild", "-s", spool, name}, "n\n");
    ASSERT_EQ(spooled.status, 255) << spooled.err;
    const std::string good = read_file(mark());
    const std::string data = all_bytes(name);
    const std::string absolute = fs::canonical(dir.path()).string() + "/spool";
    const std::string other = dir.file("other.spool");
    struct Case {
        std::string mark;
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {good.substr(0, good.size() - 3), {"-rebuild", "-a", name},
         mark() + ": not a complete spool mark; nothing was done\n"},
        {"state filling\n", {"-rebuild", "-a", "-s", spool, name},
         mark() + ": not a complete spool mark; nothing was done\n"},
        {good, {"-rebuild", "-a", "-r", "-s", other, name},
         name + ": the finished spool of this file is " + absolute + ", not " + other + "; nothing was done\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        testing_support::write_file(mark(), c.mark);
        RunResult r = run(c.args);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(all_bytes(name), data);
        EXPECT_EQ(read_file(mark()), c.mark);
        EXPECT_FALSE(fs::exists(other));
    }
}

// Between the passes the old file stays held against writers until the
// re-created file has taken its place (the volume question may wait for
// hours): a program that tries to write to it meanwhile is refused, so no
// record can be added that re-creating the file from the spool would lose.
TEST_F(SpoolRebuild, a_file_is_held_against_writers_while_the_volume_question_waits) {
    make(4, "1,0,1,0,0", 450, {}, true);
    const std::string before = contents(name);
    auto try_to_write = [this] {
        tessel::FCB* f = tessel::ix_open(name.c_str(), tessel::OM_IO);
        EXPECT_EQ(f, nullptr);
        if (f != nullptr) tessel::ix_close(f);
    };
    Conversation c = talk({"-rebuild", "-s", spool, name}, {{"450 records spooled\n" + kVolumeOne, try_to_write, "y"}});
    ASSERT_EQ(c.failure, "") << c.err;
    EXPECT_EQ(c.status, 0) << c.err;
    const std::string end = "450 records recovered\n";
    ASSERT_GE(c.err.size(), end.size());
    EXPECT_EQ(c.err.substr(c.err.size() - end.size()), end);
    EXPECT_EQ(contents(name), before);
}

// The user stops the first pass: the spool holds part of the file, so it
// gets no end mark and does not replace the file, even with -a -a; a restart
// from it is refused.
TEST_F(SpoolRebuild, a_first_pass_the_user_stops_leaves_the_file_and_no_finished_spool) {
    make(4, "1,0,1,0,0", 600, {}, true);
    const std::string data = all_bytes(name);
    const std::string own = "Input = " + name + ", Output = " + spool + ", 600 records\nSpooling records...\n";
    Child c;
    c.start({"-rebuild", "-a", "-a", "-s", spool, name}, dir.path().string(), env, own.size());
    ASSERT_TRUE(c.blocked_on_full_pipe());
    ::kill(c.pid, SIGINT);
    ASSERT_TRUE(c.wait_for("Do you want to terminate? ")) << c.seen;
    c.type("y\n");
    EXPECT_EQ(c.finish(), 1) << c.seen;
    EXPECT_EQ(c.seen.substr(c.skip + own.size()), ".\nInput records = 12, output records = 12\n"
                                                  "Do you want to terminate? Rebuild terminated\n\n" +
                                                  name + " is left as it was; the spool " + spool +
                                                  " is not complete\n");
    EXPECT_EQ(all_bytes(name), data);
    EXPECT_FALSE(fs::exists(mark()));
    RunResult r = run({"-rebuild", "-r", "-a", "-s", spool, name});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(all_bytes(name), data);
}

// The second pass reads every record the spool holds, so each one it cannot
// write is lost for certain: one duplicate of a key that allows none gives
// the warning and status 2 (the allowance of two records applies only to the
// header's count). The fill still went through the whole spool: no mark.
TEST_F(SpoolRebuild, one_record_the_second_pass_cannot_write_is_reported_lost) {
    make(4, "1,0,1,0,0", 30, {}, true);
    Bytes b = file_bytes(name);
    const std::string key4 = record_of(4).substr(0, 6);
    std::copy(key4.begin(), key4.end(), b.begin() + static_cast<long>(header_of(5) + 8));
    tessel::testing::write_bytes(name, b);
    RunResult r = run({"-rebuild", "-a", "-a", "-s", spool, name});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("30 records spooled\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\nOutput record 6: "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.substr(r.err.find("29 records recovered")), "29 records recovered\nWarning: 1 records lost!\n");
    EXPECT_FALSE(fs::exists(mark()));
}

}  // namespace
