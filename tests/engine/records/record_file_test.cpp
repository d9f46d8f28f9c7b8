// Records in real indexed files: made, opened, written inside the header
// bracket, closed and read back by a fresh open.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/format/engine_switches.h"
#include "engine/format/header_bracket.h"
#include "engine/indexed_file.h"
#include "engine/records/record_store.h"
#include "engine/storage/errors.h"
#include "engine/storage/lock.h"
#include "harness/temp_dir.h"

namespace tessel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The first six bytes are the number 100000 + i, so ids ascend with i and keep one width up to i =
// 899999. The length must be at least 6, since the copy is unchecked. numbered(3, 50) begins with
// 100003, then four blanks, 'n' at byte 10 and 'u' at byte 17.
Bytes numbered(int i, int length) {
    Bytes r(static_cast<std::size_t>(length), ' ');
    std::string id = std::to_string(100000 + i);
    std::copy(id.begin(), id.end(), r.begin());
    // The letter mixes record number and position, which carries the comparison past the id to the
    // whole length of the record.
    for (int k = 10; k < length; k += 7) r[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>('a' + (i + k) % 26);
    return r;
}

// Stores the records 0 .. count - 1 in one update bracket and returns their addresses, entry i
// belonging to numbered(i). The checks are EXPECT because gtest allows ASSERT only in functions
// returning void, so a failed store is reported and the loop goes on.
std::vector<FileAddress> write_all(FCB* f, int count, int length) {
    std::vector<FileAddress> at;
    EXPECT_EQ(lock_header(f, HDR_UPDATE), 1) << ix_errno;
    for (int i = 0; i < count; ++i) {
        Bytes r = numbered(i, length);
        int alloc = 0;
        FileAddress a = store_plain_record(*f, r.data(), length, &alloc);
        EXPECT_FALSE(a.none()) << "record " << i << " errno " << ix_errno << " code " << ix_broken_code;
        f->hdr.dup_sequence += 1;
        at.push_back(a);
    }
    // The flag lives in the shared op, not in the FCB, and is raised before write_header, which is
    // called without a file and works on the bracket that lock_header opened.
    op.changed = true;
    EXPECT_EQ(write_header(), 1);
    return at;
}

// Reads by address, not by key, so no index search takes part. The list must hold the whole file
// in write order: entry i is compared with numbered(i), and the size of the list with the record
// count in the header.
void expect_all(FCB* f, const std::vector<FileAddress>& at, int length) {
    ASSERT_EQ(lock_header(f, HDR_NEXT), 1) << ix_errno;
    Bytes buf(static_cast<std::size_t>(f->max_record));
    for (std::size_t i = 0; i < at.size(); ++i) {
        int n = read_record(*f, buf.data(), at[i], nullptr, nullptr, LOCK_BY_READ);
        ASSERT_EQ(n, length) << "record " << i << " errno " << ix_errno << " code " << ix_broken_code;
        // Comparing vectors compares their sizes too, so the buffer is cut to the n bytes read and
        // afterwards grown back to max_record for the next read.
        buf.resize(static_cast<std::size_t>(n));
        ASSERT_EQ(buf, numbered(static_cast<int>(i), length)) << "record " << i;
        buf.resize(static_cast<std::size_t>(f->max_record));
    }
    EXPECT_EQ(f->hdr.record_count, at.size());
    release_header();
}

// Five layouts in two open modes give ten files, each in a directory of its own. The records are
// read through a second open, so nothing kept in the first FCB can stand in for what reached the
// file.
TEST(RecordFile, RecordsSurviveCloseAndReopenInEveryVersion) {
    const struct {
        int version;
        const char* physical;  // blocks per node, preallocation, extension, compression, scrambling
        const char* keys;
    } cases[] = {
        {2, "1,2,1,1,1", "1,1,10,0"},
        {3, "1,4,2,1,1", "1,1,10,0"},
        {3, "2,1,1,0,0", "1,0,10,0"},
        {4, "2,3,1,1,1", "1,1,10,0"},
        {4, "1,1,3,0,0", "1,0,10,0"},
    };
    // Written shared, and written with exclusive bulk update (the file's
    // pages then stay in memory until the close).
    for (int mode : {int{OM_IO}, OM_IO | OM_EXCLUSIVE | OM_BULK}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(c.version) + " " + c.physical + " mode " + std::to_string(mode));
            testing_support::TempDir dir;
            const std::string path = dir.file("people.dat");
            // ix_make has no version parameter and takes the format from this global, so it must
            // be set before the call.
            ix_version = static_cast<std::int16_t>(c.version);
            ASSERT_EQ(ix_make(path.c_str(), nullptr, c.physical, "700,10,1", c.keys, nullptr), 1) << ix_errno;
            FCB* f = ix_open(path.c_str(), mode);
            ASSERT_NE(f, nullptr) << ix_errno;
            std::vector<FileAddress> at = write_all(f, 150, 650);
            ASSERT_EQ(ix_close(f), 1);
            // With bulk update the pages stay in memory until the close, so a failed write may
            // show up no earlier than here.
            ASSERT_EQ(ix_errno, 0);
            f = ix_open(path.c_str(), OM_INPUT);
            ASSERT_NE(f, nullptr) << ix_errno;
            expect_all(f, at, 650);
            ASSERT_EQ(ix_close(f), 1);
        }
    }
    ix_version = 4;
}

TEST(RecordFile, FullDataSegmentContinuesInANewSegmentFile) {
    testing_support::TempDir dir;
    const std::string path = dir.file("big.dat");
    ix_version = 4;
    // A global like ix_version: set before the file is made, and put back to the default at the
    // end so that later tests do not get tiny segments.
    ix_seg_size = 74240;  // the smallest segment: 145 blocks
    ASSERT_EQ(ix_make(path.c_str(), nullptr, "1,1,1,0,0", "1000,1000,1", "1,0,8,0", nullptr), 1) << ix_errno;
    FCB* f = ix_open(path.c_str(), OM_IO);
    ASSERT_NE(f, nullptr) << ix_errno;
    std::vector<FileAddress> at = write_all(f, 200, 1000);
    // Records never cross a segment's end; a record that does not fit the
    // rest of a segment opens the next one at offset 512.
    int first_in_segment = 0;
    for (std::size_t i = 0; i < at.size(); ++i) {
        EXPECT_LE(at[i].offset + 1004, 74240u) << i;
        // Addresses are in write order, so a look at the predecessor finds each change of segment,
        // and the number may then rise by one only.
        if (i > 0 && at[i].segment != at[i - 1].segment) {
            EXPECT_EQ(at[i].segment, at[i - 1].segment + 1);
            EXPECT_EQ(at[i].offset, 512u);
            ++first_in_segment;
        }
    }
    // From offset 512 a segment has 73728 bytes left, room for 73 records of 1004 bytes (73292).
    // 200 records therefore fall into 73 + 73 + 54, which makes two changes of segment and 2 the
    // highest segment number.
    EXPECT_EQ(first_in_segment, 2);
    EXPECT_EQ(f->hdr.high_data_segment, 2);
    EXPECT_EQ(f->hdr.data_end.segment, 2);
    EXPECT_EQ(f->hdr.data_next_free.segment, 2);
    ASSERT_EQ(ix_close(f), 1);
    // Segment 0 is the file at path itself, so the names to look for start with segment 1.
    for (int s = 1; s <= 2; ++s) {
        std::string name = ix_segment_name(path.c_str(), SEG_DATA, s);
        EXPECT_TRUE(std::filesystem::exists(name)) << name;
    }
    f = ix_open(path.c_str(), OM_IO);
    ASSERT_NE(f, nullptr) << ix_errno;
    expect_all(f, at, 1000);
    ASSERT_EQ(ix_close(f), 1);
    ix_seg_size = kDefaultSegSize;
}

// Claims index nodes directly, without writing any records, until segment 0 is full and one more
// node has to come from segment 1. Both node sizes are tried because the start of the index does
// not move with the node size.
TEST(RecordFile, FullIndexSegmentContinuesInANewSegmentFile) {
    for (int bpn : {1, 2}) {
        SCOPED_TRACE(bpn);
        testing_support::TempDir dir;
        const std::string path = dir.file("idx.dat");
        ix_version = 4;
        ix_seg_size = 74240;
        const std::string physical = std::to_string(bpn) + ",1,1,0,0";
        ASSERT_EQ(ix_make(path.c_str(), nullptr, physical.c_str(), "100,10,1", "1,0,8,0", nullptr), 1) << ix_errno;
        FCB* f = ix_open(path.c_str(), OM_IO);
        ASSERT_NE(f, nullptr) << ix_errno;
        ASSERT_EQ(lock_header(f, HDR_UPDATE), 1);
        const std::uint32_t node = static_cast<std::uint32_t>(512 * bpn);
        // The division leaves no remainder in either case: 73728 / 512 = 144 nodes and 73728 /
        // 1024 = 72. The last node thus ends exactly at 74240, and a limit check that is off by
        // one would fail here.
        const std::uint32_t fit = (74240 - 512) / node;
        for (std::uint32_t i = 0; i < fit; ++i) {
            FileAddress a = claim_node(*f, SEG_INDEX);
            // The index begins at 512 even with nodes of 1024 bytes, where the data area begins at
            // 1024.
            ASSERT_EQ(a, (FileAddress{512 + i * node, 0})) << i;
        }
        EXPECT_EQ(claim_node(*f, SEG_INDEX), (FileAddress{512, 1}));
        EXPECT_EQ(f->hdr.index_next_free, (FileAddress{512 + node, 1}));
        EXPECT_EQ(f->hdr.high_index_segment, 1);
        EXPECT_EQ(f->hdr.index_end.segment, 1);
        EXPECT_EQ(f->hdr.data_next_free, (FileAddress{node, 0}));  // data space untouched
        op.changed = true;
        ASSERT_EQ(write_header(), 1);
        ASSERT_EQ(ix_close(f), 1);
        EXPECT_TRUE(std::filesystem::exists(ix_segment_name(path.c_str(), SEG_INDEX, 1)));
        // Opening again shows that a header naming a second index segment is accepted along with
        // its file.
        f = ix_open(path.c_str(), OM_IO);
        ASSERT_NE(f, nullptr) << ix_errno;
        ASSERT_EQ(ix_close(f), 1);
    }
    ix_seg_size = kDefaultSegSize;
}

// With OM_MULTILOCK each read adds a lock and keeps the earlier ones, so three reads leave three.
// The shared lock_count is compared with exact numbers, which requires that no lock is left over
// from elsewhere.
TEST(RecordFile, UnlockRecordsDropsEveryLock) {
    testing_support::TempDir dir;
    const std::string path = dir.file("locks.dat");
    ix_version = 4;
    ASSERT_EQ(ix_make(path.c_str(), nullptr, "1,2,1,0,0", "100,10,1", "1,0,10,0", nullptr), 1) << ix_errno;
    FCB* f = ix_open(path.c_str(), OM_IO | OM_MULTILOCK);
    ASSERT_NE(f, nullptr) << ix_errno;
    std::vector<FileAddress> at = write_all(f, 3, 50);
    ix_lock_option = 0;
    ASSERT_EQ(lock_header(f, HDR_NEXT), 1);
    Bytes buf(100);
    for (FileAddress a : at) ASSERT_EQ(read_record(*f, buf.data(), a, nullptr, nullptr, LOCK_BY_READ), 50);
    // Releasing the header does not touch the record locks, as the next two checks show; they last
    // until unlock_records.
    release_header();
    EXPECT_EQ(f->record_locks.size(), 3u);
    EXPECT_EQ(lock_count, 3);
    EXPECT_EQ(unlock_records(f), 1);
    EXPECT_TRUE(f->record_locks.empty());
    EXPECT_TRUE(f->last_read.none());
    EXPECT_EQ(lock_count, 0);
    ASSERT_EQ(ix_close(f), 1);
}

}  // namespace
}  // namespace tessel
