// rewrite_record and delete_record on real files opened for shared
// input-output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/format/engine_switches.h"
#include "engine/indexed_file.h"
#include "engine/storage/errors.h"
#include "harness/temp_dir.h"

namespace tessel {
namespace {

const std::uint8_t* bytes(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// A deleted record is gone: deleting it again, or rewriting it, finds no
// record (8) and leaves the file sound, even though the delete read it
// through the same open file just before.
TEST(DeleteRecord, RecordJustDeletedIsNotFoundAgain) {
    const struct {
        int version;
        const char* logical;
    } files[] = {{2, "40,40,1"}, {3, "40,40,1"}, {4, "40,40,1"}, {4, "40,10,1"}, {3, "40,10,1"}};
    for (const auto& file : files) {
        for (const bool rewrite_after : {false, true}) {
            SCOPED_TRACE(std::to_string(file.version) + " " + file.logical + (rewrite_after ? " rewrite" : " delete"));
            testing_support::TempDir dir;
            const std::string path = dir.file("gone.dat");
            ix_version = static_cast<std::int16_t>(file.version);
            ASSERT_EQ(ix_make(path.c_str(), nullptr, nullptr, file.logical, "1,0,8,0", nullptr), 1) << ix_errno;
            FCB* f = ix_open(path.c_str(), OM_IO);
            ASSERT_NE(f, nullptr) << ix_errno;
            std::string keep = "00000001" + std::string(32, 'k');
            std::string r = "00000002" + std::string(32, 'r');
            const auto* keep_bytes = reinterpret_cast<const std::uint8_t*>(keep.data());
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(r.data());
            ASSERT_EQ(write_record(f, keep_bytes, 40), 1);
            ASSERT_EQ(write_record(f, bytes, 40), 1);
            ASSERT_EQ(delete_record(f, bytes), 1) << ix_errno << "/" << ix_broken_code;
            const int second = rewrite_after ? rewrite_record(f, bytes, 40) : delete_record(f, bytes);
            EXPECT_EQ(second, 0);
            EXPECT_EQ(ix_errno, IX_NOTFOUND) << ix_broken_code;
            EXPECT_EQ(f->hdr.record_count, 1u);
            // The file goes on working and reopens without a broken mark.
            ASSERT_EQ(rewrite_record(f, keep_bytes, 40), 1) << ix_errno << "/" << ix_broken_code;
            ASSERT_EQ(ix_close(f), 1);
            f = ix_open(path.c_str(), OM_IO);
            ASSERT_NE(f, nullptr) << ix_errno << "/" << ix_broken_code;
            EXPECT_EQ(f->hdr.broken_code, 0);
            ASSERT_EQ(delete_record(f, keep_bytes), 1) << ix_errno << "/" << ix_broken_code;
            ASSERT_EQ(ix_close(f), 1);
        }
    }
}


// Keys: 0 the id (4 bytes), 1 and 2 with duplicates (4 bytes each); a
// 12-byte tail.
std::string alt_record(const char* id, const char* k1, const char* k2, char fill) {
    return std::string(id) + k1 + k2 + std::string(12, fill);
}

// The ids in the order of key k from its lowest value.
std::string ids_by_key(FCB* f, int k) {
    std::string r(24, ' ');
    auto* at = reinterpret_cast<std::uint8_t*>(r.data());
    std::string ids;
    set_read_lock_option(1);
    if (!start_from(f, at, k, 0)) return "start failed " + std::to_string(ix_errno);
    while (read_next(f, at) > 0) ids += r.substr(0, 4) + " ";
    return ids;
}

// A REWRITE that gives a record a value of a key with duplicates that other
// records already hold puts the record after them in that key, as a WRITE
// of that value would: it takes a new sequence number, and every key with
// duplicates is entered with it, so in such a key that the REWRITE did not
// change the record moves to the end of its equal values too. A REWRITE
// that changes no key with duplicates keeps the record's place. The file
// stays sound (sequence numbers, uniq numbers and scrambling agree) in
// every version and record form.
TEST(RewriteRecord, NewDuplicateValueGoesAfterTheRecordsThatHadIt) {
    const struct {
        int version;
        const char* physical;
    } shapes[] = {{2, nullptr}, {3, nullptr}, {4, nullptr}, {4, "1,1,1,50,1"}, {3, "1,1,1,50,1"}};
    for (const auto& shape : shapes) {
        SCOPED_TRACE(std::to_string(shape.version) + " " + (shape.physical ? shape.physical : "plain"));
        testing_support::TempDir dir;
        const std::string path = dir.file("dups.dat");
        ix_version = static_cast<std::int16_t>(shape.version);
        ASSERT_EQ(ix_make(path.c_str(), nullptr, shape.physical, "24,24,3", "1,0,4,0,1,1,4,4,1,1,4,8", nullptr), 1)
            << ix_errno;
        FCB* f = ix_open(path.c_str(), OM_IO);
        ASSERT_NE(f, nullptr) << ix_errno;
        const std::vector<std::string> records = {alt_record("0001", "AAAA", "XXXX", 'a'),
                                                  alt_record("0002", "BBBB", "XXXX", 'b'),
                                                  alt_record("0003", "BBBB", "XXXX", 'c'),
                                                  alt_record("0004", "CCCC", "XXXX", 'd')};
        for (const std::string& r : records) ASSERT_EQ(write_record(f, bytes(r), 24), 1) << ix_errno;
        const std::uint32_t sequence_before = f->hdr.dup_sequence;

        // 1 takes BBBB: after 2 and 3 in key 1, with the duplicate notice;
        // in key 2, unchanged, it goes to the end as well.
        std::string one = alt_record("0001", "BBBB", "XXXX", 'A');
        ASSERT_EQ(rewrite_record(f, bytes(one), 24), 1) << ix_errno << "/" << ix_broken_code;
        EXPECT_EQ(ix_errno, IX_DUPNOTICE);
        EXPECT_EQ(f->hdr.dup_sequence, sequence_before + 1);
        EXPECT_EQ(ids_by_key(f, 1), "0002 0003 0001 0004 ");
        EXPECT_EQ(ids_by_key(f, 2), "0002 0003 0004 0001 ");

        // A REWRITE of the data alone, or of key 0's tail, keeps the places.
        std::string three = alt_record("0003", "BBBB", "XXXX", 'C');
        ASSERT_EQ(rewrite_record(f, bytes(three), 24), 1) << ix_errno;
        EXPECT_EQ(ix_errno, 0);
        EXPECT_EQ(f->hdr.dup_sequence, sequence_before + 1);
        EXPECT_EQ(ids_by_key(f, 1), "0002 0003 0001 0004 ");

        // 2 changes only key 2 (a new value nobody has): no notice; in key 1
        // it moves behind 3 and 1.
        std::string two = alt_record("0002", "BBBB", "YYYY", 'B');
        ASSERT_EQ(rewrite_record(f, bytes(two), 24), 1) << ix_errno;
        EXPECT_EQ(ix_errno, 0);
        EXPECT_EQ(ids_by_key(f, 1), "0003 0001 0002 0004 ");
        EXPECT_EQ(ids_by_key(f, 2), "0003 0004 0001 0002 ");
        ASSERT_EQ(ix_close(f), 1);

        // Reopened and held: the records read back as rewritten, and the
        // file verifies sound.
        f = ix_open(path.c_str(), OM_INPUT | OM_DENY_WRITE);
        ASSERT_NE(f, nullptr) << ix_errno;
        VerifyReport report;
        ASSERT_EQ(verify_file(f, -1, &report), 1) << ix_errno;
        EXPECT_TRUE(report.findings.empty()) << report.findings.size() << " findings, first fault "
                                             << report.findings[0].fault;
        for (const std::string& want : {one, two, three, records[3]}) {
            std::string got = want.substr(0, 4) + std::string(20, ' ');
            auto* at = reinterpret_cast<std::uint8_t*>(got.data());
            ASSERT_EQ(start_key(f, at, 0, 0, 0), 1) << want.substr(0, 4);
            ASSERT_EQ(read_next(f, at), 24);
            EXPECT_EQ(got, want);
        }
        ASSERT_EQ(ix_close(f), 1);
    }
}

}  // namespace
}  // namespace tessel
