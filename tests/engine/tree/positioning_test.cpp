// Positioning on real files: the position state machine, partial keys,
// refused writes, and what another process does between two reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/file/file_fixture.h"
#include "engine/format/engine_switches.h"
#include "engine/indexed_file.h"
#include "engine/records/record_store.h"
#include "engine/storage/peer.h"
#include "engine/tree/node.h"
#include "engine/tree/position.h"
#include "engine/tree/verifier.h"
#include "harness/temp_dir.h"

namespace {

using tessel::FCB;

// Records of 20 bytes: a 4-byte id at 0 (primary key), a 4-byte code at 4
// (unique alternate key), the rest free text.
std::string rec(const char* id, const char* code = nullptr, const char* text = "") {
    std::string r(20, ' ');
    r.replace(0, 4, id);
    r.replace(4, 4, code ? code : id);
    r.replace(8, std::string(text).size(), text);
    return r;
}

std::uint8_t* bytes(std::string& s) { return reinterpret_cast<std::uint8_t*>(s.data()); }

class Positioning : public ::testing::Test {
protected:
    testing_support::TempDir dir;
    std::string name = dir.file("pos.dat");
    FCB* f = nullptr;
    std::uint8_t buf[32] = {};

    void make(int version = 4) {
        tessel::ix_version = static_cast<std::int16_t>(version);
        ASSERT_EQ(tessel::ix_make(name.c_str(), nullptr, "1,1,1,0,0", "20,10,2", "1,0,4,0,1,0,4,4", nullptr), 1);
    }
    void open(int mode = tessel::OM_IO) {
        f = tessel::ix_open(name.c_str(), mode);
        ASSERT_NE(f, nullptr) << tessel::ix_errno;
    }
    void write(std::string r) {
        ASSERT_EQ(tessel::write_record(f, bytes(r), 20), 1) << tessel::ix_errno;
    }
    std::string id() const { return std::string(reinterpret_cast<const char*>(buf), 4); }
    void TearDown() override {
        if (f) tessel::ix_close(f);
    }
};

TEST_F(Positioning, SequentialStatesAtTheEnds) {
    make();
    open();
    for (const char* id : {"0003", "0001", "0002"}) write(rec(id));
    tessel::ix_close(f);
    open();
    EXPECT_EQ(tessel::read_previous(f, buf), 0);          // before the first: no previous
    EXPECT_EQ(tessel::ix_errno, tessel::IX_NOCURRENT);
    ASSERT_EQ(tessel::read_next(f, buf), 20);             // state 1 still: the lowest key
    EXPECT_EQ(id(), "0001");
    ASSERT_EQ(tessel::read_next(f, buf), 20);
    ASSERT_EQ(tessel::read_next(f, buf), 20);
    EXPECT_EQ(id(), "0003");
    EXPECT_EQ(tessel::read_next(f, buf), 0);
    EXPECT_EQ(tessel::ix_errno, tessel::IX_NOTFOUND);
    EXPECT_EQ(tessel::read_next(f, buf), 0);               // after the last: no next
    EXPECT_EQ(tessel::ix_errno, tessel::IX_NOCURRENT);
    ASSERT_EQ(tessel::read_previous(f, buf), 20);          // ... but a previous
    EXPECT_EQ(id(), "0003");
    // a failed start leaves no position
    std::string probe = rec("0009");
    EXPECT_EQ(tessel::start_key(f, bytes(probe), 0, 0, 0), 0);
    EXPECT_EQ(tessel::ix_errno, tessel::IX_NOTFOUND);
    EXPECT_EQ(tessel::read_next(f, buf), 0);
    EXPECT_EQ(tessel::ix_errno, tessel::IX_NOCURRENT);
    // bad key number and mode
    EXPECT_EQ(tessel::start_key(f, bytes(probe), 2, 0, 0), 0);
    EXPECT_EQ(tessel::ix_errno, tessel::IX_BADPARAM);
    EXPECT_EQ(tessel::start_key(f, bytes(probe), 0, 0, 5), 0);
    EXPECT_EQ(tessel::ix_errno, tessel::IX_BADPARAM);
}

TEST_F(Positioning, PartialKeysAndModes) {
    make();
    open();
    for (const char* id : {"AB10", "AB20", "AC05", "AA99"}) write(rec(id));
    struct Case {
        const char* probe;
        int length;
        int mode;
        const char* first;   // record read next, or nullptr for record not found
    } cases[] = {
        {"AB??", 2, 0, "AB10"}, {"AC??", 2, 0, "AC05"}, {"AD??", 2, 0, nullptr},
        {"AB??", 2, 2, "AC05"}, {"AB??", 2, 4, "AB20"}, {"AB??", 2, 3, "AA99"},
        {"AB??", 2, 1, "AB10"}, {"AA??", 2, 3, nullptr}, {"AB15", 0, 1, "AB20"},
        {"AB15", 0, 4, "AB10"}, {"AB20", 0, 2, "AC05"}, {"AB20", 0, 0, "AB20"},
    };
    for (const Case& c : cases) {
        std::string probe = rec(c.probe);
        int r = tessel::start_key(f, bytes(probe), 0, c.length, c.mode);
        if (!c.first) {
            EXPECT_EQ(r, 0) << c.probe << " mode " << c.mode;
            EXPECT_EQ(tessel::ix_errno, tessel::IX_NOTFOUND);
            continue;
        }
        ASSERT_EQ(r, 1) << c.probe << " mode " << c.mode;
        ASSERT_EQ(tessel::read_next(f, buf), 20);
        EXPECT_EQ(id(), c.first) << c.probe << " mode " << c.mode;
    }
}

// A second key refuses the record: the first key's entry and the data go
// again, the header is written with the space on the deleted chain.
TEST_F(Positioning, RefusedWriteLeavesNoTrace) {
    for (int version : {2, 3, 4}) {
        if (f) tessel::ix_close(f);
        f = nullptr;
        tessel::ix_remove(name.c_str());
        make(version);
        open();
        write(rec("0001", "XXXX"));
        std::string again = rec("0002", "XXXX");
        EXPECT_EQ(tessel::write_record(f, bytes(again), 20), 0);
        EXPECT_EQ(tessel::ix_errno, tessel::IX_DUPLICATE);
        std::string small = rec("0003");
        EXPECT_EQ(tessel::write_record(f, bytes(small), 9), 0);
        EXPECT_EQ(tessel::ix_errno, tessel::IX_BADPARAM);
        EXPECT_EQ(tessel::write_record(f, bytes(small), 21), 0);
        EXPECT_EQ(tessel::ix_errno, tessel::IX_BADPARAM);
        tessel::ix_close(f);
        open();
        EXPECT_EQ(f->hdr.record_count, 1u) << version;
        EXPECT_EQ(f->hdr.deleted_count, 1u) << version;
        testing_support::TreeReport report = testing_support::verify_index(*f);
        EXPECT_TRUE(report.errors.empty()) << report.summary();
        ASSERT_EQ(report.keys[0].size(), 1u);
        ASSERT_EQ(report.keys[1].size(), 1u);
        std::string probe = rec("0002");
        EXPECT_EQ(tessel::start_key(f, bytes(probe), 0, 0, 0), 0);
    }
}

TEST_F(Positioning, OpenModeClashes) {
    make();
    open();
    write(rec("0001"));
    tessel::ix_close(f);
    open(tessel::OM_INPUT);
    std::string r = rec("0002");
    EXPECT_EQ(tessel::write_record(f, bytes(r), 20), 0);
    EXPECT_EQ(tessel::ix_errno, tessel::IX_BADMODE);
    tessel::ix_close(f);
    open(tessel::OM_OUTPUT);
    EXPECT_EQ(tessel::read_next(f, buf), 0);
    EXPECT_EQ(tessel::ix_errno, tessel::IX_BADMODE);
    EXPECT_EQ(tessel::start_key(f, bytes(r), 0, 0, 1), 0);
    EXPECT_EQ(tessel::ix_errno, tessel::IX_BADMODE);
}

// Another process writes a record between two read_next calls: the second
// call finds its place by key and returns the new record, not the one the
// next-entry cache remembered.
TEST_F(Positioning, ChangeByAnotherProcessBetweenReads) {
    storage_test::Peer peer([&](storage_test::Peer& p) {
        if (!p.wait()) return 10;
        FCB* g = tessel::ix_open(name.c_str(), tessel::OM_IO);
        if (!g) return 11;
        std::string r = rec("0002");
        int ok = tessel::write_record(g, bytes(r), 20);
        tessel::ix_close(g);
        p.signal();
        return ok == 1 ? 0 : 12;
    });
    make();
    open();
    for (const char* id : {"0001", "0003", "0004", "0005"}) write(rec(id));
    ASSERT_EQ(tessel::read_next(f, buf), 20);
    EXPECT_EQ(id(), "0001");
    EXPECT_FALSE(f->next_entry_cache[0].none());
    peer.signal();
    ASSERT_TRUE(peer.wait());
    ASSERT_EQ(tessel::read_next(f, buf), 20);
    EXPECT_EQ(id(), "0002");
    ASSERT_EQ(tessel::read_next(f, buf), 20);
    EXPECT_EQ(id(), "0003");
    EXPECT_EQ(peer.join(), 0);
}

// A record locked by another process fails the read with record locked and
// is offered again by the next read once the lock is gone.
TEST_F(Positioning, LockedRecordIsOfferedAgain) {
    storage_test::Peer peer([&](storage_test::Peer& p) {
        if (!p.wait()) return 10;
        FCB* g = tessel::ix_open(name.c_str(), tessel::OM_IO);
        if (!g) return 11;
        std::uint8_t b[32];
        std::string probe = rec("0002");
        if (tessel::start_key(g, bytes(probe), 0, 0, 0) != 1 || tessel::read_next(g, b) != 20) return 12;
        p.signal();          // holds the lock of record 0002
        if (!p.wait()) return 13;
        tessel::ix_close(g);
        p.signal();
        return 0;
    });
    make();
    open();
    for (const char* id : {"0001", "0002", "0003"}) write(rec(id));
    peer.signal();
    ASSERT_TRUE(peer.wait());
    ASSERT_EQ(tessel::read_next(f, buf), 20);
    EXPECT_EQ(id(), "0001");
    EXPECT_EQ(tessel::read_next(f, buf), 0);
    EXPECT_EQ(tessel::ix_errno, tessel::IX_LOCKED);
    peer.signal();
    ASSERT_TRUE(peer.wait());
    ASSERT_EQ(tessel::read_next(f, buf), 20);
    EXPECT_EQ(id(), "0002");
    ASSERT_EQ(tessel::read_next(f, buf), 20);
    EXPECT_EQ(id(), "0003");
    EXPECT_EQ(peer.join(), 0);
}

// A record that cannot be read fails the read with broken file; with the
// skip-unreadable switch the position moves past it, so reading goes on.
TEST_F(Positioning, UnreadableRecordIsSteppedOverWithTheSwitch) {
    make();
    open();
    for (const char* id : {"0001", "0002", "0003"}) write(rec(id));
    const std::uint32_t second = f->hdr.first_record_pos.offset + 4 + 20;
    tessel::ix_close(f);
    f = nullptr;
    tessel::testing::patch(name, second + 2, {0, 0});   // stored length 0: not a live record
    open();
    ASSERT_EQ(tessel::read_next(f, buf), 20);
    EXPECT_EQ(tessel::read_next(f, buf), 0);
    EXPECT_EQ(tessel::ix_errno, tessel::IX_BROKEN);
    EXPECT_EQ(tessel::ix_broken_code, 81);
    EXPECT_EQ(tessel::read_next(f, buf), 0);              // no position after the failure
    EXPECT_EQ(tessel::ix_errno, tessel::IX_NOCURRENT);

    tessel::ix_skip_unreadable = 1;
    std::string first = rec("0001");
    ASSERT_EQ(tessel::start_key(f, bytes(first), 0, 0, 0), 1);
    ASSERT_EQ(tessel::read_next(f, buf), 20);
    EXPECT_EQ(tessel::read_next(f, buf), 0);
    EXPECT_EQ(tessel::ix_broken_code, 81);
    ASSERT_EQ(tessel::read_next(f, buf), 20);
    EXPECT_EQ(id(), "0003");
    EXPECT_EQ(tessel::read_previous(f, buf), 0);
    ASSERT_EQ(tessel::read_previous(f, buf), 20);
    EXPECT_EQ(id(), "0001");
    tessel::ix_skip_unreadable = 0;
    tessel::ix_close(f);
    f = nullptr;
    // the damage was recorded in the header of the file open for writing
    EXPECT_EQ(tessel::testing::slice(tessel::testing::file_bytes(name), 88, 2),
              (tessel::testing::Bytes{0, 81}));
}

// A damaged index node in a file: the read fails with its broken code.
TEST_F(Positioning, DamagedNodeInFileIsBrokenFile) {
    make();
    open();
    for (const char* id : {"0001", "0002"}) write(rec(id));
    tessel::ix_close(f);
    f = nullptr;
    tessel::testing::patch(dir.file("pos.tix"), 512 + 3 + 7, {1});   // first entry with pre 1
    open(tessel::OM_INPUT);
    EXPECT_EQ(tessel::read_next(f, buf), 0);
    EXPECT_EQ(tessel::ix_errno, tessel::IX_BROKEN);
    EXPECT_EQ(tessel::ix_broken_code, 20);
    std::string probe = rec("0002");
    EXPECT_EQ(tessel::start_key(f, bytes(probe), 0, 0, 0), 0);
    EXPECT_EQ(tessel::ix_broken_code, 20);
}

// A leaf whose entries do not ascend must not send sequential reading round
// in circles: the read that would not move forward fails with broken file.
// The damage is a top uniq number (uniq + 1 wraps to 0 and finds the same
// entry again) or a last entry pointing back to the first record (read
// through the next-entry cache of a key without duplicates).
TEST_F(Positioning, LeafThatDoesNotAscendEndsTheReadWithBrokenFile) {
    struct Case {
        const char* what;
        int version;
        const char* keys;
        bool wrap_uniq;
    } cases[] = {
        {"v2 top uniq", 2, "1,1,4,0", true},
        {"v4 top uniq", 4, "1,1,4,0", true},
        {"v2 pointer back", 2, "1,0,4,0", false},
        {"v4 pointer back", 4, "1,0,4,0", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tessel::ix_version = static_cast<std::int16_t>(c.version);
        ASSERT_EQ(tessel::ix_make(name.c_str(), nullptr, "1,1,1,0,0", "20,10,1", c.keys, nullptr), 1);
        open();
        for (const char* id : {"0001", "0002", "0003", "0004", "0005"}) write(rec(id));
        const bool dups = c.keys[2] == '1';
        const tessel::NodeFormat fmt = tessel::node_format(c.version, dups, 512);
        const std::uint32_t root = c.version == 2 ? f->hdr.v2_root : f->keys[0].root.offset;
        ASSERT_EQ(tessel::ix_close(f), 1);
        f = nullptr;
        const std::string index = c.version == 2 ? name : dir.file("pos.tix");
        tessel::testing::Bytes node =
            tessel::testing::slice(tessel::testing::file_bytes(index), root, 512);
        std::vector<int> at;   // entry offsets in the file
        const std::uint8_t* entries = node.data() + fmt.header;
        for (int e = 0; e < tessel::node_used(fmt, node.data()); e += tessel::entry_length(fmt, entries + e)) {
            at.push_back(static_cast<int>(root) + fmt.header + e);
        }
        ASSERT_EQ(at.size(), 6u);   // five records and the high key
        if (c.wrap_uniq) {
            tessel::testing::patch(index, static_cast<std::size_t>(at[2] + fmt.width - 4), {0xFF, 0xFF, 0xFF, 0xFF});
        } else {
            tessel::testing::Bytes first = tessel::testing::slice(node, static_cast<std::size_t>(at[0]) - root, 4);
            tessel::testing::patch(index, static_cast<std::size_t>(at[4]), first);
        }
        open(tessel::OM_INPUT);
        int records = 0;
        while (tessel::read_next(f, buf) > 0) ASSERT_LT(++records, 10);
        EXPECT_EQ(tessel::ix_errno, tessel::IX_BROKEN);
        EXPECT_EQ(tessel::ix_broken_code, 21);
        EXPECT_EQ(records, c.wrap_uniq ? 3 : 4);
        ASSERT_EQ(tessel::ix_close(f), 1);
        f = nullptr;
    }
}

}  // namespace
