// Reads of a shared file's first page through a shared mapping.
//
// Every operation on a file opened shared reads the file header again, so
// that it sees what other processes changed. That header lies in the first
// page of the file; a shared mapping of that page shows the file's current
// bytes (the page cache is one for mappings and for reads and writes of any
// process), so reading it needs no system call.
//
//   1. Only a regular file of at least kHeadSize bytes on a local file system
//      is mapped; on network file systems a mapping may lag behind other
//      machines' writes, so those files are always read.
//   2. Only reads that lie wholly within the first kHeadSize bytes are served
//      from the mapping; all writes go to the file.
//   3. A file that someone else cuts short while it is mapped never crashes
//      a read: cut to nothing, the next mapped read faults, the fault is
//      caught, the mapping dropped and the file read instead; cut inside the
//      page, the bytes past the new end read as zero bytes, as the page now
//      holds them.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace tessel::head_map {

constexpr std::size_t kHeadSize = 4096;

// Maps the first page of fd when rule 1 allows. 1 mapped, 0 not.
int attach(int fd);
// Drops the mapping of fd, if any.
void detach(int fd);
// Copies n bytes at offset from the mapping. Returns n, or -1 when the
// request cannot be served from it (the caller reads the file instead).
long read(int fd, void* buf, std::size_t n, off_t offset);

}  // namespace tessel::head_map
