/*
 * Replaces stored records through replace_record and checks where the new bytes land, which header
 * values survive, and how record locks follow a move. The call is handed the header that an
 * earlier read_record filled in. A shorter record keeps its address; a longer one is written
 * elsewhere, after which the caller frees the old place with free_record_space and puts the record
 * count right. ix_lock_option is shared global state, so each test sets it before reading.
 */
#include <gtest/gtest.h>

#include <vector>

#include "engine/records/record_store.h"
#include "engine/storage/errors.h"
#include "engine/storage/lock.h"
#include "record_fixture.h"

namespace tessel {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::AreaOptions;
using testing::DataArea;

TEST(RecordReplace, StaysInPlaceWhenItFitsAndMovesWhenItGrows) {
    const struct {
        const char* name;
        AreaOptions o;
    } cases[] = {
        {"v4 compressed scrambled", {.version = 4, .header_size = 8, .compression = 1, .scrambled = 1, .max_record = 900}},
        {"v3 plain", {.version = 3, .header_size = 4, .max_record = 900}},
        {"v2 scrambled", {.version = 2, .header_size = 9, .scrambled = 1, .max_record = 900}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DataArea a(c.o);
        ix_lock_option = 1;
        a.fcb.hdr.dup_sequence = 41;
        int alloc = 0;
        Bytes first(300, 'a');
        for (std::size_t i = 0; i < first.size(); i += 3) first[i] = static_cast<std::uint8_t>(i);
        FileAddress at = store_plain_record(a.fcb, first.data(), 300, &alloc);
        // The counter moves to 42 after the first store, so finding 41 in a replaced record shows
        // that it kept its own number and did not take the current one.
        a.fcb.hdr.dup_sequence = 42;
        store_plain_record(a.fcb, first.data(), 300, &alloc);  // a neighbour behind it
        Bytes buf(900);
        RecordHeader old;
        ASSERT_EQ(read_record(a.fcb, buf.data(), at, &old, nullptr, 0), 300);

        // Shorter: same place, same allocated size and sequence number.
        Bytes shorter(first.begin(), first.begin() + 200);
        FileAddress now;
        int area = 0;
        ASSERT_EQ(replace_record(a.fcb, at, old, shorter.data(), 200, &now, &area), 1);
        EXPECT_EQ(now, at);
        EXPECT_EQ(area, old.allocated);
        RecordHeader h;
        buf.assign(900, 0);
        ASSERT_EQ(read_record(a.fcb, buf.data(), at, &h, nullptr, 0), 200);
        buf.resize(200);
        EXPECT_EQ(buf, shorter);
        // The 4-byte header holds just the allocated and stored lengths, so a sequence number can
        // be checked with 8-byte or version 2 headers alone.
        if (c.o.version == 2 || c.o.header_size == 8) {
            EXPECT_EQ(h.sequence, 41u);
        }

        // Longer than its space: moves to the append position.
        Bytes longer(800, 'z');
        // The changing even bytes leave few runs to compress, so about 800 bytes are needed
        // against the 300 or fewer allocated.
        for (std::size_t i = 0; i < longer.size(); i += 2) longer[i] = static_cast<std::uint8_t>(i * 7);
        const Bytes caller_copy = longer;
        const FileAddress append = a.fcb.hdr.append_pos;
        const std::uint32_t count = a.fcb.hdr.record_count;
        ASSERT_EQ(replace_record(a.fcb, at, h, longer.data(), 800, &now, &area), 1);
        EXPECT_NE(now, at);
        // Versions 2 and 3 may have to skip a link area at the append position, so the equality is
        // asserted for version 4 alone.
        if (c.o.version >= 4) {
            EXPECT_EQ(now, append);
        }
        EXPECT_EQ(longer, caller_copy);  // scrambling never touches the caller's bytes
        // The old place stays live until the caller, having moved the index
        // entries, frees it.
        EXPECT_EQ(a.fcb.hdr.deleted_count, 0u);
        buf.assign(900, 0);
        EXPECT_EQ(read_record(a.fcb, buf.data(), at, nullptr, nullptr, 0), 200);
        ASSERT_EQ(free_record_space(a.fcb, at, h.allocated), 1);
        // free_record_space lowers the count by one while the move left it unchanged, so the
        // caller adds one back: the record still exists at its new place.
        a.fcb.hdr.record_count += 1;
        EXPECT_EQ(a.fcb.hdr.deleted_head, at);
        EXPECT_EQ(a.fcb.hdr.deleted_count, 1u);
        EXPECT_EQ(a.fcb.hdr.record_count, count);
        buf.assign(900, 0);
        ASSERT_EQ(read_record(a.fcb, buf.data(), now, &h, nullptr, 0), 800);
        buf.resize(800);
        EXPECT_EQ(buf, longer);
        if (c.o.version == 2 || c.o.header_size == 8) {
            EXPECT_EQ(h.sequence, 41u);
        }
        // The old place is deleted now.
        EXPECT_EQ(read_record(a.fcb, buf.data(), at, nullptr, nullptr, 0), 0);
        EXPECT_EQ(ix_broken_code, 81);
    }
}

TEST(RecordReplace, LocksFollowAMovedRecord) {
    DataArea a({.version = 4, .max_record = 100, .open_mode = OM_IO | OM_MULTILOCK});
    ix_lock_option = 0;
    int alloc;
    Bytes rec(20, 'r');
    FileAddress at = store_plain_record(a.fcb, rec.data(), 20, &alloc);
    FileAddress other = store_plain_record(a.fcb, rec.data(), 20, &alloc);
    Bytes buf(100);
    ASSERT_EQ(read_record(a.fcb, buf.data(), at, nullptr, nullptr, LOCK_BY_READ), 20);
    ASSERT_EQ(read_record(a.fcb, buf.data(), other, nullptr, nullptr, LOCK_BY_READ), 20);
    const FileAddress moved{4000, 0};
    // No record was stored at 4000, so what moves here is the lock entry and not data; the lock on
    // the other record stays and the total remains 2.
    move_record_locks(a.fcb, at, moved);
    ASSERT_EQ(a.fcb.record_locks.size(), 2u);
    EXPECT_TRUE(a.fcb.record_locks[0].address == moved || a.fcb.record_locks[1].address == moved);
    EXPECT_EQ(lock_count, 2);
    release_all_record_locks(a.fcb);
    EXPECT_TRUE(a.fcb.record_locks.empty());
}

}  // namespace
}  // namespace tessel
