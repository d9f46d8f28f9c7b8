// Region locks: one-byte locks through which processes share an indexed
// file. The header lock covers byte 0 of a segment file and serialises whole
// operations; a record lock covers the first byte of a record. In single-user
// mode no operating-system lock is taken, but record locks are still counted
// in the process-wide lock table.
#pragma once

#include <cstdint>

namespace tessel {

// The process-wide lock table has an entry for each descriptor-table entry
// (each segment file that may be open), and at least this many, so that
// every open file can hold a record lock.
constexpr int kLockTableSize = 32;

struct LockEntry {
    std::uint32_t offset = 0;
    const void* file = nullptr;   // the file's PhysName record
};
extern LockEntry* lock_table;     // lock_capacity entries, set by phys_init
extern int lock_capacity;
extern int lock_count;            // used entries, packed at the front

// Makes the table of at least kLockTableSize entries (and at least
// `entries`) once; later calls keep it. Returns 1, or 0 when no memory.
int lock_table_init(int entries);

// Locks one byte of an operating-system descriptor: mode 0 unlock (always
// succeeds), 1 lock and wait, 2 lock without waiting. Returns 0, or -1 with
// ix_errno 5 (held by another open) or 1.
int lock_byte(int os_fd, std::uint32_t offset, int mode);

// With take = 0 returns the OS descriptor of entry d. With take = 1 also takes
// the header lock (byte 0, waiting) in multi-user mode unless the entry was
// opened deny-write, exclusive or is a device. Returns the OS descriptor, or
// -1 with ix_errno.
int lock_file_header(int d, int take);

// Releases the header lock if entry d holds it.
void unlock_file_header(int d);

// Record lock at a byte offset of entry d: mode 0 unlock, 1 lock (never
// waits), 2 test (lock and release). Returns 0, or -1 with ix_errno 5 (held by
// another process, or already by this process through any open), 18 (lock
// table full) or 1.
int lock_record_region(int d, std::uint32_t offset, int mode);

// Drops every lock-table entry of a file (its descriptor is going away).
void lock_forget_file(const void* file);

}  // namespace tessel
