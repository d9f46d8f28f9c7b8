// The convert command on RM/COBOL-85 files built byte by byte: the record
// expansion, a full conversion that takes the source's place, the header
// refusals, and copies that end early and therefore keep the source.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "cli/entry.h"
#include "convert/rm85_reader.h"
#include "foreign_files.h"
#include "harness/run_tessu.h"
#include "harness/temp_dir.h"
#include "platform/os_file.h"

namespace {

namespace fs = std::filesystem;
using namespace foreign_files;
using testing_support::read_file;
using testing_support::run_tessu;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::write_file;

// Takes int because codes above 0x7F in a braced list of char would be a narrowing error where
// char is signed. Zero bytes are kept, since the values are appended one by one and not as a C
// string.
std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s += static_cast<char>(b);
    return s;
}

// The cases pin down the codes. A small code such as 0x03 counts the literal bytes after it; 0x80
// to 0xBF give 2 to 65 first fills; 0xC0 to 0xD3 give 2 to 21 second fills; 0xD4 to 0xE7 give 2 to
// 21 zeros; 0xE8 to 0xFF repeat the next byte 3 to 26 times. So 0x82 is 2 + 2 = 4 first fills, and
// 0xE9 'X' is 1 + 3 = 4 times X.
TEST(Rm85Expand, ItemsAndTheirLimits) {
    struct Case {
        const char* name;
        std::string stored;
        std::size_t record_size;
        // When false, the record's content is not compared, but the guard byte still is. In the
        // first failing case 2 literals and a run of 4 ask for 6 bytes in a record of 5.
        bool ok;
        std::string want;   // the record, spaces where nothing was written
    } cases[] = {
        {"literals, first fill, repeated byte", bytes({0x82, 0x03, 'A', 'B', 'C', 0xE9, 'X'}), 16, true,
         "****ABCXXXX     "},
        {"second fill and zeros at their smallest", bytes({0xC0, 0xD4, 0x01, 'z'}), 6, true,
         std::string("##\0\0z ", 6)},
        {"longest runs of each code", bytes({0xBF, 0xD3, 0xE7, 0xFF, '!'}), 65 + 21 + 21 + 26, true,
         std::string(65, '*') + std::string(21, '#') + std::string(21, '\0') + std::string(26, '!')},
        {"expansion ends exactly at the record size", bytes({0xE8, 'q'}), 3, true, "qqq"},
        {"a run past the record size", bytes({0x02, 'a', 'b', 0x82}), 5, false, ""},
        {"literals past the record size", bytes({0x06, 'a', 'b', 'c', 'd', 'e', 'f'}), 5, false, ""},
        {"literals past the stored bytes", bytes({0x05, 'a', 'b'}), 16, false, ""},
        {"a repeat code without its byte", bytes({'\x01', 'a', 0xE8}), 16, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A guard byte after the record must survive every expansion.
        std::vector<std::uint8_t> record(c.record_size + 1, ' ');
        record.back() = 0xEE;
        // The fills '*' and '#' differ from the spaces the buffer starts with, so a fill that was
        // written can be told from a place that was not.
        const bool ok = tessel::rm85_expand(reinterpret_cast<const std::uint8_t*>(c.stored.data()),
                                            c.stored.size(), record.data(), c.record_size, '*', '#');
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(record.back(), 0xEE);
        if (c.ok) {
            EXPECT_EQ(std::string(record.begin(), record.end() - 1), c.want);
        }
    }
}

struct Rm85Convert : ::testing::Test {
    TempDir dir;

    RunResult run(std::vector<std::string> args) {
        RunOptions o;
        o.cwd = dir.path().string();
        args.insert(args.begin(), "-convert");
        return run_tessu(args, o);
    }
    std::set<std::string> files() const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir.path())) names.insert(e.path().filename());
        return names;
    }
    // The one file whose name starts with T (a temporary name), or "".
    std::string temp_file() const {
        // The set is sorted, so a temporary file comes before companions that add a suffix to its
        // name, and the plain name is the one returned.
        for (const std::string& n : files())
            if (n[0] == 'T') return n;
        return "";
    }
};

// Three compressed records: descriptors that continue in the next block, a
// key with duplicates (4 extra bytes per record), a block of another type
// between the data blocks, and fill characters of the file's own.
RmFile sample() {
    RmFile f;
    f.record_size = 16;
    f.compressed = true;
    f.first_fill = '*';
    f.second_fill = '#';
    // Block 0 takes 8 of the second descriptor's 36 bytes, block 1 the other 28. The data
    // therefore starts at block 2, the number that messages about blocks[0] give.
    f.block_length = 300;   // the second descriptor (292 to 328) goes on in block 1
    f.keys = {{0, 4, false}, {4, 2, true}};
    // The second record's 9 stored bytes expand to B002, two '#', two zeros and z; spaces fill the
    // other 7 of its 16 bytes.
    f.blocks = {{6, {bytes({0x82, 0x03, 'A', 'B', 'C', 0xE9, 'X'}), bytes({0x04, 'B', '0', '0', '2', 0xC0, 0xD4, 0x01, 'z'})}},
                {3, {}},
                {7, {bytes({0x04, 'C', '0', '0', '3'})}}};
    return f;
}

TEST_F(Rm85Convert, CompressedFileTakesTheSourcesPlace) {
    write_file(dir.file("cust"), sample().bytes());
    RunResult r = run({"-a", "cust"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "convert: 3 records read from cust, 3 written to cust\n");
    EXPECT_EQ(r.out, "Converting RM-85 file cust...3 records\n");

    const Converted c = read_converted(dir.file("cust"));
    EXPECT_EQ(c.sizes, "00016,00016,002");
    EXPECT_EQ(c.keys, (std::vector<std::string>{"01,0,004,00000", "01,1,002,00004"}));
    EXPECT_EQ(c.comment, "Converted RM/COBOL-85 file");
    EXPECT_EQ(c.records, (std::vector<std::string>{"****ABCXXXX     ", std::string("B002##\0\0z       ", 16),
                                                   "C003            "}));
    EXPECT_EQ(temp_file(), "");
}

// A data block whose used part ends at offset 8 holds no records; the
// block right after it is read all the same, also when it is empty too or
// of another type.
TEST_F(Rm85Convert, EmptyDataBlocksLeadToTheNextBlock) {
    RmFile f = sample();
    // Stored bytes now stand for themselves: "K001" is 4 characters, not a row of codes, and is
    // padded with spaces to 16.
    f.compressed = false;
    // Empty blocks lie first, last, singly, two in a row and before a block of type 3, so a reader
    // that stopped at an empty block would lose records.
    f.blocks = {{6, {}},          {7, {"K001"}}, {6, {}}, {6, {}}, {6, {"K002", "K003"}},
                {7, {}},          {3, {}},       {6, {"K004"}}, {6, {}}};
    write_file(dir.file("cust"), f.bytes());
    RunResult r = run({"-a", "cust"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "convert: 4 records read from cust, 4 written to cust\n");
    EXPECT_EQ(r.out, "Converting RM-85 file cust...4 records\n");
    EXPECT_EQ(read_converted(dir.file("cust")).records,
              (std::vector<std::string>{"K001            ", "K002            ", "K003            ",
                                        "K004            "}));
    EXPECT_EQ(files(), (std::set<std::string>{"cust", "cust.tix"}));
}

TEST_F(Rm85Convert, HugeBlockCountEndsAtTheEndOfTheFile) {
    std::string source = sample().bytes();
    // The header now claims 4294967295 blocks while the file has 5, numbered 0 to 4. The three
    // records found still match the header's record count, so the copy is complete.
    put32(source, 42, 0xFFFFFFFF);
    write_file(dir.file("cust"), source);
    RunResult r = run({"-a", "cust"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "convert: 3 records read from cust, 3 written to cust\n");
    EXPECT_EQ(r.out, "Converting RM-85 file cust...3 records\n");
}

TEST_F(Rm85Convert, WorkDirectoryLeavesTheSource) {
    RmFile f = sample();
    f.compressed = false;
    f.blocks = {{6, {"K001", "K002 longer"}}};
    const std::string source = f.bytes();
    write_file(dir.file("cust"), source);
    fs::create_directory(dir.file("work"));
    // With -d the result goes into the named directory under the source's name, so the source is
    // not replaced and can be compared byte for byte.
    RunResult r = run({"-d", "work", "cust"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "convert: 2 records read from cust, 2 written to work/cust\n");
    EXPECT_EQ(r.out, "Converting RM-85 file cust...2 records\n");
    EXPECT_EQ(read_file(dir.file("cust")), source);
    EXPECT_EQ(read_converted(dir.file("work/cust")).records,
              (std::vector<std::string>{"K001            ", "K002 longer     "}));
}

// The converted file takes the source's name by several renames (its data
// and index segment files). Ended at each change of the directory in turn,
// as if killed, the same convert then settles the recorded replacement as
// rebuild does: completed, the conversion is done; not yet begun, the source
// is converted again.
TEST_F(Rm85Convert, KilledWhileTakingTheSourcesPlaceTheSameConvertCompletes) {
    const RmFile f = sample();
    const std::vector<std::string> want = {"****ABCXXXX     ", std::string("B002##\0\0z       ", 16),
                                           "C003            "};
    bool completed = false;
    long recorded = 0;
    // The child is ended at directory change number at, which grows until the child gets through
    // with status 0. The limit of 20 keeps a child that never does from looping forever; completed
    // is then still false and fails the test.
    for (long at = 0; !completed && at < 20; ++at) {
        SCOPED_TRACE(at);
        fs::remove_all(dir.path());
        fs::create_directory(dir.path());
        write_file(dir.file("cust"), f.bytes());
        // Empties the stdio buffers before the fork; text still in them would be copied into the
        // child and could be written twice.
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            if (::chdir(dir.path().c_str()) != 0) ::_exit(126);
            // Set in the child, whose memory is separate after fork(), so the parent and its later
            // runs are not cut short.
            tessel::platform_faults.exit_after_changes = at;
            // argv points into these strings, so they must outlive the call and the vector must
            // not grow once the pointers are taken.
            std::vector<std::string> strings = {"tessu", "-convert", "-a", "cust"};
            std::vector<char*> argv;
            for (auto& s : strings) argv.push_back(s.data());
            tessel::tessu_main(static_cast<int>(argv.size()), argv.data());
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        completed = WEXITSTATUS(status) == 0;
        if (!completed) {
            // Of the nonzero statuses just 137 is accepted: 126 from a failed chdir, or an error
            // of the convert itself, fails the test instead of passing for a kill.
            ASSERT_EQ(WEXITSTATUS(status), 137);
            // cust.replacing marks a recorded replacement. With it, the second run finishes the
            // renames and prints no conversion line; without it, the second run converts the
            // source again.
            const bool pending = fs::exists(dir.file("cust.replacing"));
            recorded += pending;
            RunResult again = run({"-a", "cust"});
            ASSERT_EQ(again.status, 0) << again.err;
            if (pending) {
                EXPECT_EQ(again.err, "cust: replacement by the converted file completed\n");
                EXPECT_EQ(again.out, "");
            }
        }
        EXPECT_EQ(read_converted(dir.file("cust")).records, want);
        // (A copy that a kill left before the replacement was recorded stays.)
        std::set<std::string> names;
        for (const std::string& n : files())
            if (n[0] != 'T') names.insert(n);
        EXPECT_EQ(names, (std::set<std::string>{"cust", "cust.tix"}));
    }
    EXPECT_TRUE(completed);
    EXPECT_GE(recorded, 2);   // ended before the first and the second rename
}

TEST_F(Rm85Convert, HeaderRefusalsLeaveEverythingAsItWas) {
    struct Case {
        const char* name;
        // Gets the description and its finished bytes. Single fields are patched straight into the
        // bytes; the two cases that change the keys build the bytes again, since the layout
        // changes with them.
        void (*change)(RmFile&, std::string&);
        std::string err;
    } cases[] = {
        {"incomplete", [](RmFile&, std::string& b) { b[33] = static_cast<char>(b[33] | 0x10); },
         "cust: incomplete indexed file\n"},
        {"code set", [](RmFile&, std::string& b) { b[105] = 1; },
         "cust: non-ASCII code-set or collating sequence\n"},
        {"reserved word", [](RmFile&, std::string& b) { put16(b, 110, 0x0100); },
         "cust: non-ASCII code-set or collating sequence\n"},
        {"collating sequence", [](RmFile&, std::string& b) { b[107] = 3; },
         "cust: non-ASCII code-set or collating sequence\n"},
        {"record size", [](RmFile&, std::string& b) { put16(b, 18, 32768); },
         "cust: record or block size too large\n"},
        {"block length", [](RmFile&, std::string& b) { put16(b, 26, 32768); },
         "cust: record or block size too large\n"},
        {"121 keys",
         [](RmFile& f, std::string& b) {
             f.keys.assign(121, {0, 4});
             b = f.bytes();
         },
         "cust: too many keys (120 max)\n"},
        {"a key of 251 bytes",
         [](RmFile& f, std::string& b) {
             // The record grows to 300 so that the second key, ending at 10 + 251 = 261, lies
             // inside it. In a record of 16 the key would also be outside the record, which has a
             // message of its own.
             f.record_size = 300;
             f.keys = {{0, 4}, {10, 251}};
             b = f.bytes();
         },
         "cust: key too large (250 bytes max)\n"},
        {"a key outside the record", [](RmFile&, std::string& b) { put16(b, 256, 13); },
         "cust: damaged RM/COBOL-85 file\n"},
        {"blocks that do not advance", [](RmFile&, std::string& b) { put16(b, 28, 0); },
         "cust: damaged RM/COBOL-85 file\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The sample's records have 16 bytes and its first key 4, so the case that moves this key
        // to offset 13 makes it end at 17, one byte too far.
        RmFile f = sample();
        std::string source = f.bytes();
        c.change(f, source);
        write_file(dir.file("cust"), source);
        RunResult r = run({"-a", "cust"});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(read_file(dir.file("cust")), source);
        EXPECT_EQ(files(), std::set<std::string>{"cust"});
    }
}

// A copy that ends before every record was taken keeps the source and
// leaves the new file under its temporary name with what was copied.
TEST_F(Rm85Convert, IncompleteCopyKeepsTheSource) {
    struct Case {
        const char* name;
        // Edits the description before its bytes are made, so the layout around the fault stays
        // consistent; damage then patches the finished bytes at places computed from the edited
        // description.
        void (*change)(RmFile&);
        // The stored length lies 6 bytes into a record. 17 is above the record size of 16, and 10
        // is one more than the 9 bytes stored, so the record would run past the used end. Both
        // stop the copy in block 2 after one record.
        void (*damage)(const RmFile&, std::string&);
        std::string out;
        std::string err;
        // A record that does not expand is skipped and the copy goes on: 0xFF 'x' asks for 26
        // bytes in a record of 16, and the second and third records are still copied.
        std::vector<std::string> copied;
    } cases[] = {
        {"header count above the records found", [](RmFile& f) { f.record_count = 5; },
         [](const RmFile&, std::string&) {},
         "Converting RM-85 file cust...3 records\nWarning: expected to find 5 records\n",
         "cust: conversion incomplete; the new file is kept as T******\n",
         {"****ABCXXXX     ", std::string("B002##\0\0z       ", 16), "C003            "}},
        {"stored length above the record size", [](RmFile&) {},
         [](const RmFile& f, std::string& b) { put16(b, f.record_offset(0, 1) + 6, 17); },
         "Converting RM-85 file cust...1 records\nWarning: expected to find 3 records\n",
         "cust: block 2 is damaged; the copy stops there\n"
         "cust: conversion incomplete; the new file is kept as T******\n",
         {"****ABCXXXX     "}},
        {"record past the used end", [](RmFile&) {},
         [](const RmFile& f, std::string& b) { put16(b, f.record_offset(0, 1) + 6, 10); },
         "Converting RM-85 file cust...1 records\nWarning: expected to find 3 records\n",
         "cust: block 2 is damaged; the copy stops there\n"
         "cust: conversion incomplete; the new file is kept as T******\n",
         {"****ABCXXXX     "}},
        {"used end past the block", [](RmFile&) {},
         [](const RmFile& f, std::string& b) {
             // first_data_block() is 2, so this is block 4, at 4 * 520, with its used end 6 bytes
             // in. 301 is one past the block length of 300, and C003, the record in that block, is
             // not copied.
             put16(b, static_cast<std::size_t>(f.first_data_block() + 2) * 520 + 6, 301);
         },
         "Converting RM-85 file cust...2 records\nWarning: expected to find 3 records\n",
         "cust: block 4 is damaged; the copy stops there\n"
         "cust: conversion incomplete; the new file is kept as T******\n",
         {"****ABCXXXX     ", std::string("B002##\0\0z       ", 16)}},
        {"expansion past the record size",
         [](RmFile& f) { f.blocks[0].stored[0] = bytes({0xFF, 'x', 0x01, 'y'}); },
         [](const RmFile&, std::string&) {},
         "Converting RM-85 file cust...2 records\nWarning: expected to find 3 records\n",
         "cust: a record in block 2 does not expand to the record size; skipped\n"
         "cust: conversion incomplete; the new file is kept as T******\n",
         {std::string("B002##\0\0z       ", 16), "C003            "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // temp_file() returns the first name with T, so a copy kept by the last case could be
        // taken for this one.
        for (const std::string& n : files()) fs::remove(dir.file(n));
        RmFile f = sample();
        c.change(f);
        std::string source = f.bytes();
        c.damage(f, source);
        write_file(dir.file("cust"), source);
        RunResult r = run({"-a", "cust"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, c.out);
        // The kept copy ends with the line of counts naming it.
        const std::string copied = std::to_string(c.copied.size());
        EXPECT_EQ(mask_temp_names(r.err),
                  c.err + "convert: " + copied + " records read from cust, " + copied + " written to T******\n");
        EXPECT_EQ(read_file(dir.file("cust")), source);
        const std::string temp = temp_file();
        ASSERT_NE(temp, "");
        // The masked comparison above cannot tell which file was named; this ties the message to
        // the file really in the directory.
        EXPECT_NE(r.err.find("kept as " + temp + "\n"), std::string::npos);
        EXPECT_EQ(read_converted(dir.file(temp)).records, c.copied);
    }
}

}  // namespace
