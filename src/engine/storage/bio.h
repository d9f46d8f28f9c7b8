// Block input/output: byte-addressed reads and writes on segment files
// through the block cache (or around it), per-descriptor positions, and the
// mapping of an engine file address (segment kind, segment number, offset) to
// a descriptor.
#pragma once

#include <cstdint>

#include "support/byte_order.h"

namespace tessel {

struct FCB;

constexpr std::uint32_t kMaxSegSize = 2147482623;   // 0x7FFFFBFF
constexpr std::uint32_t kMinSegSize = 74240;        // 145 blocks

// Opens a segment file (see phys_open for the codes). Sets the cache up on
// first use. In multi-user mode bulk mode alone (lock bits 0x400) becomes a
// plain shared open. Returns the descriptor or -1.
int bio_open(const char* path, std::uint16_t mode);
// Writes back the file's dirty blocks, empties them and closes the entry.
// Returns 1; 0 when a dirty block could not be written.
int bio_close(int d);
// Sets the position of d. Returns the offset or -1.
long bio_seek(int d, std::uint32_t offset);
// Reads n bytes at the position. Returns bytes read (fewer at end of file)
// or -1.
long bio_read(int d, void* buf, std::uint32_t n);
// Writes n bytes at the position. Returns bytes written (fewer when the
// device is full) or -1.
long bio_write(int d, const void* buf, std::uint32_t n);
// flags bit 0: write back every dirty block and commit everything; bit 1: do
// not commit. Without bit 0 the blocks of exclusive bulk files stay deferred.
void bio_flush_all(int flags);
// on = 0: d bypasses the cache (its cached blocks are written back and
// dropped); on = 1: d goes through the cache again.
void bio_set_cached(int d, int on);

// Serves the reads of d (d < 0: of none) from one large read window, for a
// walk that reads it front to back while nothing writes to the file: not this
// process (a write empties the window) and no other (the file is held against
// writers). One descriptor at a time; bio_close ends it.
void bio_scan_window(int d);
// Reads n bytes of d at offset (fewer at the end of the file) into the window
// and serves from it the reads of d that lie wholly inside it; other reads
// of d take the usual way. For reads that nothing can change meanwhile: no
// write of this process, and others held off by the header lock. Ends as
// bio_scan_window does. Returns 1, or 0 when the read failed (the window is
// then empty).
int bio_window_fill(int d, std::uint32_t offset, std::uint32_t n);
// Whether d is the only open of its file in this process (no other open
// could hold changes of it in the block cache).
bool bio_sole_open(int d);

// Descriptor of segment n of kind (255 data, 254 index) of an open file:
// always the data descriptor for versions 2 and 3. Returns -1 when the
// segment does not exist in f.
int seg_desc(const FCB& f, int kind, unsigned n);

// Reads exactly n bytes at offset. Returns 1, or 0 with ix_errno 1 (seek or
// read failed) or 6 "Broken file" with ix_broken_code 9 (fewer bytes).
int read_at(int d, void* buf, std::uint32_t offset, std::uint32_t n);
// Writes exactly n bytes at offset. Returns 1, or 0 with ix_errno 1 (seek or
// write failed) or 10 "Disk full" (fewer bytes written).
int write_at(int d, const void* buf, std::uint32_t offset, std::uint32_t n);

// The same at an engine address of an open file (seg_desc, then read_at or
// write_at). A segment the file does not have is broken file code 9.
int read_address(const FCB& f, int kind, FileAddress a, void* buf, std::uint32_t n);
int write_address(const FCB& f, int kind, FileAddress a, const void* buf, std::uint32_t n);

// Segment size of a new version-4 file from T_SEG_SIZE and the node size:
// rounded down to a multiple of the node size, 0 or above 2147482623 gives
// 2147482623, below 74240 gives 74240.
std::uint32_t seg_size_for(std::int64_t configured, int node_size);

// Cuts the file of d to length bytes (its cached blocks past it dropped
// unwritten). Returns 1, or 0 with errno.
int bio_truncate(int d, std::uint32_t length);
// Reserves device space up to byte end for a file held in memory for
// exclusive bulk update (os_reserve). Returns 1, or 0 with ix_errno 10
// (Disk full; ix_full_reason EFBIG past the file-size limit) or 1.
int bio_reserve(int d, std::uint64_t end);
// Bytes free on the device of d's file for an unprivileged writer, or -1
// when it cannot be told.
long long bio_device_room(int d);
// Lock bits (mode AND 0x700) recorded for d at open.
std::uint16_t bio_lock_bits(int d);

}  // namespace tessel
