// Index segment 0 of a version-4 file is made as the whole preallocation of
// zero blocks, while the header's index end starts at its first node: the
// first index extension ends inside those blocks. A file made and written
// that way must stay sound for the check and for an open for writing (the
// check and the open agree), and so must files that earlier writers left
// with the segment end recorded below the preallocated size. Bytes written
// past the recorded end, or a size other than the preallocation, are still
// damage.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/inspect/inspect_fixture.h"
#include "engine/file/file_fixture.h"
#include "engine/indexed_file.h"
#include "harness/run_tessu.h"

namespace tessel {
namespace {

using namespace tessel::testing;
using testing_support::run_program;
using testing_support::run_tessu;
using testing_support::RunOptions;

std::uint32_t be32_at(const Bytes& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) << 24 | static_cast<std::uint32_t>(b[at + 1]) << 16 |
           static_cast<std::uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

std::string tix(const std::string& path) { return ix_segment_name(path.c_str(), SEG_INDEX, 0); }

// Records of 30 bytes, a unique number at 0 (key 0) and a group at 6 (key 1,
// duplicates).
std::string record(int i) {
    char r[40];
    std::snprintf(r, sizeof r, "%06d%04d payload............", i, i % 7);
    return std::string(r, 30);
}

std::vector<std::string> records(int from, int count) {
    std::vector<std::string> out;
    for (int i = from; i < from + count; ++i) out.push_back(record(i));
    return out;
}

class PreallocatedIndex : public ::testing::Test {
protected:
    testing_support::TempDir dir;
    RunOptions here() {
        RunOptions o;
        o.cwd = dir.path().string();
        return o;
    }
    // check -f finds nothing, and a writer's open (damage checks on, as in
    // the COBOL file handler) takes the file.
    void expect_sound(const std::string& name) {
        auto r = run_tessu({"-check", "-f", name}, here());
        EXPECT_EQ(r.status, 0) << name;
        EXPECT_EQ(r.out, "") << name;
        EXPECT_EQ(r.err, "") << name;
        FCB* f = ix_open(dir.file(name).c_str(), OM_IO);
        EXPECT_NE(f, nullptr) << name << " errno " << ix_errno << " code " << ix_broken_code;
        if (f != nullptr) EXPECT_EQ(ix_close(f), 1);
    }
    // The check reports the index segment's size against `recorded`, and
    // a writer's open refuses the file with broken code 1.
    void expect_size_damage(const std::string& name, long long size, std::uint32_t recorded) {
        auto r = run_tessu({"-check", "-f", name}, here());
        EXPECT_EQ(r.status, 3);
        const std::string finding = name + ": " + name + ".tix is " + std::to_string(size) +
                                    " bytes long, the header says " + std::to_string(recorded) + "\n";
        EXPECT_EQ(r.err.substr(0, finding.size()), finding) << r.err;
        EXPECT_EQ(ix_open(dir.file(name).c_str(), OM_IO), nullptr);
        EXPECT_EQ(ix_errno, IX_BROKEN);
        EXPECT_EQ(ix_broken_code, 1);
    }
};

// The bundled example: every indexed file gen makes from the parameter
// list, loaded with one record and then with more, is sound. ORDERS
// (2 blocks per node, preallocation 8, extension 4) has its first index
// extension end at 4608, inside its 8192 preallocated bytes.
TEST_F(PreallocatedIndex, TheExampleFilesLoadedByEveryWriterAreSound) {
    const std::filesystem::path examples =
        std::filesystem::path(__FILE__).parent_path() / ".." / ".." / ".." / "examples";
    for (const char* name : {"files.lst", "names.col", "orders.txt"})
        std::filesystem::copy_file(examples / name, dir.path() / name);
    auto gen = run_tessu({"-gen", "files.lst", "."}, here());
    ASSERT_EQ(gen.status, 0) << gen.err;
    {
        std::FILE* out = std::fopen(dir.file("customers.txt").c_str(), "w");
        ASSERT_NE(out, nullptr);
        for (int i = 0; i < 30; ++i) std::fputs((customer(std::to_string(10000000 + i), "name " + std::to_string(i)) + "\n").c_str(), out);
        std::fclose(out);
    }
    auto first_line = run_program({"/usr/bin/sh", "-c", "head -1 orders.txt > one.txt; head -1 customers.txt > onec.txt"}, here());
    ASSERT_EQ(first_line.status, 0);
    struct Load {
        const char* name;
        const char* one;
        const char* all;
    } loads[] = {{"ORDERS", "one.txt", "orders.txt"}, {"CUSTOMER", "onec.txt", "customers.txt"}};
    for (const Load& l : loads) {
        SCOPED_TRACE(l.name);
        expect_sound(l.name);
        // The first record by a shared load, the rest by a second load.
        auto one = run_tessu({"-load", "-t", "-l", l.one, l.name}, here());
        ASSERT_EQ(one.status, 0) << one.err;
        expect_sound(l.name);
        const Bytes index = file_bytes(tix(dir.file(l.name)));
        EXPECT_EQ(be32_at(index, 8), index.size());
        auto all = run_tessu({"-load", "-t", "-l", l.all, l.name}, here());
        EXPECT_EQ(all.status, 0) << all.err;
        expect_sound(l.name);
    }
    // The same for a bulk load into the empty file.
    auto again = run_tessu({"-gen", "files.lst", "."}, here());
    ASSERT_EQ(again.status, 0) << again.err;
    auto bulk = run_tessu({"-load", "-t", "orders.txt", "ORDERS"}, here());
    ASSERT_EQ(bulk.status, 0) << bulk.err;
    expect_sound("ORDERS");
}

// The README's first command: the example's check of the loaded ORDERS
// prints status 0.
TEST_F(PreallocatedIndex, TheExampleScriptChecksTheLoadedFileAsSound) {
    const std::filesystem::path script =
        std::filesystem::path(__FILE__).parent_path() / ".." / ".." / ".." / "scripts" / "example.sh";
    auto r = run_program({"/usr/bin/bash", script.string(), testing_support::tessu_binary()}, here());
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string check = "$ tessu -check -f ORDERS; echo status $?\nstatus 0\n$ tessu -tree ORDERS";
    EXPECT_NE(r.out.find(check), std::string::npos) << r.out;
}

// Files of every version, node size, preallocation and extension, written
// by the engine's writer one record at a time: sound after the first record
// and after the index has grown past the preallocation; in version 4 the
// end recorded in the index segment header is the file's size throughout.
TEST_F(PreallocatedIndex, EveryLayoutStaysSoundAsItIsWritten) {
    struct Case {
        int version;
        const char* physical;   // blocks per node, preallocation, extension
    } cases[] = {
        {4, "2,8,4,0,0"},  {4, "1,16,2,0,0"}, {4, "2,40,3,0,0"}, {4, "1,4,4,0,0"},
        {4, "2,1,1,0,0"},  {4, "1,100,1,0,0"}, {3, "2,8,4,0,0"}, {3, "1,16,2,0,0"},
        {2, "2,8,1,0,0"},  {2, "1,16,1,0,0"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string name = "v" + std::to_string(c.version) + "_" + std::to_string(n++);
        SCOPED_TRACE(name + " " + c.physical);
        const std::string path = dir.file(name);
        make_file(path, c.version, c.physical, "30,30,2", "1,0,6,0,1,1,4,6");
        int written = 0;
        for (int count : {1, 1, 60, 400}) {
            write_records(path, records(written, count));
            written += count;
            expect_sound(name);
            if (c.version == 4) {
                const Bytes index = file_bytes(tix(path));
                EXPECT_EQ(be32_at(index, 8), index.size()) << written;
            }
        }
    }
}

// What earlier writers left: index segment 0 the preallocated size, the
// end in its segment header where the first extension ended. Check, open
// and the next writer take it as sound; the writer's next extension makes
// the end the file's size again. A rebuild is not needed, and works.
TEST_F(PreallocatedIndex, AnEndRecordedBelowThePreallocationIsSound) {
    const std::string path = dir.file("OLD");
    make_file(path, 4, "2,8,4,0,0", "30,30,2", "1,0,6,0,1,1,4,6");
    write_records(path, records(0, 1));
    ASSERT_EQ(file_bytes(tix(path)).size(), 8192u);
    patch(tix(path), 8, {0x00, 0x00, 0x12, 0x00});   // 4608: 512 + 4 nodes of 1024
    expect_sound("OLD");
    auto a = run_tessu({"-check", "-a", "OLD"}, here());
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.err, "");
    write_records(path, records(1, 400));
    expect_sound("OLD");
    const Bytes index = file_bytes(tix(path));
    EXPECT_GT(index.size(), 8192u);
    EXPECT_EQ(be32_at(index, 8), index.size());

    const std::string copy = dir.file("OLD2");
    make_file(copy, 4, "2,8,4,0,0", "30,30,2", "1,0,6,0,1,1,4,6");
    write_records(copy, records(0, 3));
    patch(tix(copy), 8, {0x00, 0x00, 0x12, 0x00});
    auto rebuild = run_tessu({"-rebuild", "-a", "OLD2"}, here());
    EXPECT_EQ(rebuild.status, 0) << rebuild.err;
    expect_sound("OLD2");
    auto unload = run_tessu({"-unload", "-t", "OLD2", "out.txt"}, here());
    EXPECT_EQ(unload.status, 0);
    EXPECT_EQ(file_bytes(dir.file("out.txt")).size(), 3u * 31u);
}

// The same state with something past the recorded end, or with a file
// that is not the preallocated size, is damage for the check and the open.
TEST_F(PreallocatedIndex, AnythingButThePreallocatedZerosPastTheEndIsDamage) {
    enum Damage { BYTE_PAST_END, LAST_BYTE, GROWN, CUT, END_IN_HEADER_BLOCK };
    for (Damage damage : {BYTE_PAST_END, LAST_BYTE, GROWN, CUT, END_IN_HEADER_BLOCK}) {
        const std::string name = "D" + std::to_string(damage);
        SCOPED_TRACE(name);
        const std::string path = dir.file(name);
        make_file(path, 4, "2,8,4,0,0", "30,30,2", "1,0,6,0,1,1,4,6");
        write_records(path, records(0, 1));
        const std::string index = tix(path);
        std::uint32_t recorded = 4608;
        long long size = 8192;
        switch (damage) {
        case BYTE_PAST_END: patch(index, 4608, {0x01}); break;
        case LAST_BYTE: patch(index, 8191, {0x80}); break;
        case GROWN:
            append(index, Bytes(512, 0));
            size += 512;
            break;
        case CUT:
            ASSERT_EQ(::truncate(index.c_str(), 8192 - 512), 0);
            size -= 512;
            break;
        case END_IN_HEADER_BLOCK: recorded = 256; break;
        }
        patch(index, 8, {0x00, 0x00, static_cast<std::uint8_t>(recorded >> 8), static_cast<std::uint8_t>(recorded)});
        expect_size_damage(name, size, recorded);
    }
}

}  // namespace
}  // namespace tessel
