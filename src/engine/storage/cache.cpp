// Block buffer cache: 512-byte blocks keyed by (OS descriptor, block number),
// a recency list from the most recently used buffer (head) to the least
// (tail), 211 hash chains, per-file stamps (the header's update counter last
// seen), and the 2048-byte read-ahead buffer that doubles as the staging area
// of coalesced write-back.
#include "engine/storage/cache.h"

#include <cstring>
#include <new>
#include <vector>

#include "engine/storage/errors.h"
#include "engine/storage/fcb.h"
#include "engine/storage/bio.h"
#include "engine/storage/phys.h"
#include "engine/storage/settings.h"
#include "platform/os_file.h"

namespace tessel {

// Keeps file blocks in a fixed array of buffers, so that repeated reads need no system call and
// changed blocks can reach the file later. cache_init builds the array and must succeed first;
// until then cache_get returns null. cache_get finds or loads a block, the caller changes its data
// and sets dirty itself, and the bytes go to the file when the buffer is evicted, flushed or
// dropped with its file. A buffer is on a hash chain only while it holds a block, but it keeps a
// place on the recency list even when empty. Emptied buffers are moved to the tail, where eviction
// takes its next victim.
int cache_buffers_wanted = kBuffersFromConfig;
// Reset by each cache_get, so it must be read before the next call. After a null result, 0 means
// the block is just not cached and the caller may go to the file itself; 1 is a failed read or
// write-back, 2 a write-back that came out short.
int cache_error = 0;

namespace {

constexpr int kChunkBuffers = 127;          // 65024 bytes of buffer data per chunk
constexpr int kCoalesceWindow = 15;         // followers searched for write-back
constexpr long kReadAheadNone = -100000;

bool ready = false;
int nbuf = 0;
CacheBuffer* bufs = nullptr;
int head = -1;   // most recently used
int tail = -1;   // least recently used
int chains[kCacheChains];

bool write_behind = false;   // single-user mode only
bool read_ahead_ok = false;  // single-user mode only

std::vector<std::uint32_t> stamps;        // by OS descriptor
std::vector<std::uint8_t> write_failed;   // by OS descriptor: a deferred block was lost

std::uint8_t ra_buf[kReadAheadSize];
int ra_fd = -1;
long ra_start = kReadAheadNone;
long ra_len = 0;

int chain_of(int fd, std::uint32_t b) {
    // The sum is taken in 64 bits so that a high block number cannot wrap. Descriptor 5 and block
    // 210 give 215 % 211 = chain 4; neighbouring blocks of one file fall into neighbouring chains.
    return static_cast<int>((static_cast<std::uint64_t>(static_cast<unsigned>(fd)) + b) % kCacheChains);
}

void list_unlink(int i) {
    CacheBuffer& x = bufs[i];
    if (x.newer >= 0) bufs[x.newer].older = x.older; else head = x.older;
    if (x.older >= 0) bufs[x.older].newer = x.newer; else tail = x.newer;
    x.newer = x.older = -1;
}

void move_to_head(int i) {
    if (head == i) return;
    list_unlink(i);
    bufs[i].older = head;
    bufs[i].newer = -1;
    if (head >= 0) bufs[head].newer = i;
    head = i;
    if (tail < 0) tail = i;
}

void move_to_tail(int i) {
    if (tail == i) return;
    list_unlink(i);
    bufs[i].newer = tail;
    bufs[i].older = -1;
    if (tail >= 0) bufs[tail].older = i;
    tail = i;
    if (head < 0) head = i;
}

void chain_unlink(int i) {
    CacheBuffer& x = bufs[i];
    // An empty buffer is on no chain. For the others the chain is computed from os_fd and block,
    // so unlinking has to come before either field changes.
    if (x.os_fd < 0) return;
    if (x.chain_prev >= 0) bufs[x.chain_prev].chain_next = x.chain_next;
    else chains[chain_of(x.os_fd, x.block)] = x.chain_next;
    if (x.chain_next >= 0) bufs[x.chain_next].chain_prev = x.chain_prev;
    x.chain_prev = x.chain_next = -1;
}

void chain_link(int i) {
    CacheBuffer& x = bufs[i];
    int c = chain_of(x.os_fd, x.block);
    x.chain_prev = -1;
    x.chain_next = chains[c];
    if (chains[c] >= 0) bufs[chains[c]].chain_prev = i;
    chains[c] = i;
}

int lookup(int fd, std::uint32_t b) {
    for (int i = chains[chain_of(fd, b)]; i >= 0; i = bufs[i].chain_next)
        if (bufs[i].os_fd == fd && bufs[i].block == b) return i;
    return -1;
}

void make_empty(int i) {
    chain_unlink(i);
    bufs[i].os_fd = -1;
    bufs[i].block = 0;
    bufs[i].dirty = 0;
}

// The mark outlives the buffer that was lost: it stays until cache_drop_file reports it,
// cache_clear_stamp clears it or cache_rename moves it to the new descriptor.
void mark_failed(int fd) {
    if (fd < 0) return;
    if (static_cast<std::size_t>(fd) >= write_failed.size()) write_failed.resize(fd + 1, 0);
    write_failed[fd] = 1;
}

// The reference points into the vector, so a later call that grows the table for a higher
// descriptor invalidates it.
std::uint32_t& stamp_of(int fd) {
    if (static_cast<std::size_t>(fd) >= stamps.size()) stamps.resize(fd + 1, 0);
    return stamps[fd];
}

int os_fd_of(int d) {
    const DescEntry* e = phys_entry(d);
    return e != nullptr ? e->os_fd : -1;
}

// Lock bits of the file behind an OS descriptor (those of any open using it).
std::uint16_t lock_bits_of_fd(int fd) {
    for (int i = 0; i < desc_count; ++i)
        if (desc_table[i].os_fd == fd) return bio_lock_bits(i);
    return 0;
}

// Writes back buffer i; *wanted receives the bytes the write should move.
long write_back(int i, long* wanted) {
    // ra_buf is about to serve as the staging area, and the file is about to change, so the window
    // must not answer reads after this.
    cache_forget_read_ahead();
    CacheBuffer& x = bufs[i];
    std::uint32_t b = x.block;
    int fd = x.os_fd;
    int followers[3];
    int count = 0;
    // Up to three directly following dirty blocks join the write, and the first gap ends the run.
    // With block 10 in x, and 11 and 12 dirty among the next 15 newer buffers but 13 not, one
    // write moves 1536 bytes at offset 5120. Four blocks of 512 bytes just fill ra_buf.
    for (std::uint32_t c = b + 1; c <= b + 3; ++c) {
        int found = -1;
        int y = x.newer;
        for (int step = 0; step < kCoalesceWindow && y >= 0; ++step, y = bufs[y].newer) {
            if (bufs[y].dirty && bufs[y].os_fd == fd && bufs[y].block == c) {
                found = y;
                break;
            }
        }
        if (found < 0) break;
        followers[count++] = found;
    }
    off_t at = static_cast<off_t>(b) * kBlockSize;
    if (count == 0) {
        x.dirty = 0;
        *wanted = kBlockSize;
        return os_pwrite(fd, x.data, kBlockSize, at);
    }
    std::memcpy(ra_buf, x.data, kBlockSize);
    // The dirty marks are cleared before the result is known, so a failed write is not tried
    // again; write_back_checked records the loss for the file.
    x.dirty = 0;
    for (int k = 0; k < count; ++k) {
        std::memcpy(ra_buf + (k + 1) * kBlockSize, bufs[followers[k]].data, kBlockSize);
        bufs[followers[k]].dirty = 0;
    }
    *wanted = static_cast<long>(count + 1) * kBlockSize;
    return os_pwrite(fd, ra_buf, static_cast<std::size_t>(*wanted), at);
}

// Writes back buffer i; on failure the file is marked as having lost a
// block. Returns 0 ok, 1 error, 2 nothing (or too little) written.
int write_back_checked(int i) {
    int fd = bufs[i].os_fd;
    long wanted = 0;
    long r = write_back(i, &wanted);
    if (r == wanted) return 0;
    mark_failed(fd);
    return r < 0 ? 1 : 2;
}

}  // namespace

int cache_buffer_count() { return nbuf; }
bool cache_ready() { return ready; }

int cache_init() {
    if (ready) return 1;
    // A count of 0 is valid: the cache becomes ready without buffers, and bio sends all transfers
    // straight to the file. A negative count selects the default.
    int n = cache_buffers_wanted == kBuffersFromConfig ? engine_settings.buffers : cache_buffers_wanted;
    if (n < 0) n = kCacheDefaultBuffers;
    if (n > kCacheMaxBuffers) n = kCacheMaxBuffers;
    CacheBuffer* b = nullptr;
    if (n > 0) {
        b = new (std::nothrow) CacheBuffer[n];
        if (b == nullptr) return ix_fail(IX_NOMEM);
        for (int first = 0; first < n; first += kChunkBuffers) {
            int k = n - first < kChunkBuffers ? n - first : kChunkBuffers;
            auto* data = new (std::nothrow) std::uint8_t[static_cast<std::size_t>(k) * kBlockSize]();
            if (data == nullptr) {
                // Only the first buffer of each chunk holds a pointer that came from new[]; the
                // others point into the same chunk. The globals are still untouched here, so
                // cache_init can be called again after a failure.
                for (int j = 0; j < first; j += kChunkBuffers) delete[] b[j].data;
                delete[] b;
                return ix_fail(IX_NOMEM);
            }
            for (int j = 0; j < k; ++j) b[first + j].data = data + static_cast<std::size_t>(j) * kBlockSize;
        }
    }
    bufs = b;
    nbuf = n;
    for (int i = 0; i < n; ++i) {
        bufs[i].newer = i - 1;
        bufs[i].older = i + 1 < n ? i + 1 : -1;
    }
    head = n > 0 ? 0 : -1;
    tail = n - 1;
    for (int& c : chains) c = -1;
    write_behind = phys_single_user;
    read_ahead_ok = phys_single_user;
    ra_fd = -1;
    ra_start = kReadAheadNone;
    ready = true;
    return 1;
}

// load decides what happens on a miss: 0 returns null without reading, 1 accepts only a block that
// the file holds in full, 2 also accepts a short or absent one, filled up with zeros. The pointer
// stays good only until a later call reuses the buffer.
CacheBuffer* cache_get(int d, std::uint32_t b, int load, int readahead) {
    cache_error = 0;
    int fd = os_fd_of(d);
    if (nbuf == 0 || fd < 0) return nullptr;
    int i = lookup(fd, b);
    if (i >= 0) {
        bool shared = (bio_lock_bits(d) & OM_LOCKMODE & ~OM_BULK) == 0;
        // A dirty block 0 is returned as it is, since reading it again would overwrite bytes that
        // are not in the file yet.
        if (b > 0 || phys_single_user || !shared || bufs[i].dirty) {
            move_to_head(i);
            return &bufs[i];
        }
        // Block 0 of a shared file in multi-user mode: another process may
        // have changed the header, so it is read again into the same buffer.
        chain_unlink(i);
        // With os_fd at -1 the buffer counts as empty, so a failed read below cannot unlink it
        // from its chain a second time. This path reads the file even when load is 0.
        bufs[i].os_fd = -1;
    } else {
        if (load == 0) return nullptr;
        i = tail;
        // The victim may belong to another file than d, so the error reported here can concern a
        // file the caller never named.
        if (bufs[i].dirty) {
            int rc = write_back_checked(i);
            if (rc != 0) {
                make_empty(i);
                cache_error = rc;
                return nullptr;
            }
        }
        // The old key goes before the read overwrites the data; otherwise a lookup could find the
        // old block number with foreign bytes.
        make_empty(i);
    }
    off_t at = static_cast<off_t>(b) * kBlockSize;
    long got = readahead && read_ahead_ok ? cache_read_ahead(fd, bufs[i].data, kBlockSize, static_cast<std::uint32_t>(at))
                                          : os_pread(fd, bufs[i].data, kBlockSize, at);
    if (got < 0) {
        make_empty(i);
        move_to_tail(i);
        cache_error = 1;
        return nullptr;
    }
    // cache_error stays 0 here, which lets read_cached fetch the partial last block directly from
    // the file.
    if (got < kBlockSize && load < 2) {
        make_empty(i);
        move_to_tail(i);
        return nullptr;
    }
    // If the file ends 100 bytes into the block, the other 412 are zeroed, so no bytes of the
    // buffer's former block remain.
    if (got < kBlockSize) std::memset(bufs[i].data + got, 0, kBlockSize - static_cast<std::size_t>(got));
    bufs[i].os_fd = fd;
    bufs[i].block = b;
    bufs[i].dirty = 0;
    chain_link(i);
    move_to_head(i);
    return &bufs[i];
}

// Writes the buffer whether or not it is dirty. The result is the byte count of the whole write,
// so it can exceed 512 when followers went along.
long cache_write_back(CacheBuffer* x) {
    if (x == nullptr || bufs == nullptr || x < bufs || x >= bufs + nbuf || x->os_fd < 0) return -1;
    long wanted = 0;
    return write_back(static_cast<int>(x - bufs), &wanted);
}

// Empties the buffer without writing it back; deferred bytes in it are gone.
void cache_discard(CacheBuffer* x) {
    if (x == nullptr || bufs == nullptr || x < bufs || x >= bufs + nbuf) return;
    int i = static_cast<int>(x - bufs);
    make_empty(i);
    move_to_tail(i);
}

void cache_check_stamp(int d, std::uint32_t update_counter) {
    int fd = os_fd_of(d);
    if (fd < 0) return;
    std::uint32_t& s = stamp_of(fd);
    if (s == update_counter) return;
    // Buffers are moved only after the walk, because move_to_tail rewrites the links that the walk
    // follows.
    std::vector<int> dropped;
    for (int i = tail; i >= 0; i = bufs[i].newer) {
        if (bufs[i].os_fd == fd) {
            make_empty(i);
            dropped.push_back(i);
        }
    }
    for (int i : dropped) move_to_tail(i);
    cache_forget_read_ahead();
    s = update_counter;
}

void cache_set_stamp(int d, std::uint32_t update_counter) {
    int fd = os_fd_of(d);
    if (fd >= 0) stamp_of(fd) = update_counter;
}

void cache_clear_stamp(int os_fd) {
    if (os_fd >= 0 && static_cast<std::size_t>(os_fd) < stamps.size()) stamps[os_fd] = 0;
    if (os_fd >= 0 && static_cast<std::size_t>(os_fd) < write_failed.size()) write_failed[os_fd] = 0;
}

void cache_rename(int old_os_fd, int new_os_fd) {
    if (old_os_fd < 0 || new_os_fd < 0 || old_os_fd == new_os_fd) return;
    for (int i = 0; i < nbuf; ++i) {
        if (bufs[i].os_fd != old_os_fd) continue;
        // The chain depends on the descriptor, so each buffer is unlinked under the old one and
        // linked again under the new one. Dirty marks and recency stay as they are.
        chain_unlink(i);
        bufs[i].os_fd = new_os_fd;
        chain_link(i);
    }
    // Copied by value, as stamp_of for the new descriptor may resize the table.
    std::uint32_t s = stamp_of(old_os_fd);
    stamp_of(old_os_fd) = 0;
    stamp_of(new_os_fd) = s;
    if (static_cast<std::size_t>(old_os_fd) < write_failed.size() && write_failed[old_os_fd]) {
        write_failed[old_os_fd] = 0;
        mark_failed(new_os_fd);
    }
    if (ra_fd == old_os_fd) ra_fd = new_os_fd;
}

int cache_drop_file(int os_fd) {
    int ok = 1;
    if (os_fd < 0) return ok;
    std::vector<int> dropped;
    for (int i = tail; i >= 0; i = bufs[i].newer) {
        if (bufs[i].os_fd != os_fd) continue;
        // A failed write-back does not stop the walk: the file's other blocks are still written
        // and every buffer is emptied.
        if (bufs[i].dirty && write_back_checked(i) != 0) ok = 0;
        make_empty(i);
        dropped.push_back(i);
    }
    for (int i : dropped) move_to_tail(i);
    // Also catches blocks lost earlier, during an eviction or a flush whose result was not
    // returned to anyone, so closing the file still returns 0.
    if (static_cast<std::size_t>(os_fd) < write_failed.size() && write_failed[os_fd]) {
        write_failed[os_fd] = 0;
        ok = 0;
    }
    cache_forget_read_ahead_of(os_fd);
    return ok;
}

// first is a block number, and blocks from it on are dropped unwritten. bio_truncate rounds up: a
// cut to 1000 bytes passes 2, so block 1, which is partly kept, stays cached.
void cache_discard_from(int os_fd, std::uint32_t first) {
    if (os_fd < 0 || bufs == nullptr) return;
    std::vector<int> dropped;
    for (int i = tail; i >= 0; i = bufs[i].newer) {
        if (bufs[i].os_fd != os_fd || bufs[i].block < first) continue;
        make_empty(i);
        dropped.push_back(i);
    }
    for (int i : dropped) move_to_tail(i);
    cache_forget_read_ahead_of(os_fd);
}

void cache_flush(int all) {
    for (int i = tail; i >= 0; i = bufs[i].newer) {
        if (!bufs[i].dirty) continue;
        // Failures show up later through the mark that write_back_checked sets. Writing does not
        // reorder the list, so the walk can go on, and followers written along are already clean
        // when it reaches them.
        if (all || lock_bits_of_fd(bufs[i].os_fd) != 0x600) write_back_checked(i);
    }
}

long cache_read_ahead(int os_fd, void* buf, std::uint32_t n, std::uint32_t p) {
    if (n >= kReadAheadSize || p < kBlockSize || !read_ahead_ok)
        return os_pread(os_fd, buf, n, static_cast<off_t>(p));
    long pl = static_cast<long>(p);
    // With a window filled at 1024, blocks at 1536 and 2048 are copied from memory; the one at
    // 2560 ends exactly at 3072, fails the strict comparison and fills a new window.
    if (ra_fd == os_fd && pl >= ra_start && pl + static_cast<long>(n) < ra_start + kReadAheadSize) {
        long have = ra_len - (pl - ra_start);
        if (have < 0) have = 0;
        long give = have < static_cast<long>(n) ? have : static_cast<long>(n);
        std::memcpy(buf, ra_buf + (pl - ra_start), static_cast<std::size_t>(give));
        return give;
    }
    long got = os_pread(os_fd, ra_buf, kReadAheadSize, static_cast<off_t>(p));
    if (got < 0) {
        cache_forget_read_ahead();
        return -1;
    }
    long give = got < static_cast<long>(n) ? got : static_cast<long>(n);
    std::memcpy(buf, ra_buf, static_cast<std::size_t>(give));
    // Only a full window is remembered, so a read that met the end of the file is made afresh next
    // time.
    if (got < kReadAheadSize) {
        cache_forget_read_ahead();
    } else {
        ra_fd = os_fd;
        ra_start = pl;
        ra_len = got;
    }
    return give;
}

void cache_forget_read_ahead() {
    ra_fd = -1;
    ra_start = kReadAheadNone;
    ra_len = 0;
}

void cache_forget_read_ahead_of(int os_fd) {
    if (ra_fd == os_fd) cache_forget_read_ahead();
}

}  // namespace tessel
