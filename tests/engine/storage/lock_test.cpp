#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "engine/storage/errors.h"
#include "engine/storage/fcb.h"
#include "engine/storage/lock.h"
#include "engine/storage/peer.h"
#include "engine/storage/phys.h"
#include "harness/temp_dir.h"
#include "platform/os_file.h"

using namespace tessel;
using storage_test::Peer;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

std::string shared_file(const TempDir& dir) {
    std::string path = dir.file("shared.dat");
    write_file(path, std::string(4096, 'r'));
    return path;
}

// In a child: tries to lock one byte of the file without waiting through
// its own open. Exit 0 when granted, 5 when held, 1 otherwise.
int try_lock_in_child(Peer& p, const std::string& path, std::uint32_t offset) {
    p.wait();
    int d = phys_open(path.c_str(), OM_IO);
    if (d < 0) return 1;
    int rc = lock_record_region(d, offset, 1);
    int result = rc == 0 ? 0 : ix_errno == IX_LOCKED ? 5 : 1;
    phys_close(d);
    return result;
}

}  // namespace

TEST(HeaderLock, WaitsForAnotherProcessUntilReleased) {
    TempDir dir;
    std::string path = shared_file(dir);
    Peer peer([&](Peer& p) {
        int d = phys_open(path.c_str(), OM_IO);
        if (d < 0 || lock_file_header(d, 1) < 0) return 1;
        p.signal();
        ::usleep(300 * 1000);
        // Written while the lock is held: whoever got the lock after us sees it.
        int fd = os_open(path.c_str(), O_WRONLY);
        if (fd < 0 || os_pwrite(fd, "R", 1, 100) != 1) return 1;
        os_close(fd);
        unlock_file_header(d);
        p.wait();
        phys_close(d);
        return 0;
    });
    ASSERT_TRUE(peer.wait());
    int d = phys_open(path.c_str(), OM_IO);
    ASSERT_GE(d, 0);
    EXPECT_GE(lock_file_header(d, 1), 0);
    EXPECT_EQ(desc_table[d].header_locked, 1);
    char seen = 0;
    ASSERT_EQ(::pread(desc_table[d].os_fd, &seen, 1, 100), 1);
    EXPECT_EQ(seen, 'R');   // granted only after the peer released it
    unlock_file_header(d);
    EXPECT_EQ(desc_table[d].header_locked, 0);
    peer.signal();
    EXPECT_EQ(peer.join(), 0);
    phys_close(d);
}

TEST(HeaderLock, TakenOnlyForOpensThatLetOthersWrite) {
    struct Case {
        std::uint16_t mode;
        bool locks;
    };
    const Case cases[] = {
        {OM_IO, true},
        {OM_INPUT, true},
        {OM_IO | OM_BULK, true},
        {OM_IO | OM_DENY_WRITE, false},
        {OM_IO | OM_EXCLUSIVE, false},
        {OM_IO | 0x600, false},
    };
    TempDir dir;
    std::string path = shared_file(dir);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.mode);
        int d = phys_open(path.c_str(), c.mode);
        ASSERT_GE(d, 0);
        EXPECT_EQ(lock_file_header(d, 1), desc_table[d].os_fd);
        EXPECT_EQ(desc_table[d].header_locked, c.locks ? 1 : 0);
        unlock_file_header(d);
        phys_close(d);
    }
}

TEST(RecordLock, HeldByAnotherProcessFailsAtOnce) {
    TempDir dir;
    std::string path = shared_file(dir);
    Peer peer([&](Peer& p) {
        int d = phys_open(path.c_str(), OM_IO);
        if (d < 0 || lock_record_region(d, 700, 1) != 0) return 1;
        p.signal();
        p.wait();
        phys_close(d);
        return 0;
    });
    ASSERT_TRUE(peer.wait());
    int d = phys_open(path.c_str(), OM_IO);
    ASSERT_GE(d, 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(lock_record_region(d, 700, 1), -1);
    EXPECT_EQ(ix_errno, IX_LOCKED);
    EXPECT_EQ(lock_record_region(d, 700, 2), -1);
    EXPECT_EQ(ix_errno, IX_LOCKED);
    // A waiting lock would only be granted when the peer gives up (10 s).
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(lock_count, 0);
    EXPECT_EQ(lock_record_region(d, 701, 1), 0);   // the neighbouring byte is free
    peer.signal();
    EXPECT_EQ(peer.join(), 0);
    phys_close(d);
}

// Two opens of one file in this process: the second lock of a record fails,
// and testing a held record neither succeeds nor releases it.
TEST(RecordLock, SameRecordTwiceInOneProcess) {
    TempDir dir;
    std::string path = shared_file(dir);
    Peer peer([&](Peer& p) { return try_lock_in_child(p, path, 900); });
    int a = phys_open(path.c_str(), OM_IO);
    int b = phys_open(path.c_str(), OM_INPUT);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_EQ(lock_record_region(a, 900, 1), 0);
    EXPECT_EQ(lock_record_region(b, 900, 1), -1);
    EXPECT_EQ(ix_errno, IX_LOCKED);
    EXPECT_EQ(lock_record_region(a, 900, 1), -1);
    EXPECT_EQ(lock_record_region(b, 900, 2), -1);
    EXPECT_EQ(ix_errno, IX_LOCKED);
    peer.signal();
    EXPECT_EQ(peer.join(), 5);   // still held for other processes
    EXPECT_EQ(lock_record_region(b, 900, 0), 0);
    EXPECT_EQ(lock_count, 0);
    phys_close(b);
    phys_close(a);
}

// The lock table has an entry for each descriptor-table entry (the 40 of
// MAX_FILES here; 32 at least): the lock beyond them fails without leaving
// a lock in the system.
TEST(RecordLock, TableFullBeyondItsSizeLeavesNoSystemLock) {
    phys_max_files = 40;
    TempDir dir;
    std::string path = shared_file(dir);
    const std::uint32_t n = 40;
    Peer peer([&](Peer& p) { return try_lock_in_child(p, path, 2000 + n); });
    int d = phys_open(path.c_str(), OM_IO);
    ASSERT_GE(d, 0);
    EXPECT_EQ(lock_capacity, 40);
    for (std::uint32_t i = 0; i < n; ++i) ASSERT_EQ(lock_record_region(d, 2000 + i, 1), 0);
    EXPECT_EQ(lock_record_region(d, 2000 + n, 1), -1);
    EXPECT_EQ(ix_errno, IX_LOCKFULL);
    EXPECT_EQ(lock_count, 40);
    peer.signal();
    EXPECT_EQ(peer.join(), 0);
    // Unlocking one that is held makes room; unlocking one that is not held
    // still succeeds.
    EXPECT_EQ(lock_record_region(d, 2005, 0), 0);
    EXPECT_EQ(lock_record_region(d, 3000, 0), 0);
    EXPECT_EQ(lock_record_region(d, 2000 + n, 1), 0);
    phys_close(d);
}

// A small descriptor table still gets 32 lock entries.
TEST(RecordLock, TableHasAtLeast32Entries) {
    phys_max_files = 4;
    TempDir dir;
    std::string path = shared_file(dir);
    int d = phys_open(path.c_str(), OM_IO);
    ASSERT_GE(d, 0);
    EXPECT_EQ(lock_capacity, 32);
    for (std::uint32_t i = 0; i < 32; ++i) ASSERT_EQ(lock_record_region(d, 2000 + i, 1), 0);
    EXPECT_EQ(lock_record_region(d, 2032, 1), -1);
    EXPECT_EQ(ix_errno, IX_LOCKFULL);
    phys_close(d);
}

// Short opens elsewhere in the process (a header probe, a second open that
// is closed again) must not drop a lock that an open file holds.
TEST(RecordLock, ClosingAnotherDescriptorOfTheFileKeepsTheLock) {
    TempDir dir;
    std::string path = shared_file(dir);
    Peer peer([&](Peer& p) { return try_lock_in_child(p, path, 1234); });
    int d = phys_open(path.c_str(), OM_IO);
    ASSERT_GE(d, 0);
    ASSERT_EQ(lock_record_region(d, 1234, 1), 0);
    int raw = os_open(path.c_str(), O_RDONLY);
    ASSERT_GE(raw, 0);
    os_close(raw);
    int other = phys_open(path.c_str(), OM_INPUT);
    ASSERT_GE(other, 0);
    phys_close(other);
    peer.signal();
    EXPECT_EQ(peer.join(), 5);
    phys_close(d);
}

TEST(RecordLock, SingleUserTakesNoSystemLockButCounts) {
    ::setenv("MULTIUSER", "0", 1);
    TempDir dir;
    std::string path = shared_file(dir);
    Peer peer([&](Peer& p) {
        p.wait();
        int fd = os_open(path.c_str(), O_RDWR);
        int rc = os_lock_byte(fd, 0, 2) == 0 && os_lock_byte(fd, 600, 2) == 0 ? 0 : 5;
        os_close(fd);
        return rc;
    });
    int d = phys_open(path.c_str(), OM_IO);
    ASSERT_GE(d, 0);
    EXPECT_TRUE(phys_single_user);
    EXPECT_GE(lock_file_header(d, 1), 0);
    EXPECT_EQ(desc_table[d].header_locked, 0);
    ASSERT_EQ(lock_record_region(d, 600, 1), 0);
    peer.signal();
    EXPECT_EQ(peer.join(), 0);   // neither byte is locked in the system
    EXPECT_EQ(lock_record_region(d, 600, 1), -1);
    EXPECT_EQ(ix_errno, IX_LOCKED);
    for (std::uint32_t i = 1; i < static_cast<std::uint32_t>(lock_capacity); ++i)
        ASSERT_EQ(lock_record_region(d, 600 + i, 1), 0);
    EXPECT_EQ(lock_record_region(d, 600 + static_cast<std::uint32_t>(lock_capacity), 1), -1);
    EXPECT_EQ(ix_errno, IX_LOCKFULL);
    phys_close(d);
}

// Closing the last open of a file forgets its record locks, so that a later
// file reusing the name record never inherits them.
TEST(RecordLock, ClosingTheFileForgetsItsLocks) {
    TempDir dir;
    std::string path = shared_file(dir);
    int d = phys_open(path.c_str(), OM_IO);
    ASSERT_EQ(lock_record_region(d, 10, 1), 0);
    phys_close(d);
    EXPECT_EQ(lock_count, 0);
    d = phys_open(path.c_str(), OM_IO);
    EXPECT_EQ(lock_record_region(d, 10, 1), 0);
    phys_close(d);
}
