// Block buffer cache: recently used 512-byte blocks of segment files, shared
// by all open files of the process. Lookup by hash chain (211 chains keyed by
// OS descriptor and block), replacement of the least recently used buffer.
// In multi-user mode the cache is write-through; blocks are held back (dirty)
// only in single-user mode for bulk-mode files and for files opened for
// exclusive bulk update (0x600). Another process's changes are noticed through
// the file header's update counter (the stamp).
#pragma once

#include <cstdint>

namespace tessel {

constexpr int kCacheChains = 211;
constexpr int kCacheMaxBuffers = 254;
constexpr int kCacheDefaultBuffers = 32;
constexpr int kReadAheadSize = 2048;

struct CacheBuffer {
    std::uint8_t* data = nullptr;  // 512 bytes
    std::uint32_t block = 0;
    int os_fd = -1;                // -1: empty
    int older = -1, newer = -1;    // recency list (toward tail / toward head)
    int chain_prev = -1, chain_next = -1;
    std::uint8_t dirty = 0;
};

// Buffers wanted: -2 (the default) takes the buffers setting (T_BUFFERS as
// the front end read it); any other value below 0 means 32; above 254 becomes 254;
// 0 means no cache. Read when the cache is set up (first bio_open).
constexpr int kBuffersFromConfig = -2;
extern int cache_buffers_wanted;

// Number of buffers of the cache (0 before it is set up or when disabled).
int cache_buffer_count();
// 1 once the cache has been set up (by the first bio_open).
bool cache_ready();
// Sets the cache up; returns 1, or 0 with ix_errno 14.
int cache_init();

// Error of the last cache_get: 0 none, 1 a write-back or read failed, 2 a
// write-back wrote nothing (device full).
extern int cache_error;

// Returns the buffer of block b of descriptor d, or nullptr. load 0: only a
// cached block; 1: a missing block is read from the file (nullptr at end of
// file); 2: as 1, and a block the file does not have yet is still handed out
// (bytes beyond the end of the file are zero). readahead: read 2048 bytes
// ahead when loading (single-user mode only).
CacheBuffer* cache_get(int d, std::uint32_t b, int load, int readahead);

// Empties buffer x without writing it.
void cache_discard(CacheBuffer* x);

// Writes buffer x back (with up to three following consecutive dirty blocks
// of the same file in one write). Returns the bytes written, or -1.
long cache_write_back(CacheBuffer* x);

// Called after the header was read: when the update counter differs from the
// stamp of the file, every cached block of the file is dropped (unwritten).
void cache_check_stamp(int d, std::uint32_t update_counter);
// Called after the header was written, so that this process keeps its blocks.
void cache_set_stamp(int d, std::uint32_t update_counter);
// Moves every block and the stamp of one OS descriptor to another.
void cache_rename(int old_os_fd, int new_os_fd);
// Clears the stamp of an OS descriptor.
void cache_clear_stamp(int os_fd);

// Writes back (if dirty) and empties every buffer of an OS descriptor.
// Returns 1, or 0 when a write-back failed.
int cache_drop_file(int os_fd);
// Empties every buffer of an OS descriptor from block `first` on, unwritten
// (the file is cut there).
void cache_discard_from(int os_fd, std::uint32_t first);
// Writes back every dirty buffer (all = 1) or those of files not in exclusive
// bulk mode (all = 0).
void cache_flush(int all);

// Read-ahead buffer: reads n bytes at offset p through the 2048-byte
// read-ahead buffer. Returns bytes read or -1.
long cache_read_ahead(int os_fd, void* buf, std::uint32_t n, std::uint32_t p);
// Marks the read-ahead buffer empty (every write that reaches a file).
void cache_forget_read_ahead();
// Empties the read-ahead buffer if it holds data of os_fd.
void cache_forget_read_ahead_of(int os_fd);

}  // namespace tessel
