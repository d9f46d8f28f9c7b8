// Descriptor table: every open segment file of every open indexed file holds
// one entry, and all block input/output and region locks address files by
// the entry's index (a "descriptor"; -1 means failure).
//
// Two opens of one physical file in the process share one operating-system
// descriptor (the one with the widest access) and one canonical-name record;
// their open modes are checked against each other. Between processes, the
// share modes of the platform layer decide.
#pragma once

#include <cstdint>
#include <string>

namespace tessel {

// Identity of one physical file, shared by every entry that refers to it.
// The lock table names files by this record.
struct PhysName {
    std::string canonical;      // absolute path (disk file) or the path as given
    bool disk = true;           // regular file
    std::uint64_t dev = 0;      // identity of a disk file
    std::uint64_t ino = 0;
    int users = 0;              // entries that refer to it
};

struct DescEntry {
    PhysName* name = nullptr;   // shared canonical-name record
    int os_fd = -1;             // -1: free entry
    std::uint16_t mode = 0;     // open-mode word as stored (see phys_open)
    std::uint16_t header_locked = 0;  // 1 while this entry holds the header lock
    std::string given_name;     // the path as the caller gave it
    std::string at_path;        // that path made absolute: where the file must still be
    std::uint32_t flags = 0;    // DESC_UNCACHED, DESC_HELD
};

constexpr std::uint32_t DESC_UNCACHED = 0x1;
// The platform keeps the file's pages in memory (exclusive bulk update): the
// block cache would only hold second copies, so transfers go around it.
constexpr std::uint32_t DESC_HELD = 0x2;

// Entries of the table; below 0 (the default) takes the max_files setting
// (MAX_FILES as the front end read it). Read by the first phys_init.
extern int phys_max_files;

extern DescEntry* desc_table;   // phys_max_files entries once initialised
extern int desc_count;          // number of entries of desc_table
extern bool phys_single_user;   // no region locks, write-behind allowed

// Allocates the tables, raises the descriptor limit, decides single-user or
// multi-user mode (MULTIUSER, then the lock probe). Idempotent.
// Returns 1, or 0 with ix_errno 14.
int phys_init();

// Opens path with the open-mode word. Returns the entry index, or -1 with
// ix_errno 15 (not found; ix_errname holds the path), 16 (permission denied,
// or a share conflict in single-user mode), 11 (share or in-process mode
// conflict), 3 (table full or no descriptors left), 14, or 1 (errno holds the
// system error).
int phys_open(const char* path, std::uint16_t mode);

// Releases entry d; a free or invalid entry is ignored. Returns 1; 0 when
// the last close of the file failed to write what it still held (errno set).
int phys_close(int d);

// Deletes the file. Returns 1, or 0 with ix_errno 15, 16 or 1.
int phys_remove(const char* path);

// Commits (fsync) every writable disk entry; unless all is set, files open
// for exclusive bulk update (lock bits exactly 0x600) are skipped.
void phys_commit_all(int all);

// The entry for d, or nullptr when d is not an entry in use.
DescEntry* phys_entry(int d);

}  // namespace tessel
