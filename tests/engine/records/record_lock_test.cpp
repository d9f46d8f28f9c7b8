#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "engine/records/record_store.h"
#include "engine/storage/bio.h"
#include "engine/storage/errors.h"
#include "engine/storage/lock.h"
#include "record_fixture.h"

namespace tessel {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::AreaOptions;
using testing::DataArea;

// A data area of 12 records "REC00".."REC11" whose primary key is the two
// digits at offset 3.
struct LockedArea {
    explicit LockedArea(std::uint16_t open_mode) : a(AreaOptions{.version = 4, .max_record = 50, .open_mode = open_mode}) {
        KeyEntry key;
        key.segment_count = 1;
        key.seg_size[0] = 2;
        key.seg_offset[0] = 3;
        a.fcb.keys = {key};
        // A global, so a value set by an earlier test would otherwise carry over into this one.
        ix_lock_option = 0;
        for (int i = 0; i < 12; ++i) {
            Bytes rec = {'R', 'E', 'C', static_cast<std::uint8_t>('0' + i / 10), static_cast<std::uint8_t>('0' + i % 10)};
            int alloc;
            at.push_back(store_plain_record(a.fcb, rec.data(), 5, &alloc));
        }
    }
    // Gives the record length, 5 here, on success and 0 on failure; the bytes read are dropped, as
    // the tests look only at the locks.
    int read(int i, int flags = LOCK_BY_READ) {
        Bytes buf(50);
        return read_record(a.fcb, buf.data(), at[static_cast<std::size_t>(i)], nullptr, nullptr, flags);
    }
    DataArea a;
    std::vector<FileAddress> at;
};

TEST(RecordLockList, SingleLockModeKeepsOnlyTheLastReadRecord) {
    LockedArea l(OM_IO);
    ASSERT_EQ(l.read(1), 5);
    ASSERT_EQ(l.a.fcb.record_locks.size(), 1u);
    EXPECT_EQ(l.a.fcb.record_locks[0].address, l.at[1]);
    EXPECT_EQ(l.a.fcb.last_read, l.at[1]);
    EXPECT_EQ(l.a.fcb.last_read_key, (Bytes{'0', '1'}));
    // The next read drops the automatic lock first.
    ASSERT_EQ(l.read(2), 5);
    ASSERT_EQ(l.a.fcb.record_locks.size(), 1u);
    EXPECT_EQ(l.a.fcb.record_locks[0].address, l.at[2]);
    EXPECT_EQ(lock_count, 1);
    release_read_lock(l.a.fcb);
    EXPECT_TRUE(l.a.fcb.record_locks.empty());
    EXPECT_TRUE(l.a.fcb.last_read.none());
    EXPECT_EQ(lock_count, 0);
    // A lock taken for a write is not the automatic lock.
    ASSERT_EQ(l.read(3, LOCK_BY_WRITE), 5);
    release_read_lock(l.a.fcb);
    EXPECT_EQ(l.a.fcb.record_locks.size(), 1u);
}

TEST(RecordLockList, TestingLockOptionAndUnlockedModesKeepNoLock) {
    const struct {
        const char* name;
        std::uint16_t mode;
        int option;
    } cases[] = {
        {"lock option -1 tests only", OM_IO, -1},
        {"lock option 1 reads without locking", OM_IO, 1},
        {"input mode", OM_INPUT, 0},
        {"deny-write open", OM_IO | OM_DENY_WRITE, 0},
        {"exclusive open", OM_IO | OM_EXCLUSIVE, 0},
    };
    for (const auto& c : cases) {
        LockedArea l(c.mode);
        // Has to follow the construction of the area, which puts the option back to 0.
        ix_lock_option = c.option;
        EXPECT_EQ(l.read(4), 5) << c.name;
        EXPECT_TRUE(l.a.fcb.record_locks.empty()) << c.name;
        EXPECT_EQ(lock_count, 0) << c.name;
        EXPECT_TRUE(l.a.fcb.last_read.none()) << c.name;
    }
}

TEST(RecordLockList, MultipleLockingFillsTheListThenRefuses) {
    LockedArea l(OM_IO | OM_MULTILOCK);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(l.read(i), 5) << i;
    EXPECT_EQ(l.a.fcb.record_locks.size(), 10u);
    EXPECT_EQ(l.read(10), 0);
    EXPECT_EQ(ix_errno, IX_LOCKFULL);
    // A record already held is read again without a new lock.
    EXPECT_EQ(l.read(3, LOCK_BY_WRITE), 5);
    EXPECT_EQ(l.a.fcb.record_locks.size(), 10u);
    EXPECT_EQ(lock_count, 10);
    release_all_record_locks(l.a.fcb);
    EXPECT_EQ(lock_count, 0);
    // Record 10 was refused only because the list was full; once it is emptied the same read
    // succeeds.
    EXPECT_EQ(l.read(10), 5);
}

// One lock at a time in a multiple-locking open, moved by the caller: the
// locks but that of the record read last go. Reading a held record again
// keeps it the record read last, so its lock stays; a read without a kept
// lock (option 1) leaves none to keep.
TEST(RecordLockList, ReleasingAllButTheLastReadKeepsOnlyThatLock) {
    LockedArea l(OM_IO | OM_MULTILOCK);
    ASSERT_EQ(l.read(1), 5);
    ASSERT_EQ(l.read(1), 5);
    EXPECT_EQ(l.a.fcb.last_read, l.at[1]);
    release_record_locks_but(l.a.fcb, l.a.fcb.last_read);
    ASSERT_EQ(l.a.fcb.record_locks.size(), 1u);
    EXPECT_EQ(l.a.fcb.record_locks[0].address, l.at[1]);
    EXPECT_EQ(l.a.fcb.last_read, l.at[1]);
    ASSERT_EQ(l.read(2), 5);
    EXPECT_EQ(l.a.fcb.record_locks.size(), 2u);
    release_record_locks_but(l.a.fcb, l.a.fcb.last_read);
    ASSERT_EQ(l.a.fcb.record_locks.size(), 1u);
    EXPECT_EQ(l.a.fcb.record_locks[0].address, l.at[2]);
    EXPECT_EQ(lock_count, 1);
    ix_lock_option = 1;
    ASSERT_EQ(l.read(3), 5);
    EXPECT_TRUE(l.a.fcb.last_read.none());
    release_record_locks_but(l.a.fcb, l.a.fcb.last_read);
    EXPECT_TRUE(l.a.fcb.record_locks.empty());
    EXPECT_EQ(lock_count, 0);
}

TEST(RecordLockList, FailedReadGivesItsLockBack) {
    LockedArea l(OM_IO | OM_MULTILOCK);
    // Multiple locking keeps this lock through the failing read, so a count of 1 afterwards means
    // that only record 5's lock was given back.
    ASSERT_EQ(l.read(0), 5);
    l.a.poke(l.at[5].offset + 2, {0, 0});  // record 5 now looks deleted
    EXPECT_EQ(l.read(5), 0);
    EXPECT_EQ(ix_broken_code, 81);
    EXPECT_EQ(l.a.fcb.record_locks.size(), 1u);
    EXPECT_EQ(lock_count, 1);
}

TEST(RecordLockList, RecordHeldByAnotherProcess) {
    LockedArea l(OM_IO);
    // The child reports on ready that it has tried the lock, and waits on done until the parent
    // has finished its checks. Without the two pipes the reads below could run before the lock is
    // taken or after it is gone.
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A separate open, as another process has its own (the inherited
        // descriptor shares this process's locks).
        bio_close(l.a.fcb.data_fd);
        int d = bio_open(l.a.path.c_str(), OM_IO);
        char c = lock_record_region(d, l.at[6].offset, 1) == 0 ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        (void)!read(done[0], &c, 1);
        // Leaves without running the exit handlers and destructors that the child copied from the
        // parent.
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    EXPECT_EQ(l.read(6), 0);
    EXPECT_EQ(ix_errno, IX_LOCKED);
    EXPECT_TRUE(l.a.fcb.record_locks.empty());
    ix_lock_option = -1;
    EXPECT_EQ(l.read(6), 0);
    EXPECT_EQ(ix_errno, IX_LOCKED);
    // A reader that does not lock reads the held record.
    l.a.fcb.access = OM_INPUT;
    ix_lock_option = 0;
    EXPECT_EQ(l.read(6), 5);
    ASSERT_EQ(write(done[1], "x", 1), 1);
    int status = 0;
    // The byte on done only asks the child to leave; waiting for its exit ensures that the lock is
    // gone before the next read.
    waitpid(child, &status, 0);
    // Once the other process is gone the record can be locked.
    l.a.fcb.access = OM_IO;
    EXPECT_EQ(l.read(6), 5);
    EXPECT_EQ(l.a.fcb.record_locks.size(), 1u);
}

}  // namespace
}  // namespace tessel
