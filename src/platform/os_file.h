// The operating-system seam for indexed files. Only this layer calls open,
// pread, pwrite, fcntl, fsync, ftruncate, rename and unlink on segment files;
// everything above works with the descriptors it hands out.
//
// Every function keeps errno as the system left it on failure, so that
// callers can map it to an engine error and reports can show the system text.
//
// Byte-range locks are open-file-description locks (F_OFD_*): they belong to
// one open of the file, not to the process, so closing another descriptor of
// the same file never drops them, and two opens in one process do conflict.
//
// Share modes ("deny none", "deny write", "deny read and write") do not exist
// on Linux. They are emulated with shared OFD locks on reserved marker bytes
// far beyond any data offset:
//
//   OFFSET            MEANING OF A SHARED LOCK HELD THERE
//   kShareBase + 0    this open has the file open
//   kShareBase + 1    this open may write the file
//   kShareBase + 2    this open denies writers
//   kShareBase + 3    this open denies everyone
//
// An open first places its own markers, then tests the markers that conflict
// with it; two racing opens cannot both miss each other.
//
// Fault injection: tests may count writes and reads, record the sizes of the
// writes, and force failures (see PlatformFaults).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tessel {

constexpr off_t kShareBase = off_t{1} << 62;

// Access and share requested of os_share_acquire.
enum OsShare : int { SHARE_DENY_NONE = 0, SHARE_DENY_WRITE = 1, SHARE_DENY_ALL = 2 };

// Opens path with the given open(2) flags (O_CLOEXEC is always added) and
// permission bits for a created file. Returns the descriptor or -1.
int os_open(const char* path, int flags, int perm = 0666);
// Closes fd. A file kept in memory is written back first; when that fails,
// the result is -1 with errno of the write.
int os_close(int fd);
// Keeps the pages of a file that this open holds alone (exclusive bulk
// update) in memory until it is closed; see page_store.h. 1 when done, 0 when
// the file is not a regular file (its transfers go straight to it then).
int os_keep_in_memory(int fd);
// Serves reads within the first page of the file from a shared mapping of
// it (see head_map.h). 1 when mapped, 0 when the file is read as before.
int os_map_header(int fd);

// Positioned transfers. They retry after interruptions and partial transfers
// until n bytes moved, end of file (read) or an error. os_pread returns the
// bytes read or -1. os_pwrite returns the bytes written; when the device is
// full (ENOSPC, EDQUOT, EFBIG) it returns the bytes written so far (0 when
// none), any other failure gives -1.
long os_pread(int fd, void* buf, std::size_t n, off_t offset);
long os_pwrite(int fd, const void* buf, std::size_t n, off_t offset);

// Descriptor position and transfers at it (same result rules as above).
off_t os_seek(int fd, off_t offset, int whence);
long os_read(int fd, void* buf, std::size_t n);
long os_write(int fd, const void* buf, std::size_t n);

int os_fsync(int fd);
// A file kept in memory is cut there too (its pages past length dropped).
int os_truncate(int fd, off_t length);
// Reserves device space up to byte end for a file kept in memory (see
// page_store::reserve_to), so that its later writes below end cannot find
// the device full or pass the file-size limit. 0, or -1 with errno (ENOSPC,
// EFBIG); 0 for any other file (its writes go straight to the file and
// meet a full device there).
int os_reserve(int fd, off_t end);
// Bytes an unprivileged writer may still add to the device of fd's file
// (fstatvfs), or -1 when it cannot be told.
long long os_device_room(int fd);
int os_unlink(const char* path);
int os_rename(const char* from, const char* to);
// 1 when a directory entry of that name exists (a dangling link counts),
// 0 when none does, -1 when the question cannot be answered (errno set).
int os_exists(const char* path);
// Commits a file or a directory (its entries) to disk through a fresh
// read-only open. 0 on success, -1 with errno.
int os_sync_path(const char* path);

// File facts from fstat: 1 regular (disk) file, 0 anything else, -1 failure.
int os_is_disk_file(int fd);
// Device and inode of an open file; 1 on success, 0 on failure.
int os_identity(int fd, std::uint64_t* dev, std::uint64_t* ino);
// Device and inode of the file a path names, symbolic links followed; 1 on
// success, 0 when it does not exist or cannot be examined.
int os_path_identity(const char* path, std::uint64_t* dev, std::uint64_t* ino);
// What tells one state of a file from another: device, inode, size and the
// time of the last change of its contents.
struct OsFileFacts {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    long long size = 0;
    long long mtime_ns = 0;
};
// 1 when path names the very file that fd has open (device and inode,
// symbolic links followed), 0 when it names another file or nothing, -1
// when fd cannot be examined (errno set). An open that waited, or any step
// that goes on with a descriptor opened earlier, asks this to learn whether
// the file was replaced (renamed over or removed) in the meantime.
int os_same_file(int fd, const char* path);
// Facts of the file a path names, symbolic links followed; 1 on success, 0
// when it does not exist or cannot be examined (errno set).
int os_path_facts(const char* path, OsFileFacts* facts);
// Size in bytes of an open file, or -1.
long long os_file_size(int fd);

// Owner, group and permission bits (with set-id and sticky bits) of a file.
struct OsFileOwner {
    unsigned uid = 0;
    unsigned gid = 0;
    unsigned mode = 0;   // st_mode & 07777
};
// Owner of the file a path names, symbolic links followed; 1 on success, 0
// when it does not exist or cannot be examined (errno set).
int os_path_owner(const char* path, OsFileOwner* owner);
// Gives the file a path names that owner, group and mode (the owner and
// group first: changing them may clear set-id bits). 0, or -1 with errno.
int os_set_owner(const char* path, const OsFileOwner& owner);
// The same for an open file: os_owner 1, or 0 with errno; os_give_owner
// changes the mode only once the owner and group are given, 0 or -1 with
// errno (EPERM: this user may not give the file away).
int os_owner(int fd, OsFileOwner* owner);
int os_give_owner(int fd, const OsFileOwner& owner);

// 1 when the descriptor is a terminal (progress lines are drawn only there).
int os_is_terminal(int fd);

// Points descriptor `fd` at the file of descriptor `to` and returns a copy
// of what fd was (for os_restore), or -1 with errno. os_restore puts the
// copy back on fd and closes it.
int os_redirect(int fd, int to);
void os_restore(int fd, int saved);
// Absolute, symlink-free path of an existing file; empty on failure.
std::string os_real_path(const char* path);
// path made absolute against the current directory, links left as they are
// (so that it names what path names even after the directory changes);
// path itself when the current directory is not known.
std::string os_absolute_path(const char* path);
// Opens a new, independent read-only open of the same file as fd (through
// /proc/self/fd), or of path when that is not available. Returns fd or -1.
int os_reopen_readonly(int fd, const char* path);
// Path of the running program (/proc/self/exe); empty when unknown.
std::string os_self_exe();
// Raises the soft limit of open descriptors to at least n when allowed.
void os_raise_file_limit(int n);

// One-byte lock at offset: mode 0 unlock, 1 lock and wait, 2 lock without
// waiting. The lock is exclusive when fd is open for writing and shared when
// it is read-only (a read-only open cannot take a write lock; readers never
// change the file, so a shared lock keeps every writer out all the same).
// Returns 0, or -1 with errno: EAGAIN when another open holds the byte.
int os_lock_byte(int fd, off_t offset, int mode);
// 1 when errno of a failed lock call means "this file system has no locks".
bool os_lock_unsupported(int err);

// Places the share markers of one open (write access, share mode) on fd and
// tests the conflicting markers of every other open of the file.
// Returns 1 granted, 0 refused by another open (the markers of this open are
// removed again), -1 locks are not supported on this file (nothing placed).
// With truncate_check set, the open also fails while anyone else has the file
// open at all (a create that truncates).
int os_share_acquire(int fd, bool writes, int share, bool truncate_check);
// Places the markers of (writes, share) on fd without testing anything; used
// when a descriptor takes over for opens that were already granted.
void os_share_mark(int fd, bool writes, int share);
// Drops the temporary "denies everyone" marker placed by a truncate check.
void os_share_release_truncate(int fd, int share);

// Replacement holds. A file that is about to take another's name is held
// with the markers of an open that denies everyone, so that no other
// process opens any piece of it until every piece is in place. The hold is
// the process's own: the first open of that file in this process through
// os_share_acquire takes it over (its markers are placed while the hold
// still keeps everyone out, then the hold goes), so that a command that
// fills the file after the replacement opens it without a gap in which
// another process could come in.
//
// os_share_hold takes fd (an open of the file) over: 1 held, 0 refused
// because the file is open elsewhere (fd is closed), -1 no locks on this
// file (fd is closed, nothing is held). os_share_release_holds closes every
// hold not taken over.
int os_share_hold(int fd);
void os_share_release_holds();
// Number of holds not taken over yet.
int os_share_holds();

// Fault injection and counting for tests. All counters count calls that
// reached the operating system through this layer.
//
// Besides the counters and faults of each kind, every read, write, fsync and
// rename that goes to a file through this layer takes a number in io_calls
// (0 for the first after a reset): os_pread, os_read, os_pwrite, os_write,
// os_fsync, os_rename, and the page loads and write-backs of files kept in
// memory. The call numbered fail_call fails once as fail_kind says:
//
//   IO_FAIL_EIO    the call fails with EIO
//   IO_FAIL_FULL   a write writes nothing and ends with ENOSPC (a full
//                  device); fsync and rename fail with ENOSPC, a read with EIO
//   IO_FAIL_SHORT  a write of more than one byte writes half of it and ends
//                  with ENOSPC, a read gets half the bytes (as at the end of
//                  the file); fsync and rename fail with EIO
//
// failed_op then names the kind of the call that failed ("read", "write",
// "fsync", "rename").
enum IoOp : int { IO_READ, IO_WRITE, IO_FSYNC, IO_RENAME };
enum IoFailKind : int { IO_FAIL_EIO, IO_FAIL_FULL, IO_FAIL_SHORT };
struct WriteRecord {
    int fd;
    off_t offset;
    std::size_t size;
};
struct PlatformFaults {
    long writes = 0;              // os_pwrite/os_write calls
    long reads = 0;               // os_pread/os_read calls
    bool record_writes = false;   // append every write to write_log
    std::vector<WriteRecord> write_log;
    long full_after_bytes = -1;   // >= 0: the device is "full" once this many more bytes were written
    long fail_writes_after = -1;  // >= 0: after this many more writes, writes fail with EIO
    long fail_reads_after = -1;   // >= 0: after this many more reads, reads fail with EIO
    long exit_after_changes = -1; // >= 0: after this many more renames and unlinks, the
                                  // process ends at the next one (_exit 137), as if killed
    long exit_after_writes = -1;  // >= 0: after this many more writes, the process ends
                                  // at the next one (_exit 137), as if killed
    long exit_after_path_syncs = -1; // >= 0: after this many more os_sync_path calls (the
                                  // commits of directories), the process ends at the next one
    bool kill_by_signal = false;  // the three stops above send the process SIGKILL instead
                                  // of calling _exit(137)
    int stop_signal = 0;          // > 0: the three stops above send the process this signal
                                  // (once) and let it go on instead
    long io_calls = 0;            // reads, writes, fsyncs and renames, numbered from 0
    long fail_call = -1;          // >= 0: the number of the call that fails
    IoFailKind fail_kind = IO_FAIL_EIO;
    const char* failed_op = nullptr;
    long syncs = 0;               // os_fsync calls
    bool fail_syncs = false;      // os_fsync fails with EIO
};
extern PlatformFaults platform_faults;
// Resets every counter and fault.
void platform_reset_faults();

// Numbers one call of kind op (see above). Returns 0 to let it run, or the
// errno it must fail with; for IO_FAIL_SHORT *n (the bytes of a read or
// write, may be null for other calls) is cut down instead and 0 returned.
int platform_io_fault(IoOp op, std::size_t* n);

}  // namespace tessel
