// Region locks: the one-byte lock primitive, the header lock and the record
// locks with the process-wide lock table.
#include "engine/storage/lock.h"

#include <cerrno>
#include <new>

#include "engine/storage/errors.h"
#include "engine/storage/fcb.h"
#include "engine/storage/phys.h"
#include "platform/os_file.h"

namespace tessel {

LockEntry* lock_table = nullptr;
int lock_capacity = 0;
int lock_count = 0;

int lock_table_init(int entries) {
    if (lock_table != nullptr) return 1;
    const int n = entries > kLockTableSize ? entries : kLockTableSize;
    lock_table = new (std::nothrow) LockEntry[static_cast<std::size_t>(n)];
    if (lock_table == nullptr) return 0;
    lock_capacity = n;
    return 1;
}

namespace {

int find_lock(const void* file, std::uint32_t offset) {
    for (int i = 0; i < lock_count; ++i)
        if (lock_table[i].file == file && lock_table[i].offset == offset) return i;
    return -1;
}

void remove_lock(int i) {
    lock_table[i] = lock_table[lock_count - 1];
    lock_table[lock_count - 1] = LockEntry{};
    --lock_count;
}

int bad_descriptor() {
    errno = EBADF;
    ix_fail(IX_IO);
    return -1;
}

}  // namespace

int lock_byte(int os_fd, std::uint32_t offset, int mode) {
    if (phys_single_user) return 0;
    if (mode == 0) {
        os_lock_byte(os_fd, offset, 0);
        return 0;
    }
    if (os_lock_byte(os_fd, offset, mode == 1 ? 1 : 2) == 0) return 0;
    ix_fail(errno == EAGAIN || errno == EACCES ? IX_LOCKED : IX_IO);
    return -1;
}

int lock_file_header(int d, int take) {
    DescEntry* e = phys_entry(d);
    if (e == nullptr) return bad_descriptor();
    if (take == 0) return e->os_fd;
    if (!phys_single_user && !(e->mode & (OM_DENY_WRITE | OM_EXCLUSIVE | OM_DEVICE)) &&
        !e->header_locked) {
        const std::int16_t before = ix_errno;
        if (lock_byte(e->os_fd, 0, 2) != 0) {
            if (ix_errno != IX_LOCKED || lock_byte(e->os_fd, 0, 1) != 0) return -1;
            ix_errno = before;
            // Waited for another process: the file may have been replaced
            // meanwhile (renamed over or removed). An operation must not go
            // on in a file that nobody will open again.
            if (!e->at_path.empty() && os_same_file(e->os_fd, e->at_path.c_str()) == 0) {
                lock_byte(e->os_fd, 0, 0);
                errno = ESTALE;
                ix_fail(IX_IO);
                return -1;
            }
        }
        e->header_locked = 1;
    }
    return e->os_fd;
}

void unlock_file_header(int d) {
    DescEntry* e = phys_entry(d);
    if (e == nullptr || !e->header_locked) return;
    e->header_locked = 0;
    // Opens of one file share one descriptor, and its lock is one lock: keep
    // it while another open of the file still counts on it.
    if (e->name != nullptr && e->name->users > 1) {
        for (int i = 0; i < desc_count; ++i)
            if (desc_table[i].os_fd == e->os_fd && desc_table[i].header_locked) return;
    }
    lock_byte(e->os_fd, 0, 0);
}

int lock_record_region(int d, std::uint32_t offset, int mode) {
    DescEntry* e = phys_entry(d);
    if (e == nullptr) return bad_descriptor();
    if (e->mode & OM_DEVICE) return 0;
    int i = find_lock(e->name, offset);
    switch (mode) {
    case 1:
        if (i >= 0) return ix_fail(IX_LOCKED), -1;
        if (lock_byte(e->os_fd, offset, 2) != 0) return -1;
        if (lock_count >= lock_capacity) {
            lock_byte(e->os_fd, offset, 0);
            return ix_fail(IX_LOCKFULL), -1;
        }
        lock_table[lock_count++] = LockEntry{offset, e->name};
        return 0;
    case 0:
        if (i >= 0) remove_lock(i);
        lock_byte(e->os_fd, offset, 0);
        return 0;
    default:
        // A record this process holds counts as locked: testing it through
        // the shared descriptor would otherwise release the held lock.
        if (i >= 0) return ix_fail(IX_LOCKED), -1;
        if (lock_byte(e->os_fd, offset, 2) != 0) return -1;
        lock_byte(e->os_fd, offset, 0);
        return 0;
    }
}

void lock_forget_file(const void* file) {
    for (int i = lock_count - 1; i >= 0; --i)
        if (lock_table[i].file == file) remove_lock(i);
}

}  // namespace tessel
