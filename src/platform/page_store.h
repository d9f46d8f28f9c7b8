// In-memory pages of files that one open holds alone.
//
// A file opened for exclusive bulk update is read and written by nobody but
// the one open that holds it, so its bytes need not reach the operating
// system at every transfer. The page store keeps such a file's 4096-byte
// pages in memory, serves reads and takes writes there, and writes dirty
// pages back when it needs room, when the file is committed, sized by
// another open, or closed. The engine above sees the same bytes and the same
// results as with direct transfers:
//
//   1. A read returns exactly the bytes the file holds after every earlier
//      write of this process, and stops at the file's logical end (the
//      larger of its size on disk and the end of the furthest write).
//   2. Space for growth is reserved on the device when a write reaches it
//      (fallocate, keeping the size; 1 MiB ahead at a time, given back when
//      the store is removed), so a full device shows at the write, not at
//      the late write-back. Where the file system cannot reserve, a full
//      device shows at the write-back, as a failed close or commit.
//   3. The first write into the first 512 bytes after the store is attached
//      goes to the file at once: the file header, with its count of users,
//      is there, so a crash leaves a file that shows it was in use.
//   4. Write-back writes runs of adjacent dirty pages with one call each,
//      page 0 last, and never past the logical end, and starts the device
//      write of each run at once (sync_file_range), so that the commit
//      before a file takes another's place finds little left to wait for.
//      A failed write-back keeps the pages dirty and fails the operation
//      that needed it.
//
// Memory is bounded: all stores share page_limit pages, taken from the system
// 2 MiB at a time as needed (huge pages where it gives them) and handed on
// least recently used first.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace tessel::page_store {

constexpr std::size_t kPageSize = 4096;
// Pages all stores together may hold: 10240 (40 MiB), so that a process
// that holds files this way stays below 64 MiB. Tests set it lower.
extern std::size_t page_limit;

// Attaches a store to fd (an open regular file, read-write). 1 on success,
// 0 when fd cannot have one (nothing changes then).
int attach(int fd);
// Whether fd has a store.
bool attached(int fd);
// Writes every dirty page of fd back. 0, or -1 with errno.
int flush(int fd);
// Writes every dirty page back and removes the store; fd then goes straight
// to the file again. 0, or -1 with errno (the store is removed all the same).
int detach(int fd);

// Transfers with the results of pread and pwrite as os_file gives them:
// bytes read (fewer at the logical end) or -1; bytes written (fewer when the
// device is full, errno ENOSPC) or -1.
long read(int fd, void* buf, std::size_t n, off_t offset);
long write(int fd, const void* buf, std::size_t n, off_t offset);
// Logical size of fd's file.
long long size(int fd);
// Reserves device space for fd's file up to byte end (as the writes do, see
// 2. above), so that later writes below end cannot find the device full.
// 0, or -1 with errno: ENOSPC (or what the device said) when the space is
// not there, EFBIG past the process's file-size limit. A file system that
// cannot reserve gives 0.
int reserve_to(int fd, std::uint64_t end);
// Sets the file's size to length, in memory and on disk: pages past it are
// dropped unwritten, the rest of the page at length is zeroed.
// 0, or -1 with errno.
int truncate(int fd, std::uint64_t length);

}  // namespace tessel::page_store
