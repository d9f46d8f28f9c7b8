#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "engine/storage/errors.h"
#include "engine/storage/fcb.h"
#include "engine/storage/phys.h"
#include "harness/temp_dir.h"
#include "engine/storage/peer.h"
#include "platform/os_file.h"

using namespace tessel;
using storage_test::Peer;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// Write-only and read-write both count as writable. The descriptor must be open: the -1 of a
// failed fcntl would also pass as writable.
bool fd_writable(int fd) { return (::fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDONLY; }

}  // namespace

// Share modes between processes: the peer holds the file open in one mode,
// this process then tries another. A refused open leaves no entry behind and
// every open is possible again once the peer has gone.
TEST(PhysShare, ModesBetweenProcesses) {
    struct Case {
        const char* name;
        std::uint16_t held;
        std::uint16_t tried;
        int want;   // 0 granted, else ix_errno
    };
    const Case cases[] = {
        {"deny-write refuses a writer", OM_INPUT | OM_DENY_WRITE, OM_IO, IX_FILELOCKED},
        {"deny-write admits a reader", OM_INPUT | OM_DENY_WRITE, OM_INPUT, 0},
        {"writer refuses deny-write", OM_IO, OM_INPUT | OM_DENY_WRITE, IX_FILELOCKED},
        {"exclusive refuses a reader", OM_IO | OM_EXCLUSIVE, OM_INPUT, IX_FILELOCKED},
        {"exclusive bulk refuses a reader", OM_IO | 0x600, OM_INPUT, IX_FILELOCKED},
        {"reader refuses exclusive", OM_INPUT, OM_IO | OM_EXCLUSIVE, IX_FILELOCKED},
        {"deny none admits a writer", OM_IO, OM_IO, 0},
        {"bulk alone denies nobody", OM_IO | OM_BULK, OM_IO, 0},
        {"create refuses to truncate an open file", OM_INPUT, OM_OUTPUT, IX_FILELOCKED},
    };
    TempDir dir;
    std::string path = dir.file("shared.dat");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Written afresh for each case, so that the read after a refusal can show that the file
        // was not truncated, which matters most for the OM_OUTPUT row.
        write_file(path, "precious");
        Peer peer([&](Peer& p) {
            int d = phys_open(path.c_str(), c.held);
            // Leaves without a signal, so the parent's wait times out and the test stops there
            // instead of trying its open against a file nobody holds.
            if (d < 0) return 10;
            p.signal();
            p.wait();
            phys_close(d);
            return 0;
        });
        ASSERT_TRUE(peer.wait());
        int d = phys_open(path.c_str(), c.tried);
        if (c.want == 0) {
            EXPECT_GE(d, 0);
            phys_close(d);
        } else {
            EXPECT_EQ(d, -1);
            EXPECT_EQ(ix_errno, c.want);
            EXPECT_EQ(read_file(path), "precious");
            // A refused open must leave no entry with a live descriptor. The peer's entry is in
            // its own process and does not show here.
            for (int i = 0; i < desc_count; ++i) EXPECT_EQ(desc_table[i].os_fd, -1);
        }
        peer.signal();
        // Joining first makes sure that the peer has closed the file and exited; otherwise the
        // exclusive open below could still meet its share mode.
        EXPECT_EQ(peer.join(), 0);
        // Nothing of either open is left: an exclusive open succeeds now.
        int x = phys_open(path.c_str(), OM_IO | OM_EXCLUSIVE);
        EXPECT_GE(x, 0);
        phys_close(x);
    }
}

TEST(PhysShare, SingleUserModeReportsConflictAsPermissionDenied) {
    ::setenv("MULTIUSER", "0", 1);
    TempDir dir;
    std::string path = dir.file("f.dat");
    write_file(path, "x");
    Peer peer([&](Peer& p) {
        // The child was forked after MULTIUSER was set, so both sides run in single-user mode. It
        // signals even when this open fails, and the failure then shows as exit status 1.
        int d = phys_open(path.c_str(), OM_INPUT | OM_EXCLUSIVE);
        p.signal();
        p.wait();
        phys_close(d);
        return d >= 0 ? 0 : 1;
    });
    ASSERT_TRUE(peer.wait());
    EXPECT_EQ(phys_open(path.c_str(), OM_INPUT), -1);
    EXPECT_TRUE(phys_single_user);
    EXPECT_EQ(ix_errno, IX_DENIED);
    peer.signal();
    EXPECT_EQ(peer.join(), 0);
}

// Two opens of one file in this process, checked against each other.
TEST(PhysOpen, ConflictRuleWithinTheProcess) {
    struct Case {
        std::uint16_t first, second;
        bool conflict;
    };
    // The first four rows are two pairs of modes in both orders: a clash does not depend on which
    // open came first.
    const Case cases[] = {
        {OM_IO | OM_EXCLUSIVE, OM_INPUT, true},
        {OM_INPUT, OM_IO | OM_EXCLUSIVE, true},
        {OM_INPUT | OM_DENY_WRITE, OM_IO, true},
        {OM_IO, OM_INPUT | OM_DENY_WRITE, true},
        {OM_INPUT, OM_OUTPUT, true},
        {OM_INPUT | OM_DENY_WRITE, OM_INPUT, false},
        {OM_INPUT, OM_IO, false},
        {OM_IO, OM_IO | OM_BULK, false},
    };
    TempDir dir;
    std::string path = dir.file("f.dat");
    write_file(path, "data");
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.first << " then " << c.second);
        int a = phys_open(path.c_str(), c.first);
        ASSERT_GE(a, 0);
        int b = phys_open(path.c_str(), c.second);
        if (c.conflict) {
            EXPECT_EQ(b, -1);
            EXPECT_EQ(ix_errno, IX_FILELOCKED);
        } else {
            EXPECT_GE(b, 0);
            // Two compatible opens have separate table entries but one system descriptor and one
            // name record.
            EXPECT_EQ(desc_table[a].os_fd, desc_table[b].os_fd);
            EXPECT_EQ(desc_table[a].name, desc_table[b].name);
        }
        // After a refusal b is -1, so phys_close has to accept a descriptor that was never
        // granted.
        phys_close(b);
        phys_close(a);
        EXPECT_EQ(read_file(path), "data");
    }
}

// An input open followed by a read-write open: both use the read-write
// descriptor. Closing the writer hands the reader a fresh read-only
// descriptor, and other processes no longer see a writer.
TEST(PhysOpen, HandleSharingAndHandOver) {
    TempDir dir;
    std::string path = dir.file("f.dat");
    write_file(path, "data");
    Peer peer([&](Peer& p) {
        p.wait();
        int d = phys_open(path.c_str(), OM_INPUT | OM_DENY_WRITE);
        // Kept at once, because the calls that follow may change ix_errno before the result is
        // judged at the end.
        int first = d < 0 ? ix_errno : 0;
        phys_close(d);
        p.signal();
        p.wait();
        d = phys_open(path.c_str(), OM_INPUT | OM_DENY_WRITE);
        phys_close(d);
        return first == IX_FILELOCKED && d >= 0 ? 0 : 1;
    });
    int reader = phys_open(path.c_str(), OM_INPUT);
    ASSERT_GE(reader, 0);
    EXPECT_FALSE(fd_writable(desc_table[reader].os_fd));
    int writer = phys_open(path.c_str(), OM_IO);
    ASSERT_GE(writer, 0);
    EXPECT_EQ(desc_table[reader].os_fd, desc_table[writer].os_fd);
    EXPECT_TRUE(fd_writable(desc_table[writer].os_fd));
    peer.signal();   // the peer's deny-write open meets the writer
    ASSERT_TRUE(peer.wait());

    // Saved before the close, which gives the reader's entry another descriptor to compare with
    // this one.
    int shared_fd = desc_table[writer].os_fd;
    phys_close(writer);
    ASSERT_GE(desc_table[reader].os_fd, 0);
    EXPECT_NE(desc_table[reader].os_fd, shared_fd);
    EXPECT_FALSE(fd_writable(desc_table[reader].os_fd));
    // Reading all 4 bytes of "data" proves that the new descriptor really refers to the file.
    char buf[4];
    EXPECT_EQ(::pread(desc_table[reader].os_fd, buf, 4, 0), 4);
    peer.signal();   // now only a reader is left: deny-write is granted
    EXPECT_EQ(peer.join(), 0);
    phys_close(reader);
}

TEST(PhysOpen, OpenFailuresMapToEngineCodes) {
    TempDir dir;
    std::string missing = dir.file("missing.dat");
    EXPECT_EQ(phys_open(missing.c_str(), OM_INPUT), -1);
    EXPECT_EQ(ix_errno, IX_NOFILE);
    EXPECT_EQ(std::string(ix_errname), missing);

    // phys_remove reports failure as 0 and success as 1, unlike phys_open, which returns -1 on
    // failure.
    EXPECT_EQ(phys_remove(missing.c_str()), 0);
    EXPECT_EQ(ix_errno, IX_NOFILE);

    std::string directory = dir.path().string();
    // The system refuses to open a directory for writing; that error has no code of its own here
    // and comes out as IX_IO.
    EXPECT_EQ(phys_open(directory.c_str(), OM_IO), -1);
    EXPECT_EQ(ix_errno, IX_IO);

    // Root may write to a file despite mode 0444, so the refusal can only be tested as another
    // user.
    if (::geteuid() != 0) {
        std::string locked = dir.file("ro.dat");
        write_file(locked, "x");
        ::chmod(locked.c_str(), 0444);
        EXPECT_EQ(phys_open(locked.c_str(), OM_IO), -1);
        EXPECT_EQ(ix_errno, IX_DENIED);
    }
}

TEST(PhysOpen, CreateTruncatesAndExtendPositionsAtEnd) {
    TempDir dir;
    std::string path = dir.file("f.dat");
    write_file(path, "old contents");
    int d = phys_open(path.c_str(), OM_OUTPUT);
    ASSERT_GE(d, 0);
    // The file is already empty before anything is written or closed: the open itself truncates.
    EXPECT_EQ(read_file(path), "");
    phys_close(d);

    write_file(path, "12345");
    d = phys_open(path.c_str(), OM_EXTEND);
    ASSERT_GE(d, 0);
    // Seeking by 0 from the current position only reports it: after the 5 bytes of "12345" it is
    // 5.
    EXPECT_EQ(::lseek(desc_table[d].os_fd, 0, SEEK_CUR), 5);
    phys_close(d);

    std::string fresh = dir.file("new.dat");
    // Extending a file that does not exist creates it, where an input open fails with IX_NOFILE.
    d = phys_open(fresh.c_str(), OM_EXTEND);
    ASSERT_GE(d, 0);
    phys_close(d);
    EXPECT_EQ(phys_remove(fresh.c_str()), 1);
    EXPECT_NE(::access(fresh.c_str(), F_OK), 0);
}

TEST(PhysOpen, TableOfTenRefusesTheEleventhOpen) {
    phys_max_files = 10;
    TempDir dir;
    int opened[10];
    for (int i = 0; i < 10; ++i) {
        std::string p = dir.file("f" + std::to_string(i));
        write_file(p, "x");
        opened[i] = phys_open(p.c_str(), OM_INPUT);
        // Entries are handed out from 0 upwards, so the tenth open gets 9 and fills the table.
        ASSERT_EQ(opened[i], i);
    }
    std::string p = dir.file("eleventh");
    write_file(p, "x");
    EXPECT_EQ(phys_open(p.c_str(), OM_INPUT), -1);
    EXPECT_EQ(ix_errno, IX_TOOMANY);
    phys_close(opened[4]);
    // The lowest free entry is used again: closing number 4 makes room for exactly this open.
    EXPECT_EQ(phys_open(p.c_str(), OM_INPUT), 4);
}

TEST(PhysOpen, DevicesAreMarked) {
    int d = phys_open("/dev/null", OM_IO);
    ASSERT_GE(d, 0);
    EXPECT_TRUE(desc_table[d].mode & OM_DEVICE);
    // A second write open of a device is no conflict.
    int e = phys_open("/dev/null", OM_OUTPUT);
    // On a regular file an OM_OUTPUT open is refused while the file is open already.
    EXPECT_GE(e, 0);
    phys_close(e);
    phys_close(d);

    // A named pipe without a writer does not stall the open.
    TempDir dir;
    std::string fifo = dir.file("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a pipe for reading normally blocks until a writer appears. None ever does here, so
    // an open that waited would hang the test.
    d = phys_open(fifo.c_str(), OM_INPUT);
    ASSERT_GE(d, 0);
    EXPECT_TRUE(desc_table[d].mode & OM_DEVICE);
    phys_close(d);
}

// A file that another process has open is not deleted under it.
TEST(PhysRemove, RefusedWhileAnotherProcessHasTheFileOpen) {
    TempDir dir;
    std::string path = dir.file("f.dat");
    write_file(path, "records");
    Peer peer([&](Peer& p) {
        int d = phys_open(path.c_str(), OM_INPUT);
        p.signal();
        p.wait();
        phys_close(d);
        // Sent only after the close, so the parent's second wait ends once the file is no longer
        // held.
        p.signal();
        return d >= 0 ? 0 : 1;
    });
    ASSERT_TRUE(peer.wait());
    EXPECT_EQ(phys_remove(path.c_str()), 0);
    EXPECT_EQ(ix_errno, IX_DENIED);
    EXPECT_EQ(read_file(path), "records");
    peer.signal();
    ASSERT_TRUE(peer.wait());
    EXPECT_EQ(peer.join(), 0);
    // The same call that was refused above now succeeds, so the open in the other process was the
    // only obstacle.
    EXPECT_EQ(phys_remove(path.c_str()), 1);
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

// A file held for its replacement admits no open of another process; the
// holding process's own next open takes the hold over (the other process is
// then kept out by what that open asked for), and a hold that is let go
// keeps nobody out.
TEST(PhysShare, AHeldFileAdmitsNoOtherProcessUntilThisProcessTakesItOver) {
    TempDir dir;
    std::string path = dir.file("new.dat");
    write_file(path, "records");
    Peer peer([&](Peer& p) {
        int opened = 0;
        for (int step = 0; step < 4; ++step) {
            if (!p.wait()) return 100;
            int d = phys_open(path.c_str(), OM_INPUT);
            if (d >= 0) opened |= 1 << step;
            phys_close(d);
            p.signal();
        }
        return opened;
    });
    auto other_process_tries = [&] {
        peer.signal();
        return peer.wait();
    };
    ASSERT_EQ(os_share_hold(os_open(path.c_str(), O_RDONLY)), 1);
    ASSERT_TRUE(other_process_tries());   // step 0: refused, held
    int d = phys_open(path.c_str(), OM_IO | OM_EXCLUSIVE);
    ASSERT_GE(d, 0) << ix_errno;
    EXPECT_EQ(os_share_holds(), 0);
    ASSERT_TRUE(other_process_tries());   // step 1: refused, open exclusively here
    phys_close(d);
    ASSERT_TRUE(other_process_tries());   // step 2: granted
    ASSERT_EQ(os_share_hold(os_open(path.c_str(), O_RDONLY)), 1);
    os_share_release_holds();
    EXPECT_EQ(os_share_holds(), 0);
    ASSERT_TRUE(other_process_tries());   // step 3: granted
    EXPECT_EQ(peer.join(), (1 << 2) | (1 << 3));
}
