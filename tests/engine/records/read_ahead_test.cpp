// Sequential reading of an input open reads the records that follow in the
// leaf under one hold of the header and hands them out while the file is
// unchanged. These tests change the file from real second processes, between
// two reads and while the reads run, and look for anything missed, stale or
// half-written.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "engine/format/engine_switches.h"
#include "engine/indexed_file.h"
#include "engine/storage/peer.h"
#include "engine/tree/position.h"
#include "platform/os_file.h"
#include "harness/temp_dir.h"

namespace {

using tessel::FCB;

constexpr int kSize = 40;

// A 4-digit id at 0 (primary key), then 36 bytes all equal to `fill`.
std::string rec(int id, char fill = 'a') {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%04d", id);
    std::string r(kSize, fill);
    r.replace(0, 4, digits);
    return r;
}

std::uint8_t* bytes(std::string& s) { return reinterpret_cast<std::uint8_t*>(s.data()); }

class ReadAhead : public ::testing::Test {
protected:
    testing_support::TempDir dir;
    std::string name = dir.file("ahead.dat");

    void SetUp() override { tessel::ix_version = 4; }

    // Makes the file with the records 1, 1 + step, .. up to count.
    void make(int count, int step = 1) {
        ASSERT_EQ(tessel::ix_make(name.c_str(), nullptr, "1,1,1,0,0", "40,40,1", "1,0,4,0", nullptr), 1);
        FCB* f = tessel::ix_open(name.c_str(), tessel::OM_IO);
        ASSERT_NE(f, nullptr);
        for (int id = 1; id <= count; id += step) {
            std::string r = rec(id);
            ASSERT_EQ(tessel::write_record(f, bytes(r), kSize), 1) << tessel::ix_errno;
        }
        ASSERT_EQ(tessel::ix_close(f), 1);
    }

    // Makes the file with the ids 1, 3, 5, .. (2 * count - 1), written in
    // an order unlike the key order, so that the records of a leaf lie
    // scattered over the data file.
    void make_scattered(int count) {
        ASSERT_EQ(tessel::ix_make(name.c_str(), nullptr, "1,1,1,0,0", "40,40,1", "1,0,4,0", nullptr), 1);
        FCB* f = tessel::ix_open(name.c_str(), tessel::OM_IO);
        ASSERT_NE(f, nullptr);
        for (int i = 0; i < count; ++i) {
            std::string r = rec(2 * ((i * 7919) % count) + 1);
            ASSERT_EQ(tessel::write_record(f, bytes(r), kSize), 1) << tessel::ix_errno;
        }
        ASSERT_EQ(tessel::ix_close(f), 1);
    }

    static std::string text(const std::uint8_t* buf) { return std::string(reinterpret_cast<const char*>(buf), kSize); }
};

// Between two reads of an input open, another process writes a record
// ahead of the position, deletes one and rewrites another of those already
// read ahead: the reads that follow show the file as it is now, in every
// format version (each keeps its update counter in its own place).
TEST_F(ReadAhead, ChangesBetweenTwoReadsAreSeen) {
    for (int version : {2, 3, 4}) {
        SCOPED_TRACE(version);
        tessel::ix_version = static_cast<std::int16_t>(version);
        name = dir.file("v" + std::to_string(version) + ".dat");
        storage_test::Peer peer([&](storage_test::Peer& p) {
            if (!p.wait()) return 10;
            FCB* g = tessel::ix_open(name.c_str(), tessel::OM_IO);
            if (!g) return 11;
            std::string added = rec(4), gone = rec(5), changed = rec(7, 'z');
            int ok = tessel::write_record(g, bytes(added), kSize) == 1 &&
                     tessel::delete_record(g, bytes(gone)) == 1 &&
                     tessel::rewrite_record(g, bytes(changed), kSize) == 1;
            tessel::ix_close(g);
            p.signal();
            return ok ? 0 : 12;
        });
        make(9, 2);   // 1 3 5 7 9
        FCB* f = tessel::ix_open(name.c_str(), tessel::OM_INPUT);
        ASSERT_NE(f, nullptr);
        std::uint8_t buf[kSize];
        ASSERT_EQ(tessel::read_next(f, buf), kSize);
        ASSERT_EQ(std::string(reinterpret_cast<char*>(buf), kSize), rec(1));
        EXPECT_EQ(f->ahead_count, 0);   // the first read after a new position reads no more
        ASSERT_EQ(tessel::read_next(f, buf), kSize);
        ASSERT_EQ(std::string(reinterpret_cast<char*>(buf), kSize), rec(3));
        EXPECT_EQ(f->ahead_count, 3);   // 5 7 9 were read ahead
        peer.signal();
        ASSERT_TRUE(peer.wait());
        std::string seen;
        while (tessel::read_next(f, buf) == kSize) seen += std::string(reinterpret_cast<char*>(buf), kSize);
        EXPECT_EQ(tessel::ix_errno, tessel::IX_NOTFOUND);
        EXPECT_EQ(seen, rec(4) + rec(7, 'z') + rec(9));
        tessel::ix_close(f);
        EXPECT_EQ(peer.join(), 0);
    }
}

// Without a change in between, the records read ahead are the ones handed
// out, and a start or a read backwards drops them.
TEST_F(ReadAhead, UnchangedFileIsReadInOrderAndRepositioningDropsTheRecordsAhead) {
    make(30);
    FCB* f = tessel::ix_open(name.c_str(), tessel::OM_INPUT);
    ASSERT_NE(f, nullptr);
    std::uint8_t buf[kSize];
    for (int id = 1; id <= 30; ++id) {
        ASSERT_EQ(tessel::read_next(f, buf), kSize);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), kSize), rec(id));
    }
    EXPECT_EQ(tessel::read_next(f, buf), 0);
    EXPECT_EQ(tessel::ix_errno, tessel::IX_NOTFOUND);
    EXPECT_GT(f->stat_unlocked_reads, 20u);

    std::string probe = rec(10);
    ASSERT_EQ(tessel::start_key(f, bytes(probe), 0, 0, 0), 1);
    ASSERT_EQ(tessel::read_next(f, buf), kSize);   // 10, and 11.. read ahead
    ASSERT_EQ(tessel::read_previous(f, buf), kSize);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), kSize), rec(9));
    ASSERT_EQ(tessel::read_next(f, buf), kSize);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), kSize), rec(10));
    ASSERT_EQ(tessel::start_key(f, bytes(probe), 0, 0, 0), 1);
    ASSERT_EQ(tessel::read_next(f, buf), kSize);
    ASSERT_EQ(tessel::start_key(f, bytes(probe), 0, 0, 1), 1);   // at or after 10
    ASSERT_EQ(tessel::read_next(f, buf), kSize);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), kSize), rec(10));
    tessel::ix_close(f);
}

// A read by key (a start and one read_next, as the COBOL handler's READ
// does) reads the path to its record and the record, not the records after
// it: over a file whose records lie scattered, each keyed read costs a few
// reads of the file, in every format version. Reading on in order from
// there reads ahead again.
TEST_F(ReadAhead, AReadByKeyReadsItsPathAndItsRecordOnly) {
    constexpr int kCount = 3000;   // ids 1, 3, .. 5999
    for (int version : {2, 3, 4}) {
        SCOPED_TRACE(version);
        tessel::ix_version = static_cast<std::int16_t>(version);
        name = dir.file("keyed" + std::to_string(version) + ".dat");
        make_scattered(kCount);
        FCB* f = tessel::ix_open(name.c_str(), tessel::OM_INPUT);
        ASSERT_NE(f, nullptr);
        std::uint8_t buf[kSize];
        constexpr int kReads = 200;
        tessel::platform_reset_faults();
        for (int i = 0; i < kReads; ++i) {
            std::string probe = rec(2 * ((i * 1543) % kCount) + 1);
            ASSERT_EQ(tessel::start_key(f, bytes(probe), 0, 0, 0), 1);
            ASSERT_EQ(tessel::read_next(f, buf), kSize);
            ASSERT_EQ(text(buf), probe);
            ASSERT_EQ(f->ahead_count, 0);   // no record after it was read
        }
        // The header, the nodes of the path that the cache does not hold,
        // the record: about 65 reads each when the records after it were
        // read ahead.
        EXPECT_LE(tessel::platform_faults.reads, 6L * kReads);
        for (int i = 0; i < 1000; ++i) ASSERT_EQ(tessel::read_next(f, buf), kSize);
        EXPECT_GT(f->stat_unlocked_reads, 900u);
        tessel::ix_close(f);
    }
}

// While input opens read the file from end to end again and again, another
// process keeps rewriting the even records (all of their text from one
// letter to another), deleting and writing back the records 3, 13, 23 ..,
// and writing records with new ids. Every pass must find every record that
// is never deleted, in ascending order, and every record whole.
TEST_F(ReadAhead, ConcurrentWriterIsNeverMissedOrHalfSeen) {
    constexpr int kRecords = 400;
    storage_test::Peer peer([&](storage_test::Peer& p) {
        if (!p.wait()) return 10;
        FCB* g = tessel::ix_open(name.c_str(), tessel::OM_IO);
        if (!g) return 11;
        p.signal();
        int round = 0;
        int next_new = kRecords + 1;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!p.wait(0) && std::chrono::steady_clock::now() < end) {
            const char fill = round % 2 ? 'a' : 'b';
            for (int base = 2; base + 36 <= kRecords; base += 38) {
                std::string r = rec(base + (round % 19) * 2, fill);
                if (tessel::rewrite_record(g, bytes(r), kSize) != 1) return 12;
            }
            std::string gone = rec(3 + (round % 40) * 10);
            if (tessel::delete_record(g, bytes(gone)) != 1) return 13;
            if (tessel::write_record(g, bytes(gone), kSize) != 1) return 14;
            std::string added = rec(next_new);
            if (next_new < 10000 && tessel::write_record(g, bytes(added), kSize) != 1) return 15;
            ++next_new;
            ++round;
        }
        tessel::ix_close(g);
        return round > 0 ? 0 : 16;
    });
    make(kRecords);
    peer.signal();
    ASSERT_TRUE(peer.wait());
    int passes = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < end || passes < 3) {
        FCB* f = tessel::ix_open(name.c_str(), tessel::OM_INPUT);
        ASSERT_NE(f, nullptr);
        std::uint8_t buf[kSize];
        std::set<int> found;
        int last = 0;
        int n;
        while ((n = tessel::read_next(f, buf)) > 0) {
            ASSERT_EQ(n, kSize);
            const std::string r(reinterpret_cast<char*>(buf), kSize);
            const int id = std::stoi(r.substr(0, 4));
            ASSERT_GT(id, last) << "pass " << passes;
            last = id;
            ASSERT_EQ(r.find_first_not_of(r[4], 4), std::string::npos) << "half-written: " << r;
            found.insert(id);
        }
        ASSERT_EQ(tessel::ix_errno, tessel::IX_NOTFOUND);
        tessel::ix_close(f);
        for (int id = 1; id <= kRecords; ++id)
            if (id % 10 != 3) { ASSERT_TRUE(found.count(id)) << "record " << id << " missed in pass " << passes; }
        ++passes;
    }
    peer.signal();
    EXPECT_EQ(peer.join(), 0);
}

// Once a read-ahead was handed out whole, the next reaches past its leaf
// into the leaves that follow and reads their records in the order they
// lie in the data file. The records so held must still never be handed out
// once another process changed the file: between two reads, another process
// rewrites a record far ahead (leaves away from the position), deletes one
// and adds one; the reads that follow show the file as it is now, in key
// order, with nothing missed or repeated.
TEST_F(ReadAhead, WideReadAheadAcrossLeavesShowsChangesOfAnotherProcess) {
    constexpr int kCount = 3000;   // ids 1, 3, .. 5999
    int changed = 0, gone = 0, added = 0;
    storage_test::Peer peer([&](storage_test::Peer& p) {
        if (!p.wait()) return 10;
        // The ids to change come through the file the parent wrote.
        std::ifstream in(dir.file("ids"));
        if (!(in >> changed >> gone >> added)) return 11;
        FCB* g = tessel::ix_open(name.c_str(), tessel::OM_IO);
        if (!g) return 12;
        std::string c = rec(changed, 'z'), d = rec(gone), a = rec(added, 'n');
        const int ok = tessel::rewrite_record(g, bytes(c), kSize) == 1 && tessel::delete_record(g, bytes(d)) == 1 &&
                       tessel::write_record(g, bytes(a), kSize) == 1;
        tessel::ix_close(g);
        p.signal();
        return ok ? 0 : 13;
    });
    make_scattered(kCount);
    FCB* f = tessel::ix_open(name.c_str(), tessel::OM_INPUT);
    ASSERT_NE(f, nullptr);
    std::uint8_t buf[kSize];
    int last = 0;
    // Read until a read-ahead holds more records than any leaf of 512 bytes.
    while (f->ahead_count - f->ahead_next < 200) {
        ASSERT_EQ(tessel::read_next(f, buf), kSize) << tessel::ix_errno;
        ASSERT_EQ(text(buf), rec(last + (last == 0 ? 1 : 2)));
        last = std::stoi(text(buf).substr(0, 4));
        ASSERT_LT(last, kCount) << "no wide read-ahead";
    }
    const int held = f->ahead_count - f->ahead_next;
    changed = last + 2 * (held - 3);   // near the end of what is held
    gone = last + 2 * (held / 2);      // half way
    added = gone + 1;                  // an even id between two held ones
    {
        std::ofstream out(dir.file("ids"));
        out << changed << ' ' << gone << ' ' << added << '\n';
    }
    peer.signal();
    ASSERT_TRUE(peer.wait());
    std::string seen, want;
    for (int id = last + 2; id <= 2 * kCount - 1; id += 2) {
        if (id != gone) want += rec(id, id == changed ? 'z' : 'a');
        if (id + 1 == added) want += rec(added, 'n');
    }
    int n;
    while ((n = tessel::read_next(f, buf)) > 0) {
        ASSERT_EQ(n, kSize);
        seen += text(buf);
    }
    EXPECT_EQ(tessel::ix_errno, tessel::IX_NOTFOUND);
    EXPECT_EQ(seen, want);
    tessel::ix_close(f);
    EXPECT_EQ(peer.join(), 0);
}

// A damaged record among those a wide read-ahead reads ends the records
// handed out before it, and the read that reaches it reports the broken
// file; the records before it come out whole and in order.
TEST_F(ReadAhead, WideReadAheadStopsBeforeADamagedRecord) {
    constexpr int kCount = 3000;
    constexpr int kDamaged = 4001;
    make_scattered(kCount);
    {
        // The record's stored length (bytes 2 and 3 of its header) set to
        // zero: a record that is not live where a key points to it.
        FCB* f = tessel::ix_open(name.c_str(), tessel::OM_INPUT);
        ASSERT_NE(f, nullptr);
        const int hsize = f->record_header_size;
        tessel::ix_close(f);
        std::fstream io(name, std::ios::in | std::ios::out | std::ios::binary);
        const std::string all((std::istreambuf_iterator<char>(io)), std::istreambuf_iterator<char>());
        const auto at = all.find(rec(kDamaged));
        ASSERT_NE(at, std::string::npos);
        io.seekp(static_cast<std::streamoff>(at) - hsize + 2);
        io.write("\0\0", 2);
        ASSERT_TRUE(io.good());
    }
    FCB* f = tessel::ix_open(name.c_str(), tessel::OM_INPUT);
    ASSERT_NE(f, nullptr);
    std::uint8_t buf[kSize];
    int id = 1;
    int n;
    while ((n = tessel::read_next(f, buf)) > 0) {
        ASSERT_EQ(text(buf), rec(id));
        id += 2;
    }
    EXPECT_EQ(id, kDamaged);
    EXPECT_EQ(tessel::ix_errno, tessel::IX_BROKEN);
    EXPECT_GT(f->stat_unlocked_reads, 1000u);
    // A new position reads ahead no more than one leaf's records again: a
    // program that starts and reads a few records does not pay for a wide
    // read-ahead each time.
    std::string probe = rec(11);
    ASSERT_EQ(tessel::start_key(f, bytes(probe), 0, 0, 0), 1);
    ASSERT_EQ(tessel::read_next(f, buf), kSize);
    EXPECT_EQ(text(buf), rec(11));
    EXPECT_LE(f->ahead_count, 64);
    tessel::ix_close(f);
}

// The records an input open hands out in key order, read ahead and placed
// by rank while they are read in file order (in windows of thousands of
// records in version 4), are exactly the records an input-output open reads
// one at a time, in every form a file can take: each version, fixed and
// variable lengths, compressed and scrambled records, 8-byte record headers
// (a key with duplicates), small data segments, deleted records among the
// live ones. The records are written in an order unlike the key order, so
// that each window gathers records from all over the data.
TEST(ReadAheadShapes, InputReadsGiveExactlyTheRecordsOfOneAtATimeReads) {
    const struct {
        int version;
        const char* physical;   // blocks per node, preallocation, extension, compression, scrambling
        const char* logical;    // max, min, keys
        const char* keys;
        std::int32_t seg_size;  // version 4: data segment size (0: the default)
    } cases[] = {
        {2, "1,1,1,0,0", "40,40,1", "1,0,6,0", 0},
        {2, "1,1,1,1,1", "40,12,2", "1,0,6,0,1,1,3,8", 0},
        {3, "1,1,1,0,0", "40,40,1", "1,0,6,0", 0},
        {3, "2,1,1,1,0", "40,12,2", "1,0,6,0,1,1,3,8", 0},
        {4, "1,1,1,0,0", "40,40,1", "1,0,6,0", 0},
        {4, "2,1,1,0,0", "40,12,1", "1,0,6,0", 0},
        {4, "1,1,1,1,0", "40,12,2", "1,0,6,0,1,1,3,8", 0},
        {4, "1,1,1,0,1", "40,40,2", "1,0,6,0,1,1,3,8", 0},
        {4, "1,1,1,0,0", "40,40,2", "1,0,6,0,1,1,3,8", 74240},
        {4, "1,1,1,1,1", "40,12,1", "1,0,6,0", 74240},
    };
    constexpr int kCount = 9000;   // read-aheads of up to 4096 records
    const std::size_t saved_ahead = tessel::ix_read_ahead_bytes;
    const std::int32_t saved_seg_size = tessel::ix_seg_size;
    tessel::ix_read_ahead_bytes = 32u << 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.version) + " " + c.physical + " " + c.logical + " " + c.keys + " " +
                     std::to_string(c.seg_size));
        testing_support::TempDir dir;
        const std::string name = dir.file("shapes.dat");
        tessel::ix_version = static_cast<std::int16_t>(c.version);
        if (c.seg_size != 0) tessel::ix_seg_size = c.seg_size;
        ASSERT_EQ(tessel::ix_make(name.c_str(), nullptr, c.physical, c.logical, c.keys, nullptr), 1)
            << tessel::ix_errno;
        FCB* f = tessel::ix_open(name.c_str(), tessel::OM_IO);
        ASSERT_NE(f, nullptr);
        const bool variable = std::string(c.logical).find(",12,") != std::string::npos;
        for (int i = 0; i < kCount; ++i) {
            const int id = (i * 7919) % kCount;
            char key[8];
            std::snprintf(key, sizeof key, "%06d", id);
            // Repeating bytes (compressible), a field with few values (the
            // key with duplicates) and a length that varies with the id.
            std::string r(40, static_cast<char>('a' + id % 26));
            r.replace(0, 6, key);
            r.replace(8, 3, std::to_string(100 + id % 13));
            const int length = variable ? 12 + id % 29 : 40;
            ASSERT_EQ(tessel::write_record(f, bytes(r), length), 1) << tessel::ix_errno;
        }
        for (int id = 5; id < kCount; id += 7) {
            char key[8];
            std::snprintf(key, sizeof key, "%06d", id);
            std::string r(40, ' ');
            r.replace(0, 6, key);
            ASSERT_EQ(tessel::delete_record(f, bytes(r)), 1) << tessel::ix_errno;
        }
        ASSERT_EQ(tessel::ix_close(f), 1);
        tessel::ix_seg_size = saved_seg_size;

        // One record at a time: an open that may write reads no record ahead.
        std::vector<std::string> one_by_one, read_ahead;
        std::uint8_t buf[40];
        f = tessel::ix_open(name.c_str(), tessel::OM_IO);
        ASSERT_NE(f, nullptr);
        int n;
        while ((n = tessel::read_next(f, buf)) > 0) one_by_one.emplace_back(reinterpret_cast<char*>(buf), n);
        EXPECT_EQ(tessel::ix_errno, tessel::IX_NOTFOUND);
        EXPECT_EQ(f->stat_unlocked_reads, 0u);
        ASSERT_EQ(tessel::ix_close(f), 1);
        ASSERT_EQ(one_by_one.size(), static_cast<std::size_t>(kCount - (kCount - 5 + 6) / 7));

        f = tessel::ix_open(name.c_str(), tessel::OM_INPUT);
        ASSERT_NE(f, nullptr);
        int widest = 0;
        while ((n = tessel::read_next(f, buf)) > 0) {
            read_ahead.emplace_back(reinterpret_cast<char*>(buf), n);
            widest = std::max(widest, f->ahead_count);
        }
        EXPECT_EQ(tessel::ix_errno, tessel::IX_NOTFOUND);
        EXPECT_GT(f->stat_unlocked_reads, static_cast<std::uint32_t>(kCount / 2));
        if (c.version == 4) {
            EXPECT_GT(widest, 2048);
        }
        ASSERT_EQ(tessel::ix_close(f), 1);
        EXPECT_TRUE(read_ahead == one_by_one);
    }
    tessel::ix_read_ahead_bytes = saved_ahead;
    tessel::ix_version = 4;
}

}  // namespace
