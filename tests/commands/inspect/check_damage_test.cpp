// check on files it cannot read, or whose damage lies outside the records:
// a file the user may not read, a header that is gone while the index
// segment is there, segment files of another size than the header records,
// and bytes where the next record will be written. Each damage is one that
// the next writer meets; the check must not pass it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "commands/inspect/inspect_fixture.h"
#include "engine/file/file_fixture.h"
#include "engine/format/engine_switches.h"
#include "engine/indexed_file.h"
#include "harness/run_tessu.h"

namespace tessel {
namespace {

using namespace tessel::testing;
using testing_support::run_tessu;
using testing_support::RunOptions;

std::string advice(const std::string& name) {
    return name + ": the file needs a rebuild (tessu -rebuild " + name + ")\n";
}

// A record of 20 bytes with a unique number (key 0) and one of two names
// (key 1, duplicates).
std::string record(int i) {
    char r[32];
    std::snprintf(r, sizeof r, "%04d %s payload...", i, i % 2 ? "aaaa" : "bbbb");
    return r;
}

// Where records end and the written space ends, from the header.
struct Layout {
    FileAddress first, append, data_end, next_free;
};

Layout layout(const std::string& path) {
    Layout l;
    FCB* f = ix_open(path.c_str(), OM_INPUT);
    EXPECT_NE(f, nullptr) << ix_errno;
    if (f == nullptr) return l;
    l.first = f->hdr.first_record_pos;
    l.append = f->hdr.append_pos;
    l.data_end = f->hdr.data_end;
    l.next_free = f->hdr.data_next_free;
    ix_close(f);
    return l;
}

constexpr int kRecords = 40;

class CheckDamage : public ::testing::Test {
protected:
    testing_support::TempDir dir;
    RunOptions here() {
        RunOptions o;
        o.cwd = dir.path().string();
        return o;
    }
    // A file of `count` records (20 bytes, two keys); version 4 unless
    // asked.
    std::string made(const std::string& name, int version = 4, int count = kRecords,
                     const char* physical = nullptr) {
        const std::string path = dir.file(name);
        make_file(path, version, physical, "20,20,2", "1,0,4,0,1,1,4,5");
        std::vector<std::string> records;
        for (int i = 0; i < count; ++i) records.push_back(record(i));
        write_records(path, records);
        return path;
    }
    // check with each level and -j: the same status; the text levels the
    // same standard error, -j a broken result with those lines.
    void expect_every_level(const std::string& name, int status, const std::string& err) {
        for (const char* level : {"-c", "-a", "-f"}) {
            std::vector<std::string> args = {"-check", name};
            if (level[1] != 'c') args.insert(args.begin() + 1, level);
            auto r = run_tessu(args, here());
            EXPECT_EQ(r.status, status) << level;
            EXPECT_EQ(r.out, "") << level;
            EXPECT_EQ(r.err, err) << level;
        }
        auto j = run_tessu({"-check", "-j", "-f", name}, here());
        EXPECT_EQ(j.status, status);
        EXPECT_EQ(j.err, "");
        std::string findings;
        for (std::size_t at = 0, end; (end = err.find('\n', at)) != std::string::npos; at = end + 1)
            findings += (findings.empty() ? "\"" : ",\"") + err.substr(at, end - at) + "\"";
        EXPECT_EQ(j.out, "{\"name\":\"" + name + "\",\"level\":\"records\",\"status\":" + std::to_string(status) +
                             ",\"result\":\"" + (status == 0 ? "not checked" : "broken") + "\",\"findings\":[" +
                             findings + "]}\n");
    }
};

// The superuser reads every file: the check runs as another user then.
TEST_F(CheckDamage, AFileTheUserMayNotReadIsNotPassed) {
    const std::string data = made("s");
    const std::string index = ix_segment_name(data.c_str(), SEG_INDEX, 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    RunOptions o = here();
    if (::geteuid() == 0) o.uid = 65534;
    for (const std::string& hidden : {data, index}) {
        ::chmod(data.c_str(), 0644);
        ::chmod(index.c_str(), 0644);
        ASSERT_EQ(::chmod(hidden.c_str(), 0600), 0);
        SCOPED_TRACE(hidden);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"-check", "s"}, {"-check", "-f", "s"}, {"-check", "-a", "s"}}) {
            auto r = run_tessu(args, o);
            EXPECT_EQ(r.status, 3) << args[1];
            EXPECT_EQ(r.out, "") << args[1];
            EXPECT_EQ(r.err, "s: Permission denied\n") << args[1];
        }
        auto j = run_tessu({"-check", "-j", "s"}, o);
        EXPECT_EQ(j.status, 3);
        EXPECT_EQ(j.err, "");
        const std::string probed = hidden == data ? "" : "\"version\":4,\"records\":40,\"user_count\":0,";
        EXPECT_EQ(j.out, "{\"name\":\"s\"," + probed +
                             "\"level\":\"header\",\"status\":3,\"result\":\"broken\",\"findings\":[\"s: "
                             "Permission denied\"]}\n");
    }
}

// A data file whose header block is gone or cut is an indexed file all the
// same while its index segment is there; without one (versions 2 and 3 have
// none) it is no indexed file and is passed over.
TEST_F(CheckDamage, AHeaderThatCannotBeReadBesideTheIndexSegmentIsDamage) {
    struct Case {
        const char* what;
        int version;
        long cut;           // the data file cut to this size, or -1
        bool zero_block;    // block 0 zeroed
        bool drop_index;    // the index segment removed
        int status;
        std::string err;
    } cases[] = {
        {"header zeroed", 4, -1, true, false, 3,
         "f: the data file holds no indexed file header, but the index segment f.tix exists\n" + advice("f")},
        {"emptied", 4, 0, false, false, 3,
         "f: the data file is 0 bytes long, too short for its header, but the index segment f.tix exists\n" +
             advice("f")},
        {"cut inside the header", 4, 300, false, false, 3,
         "f: the data file is 300 bytes long, too short for its header, but the index segment f.tix exists\n" +
             advice("f")},
        {"zeroed, no index segment", 4, -1, true, true, 0, ""},
        {"emptied, no index segment", 4, 0, false, true, 0, ""},
        {"version 3 zeroed", 3, -1, true, false, 0, ""},
        {"version 2 emptied", 2, 0, false, false, 0, ""},
    };
    // A directory is no data file, whatever lies beside it.
    ASSERT_EQ(::mkdir(dir.file("d").c_str(), 0755), 0);
    testing_support::write_file(dir.file("d.tix"), std::string(512, '\0'));
    expect_every_level("d", 0, "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = made("f", c.version);
        const std::string index = ix_segment_name(path.c_str(), SEG_INDEX, 0);
        if (c.zero_block) patch(path, 0, Bytes(512, 0));
        if (c.cut >= 0) {
            ASSERT_EQ(::truncate(path.c_str(), c.cut), 0);
        }
        if (c.drop_index) std::remove(index.c_str());
        expect_every_level("f", c.status, c.err);
        std::remove(path.c_str());
        std::remove(index.c_str());
    }
}

// Each segment file against the size its header records, at every level:
// what an open for writing refuses (broken code 1), and what a writer that
// goes on all the same breaks the file on.
TEST_F(CheckDamage, SegmentSizesAgainstTheHeaderAtEveryLevel) {
    enum Damage { CUT_TO_A_25TH, CUT_AFTER_LAST_RECORD, GROWN, INDEX_CUT };
    struct Case {
        int version;
        Damage damage;
    } cases[] = {
        {2, CUT_TO_A_25TH}, {3, CUT_TO_A_25TH}, {4, CUT_TO_A_25TH},
        {2, CUT_AFTER_LAST_RECORD}, {3, CUT_AFTER_LAST_RECORD}, {4, CUT_AFTER_LAST_RECORD},
        {2, GROWN}, {4, GROWN}, {4, INDEX_CUT},
    };
    for (const Case& c : cases) {
        const std::string name = "z" + std::to_string(c.version) + "_" + std::to_string(c.damage);
        SCOPED_TRACE(name);
        // Large enough that a 25th of it still holds the header.
        const std::string path = made(name, c.version, 1000);
        const Layout l = layout(path);
        std::string segment = path;
        long long size = static_cast<long long>(file_bytes(path).size());
        const long long recorded = l.data_end.offset;
        ASSERT_EQ(size, recorded);
        switch (c.damage) {
        case CUT_TO_A_25TH: size /= 25; break;
        case CUT_AFTER_LAST_RECORD: size = l.append.offset + 2; break;
        case GROWN: size += 512; break;
        case INDEX_CUT:
            segment = ix_segment_name(path.c_str(), SEG_INDEX, 0);
            size = static_cast<long long>(file_bytes(segment).size());
            break;
        }
        const long long header_says = c.damage == INDEX_CUT ? size : recorded;
        if (c.damage == INDEX_CUT) size -= 512;
        ASSERT_EQ(::truncate(segment.c_str(), size), 0);

        const std::string shown = segment.substr(segment.rfind('/') + 1);
        const std::string finding = name + ": " + shown + " is " + std::to_string(size) +
                                    " bytes long, the header says " + std::to_string(header_says) + "\n";
        for (const char* level : {"-a", "-c"}) {
            std::vector<std::string> args = {"-check", name};
            if (level[1] == 'a') args.insert(args.begin() + 1, level);
            auto r = run_tessu(args, here());
            EXPECT_EQ(r.status, 3) << level;
            EXPECT_EQ(r.out, "") << level;
            EXPECT_EQ(r.err, finding + advice(name)) << level;
        }
        // The record check says so first; what it finds in the records
        // after that depends on the cut.
        auto full = run_tessu({"-check", "-f", name}, here());
        EXPECT_EQ(full.status, 3);
        EXPECT_EQ(full.err.substr(0, finding.size()), finding);
        EXPECT_EQ(full.err.substr(full.err.size() - advice(name).size()), advice(name));
        // A writer's open refuses the file.
        EXPECT_EQ(ix_open(path.c_str(), OM_IO), nullptr);
        EXPECT_EQ(ix_errno, IX_BROKEN);
        EXPECT_EQ(ix_broken_code, 1);
    }
}

// Version 4: a new record goes where the last one ends, and the writer
// finds the file broken (code 87) when the length field at its place is
// not zero. Every byte from there to the end of the written space must be.
// An open for writing tests the two bytes after the append position
// (broken code 2), and so does the check without -f.
TEST_F(CheckDamage, ABytePastTheLastRecordFailsTheRecordCheck) {
    struct Case {
        const char* what;
        int record;         // in the length field of the record written after this many (-1: the
                            // last byte of the written space)
        bool quick;         // the check without -f finds it too
        int writes_before;  // records written before one fails with code 87 (-1: not tried)
    } cases[] = {
        {"the length field of the next record", 0, true, 0},
        {"the length field of the one after", 1, false, 1},
        {"the last byte of the written space", -1, false, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = made("n");
        const Layout l = layout(path);
        // Records lie one after the other; a record header begins with the
        // allocated size and the stored length.
        const std::uint32_t stride = (l.append.offset - l.first.offset) / kRecords;
        const std::uint32_t at = c.record >= 0 ? l.append.offset + stride * static_cast<std::uint32_t>(c.record) + 2
                                               : l.data_end.offset - 1;
        ASSERT_LT(l.append.offset + 2 * stride, l.data_end.offset);
        patch(path, at, {0x40});
        const Bytes damaged = file_bytes(path);

        const std::string err =
            "n: the space for new records is not empty at byte " + std::to_string(at) + " of n\n" + advice("n");
        auto quick = run_tessu({"-check", "n"}, here());
        EXPECT_EQ(quick.status, c.quick ? 3 : 0);
        EXPECT_EQ(quick.out, "");
        EXPECT_EQ(quick.err, c.quick ? err : "");
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"-check", "-f", "n"}, {"-check", "-f", "-k", "1", "n"}}) {
            auto r = run_tessu(args, here());
            EXPECT_EQ(r.status, 3);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, err);
        }
        EXPECT_EQ(file_bytes(path), damaged);

        // What a writer meets: the open refuses what the quick check finds;
        // past that test (the tool's own writers skip it), the write fails.
        FCB* open = ix_open(path.c_str(), OM_IO);
        EXPECT_EQ(open == nullptr, c.quick);
        if (open == nullptr) {
            EXPECT_EQ(ix_broken_code, 2);
        } else {
            ix_close(open);
        }
        if (c.writes_before >= 0) {
            ix_force = 1;
            FCB* f = ix_open(path.c_str(), OM_IO);
            ix_force = 0;
            ASSERT_NE(f, nullptr) << ix_errno;
            for (int i = 0; i < c.writes_before; ++i) {
                const std::string r = record(100 + i);
                EXPECT_EQ(write_record(f, reinterpret_cast<const std::uint8_t*>(r.data()), 20), 1) << i;
            }
            const std::string last = record(200);
            EXPECT_EQ(write_record(f, reinterpret_cast<const std::uint8_t*>(last.data()), 20), 0);
            EXPECT_EQ(ix_errno, IX_BROKEN);
            EXPECT_EQ(ix_broken_code, 87);
            ix_close(f);
        }
        std::remove(path.c_str());
        std::remove(ix_segment_name(path.c_str(), SEG_INDEX, 0));
    }
    // The same file undamaged: records written up to the end of the written
    // space and past it, each check passing.
    const std::string path = made("n");
    std::vector<std::string> more;
    for (int i = 100; i < 160; ++i) more.push_back(record(i));
    write_records(path, more);
    auto r = run_tessu({"-check", "-f", "n"}, here());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
}

// Versions 2 and 3: the rest of the data node where the next record goes,
// and the nodes not used yet, are zero blocks (a version-3 node begins with
// its type). A byte there is something the header does not know of (the
// records of a writer that was killed before it wrote the header), which
// the next writer would write over.
TEST_F(CheckDamage, BytesPastTheLastRecordOfAChainedFile) {
    for (int version : {2, 3}) {
        for (bool unused_node : {false, true}) {
            SCOPED_TRACE(std::to_string(version) + (unused_node ? " unused node" : " append node"));
            // Sixteen nodes made at first, and extensions of eight (version 3), leave
            // nodes not used yet.
            const std::string path = made("c", version, kRecords, "1,16,8,0,0");
            const Layout l = layout(path);
            ASSERT_LT(l.next_free.offset, l.data_end.offset);
            const std::uint32_t at = unused_node ? l.next_free.offset + 10 : l.append.offset + 5;
            patch(path, at, {0x40});
            auto quick = run_tessu({"-check", "c"}, here());
            EXPECT_EQ(quick.status, 0);
            EXPECT_EQ(quick.out + quick.err, "");
            auto r = run_tessu({"-check", "-f", "c"}, here());
            EXPECT_EQ(r.status, 3);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "c: the space for new records is not empty at byte " + std::to_string(at) + " of c\n" +
                                 advice("c"));
            std::remove(path.c_str());
        }
        // Undamaged, and after records that fill the nodes not used then.
        const std::string path = made("c", version, kRecords, "1,16,8,0,0");
        std::vector<std::string> more;
        for (int i = 100; i < 200; ++i) more.push_back(record(i));
        for (int round = 0; round < 2; ++round) {
            auto r = run_tessu({"-check", "-f", "c"}, here());
            EXPECT_EQ(r.status, 0) << round;
            EXPECT_EQ(r.out + r.err, "") << round;
            write_records(path, more);
            for (std::string& m : more) m[0] = '1';
        }
        std::remove(path.c_str());
    }
}

}  // namespace
}  // namespace tessel
