// Descriptor table, physical opens and closes, and the multi-user decision.
#include "engine/storage/phys.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/storage/errors.h"
#include "engine/storage/fcb.h"
#include "engine/storage/cache.h"
#include "engine/storage/lock.h"
#include "engine/storage/settings.h"
#include "platform/os_file.h"

namespace tessel {

int phys_max_files = -1;
DescEntry* desc_table = nullptr;
int desc_count = 0;
bool phys_single_user = false;

namespace {

bool phys_ready = false;

constexpr std::uint16_t kAccessOrShare = 0x303;   // write access or a share restriction
// Opens of a name that keeps being replaced under them before one holds.
constexpr int kReopenAttempts = 50;

void save_errname(const char* path) {
    std::strncpy(ix_errname, path, sizeof ix_errname - 1);
    ix_errname[sizeof ix_errname - 1] = '\0';
}

// Maps errno of a failed open to the engine's code; returns -1.
int open_failed(const char* path) {
    int err = errno;
    switch (err) {
    case ENOENT:
        save_errname(path);
        ix_fail(IX_NOFILE);
        break;
    case EACCES:
    case EPERM:
        ix_fail(IX_DENIED);
        break;
    case EMFILE:
    case ENFILE:
        ix_fail(IX_TOOMANY);
        break;
    default:
        ix_fail(IX_IO);
        break;
    }
    errno = err;
    return -1;
}

// A share conflict with another open: 11 in multi-user mode, 16 otherwise.
int share_refused() {
    errno = EACCES;
    ix_fail(phys_single_user ? IX_DENIED : IX_FILELOCKED);
    return -1;
}

// Whether the region-lock probe on an open descriptor finds no locking.
bool locks_missing(int fd) {
    if (os_lock_byte(fd, 0, 2) == 0) {
        os_lock_byte(fd, 0, 0);
        return false;
    }
    return os_lock_unsupported(errno);
}

// Decides single-user mode: MULTIUSER=0 selects it; otherwise a file system
// without byte-range locks does. Probes the program's own file, then the
// probe file (created so that it cannot follow a planted link).
void decide_mode() {
    if (const char* v = std::getenv("MULTIUSER")) {
        if (std::atoi(v) == 0) {
            phys_single_user = true;
            return;
        }
    }
    int fd = -1;
    const char* program_path = engine_settings.program_path;
    if (program_path != nullptr && program_path[0] != '\0') fd = os_open(program_path, O_RDONLY);
    if (fd < 0) {
        std::string self = os_self_exe();
        if (!self.empty()) fd = os_open(self.c_str(), O_RDONLY);
    }
    const char* probe = "/QRVX1234";
    bool created = false;
    if (fd < 0) {
        fd = os_open(probe, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
        created = fd >= 0;
    }
    if (fd < 0) return;   // nothing to probe: stay multi-user
    if (locks_missing(fd)) phys_single_user = true;
    os_close(fd);
    if (created) os_unlink(probe);
}

// Mode conflict between a new open (a) and one already open in the process (b).
bool modes_conflict(std::uint16_t a, std::uint16_t b, bool disk) {
    if ((a & OM_EXCLUSIVE) || (b & OM_EXCLUSIVE)) return true;
    if ((a & OM_DENY_WRITE) && (b & OM_ACCESS) != OM_INPUT) return true;
    if ((b & OM_DENY_WRITE) && (a & OM_ACCESS) != OM_INPUT) return true;
    if ((a & OM_ACCESS) == OM_OUTPUT && disk) return true;
    return false;
}

int share_of(std::uint16_t mode) {
    if (mode & OM_EXCLUSIVE) return SHARE_DENY_ALL;
    if (mode & OM_DENY_WRITE) return SHARE_DENY_WRITE;
    return SHARE_DENY_NONE;
}

bool same_file(const PhysName* n, bool disk, std::uint64_t dev, std::uint64_t ino,
               const std::string& canonical) {
    if (n->disk != disk) return false;
    if (disk) return n->dev == dev && n->ino == ino;
    return n->canonical == canonical;
}

// Points every entry that uses old_fd at new_fd, closes old_fd and moves the
// cache's blocks. The record locks this process holds on the file are taken
// again on the new descriptor: they belonged to the closed one.
void replace_descriptor(PhysName* name, int old_fd, int new_fd) {
    for (int i = 0; i < desc_count; ++i)
        if (desc_table[i].os_fd == old_fd) desc_table[i].os_fd = new_fd;
    os_close(old_fd);
    cache_rename(old_fd, new_fd);
    if (!phys_single_user) {
        for (int i = 0; i < lock_count; ++i)
            if (lock_table[i].file == name) os_lock_byte(new_fd, lock_table[i].offset, 2);
    }
}

}  // namespace

DescEntry* phys_entry(int d) {
    if (d < 0 || d >= desc_count || desc_table == nullptr) return nullptr;
    DescEntry* e = &desc_table[d];
    return e->os_fd < 0 ? nullptr : e;
}

int phys_init() {
    if (phys_ready) return 1;
    int n = phys_max_files >= 0 ? phys_max_files : engine_settings.max_files;
    if (n < 0) n = 0;
    desc_table = new (std::nothrow) DescEntry[n > 0 ? n : 1];
    if (desc_table == nullptr || !lock_table_init(n)) {
        delete[] desc_table;
        desc_table = nullptr;
        return ix_fail(IX_NOMEM);
    }
    desc_count = n;
    lock_count = 0;
    os_raise_file_limit(n);
    decide_mode();
    phys_ready = true;
    return 1;
}

int phys_open(const char* path, std::uint16_t mode) {
    if (!phys_init()) return -1;
    std::uint16_t stored = mode & static_cast<std::uint16_t>(~(0x10 | 0x1000 | 0x2000));
    int d = -1;
    for (int i = 0; i < desc_count; ++i) {
        if (desc_table[i].os_fd < 0) {
            d = i;
            break;
        }
    }
    if (d < 0) {
        ix_fail(IX_TOOMANY);
        return -1;
    }
    desc_table[d].header_locked = 0;

    int access = stored & OM_ACCESS;
    int flags = access == OM_INPUT ? O_RDONLY : access == OM_IO ? O_RDWR : (O_RDWR | O_CREAT);
    const std::uint16_t requested = stored;
    int fd = -1;
    bool disk = true;
    std::uint64_t dev = 0, ino = 0;
    std::string canonical;
    PhysName* match = nullptr;
    int match_fd = -1;
    bool match_303 = false;
    bool truncate = false;
    int share = SHARE_DENY_NONE;
    for (int attempt = 0;; ++attempt) {
        stored = requested;
        fd = os_open(path, flags, 0666);
        if (fd < 0) return open_failed(path);

        // Identity of the physical file: device and inode of a disk file (its
        // absolute path for display), the path as given for anything else.
        int kind = os_is_disk_file(fd);
        disk = kind != 0;
        if (stored & OM_DEVICE) {
            stored &= static_cast<std::uint16_t>(~OM_DEVICE);
            disk = false;
        }
        if (!disk) stored |= OM_DEVICE;
        dev = 0;
        ino = 0;
        canonical.clear();
        if (disk) {
            os_identity(fd, &dev, &ino);
            canonical = os_real_path(path);
        }
        if (canonical.empty()) canonical = path;

        // Other opens of the same file in this process.
        match = nullptr;
        match_fd = -1;
        match_303 = false;
        for (int i = 0; i < desc_count; ++i) {
            const DescEntry& e = desc_table[i];
            if (e.os_fd < 0 || !same_file(e.name, disk, dev, ino, canonical)) continue;
            if (modes_conflict(stored, e.mode, disk)) {
                os_close(fd);
                errno = EACCES;
                ix_fail(IX_FILELOCKED);
                return -1;
            }
            if (e.mode & kAccessOrShare) match_303 = true;
            match = e.name;
            match_fd = e.os_fd;
        }

        // Share modes against other processes (and other descriptors).
        truncate = access == OM_OUTPUT && disk;
        share = share_of(stored);
        if (disk) {
            int granted = os_share_acquire(fd, access != OM_INPUT, share, truncate);
            if (granted == 0) {
                os_close(fd);
                return share_refused();
            }
        }
        // The share test may have waited for another open to end: one that
        // replaced the file (a rebuild renames its new copy over the name, then
        // lets its hold go). What was granted must be the file that the name
        // stands for now, or the open would go on in a file nobody will read
        // again; otherwise the name is opened afresh.
        if (!disk || os_same_file(fd, path) != 0) break;
        os_close(fd);
        if (attempt >= kReopenAttempts) {
            errno = ESTALE;
            return open_failed(path);
        }
    }
    if (truncate) {
        int rc = os_truncate(fd, 0);
        int err = errno;
        os_share_release_truncate(fd, share);
        if (rc != 0) {
            os_close(fd);
            errno = err;
            return open_failed(path);
        }
    }

    PhysName* name = match;
    if (name == nullptr) {
        name = new (std::nothrow) PhysName;
        if (name == nullptr) {
            os_close(fd);
            ix_fail(IX_NOMEM);
            return -1;
        }
        name->canonical = canonical;
        name->disk = disk;
        name->dev = dev;
        name->ino = ino;
    }

    if (match != nullptr) {
        if (stored != 0 && !match_303) {
            replace_descriptor(match, match_fd, fd);
        } else {
            os_close(fd);
            fd = match_fd;
        }
    }

    DescEntry& e = desc_table[d];
    e.name = name;
    ++name->users;
    e.os_fd = fd;
    e.mode = stored;
    if (disk) os_seek(fd, 0, access == OM_EXTEND ? SEEK_END : SEEK_SET);
    e.given_name = path;
    e.at_path = disk ? os_absolute_path(path) : std::string();
    e.flags = 0;
    if (disk && access != OM_INPUT && (stored & OM_LOCKMODE) == (OM_EXCLUSIVE | OM_BULK)) {
        // Nobody else can read or write a file held for exclusive bulk
        // update: its pages stay in memory until it is closed.
        if (os_keep_in_memory(fd)) e.flags |= DESC_HELD;
    } else if (disk && match == nullptr) {
        // Every operation on a file that others may share reads its header
        // again: that page is read through a mapping.
        os_map_header(fd);
    }
    return d;
}

int phys_close(int d) {
    DescEntry* e = phys_entry(d);
    if (e == nullptr) return 1;
    int ok = 1;
    int fd = e->os_fd;
    bool others = false, others_303 = false;
    for (int i = 0; i < desc_count; ++i) {
        if (i == d || desc_table[i].os_fd != fd) continue;
        others = true;
        if (desc_table[i].mode & kAccessOrShare) others_303 = true;
    }
    if (!others) {
        if (os_close(fd) != 0) ok = 0;
    } else if ((e->mode & kAccessOrShare) && !others_303) {
        // The remaining opens only read and deny nobody: hand them a plain
        // read-only descriptor so that the write access and share restriction
        // asked for by this open end with it.
        os_fsync(fd);
        int nfd = os_reopen_readonly(fd, e->name->canonical.c_str());
        if (nfd >= 0) {
            if (e->name->disk) os_share_mark(nfd, false, SHARE_DENY_NONE);
            off_t pos = os_seek(fd, 0, SEEK_CUR);
            if (pos >= 0) os_seek(nfd, pos, SEEK_SET);
            e->os_fd = -1;
            replace_descriptor(e->name, fd, nfd);
        }
    }
    PhysName* name = e->name;
    e->os_fd = -1;
    e->mode = 0;
    e->header_locked = 0;
    e->flags = 0;
    e->name = nullptr;
    e->given_name.clear();
    e->given_name.shrink_to_fit();
    e->at_path.clear();
    e->at_path.shrink_to_fit();
    if (name != nullptr && --name->users <= 0) {
        lock_forget_file(name);
        delete name;
    }
    return ok;
}

int phys_remove(const char* path) {
    // Unlinking does not wait for other opens: a process that still has the
    // file open would go on writing into a file nobody can reach. A file
    // open anywhere is therefore refused, as a deletion of an open file is
    // on systems with share modes; while the test holds "denies everyone",
    // no new open can slip in before the name is gone.
    int fd = os_open(path, O_RDONLY);
    if (fd >= 0 && os_is_disk_file(fd) == 1 &&
        os_share_acquire(fd, false, SHARE_DENY_ALL, false) == 0) {
        os_close(fd);
        errno = EACCES;
        ix_fail(IX_DENIED);
        return 0;
    }
    int rc = os_unlink(path);
    int err = errno;
    if (fd >= 0) os_close(fd);
    if (rc == 0) return 1;
    if (err == ENOENT) {
        save_errname(path);
        ix_fail(IX_NOFILE);
    } else if (err == EACCES || err == EPERM) {
        ix_fail(IX_DENIED);
    } else {
        ix_fail(IX_IO);
    }
    errno = err;
    return 0;
}

void phys_commit_all(int all) {
    for (int i = 0; i < desc_count; ++i) {
        const DescEntry& e = desc_table[i];
        if (e.os_fd < 0 || (e.mode & OM_ACCESS) == OM_INPUT || (e.mode & OM_DEVICE)) continue;
        if (all || (e.mode & OM_LOCKMODE) != 0x600) os_fsync(e.os_fd);
    }
}

}  // namespace tessel
