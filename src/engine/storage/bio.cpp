// Block input/output: positions per descriptor, transfers through the cache
// or straight to the file, and the segment mapping of engine addresses.
#include "engine/storage/bio.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "engine/storage/errors.h"
#include "engine/storage/fcb.h"
#include "engine/storage/cache.h"
#include "engine/storage/phys.h"
#include "platform/os_file.h"

namespace tessel {

namespace {

// Every descriptor keeps its own position here, cached or not, and all
// transfers are positioned: a transfer is one system call, and two entries
// that share an operating-system descriptor cannot move each other's place.
std::vector<std::uint32_t> positions;    // by descriptor: the current position
std::vector<std::uint16_t> lock_bits;    // by descriptor: mode AND 0x700 at open

// Sizes the per-descriptor tables to the descriptor table.
void ensure_tables() {
    if (positions.size() < static_cast<std::size_t>(desc_count)) {
        positions.resize(desc_count, 0);
        lock_bits.resize(desc_count, 0);
    }
}

// The entry of d when it is in use, with the per-descriptor tables ready.
DescEntry* entry_of(int d) {
    DescEntry* e = phys_entry(d);
    if (e != nullptr) ensure_tables();
    return e;
}

bool cached(const DescEntry* e) {
    return cache_buffer_count() > 0 && !(e->flags & (DESC_UNCACHED | DESC_HELD));
}

// The scan window: while a walk reads one descriptor front to back, its
// reads are served from one large read of the file. Only for a file that no
// one changes meanwhile: this process writes nothing to it and others are
// held off (the window would not see their writes).
// A read that goes on past the window (a little way) doubles the next window,
// up to kScanBytes; any other miss falls back to kScanFirst, so that a walk
// that jumps about does not read far past each place it reads.
constexpr std::uint32_t kScanBytes = 256 * 1024;
constexpr std::uint32_t kScanFirst = 8 * 1024;
constexpr std::uint32_t kScanAlign = 4096;
std::uint32_t scan_fill = kScanFirst;
int scan_d = -1;
std::vector<std::uint8_t> scan_buffer;
std::uint64_t scan_start = 0;
std::size_t scan_length = 0;
// A filled window (bio_window_fill) serves only the reads that lie wholly
// inside it; every other read of the descriptor takes the usual way.
bool scan_fixed = false;

long scan_read(int d, const DescEntry* e, std::uint8_t* out, std::uint32_t n) {
    const std::uint64_t p = positions[d];
    if (p < scan_start || p + n > scan_start + scan_length) {
        if (n > kScanBytes - kScanAlign) {
            long got = os_pread(e->os_fd, out, n, static_cast<off_t>(p));
            if (got > 0) positions[d] += static_cast<std::uint32_t>(got);
            return got;
        }
        const std::uint64_t end = scan_start + scan_length;
        const bool onward = scan_length > 0 && p >= scan_start && p < end + kScanBytes;
        scan_fill = onward ? std::min(scan_fill * 2, kScanBytes) : kScanFirst;
        scan_start = p - p % kScanAlign;
        // The window always holds the whole read.
        while (scan_start + scan_fill < p + n) scan_fill *= 2;
        scan_buffer.resize(std::max<std::size_t>(scan_buffer.size(), scan_fill));
        scan_length = 0;
        long got = os_pread(e->os_fd, scan_buffer.data(), scan_fill, static_cast<off_t>(scan_start));
        if (got < 0) return -1;
        scan_length = static_cast<std::size_t>(got);
    }
    const std::uint64_t end = scan_start + scan_length;
    const std::uint32_t take = p >= end ? 0 : static_cast<std::uint32_t>(std::min<std::uint64_t>(n, end - p));
    std::memcpy(out, scan_buffer.data() + (p - scan_start), take);
    positions[d] += take;
    return take;
}

int bad_descriptor() {
    errno = EBADF;
    return -1;
}

long read_cached(int d, const DescEntry* e, std::uint8_t* out, std::uint32_t n) {
    std::uint64_t p = positions[d];
    std::uint32_t done = 0;
    while (done < n) {
        std::uint32_t b = static_cast<std::uint32_t>(p / kBlockSize);
        std::uint32_t o = static_cast<std::uint32_t>(p % kBlockSize);
        std::uint32_t chunk = kBlockSize - o < n - done ? kBlockSize - o : n - done;
        bool whole = o == 0 && chunk == kBlockSize;
        CacheBuffer* x = whole ? cache_get(d, b, 1, 0)
                               : cache_get(d, b, phys_single_user ? 1 : 0, phys_single_user ? 1 : 0);
        // A dirty block of another file that could not be written back is
        // lost data: the transfer that needed its buffer fails.
        if (x == nullptr && cache_error != 0) return -1;
        if (x != nullptr) {
            std::memcpy(out + done, x->data + o, chunk);
            done += chunk;
            p += chunk;
            continue;
        }
        long got = os_pread(e->os_fd, out + done, chunk, static_cast<off_t>(p));
        if (got < 0) return -1;
        done += static_cast<std::uint32_t>(got);
        p += static_cast<std::uint64_t>(got);
        if (static_cast<std::uint32_t>(got) < chunk) break;   // end of file
    }
    positions[d] = static_cast<std::uint32_t>(p);
    return done;
}

// Writes a chunk straight to the file. Returns bytes written or -1.
long write_direct(int fd, const std::uint8_t* in, std::uint32_t n, std::uint64_t at) {
    cache_forget_read_ahead();
    return os_pwrite(fd, in, n, static_cast<off_t>(at));
}

long write_cached(int d, const DescEntry* e, const std::uint8_t* in, std::uint32_t n) {
    std::uint64_t p = positions[d];
    std::uint32_t done = 0;
    bool bulk = (lock_bits[d] & OM_BULK) != 0;
    bool behind = phys_single_user;
    long result = -2;
    while (done < n) {
        std::uint32_t b = static_cast<std::uint32_t>(p / kBlockSize);
        std::uint32_t o = static_cast<std::uint32_t>(p % kBlockSize);
        std::uint32_t chunk = kBlockSize - o < n - done ? kBlockSize - o : n - done;
        bool partial = chunk < kBlockSize;
        CacheBuffer* x = cache_get(d, b, bulk && behind ? 2 : 0, 0);
        if (x == nullptr && cache_error == 1) return -1;
        if (x == nullptr && cache_error == 2) break;   // device full: the write comes back short
        long got = chunk;
        if (x != nullptr) {
            std::memcpy(x->data + o, in + done, chunk);
            if (partial && !behind) {
                if (!x->dirty) got = write_direct(e->os_fd, in + done, chunk, p);
            } else {
                // A block that already holds deferred bytes stays deferred:
                // writing only this chunk through would lose the rest.
                if (bulk) x->dirty = 1;
                if (!x->dirty) got = write_direct(e->os_fd, in + done, chunk, p);
            }
            // When the write-through failed, the cached copy is ahead of
            // the file: drop it.
            if (got != static_cast<long>(chunk)) cache_discard(x);
        } else {
            got = write_direct(e->os_fd, in + done, chunk, p);
        }
        if (got < 0) {
            result = -1;
            break;
        }
        done += static_cast<std::uint32_t>(got);
        p += static_cast<std::uint64_t>(got);
        if (static_cast<std::uint32_t>(got) < chunk) break;
    }
    positions[d] = static_cast<std::uint32_t>(p);
    return result == -1 ? -1 : static_cast<long>(done);
}

}  // namespace

std::uint16_t bio_lock_bits(int d) {
    if (d < 0 || static_cast<std::size_t>(d) >= lock_bits.size()) return 0;
    return lock_bits[d];
}

int bio_open(const char* path, std::uint16_t mode) {
    if (!phys_init()) return -1;
    if (!cache_ready()) {
        if (!cache_init()) return -1;
    }
    ensure_tables();
    if (!phys_single_user && (mode & OM_LOCKMODE) == OM_BULK) mode &= static_cast<std::uint16_t>(~OM_BULK);
    int d = phys_open(path, mode);
    if (d < 0) return -1;
    positions[d] = 0;
    lock_bits[d] = mode & OM_LOCKMODE;
    return d;
}

int bio_close(int d) {
    DescEntry* e = entry_of(d);
    if (e == nullptr) return 1;
    int fd = e->os_fd;
    if (d == scan_d) bio_scan_window(-1);
    int ok = cache_drop_file(fd);
    cache_clear_stamp(fd);
    cache_forget_read_ahead_of(fd);
    if (!phys_close(d)) ok = 0;
    lock_bits[d] = 0;
    positions[d] = 0;
    return ok;
}

long bio_seek(int d, std::uint32_t offset) {
    DescEntry* e = entry_of(d);
    if (e == nullptr) return bad_descriptor();
    positions[d] = offset;
    return offset;
}

long bio_read(int d, void* buf, std::uint32_t n) {
    DescEntry* e = entry_of(d);
    if (e == nullptr) return bad_descriptor();
    if (d == scan_d) {
        if (!scan_fixed) return scan_read(d, e, static_cast<std::uint8_t*>(buf), n);
        const std::uint64_t p = positions[d];
        if (p >= scan_start && p + n <= scan_start + scan_length) {
            std::memcpy(buf, scan_buffer.data() + (p - scan_start), n);
            positions[d] += n;
            return n;
        }
    }
    if (cached(e)) return read_cached(d, e, static_cast<std::uint8_t*>(buf), n);
    long got = os_pread(e->os_fd, buf, n, static_cast<off_t>(positions[d]));
    if (got > 0) positions[d] += static_cast<std::uint32_t>(got);
    return got;
}

long bio_write(int d, const void* buf, std::uint32_t n) {
    DescEntry* e = entry_of(d);
    if (e == nullptr) return bad_descriptor();
    if (d == scan_d) scan_length = 0;
    if (cached(e)) return write_cached(d, e, static_cast<const std::uint8_t*>(buf), n);
    long put = write_direct(e->os_fd, static_cast<const std::uint8_t*>(buf), n, positions[d]);
    if (put > 0) positions[d] += static_cast<std::uint32_t>(put);
    return put;
}

void bio_scan_window(int d) {
    scan_d = d;
    scan_fixed = false;
    scan_fill = kScanFirst;
    scan_start = 0;
    scan_length = 0;
    if (d < 0) std::vector<std::uint8_t>().swap(scan_buffer);
}

int bio_window_fill(int d, std::uint32_t offset, std::uint32_t n) {
    DescEntry* e = entry_of(d);
    if (e == nullptr) return 0;
    scan_d = d;
    scan_fixed = true;
    scan_start = offset;
    scan_length = 0;
    if (scan_buffer.size() < n) scan_buffer.resize(n);
    const long got = os_pread(e->os_fd, scan_buffer.data(), n, static_cast<off_t>(offset));
    if (got < 0) return 0;
    scan_length = static_cast<std::size_t>(got);
    return 1;
}

bool bio_sole_open(int d) {
    const DescEntry* e = entry_of(d);
    return e != nullptr && e->name != nullptr && e->name->users == 1;
}

void bio_flush_all(int flags) {
    cache_flush(flags & 1);
    if (!(flags & 2)) phys_commit_all(flags != 0);
}

void bio_set_cached(int d, int on) {
    DescEntry* e = entry_of(d);
    if (e == nullptr) return;
    if (on) {
        e->flags &= ~DESC_UNCACHED;
        return;
    }
    // Blocks cached so far would go stale once transfers bypass the cache.
    if (!(e->flags & DESC_UNCACHED) && cache_buffer_count() > 0) cache_drop_file(e->os_fd);
    e->flags |= DESC_UNCACHED;
}

int seg_desc(const FCB& f, int kind, unsigned n) {
    if (f.version != 4) return f.data_fd;
    if (kind == SEG_DATA) {
        if (n == 0) return f.data_fd;
        return n < f.data_segments.size() ? f.data_segments[n] : -1;
    }
    if (kind == SEG_INDEX) return n < f.index_segments.size() ? f.index_segments[n] : -1;
    return -1;
}

int read_at(int d, void* buf, std::uint32_t offset, std::uint32_t n) {
    if (bio_seek(d, offset) < 0) return ix_fail(IX_IO);
    long r = bio_read(d, buf, n);
    if (r < 0) return ix_fail(IX_IO);
    if (static_cast<std::uint32_t>(r) < n) return ix_broken(9);
    return 1;
}

int write_at(int d, const void* buf, std::uint32_t offset, std::uint32_t n) {
    if (bio_seek(d, offset) < 0) return ix_fail(IX_IO);
    long r = bio_write(d, buf, n);
    if (r < 0) return ix_fail(IX_IO);
    if (static_cast<std::uint32_t>(r) < n) return ix_fail(IX_DISKFULL);
    return 1;
}

int bio_truncate(int d, std::uint32_t length) {
    DescEntry* e = entry_of(d);
    if (e == nullptr) return bad_descriptor() + 1;
    if (d == scan_d) scan_length = 0;
    cache_discard_from(e->os_fd, (length + kBlockSize - 1) / kBlockSize);
    return os_truncate(e->os_fd, static_cast<off_t>(length)) == 0;
}

int bio_reserve(int d, std::uint64_t end) {
    DescEntry* e = entry_of(d);
    if (e == nullptr) return ix_fail(IX_IO);
    if (os_reserve(e->os_fd, static_cast<off_t>(end)) == 0) return 1;
    const bool full = errno == ENOSPC || errno == EDQUOT || errno == EFBIG;
    return ix_fail(full ? IX_DISKFULL : IX_IO);
}

long long bio_device_room(int d) {
    DescEntry* e = entry_of(d);
    if (e == nullptr) return -1;
    return os_device_room(e->os_fd);
}

int read_address(const FCB& f, int kind, FileAddress a, void* buf, std::uint32_t n) {
    int d = seg_desc(f, kind, a.segment);
    if (d < 0) return ix_broken(9);
    return read_at(d, buf, a.offset, n);
}

int write_address(const FCB& f, int kind, FileAddress a, const void* buf, std::uint32_t n) {
    int d = seg_desc(f, kind, a.segment);
    if (d < 0) return ix_broken(9);
    return write_at(d, buf, a.offset, n);
}

std::uint32_t seg_size_for(std::int64_t configured, int node_size) {
    if (node_size <= 0) node_size = kBlockSize;
    std::int64_t v = configured - configured % node_size;
    if (configured < 0 && configured % node_size != 0) v -= node_size;
    if (v == 0 || v > static_cast<std::int64_t>(kMaxSegSize)) return kMaxSegSize;
    if (v < static_cast<std::int64_t>(kMinSegSize)) return kMinSegSize;
    return static_cast<std::uint32_t>(v);
}

}  // namespace tessel
