// Placeholder bodies until the storage layer lands: every operation fails
// with ix_errno 1.
#include "engine/file/engine.h"
#include "engine/file/errors.h"
#include "engine/file/fcb.h"
#include "engine/storage/bio.h"
#include "engine/storage/cache.h"
#include "engine/storage/lock.h"
#include "engine/storage/phys.h"
#include "platform/os_file.h"

namespace tessel {

int phys_max_files = 128;
// Null table and count 0 belong together: phys_open adds no entry, so phys_entry answers nullptr
// for every descriptor.
DescEntry* desc_table = nullptr;
int desc_count = 0;
bool phys_single_user = false;
// ix_fail records the error and evaluates to 0, so one return gives the caller both the failure
// result and the code.
int phys_init() { return ix_fail(IX_IO); }
// Index 0 is a valid descriptor, so the 0 from ix_fail can't signal failure here; the error is set
// first and -1 returned on its own.
int phys_open(const char*, std::uint16_t) { ix_fail(IX_IO); return -1; }
void phys_close(int) {}
int phys_remove(const char*) { return ix_fail(IX_IO); }
void phys_commit_all(int) {}
DescEntry* phys_entry(int) { return nullptr; }

LockEntry lock_table[kLockTableSize];
// Stays 0, since the lock calls below fail or do nothing and leave lock_table untouched.
int lock_count = 0;
int lock_byte(int, std::uint32_t, int) { ix_fail(IX_IO); return -1; }
int lock_file_header(int, int) { ix_fail(IX_IO); return -1; }
void unlock_file_header(int) {}
int lock_record_region(int, std::uint32_t, int) { ix_fail(IX_IO); return -1; }
void lock_forget_file(const void*) {}

int cache_buffers_wanted = -1;
int cache_error = 0;
int cache_buffer_count() { return 0; }
// Stays false even after cache_init is called, in step with a buffer count of 0 and a cache_get
// that yields nullptr.
bool cache_ready() { return false; }
int cache_init() { return ix_fail(IX_IO); }
CacheBuffer* cache_get(int, std::uint32_t, int, int) { return nullptr; }
long cache_write_back(CacheBuffer*) { return -1; }
void cache_check_stamp(int, std::uint32_t) {}
void cache_set_stamp(int, std::uint32_t) {}
void cache_rename(int, int) {}
void cache_clear_stamp(int) {}
int cache_drop_file(int) { return 0; }
void cache_flush(int) {}
long cache_read_ahead(int, void*, std::uint32_t, std::uint32_t) { return -1; }
void cache_forget_read_ahead() {}
void cache_forget_read_ahead_of(int) {}

int bio_open(const char*, std::uint16_t) { ix_fail(IX_IO); return -1; }
int bio_close(int) { return 0; }
// Seek, read and write signal failure by -1 alone; ix_errno keeps its earlier value.
long bio_seek(int, std::uint32_t) { return -1; }
long bio_read(int, void*, std::uint32_t) { return -1; }
long bio_write(int, const void*, std::uint32_t) { return -1; }
void bio_flush_all(int) {}
void bio_set_cached(int, int) {}
int seg_desc(const FCB&, int, unsigned) { return -1; }
// From here to write_address failure is 0 with ix_errno set, not the -1 of bio_read and bio_write,
// so a test for a negative result would miss it.
int read_at(int, void*, std::uint32_t, std::uint32_t) { return ix_fail(IX_IO); }
int write_at(int, const void*, std::uint32_t, std::uint32_t) { return ix_fail(IX_IO); }
int read_address(const FCB&, int, FileAddress, void*, std::uint32_t) { return ix_fail(IX_IO); }
int write_address(const FCB&, int, FileAddress, const void*, std::uint32_t) { return ix_fail(IX_IO); }
std::uint32_t seg_size_for(std::int64_t, int) { return kMaxSegSize; }
std::uint16_t bio_lock_bits(int) { return 0; }

bool ix_initialised = false;
// Pointer and size change together or not at all: ix_grow_buffers fails without touching either
// pair.
std::uint8_t* ix_record_buffer = nullptr;
std::size_t ix_record_buffer_size = 0;
std::uint8_t* ix_compress_buffer = nullptr;
std::size_t ix_compress_buffer_size = 0;
int ix_locks_per_file = 10;
int ix_init() { return ix_fail(IX_IO); }
void ix_shutdown() {}
int ix_grow_buffers(std::size_t) { return ix_fail(IX_IO); }

PlatformFaults platform_faults;
// Assigning a fresh object puts every member back to its initial value, including any added later.
void platform_reset_faults() { platform_faults = PlatformFaults{}; }

}  // namespace tessel
