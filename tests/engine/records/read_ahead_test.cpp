// Sequential reading of an input open reads the records that follow in the
// leaf under one hold of the header and hands them out while the file is
// unchanged. These tests change the file from real second processes, between
// two reads and while the reads run, and look for anything missed, stale or
// half-written.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "engine/format/engine_switches.h"
#include "engine/indexed_file.h"
#include "engine/storage/peer.h"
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
        EXPECT_EQ(f->ahead_count, 4);   // 3 5 7 9 were read ahead
        peer.signal();
        ASSERT_TRUE(peer.wait());
        std::string seen;
        while (tessel::read_next(f, buf) == kSize) seen += std::string(reinterpret_cast<char*>(buf), kSize);
        EXPECT_EQ(tessel::ix_errno, tessel::IX_NOTFOUND);
        EXPECT_EQ(seen, rec(3) + rec(4) + rec(7, 'z') + rec(9));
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

}  // namespace
