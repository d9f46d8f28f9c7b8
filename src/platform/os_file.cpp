/*
 * Linux file calls with three layers between the caller and the kernel: injected faults for tests,
 * an in-memory page store and a mapping of a file's first page. A read or write consumes its
 * faults first, then goes to the page store when the descriptor is attached, and otherwise to the
 * kernel, with reads in the first page tried from the mapping. Share modes are emulated by locks
 * on marker bytes: an open places its markers, tests for those of others and withdraws on a
 * conflict. The fault counters, the access table and the list of holds belong to the whole
 * process. A descriptor must be closed through os_close, which clears what is kept under its
 * number before that number can be used again.
 */
#include "platform/os_file.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/head_map.h"
#include "platform/page_store.h"

namespace tessel {

// In the countdown fields used below, a negative value switches the fault off and 0 means it
// strikes at the next call.
PlatformFaults platform_faults;

// Besides the settings, this clears the running counts and the write log.
void platform_reset_faults() { platform_faults = PlatformFaults{}; }

// Returns the errno to fail with, or 0 to go on; a shortened transfer also returns 0, with *n cut
// down, so callers must use *n afterwards.
int platform_io_fault(IoOp op, std::size_t* n) {
    PlatformFaults& f = platform_faults;
    // The count starts at zero and runs over all kinds of operation: with fail_call 3, three calls
    // pass and the fourth fails. Later calls pass again.
    if (f.io_calls++ != f.fail_call) return 0;
    static const char* const kNames[] = {"read", "write", "fsync", "rename"};
    f.failed_op = kNames[op];
    const bool transfer = (op == IO_READ || op == IO_WRITE) && n != nullptr;
    switch (f.fail_kind) {
    case IO_FAIL_FULL:
        if (op == IO_READ) return EIO;
        // A full device is no error code here: write_all then writes nothing and returns 0 with
        // errno ENOSPC, as it does when a real device is full.
        if (transfer) {
            *n = 0;
            return 0;
        }
        return ENOSPC;
    case IO_FAIL_SHORT:
        // A transfer of 100 bytes becomes 50. One of a single byte cannot be halved into a shorter
        // one that still moves data, so it fails with EIO.
        if (transfer && *n > 1) {
            *n /= 2;
            return 0;
        }
        return EIO;
    default:
        return EIO;
    }
}

namespace {

// Marker bytes of the share-mode emulation (see os_file.h).
constexpr off_t kMarkOpen = kShareBase + 0;
constexpr off_t kMarkWrite = kShareBase + 1;
constexpr off_t kMarkDenyWrite = kShareBase + 2;
// Held by an open that denies all sharing, and also by a truncating open until
// os_share_release_truncate.
constexpr off_t kMarkDenyAll = kShareBase + 3;

// A quota or file size limit counts as a full device, so write_all reports a short count for it
// instead of -1.
bool device_full(int err) { return err == ENOSPC || err == EDQUOT || err == EFBIG; }

// A test's stop of the process at a chosen step: a real SIGKILL, or an
// exit with the status a shell gives a process killed by it.
// With stop_signal set, the process sends itself that signal instead and
// carries on (the stop then counts as done: the counter goes below 0).
void stop_as_killed() {
    if (platform_faults.stop_signal > 0) {
        ::kill(::getpid(), platform_faults.stop_signal);
        return;
    }
    // The other way out skips exit handlers and stdio flushing, as a kill would; its status is 128
    // + 9, the number of SIGKILL.
    if (platform_faults.kill_by_signal) {
        ::kill(::getpid(), SIGKILL);
        // Nothing after the chosen step may run while the signal is on its way.
        for (;;) ::pause();
    }
    ::_exit(137);
}

// Consumes one injected write fault; returns the errno to fail with, or 0.
// *allowed is cut down when the simulated device fills up within this write.
int write_fault(std::size_t* allowed) {
    ++platform_faults.writes;
    // With 2, two writes pass and the third stops the process before any of its bytes are written.
    // When stop_as_killed returns, the decrement takes the counter to -1 and so switches it off.
    if (platform_faults.exit_after_writes >= 0) {
        if (platform_faults.exit_after_writes == 0) stop_as_killed();
        --platform_faults.exit_after_writes;
    }
    if (platform_faults.fail_writes_after >= 0) {
        // The counter stays at 0, so each later write fails too, until the faults are changed.
        if (platform_faults.fail_writes_after == 0) return EIO;
        --platform_faults.fail_writes_after;
    }
    // With 100 bytes of room, a write of 60 passes and leaves 40; the next write of 60 is cut to
    // 40, and those after it to 0.
    if (platform_faults.full_after_bytes >= 0) {
        std::size_t room = static_cast<std::size_t>(platform_faults.full_after_bytes);
        if (*allowed > room) *allowed = room;
        platform_faults.full_after_bytes -= static_cast<long>(*allowed);
    }
    return 0;
}

// Reads before the limit count down; once the counter is at 0 it stays there and reads keep
// failing.
int read_fault() {
    ++platform_faults.reads;
    if (platform_faults.fail_reads_after >= 0) {
        if (platform_faults.fail_reads_after == 0) return EIO;
        --platform_faults.fail_reads_after;
    }
    return 0;
}

// Records the size asked for, even when an injected fault lets fewer bytes through.
void log_write(int fd, off_t offset, std::size_t size) {
    platform_faults.write_log.push_back({fd, offset, size});
}

// Writes n bytes, at offset or (offset < 0) at the descriptor's position.
long write_all(int fd, const void* buf, std::size_t n, off_t offset) {
    // The rest of the function moves at most this many bytes but compares with n, so an injected
    // shortfall ends like a full device: a short count with ENOSPC.
    std::size_t allowed = n;
    if (int err = write_fault(&allowed)) {
        errno = err;
        return -1;
    }
    if (int err = platform_io_fault(IO_WRITE, &allowed)) {
        errno = err;
        return -1;
    }
    // A write at the descriptor's position has no offset of its own, so the position is queried
    // before the write moves it.
    if (platform_faults.record_writes) log_write(fd, offset < 0 ? ::lseek(fd, 0, SEEK_CUR) : offset, n);
    if (page_store::attached(fd)) {
        if (offset >= 0) {
            long r = page_store::write(fd, buf, allowed, offset);
            // The store leaves the device's own reason (ENOSPC, EFBIG) in
            // errno; an injected shortfall is a full device.
            if (r >= 0 && static_cast<std::size_t>(r) < n && !device_full(errno)) errno = ENOSPC;
            return r;
        }
        // The store is addressed by offset only. A write at the descriptor's position therefore
        // ends the attachment and continues on the file itself.
        if (page_store::detach(fd) != 0) return -1;
    }
    const auto* p = static_cast<const unsigned char*>(buf);
    std::size_t done = 0;
    while (done < allowed) {
        // Each round resumes after the bytes already written, since the kernel may take fewer than
        // asked.
        ssize_t r = offset < 0 ? ::write(fd, p + done, allowed - done)
                               : ::pwrite(fd, p + done, allowed - done, offset + static_cast<off_t>(done));
        if (r < 0) {
            if (errno == EINTR) continue;
            // Bytes that did reach the file are reported, so the caller sees a short count. Other
            // errors return -1 even after partial progress.
            if (device_full(errno)) return static_cast<long>(done);   // errno tells which limit
            return -1;
        }
        // A write that makes no progress ends the loop, which would otherwise spin forever.
        if (r == 0) break;
        done += static_cast<std::size_t>(r);
    }
    if (done < n) errno = ENOSPC;
    return static_cast<long>(done);
}

// Returns the bytes read, fewer than n at the end of the file, or -1. As in write_all, a negative
// offset means the descriptor's position.
long read_all(int fd, void* buf, std::size_t n, off_t offset) {
    if (int err = read_fault()) {
        errno = err;
        return -1;
    }
    if (int err = platform_io_fault(IO_READ, &n)) {
        errno = err;
        return -1;
    }
    // The store is asked before the mapping or the file, because writes to an attached descriptor
    // go to the store.
    if (page_store::attached(fd)) {
        if (offset >= 0) return page_store::read(fd, buf, n, offset);
        if (page_store::detach(fd) != 0) return -1;
    }
    // The mapping serves only requests that end within the page: 200 bytes at 4000 would end at
    // 4200, past 4096, so head_map::read returns -1 and pread does the work.
    if (offset >= 0 && offset < static_cast<off_t>(head_map::kHeadSize)) {
        long got = head_map::read(fd, buf, n, offset);
        if (got >= 0) return got;
    }
    auto* p = static_cast<unsigned char*>(buf);
    std::size_t done = 0;
    while (done < n) {
        ssize_t r = offset < 0 ? ::read(fd, p + done, n - done)
                               : ::pread(fd, p + done, n - done, offset + static_cast<off_t>(done));
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        // End of file: the count so far is returned, without an error.
        if (r == 0) break;
        done += static_cast<std::size_t>(r);
    }
    return static_cast<long>(done);
}

// Locks or unlocks one byte for the open file description, not for the process. Two opens of one
// file in the same process thus conflict like those of two processes, and closing one leaves the
// other's locks alone.
int set_lock(int fd, short type, off_t offset, bool wait) {
    struct flock fl;
    // The open-file-description commands require l_pid to be 0, which the clearing provides.
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = offset;
    fl.l_len = 1;
    for (;;) {
        if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return 0;
        if (errno == EINTR && wait) continue;
        // A refused lock may be reported under either number; callers need to test only EAGAIN.
        if (errno == EACCES) errno = EAGAIN;
        return -1;
    }
}

// 1 when another open holds a lock on the byte, 0 when nobody does, -1 error.
int byte_taken(int fd, off_t offset) {
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    // A write lock is incompatible with both kinds of lock, so asking for one reveals read-lock
    // markers too. Locks of fd's own open do not count, so an open never sees its own markers as a
    // conflict.
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = offset;
    fl.l_len = 1;
    if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return -1;
    return fl.l_type == F_UNLCK ? 0 : 1;
}

// Access of the descriptors opened here (1 writable, 0 read-only, -1 not
// known), so that a lock call needs no F_GETFL query first.
std::vector<signed char> fd_access;

// Forgetting a descriptor beyond the table needs no entry; noting one grows the table with 16
// spare places, so that the next few opens do not resize it.
void note_access(int fd, int value) {
    if (fd < 0) return;
    if (static_cast<std::size_t>(fd) >= fd_access.size()) {
        if (value < 0) return;
        fd_access.resize(static_cast<std::size_t>(fd) + 16, -1);
    }
    fd_access[static_cast<std::size_t>(fd)] = static_cast<signed char>(value);
}

// Decides the kind of lock, since a write lock needs a descriptor open for writing. Descriptors
// that os_open did not open are asked for their flags.
bool fd_writable(int fd) {
    const std::size_t i = static_cast<std::size_t>(fd);
    if (fd >= 0 && i < fd_access.size() && fd_access[i] >= 0) return fd_access[i] == 1;
    int fl = ::fcntl(fd, F_GETFL);
    return fl >= 0 && (fl & O_ACCMODE) != O_RDONLY;
}

}  // namespace

int os_open(const char* path, int flags, int perm) {
    // Opened without blocking, so that a named pipe given as a file name
    // cannot stall the open waiting for a writer; blocking is restored after.
    for (;;) {
        int fd = ::open(path, flags | O_CLOEXEC | O_NONBLOCK, perm);
        if (fd < 0 && errno == EINTR) continue;
        // Blocking is left off when the caller asked for O_NONBLOCK itself.
        if (fd >= 0 && !(flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        if (fd >= 0) note_access(fd, (flags & O_ACCMODE) != O_RDONLY ? 1 : 0);
        return fd;
    }
}

// The descriptor is closed even when detaching the store fails; that failure is still what the
// caller gets, with its errno saved from being overwritten by close.
int os_close(int fd) {
    // This must come before close: afterwards another open may receive the same number and would
    // inherit a stale entry.
    note_access(fd, -1);
    head_map::detach(fd);
    const int kept = page_store::detach(fd);
    const int err = errno;
    const int rc = ::close(fd);
    if (kept != 0) {
        errno = err;
        return -1;
    }
    return rc;
}

// Store and mapping exclude each other on a descriptor: this drops the mapping before attaching,
// and os_map_header declines when the store is attached.
int os_keep_in_memory(int fd) {
    head_map::detach(fd);
    return page_store::attach(fd);
}

int os_map_header(int fd) { return page_store::attached(fd) ? 0 : head_map::attach(fd); }

long os_pread(int fd, void* buf, std::size_t n, off_t offset) { return read_all(fd, buf, n, offset); }

long os_pwrite(int fd, const void* buf, std::size_t n, off_t offset) {
    return write_all(fd, buf, n, offset);
}

// The kernel keeps the position, and the reads and writes that follow it bypass the store, so the
// store is detached first.
off_t os_seek(int fd, off_t offset, int whence) {
    if (page_store::attached(fd) && page_store::detach(fd) != 0) return -1;
    return ::lseek(fd, offset, whence);
}

long os_read(int fd, void* buf, std::size_t n) { return read_all(fd, buf, n, -1); }

long os_write(int fd, const void* buf, std::size_t n) { return write_all(fd, buf, n, -1); }

int os_fsync(int fd) {
    ++platform_faults.syncs;
    if (platform_faults.fail_syncs) {
        errno = EIO;
        return -1;
    }
    // The store must hand its pages to the file before fsync, which can only make durable what the
    // kernel already has. The fault after it simulates a sync that fails once the pages have been
    // written.
    if (page_store::flush(fd) != 0) return -1;
    if (int err = platform_io_fault(IO_FSYNC, nullptr)) {
        errno = err;
        return -1;
    }
    return ::fsync(fd);
}

int os_truncate(int fd, off_t length) {
    if (page_store::attached(fd)) {
        // Cast to unsigned, a negative length would become a huge one.
        if (length < 0) return errno = EINVAL, -1;
        return page_store::truncate(fd, static_cast<std::uint64_t>(length));
    }
    // The mapping is dropped before the file can shrink beneath it. Header reads then use pread
    // until os_map_header is called again.
    head_map::detach(fd);
    for (;;) {
        if (::ftruncate(fd, length) == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

// Without a store there is nothing to reserve, and that counts as success.
int os_reserve(int fd, off_t end) {
    if (!page_store::attached(fd) || end <= 0) return 0;
    return page_store::reserve_to(fd, static_cast<std::uint64_t>(end));
}

long long os_device_room(int fd) {
    struct statvfs st;
    if (::fstatvfs(fd, &st) != 0) return -1;
    // Blocks open to unprivileged users, in units of the fragment size: 1000 blocks of 4096 give
    // 4096000 bytes.
    return static_cast<long long>(st.f_bavail) * static_cast<long long>(st.f_frsize);
}

namespace {

// A test's stand-in for a kill at a chosen change of the directory.
void change_fault() {
    if (platform_faults.exit_after_changes < 0) return;
    if (platform_faults.exit_after_changes == 0) stop_as_killed();
    --platform_faults.exit_after_changes;
}

void path_sync_fault() {
    if (platform_faults.exit_after_path_syncs < 0) return;
    if (platform_faults.exit_after_path_syncs == 0) stop_as_killed();
    --platform_faults.exit_after_path_syncs;
}

}  // namespace

int os_unlink(const char* path) {
    change_fault();
    return ::unlink(path);
}

int os_rename(const char* from, const char* to) {
    change_fault();
    if (int err = platform_io_fault(IO_RENAME, nullptr)) {
        errno = err;
        return -1;
    }
    return ::rename(from, to);
}

int os_exists(const char* path) {
    struct stat st;
    // The link itself is examined, so a symbolic link whose target is gone still exists.
    if (::lstat(path, &st) == 0) return 1;
    // ENOTDIR means that a leading part of the path is no directory, so nothing can be there.
    // Other errors leave the question open and give -1.
    return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
}

// Also works on a directory, where the sync makes created, renamed and removed entries durable.
// Its countdown is separate from the faults of os_fsync.
int os_sync_path(const char* path) {
    path_sync_fault();
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    int rc = ::fsync(fd);
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return rc;
}

int os_is_disk_file(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return -1;
    return S_ISREG(st.st_mode) ? 1 : 0;
}

int os_identity(int fd, std::uint64_t* dev, std::uint64_t* ino) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return 0;
    *dev = static_cast<std::uint64_t>(st.st_dev);
    *ino = static_cast<std::uint64_t>(st.st_ino);
    return 1;
}

int os_path_identity(const char* path, std::uint64_t* dev, std::uint64_t* ino) {
    struct stat st;
    if (path == nullptr || ::stat(path, &st) != 0) return 0;
    *dev = static_cast<std::uint64_t>(st.st_dev);
    *ino = static_cast<std::uint64_t>(st.st_ino);
    return 1;
}

int os_is_terminal(int fd) { return isatty(fd) ? 1 : 0; }

// Makes fd refer to what `to` refers to and returns a duplicate of the old target, which the
// caller must pass to os_restore; that call also closes it.
int os_redirect(int fd, int to) {
    const int saved = dup(fd);
    if (saved < 0) return -1;
    if (dup2(to, fd) < 0) {
        const int err = errno;
        close(saved);
        errno = err;
        return -1;
    }
    return saved;
}

void os_restore(int fd, int saved) {
    // A failed redirect changed nothing, so its -1 can be passed here without harm.
    if (saved < 0) return;
    dup2(saved, fd);
    close(saved);
}

// Device and inode together identify a file, whatever name or symbolic link leads to it. A missing
// path is 0; only a failure on fd is -1.
int os_same_file(int fd, const char* path) {
    struct stat open_st, path_st;
    if (::fstat(fd, &open_st) != 0) return -1;
    if (path == nullptr || ::stat(path, &path_st) != 0) return 0;
    return open_st.st_dev == path_st.st_dev && open_st.st_ino == path_st.st_ino ? 1 : 0;
}

int os_path_facts(const char* path, OsFileFacts* facts) {
    struct stat st;
    if (path == nullptr || ::stat(path, &st) != 0) return 0;
    facts->dev = static_cast<std::uint64_t>(st.st_dev);
    facts->ino = static_cast<std::uint64_t>(st.st_ino);
    facts->size = static_cast<long long>(st.st_size);
    // Seconds and nanoseconds in one number: 5 s and 20 ns give 5000000020.
    facts->mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    return 1;
}

int os_path_owner(const char* path, OsFileOwner* owner) {
    struct stat st;
    if (path == nullptr || ::stat(path, &st) != 0) return 0;
    owner->uid = static_cast<unsigned>(st.st_uid);
    owner->gid = static_cast<unsigned>(st.st_gid);
    // Keeps the permission, setuid, setgid and sticky bits and drops the file type: 0100644
    // becomes 0644.
    owner->mode = static_cast<unsigned>(st.st_mode) & 07777u;
    return 1;
}

int os_set_owner(const char* path, const OsFileOwner& owner) {
    // The owner goes first, since a change of owner can clear the setuid and setgid bits that the
    // mode then puts back.
    if (::chown(path, static_cast<uid_t>(owner.uid), static_cast<gid_t>(owner.gid)) != 0) return -1;
    return ::chmod(path, static_cast<mode_t>(owner.mode));
}

int os_owner(int fd, OsFileOwner* owner) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return 0;
    owner->uid = static_cast<unsigned>(st.st_uid);
    owner->gid = static_cast<unsigned>(st.st_gid);
    owner->mode = static_cast<unsigned>(st.st_mode) & 07777u;
    return 1;
}

int os_give_owner(int fd, const OsFileOwner& owner) {
    if (::fchown(fd, static_cast<uid_t>(owner.uid), static_cast<gid_t>(owner.gid)) != 0) return -1;
    return ::fchmod(fd, static_cast<mode_t>(owner.mode));
}

long long os_file_size(int fd) {
    // An attached file takes its writes and truncations through the store, so the store is asked
    // for the size.
    if (page_store::attached(fd)) return page_store::size(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) return -1;
    return static_cast<long long>(st.st_size);
}

std::string os_real_path(const char* path) {
    char* r = ::realpath(path, nullptr);
    if (r == nullptr) return {};
    std::string s(r);
    std::free(r);
    return s;
}

// Only prefixes the working directory, resolving neither links nor "..": "a.db" in /data gives
// /data/a.db. Null gives an empty string, and the path is returned as it is when the directory
// cannot be read.
std::string os_absolute_path(const char* path) {
    if (path == nullptr || path[0] == '/' || path[0] == '\0') return path ? path : "";
    char* cwd = ::getcwd(nullptr, 0);
    if (cwd == nullptr) return path;
    std::string s(cwd);
    std::free(cwd);
    // The root directory already ends in a slash.
    if (s.empty() || s.back() != '/') s += '/';
    return s + path;
}

int os_reopen_readonly(int fd, const char* path) {
    // The new descriptor reads the file itself, so the store's changes must be there first.
    if (page_store::flush(fd) != 0) return -1;
    // Opening through /proc reaches the same file even after it was renamed or unlinked, and gives
    // a separate open with its own position and locks. The path is only the fallback.
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    int nfd = os_open(self.c_str(), O_RDONLY);
    if (nfd >= 0) return nfd;
    return path != nullptr ? os_open(path, O_RDONLY) : -1;
}

std::string os_self_exe() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    // readlink adds no terminating zero, so the length it returned marks the end.
    return std::string(buf, static_cast<std::size_t>(n));
}

void os_raise_file_limit(int n) {
    struct rlimit rl;
    if (n <= 0 || ::getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
    // Room for the table plus the short opens (probes, reopen) and stdio.
    rlim_t want = static_cast<rlim_t>(n) + 32;
    if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < want) {
        // The limit is only raised, and never past the hard one: n = 1000 wants 1032, so 1024
        // becomes 1032, or 1028 under a hard limit of 1028.
        rl.rlim_cur = (rl.rlim_max == RLIM_INFINITY || want < rl.rlim_max) ? want : rl.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &rl);
    }
}

// Mode 0 unlocks, 1 waits for the lock, and other values try once and fail with EAGAIN when the
// byte is taken. A read-only descriptor gets a shared lock.
int os_lock_byte(int fd, off_t offset, int mode) {
    if (mode == 0) return set_lock(fd, F_UNLCK, offset, false);
    return set_lock(fd, fd_writable(fd) ? F_WRLCK : F_RDLCK, offset, mode == 1);
}

bool os_lock_unsupported(int err) { return err == EINVAL || err == ENOLCK || err == EOPNOTSUPP; }

// Markers are read locks, so that many opens can hold the same one at once and read-only
// descriptors can place them.
void os_share_mark(int fd, bool writes, int share) {
    set_lock(fd, F_RDLCK, kMarkOpen, false);
    if (writes) set_lock(fd, F_RDLCK, kMarkWrite, false);
    if (share == SHARE_DENY_WRITE) set_lock(fd, F_RDLCK, kMarkDenyWrite, false);
    if (share == SHARE_DENY_ALL) set_lock(fd, F_RDLCK, kMarkDenyAll, false);
}

namespace {

// The list owns fd; closing it releases the markers. The identity is kept so that a later open
// under another descriptor finds its hold.
struct ShareHold {
    int fd;
    dev_t dev;
    ino_t ino;
};
std::vector<ShareHold> share_holds;

// Takes over a hold of this process on the file of fd: places the markers
// of (writes, share) on fd while the hold still keeps everyone out, then
// drops the hold. False when the file is not held.
bool take_over_hold(int fd, bool writes, int share) {
    if (share_holds.empty()) return false;
    struct stat st;
    if (::fstat(fd, &st) != 0) return false;
    for (std::size_t i = 0; i < share_holds.size(); ++i) {
        if (share_holds[i].dev != st.st_dev || share_holds[i].ino != st.st_ino) continue;
        // Marking before closing leaves no moment at which another process could find the file
        // free. No conflict test is needed, as the hold was granted only when no other open was
        // seen.
        os_share_mark(fd, writes, share);
        os_close(share_holds[i].fd);
        share_holds.erase(share_holds.begin() + static_cast<std::ptrdiff_t>(i));
        return true;
    }
    return false;
}

}  // namespace

// Takes ownership of fd whatever the result: it is closed unless the hold is granted. Holding a
// file already held replaces the earlier hold, because os_share_acquire takes that one over.
int os_share_hold(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        os_close(fd);
        return -1;
    }
    const int granted = os_share_acquire(fd, false, SHARE_DENY_ALL, false);
    if (granted != 1) {
        os_close(fd);
        return granted;
    }
    share_holds.push_back(ShareHold{fd, st.st_dev, st.st_ino});
    return 1;
}

void os_share_release_holds() {
    for (const ShareHold& h : share_holds) os_close(h.fd);
    share_holds.clear();
}

int os_share_holds() { return static_cast<int>(share_holds.size()); }

// Returns 1 when the open is granted, 0 when others still conflict after four tries, and -1 when
// the file cannot be locked.
int os_share_acquire(int fd, bool writes, int share, bool truncate_check) {
    if (take_over_hold(fd, writes, share)) return 1;
    // Two opens that race may both see each other's markers and both back
    // off; a few more tries after pauses of different length settle that.
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (set_lock(fd, F_RDLCK, kMarkOpen, false) != 0) return -1;   // no locks on this file
        // The markers go up before the tests. If each of two racing opens tested first, both could
        // find the file free and both be granted.
        os_share_mark(fd, writes, share);
        // A truncating open must be alone, so it keeps everyone out until
        // os_share_release_truncate.
        if (truncate_check) set_lock(fd, F_RDLCK, kMarkDenyAll, false);
        // Another's deny-all stops every open. Beyond that, a writer conflicts with deny-write and
        // the reverse, and an open that needs the file alone conflicts with any other open.
        bool conflict = byte_taken(fd, kMarkDenyAll) == 1;
        if (!conflict && writes) conflict = byte_taken(fd, kMarkDenyWrite) == 1;
        if (!conflict && share == SHARE_DENY_WRITE) conflict = byte_taken(fd, kMarkWrite) == 1;
        if (!conflict && (share == SHARE_DENY_ALL || truncate_check))
            conflict = byte_taken(fd, kMarkOpen) == 1;
        if (!conflict) return 1;
        // All four markers are withdrawn before the pause, so that the competing open can succeed
        // meanwhile.
        for (off_t m = kMarkOpen; m <= kMarkDenyAll; ++m) set_lock(fd, F_UNLCK, m, false);
        // The pause depends on the process id, from 5 to 23 ms: id 1000 leaves 6 when divided by
        // 7, giving 5000 + 18000 microseconds. The last try is not followed by one.
        if (attempt < 3) ::usleep(static_cast<useconds_t>(5000 + (::getpid() % 7) * 3000));
    }
    return 0;
}

void os_share_release_truncate(int fd, int share) {
    // An open that denies all sharing keeps this marker, as it is part of its own mode.
    if (share != SHARE_DENY_ALL) set_lock(fd, F_UNLCK, kMarkDenyAll, false);
}

}  // namespace tessel
