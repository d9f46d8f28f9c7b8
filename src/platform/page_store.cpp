#include "platform/page_store.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/big_memory.h"
#include "platform/os_file.h"

namespace tessel::page_store {

std::size_t page_limit = 10240;

namespace {

constexpr std::size_t kRunPages = 64;        // longest write-back of adjacent pages
constexpr std::size_t kHeaderBytes = 512;    // the header block at the start of the file
constexpr std::size_t kChunkPages = 512;     // pages taken from the system at once (2 MiB)
constexpr std::uint64_t kReserveAhead = 1u << 20;   // device space reserved ahead of the writes

struct Page {
    unsigned char* data = nullptr;   // inside a chunk; pages are never given back
    int fd = -1;                 // owning store; -1: free
    std::uint64_t index = 0;     // page number within the file
    int older = -1;              // recency list, toward the least recently used
    int newer = -1;
    bool dirty = false;
};

struct Store {
    std::uint64_t size = 0;        // logical end of the file
    std::uint64_t disk_size = 0;   // bytes the file holds on disk
    std::uint64_t reserved = 0;    // device space reserved up to here
    bool can_reserve = true;
    bool header_sent = false;      // the first write into the header block went to the file
    std::uint64_t size_limit = ~std::uint64_t{0};   // the process's file-size limit when attached
    std::unordered_map<std::uint64_t, int> pages;
    std::uint64_t last_index = ~std::uint64_t{0};   // the page looked up last, and its slot
    int last_slot = -1;
};

std::vector<Page> pool;
std::vector<unsigned char*> chunks;   // the pages' memory, kChunkPages pages each
std::size_t chunk_pages_used = kChunkPages;   // of the newest chunk
std::vector<int> free_slots;
int newest = -1, oldest = -1;
std::vector<std::unique_ptr<Store>> stores;   // by descriptor
std::unique_ptr<unsigned char[]> staging;     // kRunPages pages for write-back runs

bool device_full(int err) { return err == ENOSPC || err == EDQUOT || err == EFBIG; }

Store* store_of(int fd) {
    if (fd < 0 || static_cast<std::size_t>(fd) >= stores.size()) return nullptr;
    return stores[static_cast<std::size_t>(fd)].get();
}

void unlink_page(int i) {
    Page& p = pool[static_cast<std::size_t>(i)];
    if (p.older >= 0) pool[static_cast<std::size_t>(p.older)].newer = p.newer;
    else oldest = p.newer;
    if (p.newer >= 0) pool[static_cast<std::size_t>(p.newer)].older = p.older;
    else newest = p.older;
    p.older = p.newer = -1;
}

void make_newest(int i) {
    if (newest == i) return;
    Page& p = pool[static_cast<std::size_t>(i)];
    if (p.older >= 0 || p.newer >= 0 || oldest == i) unlink_page(i);
    p.older = newest;
    p.newer = -1;
    if (newest >= 0) pool[static_cast<std::size_t>(newest)].newer = i;
    newest = i;
    if (oldest < 0) oldest = i;
}

void release_page(Store& s, int i) {
    Page& p = pool[static_cast<std::size_t>(i)];
    s.pages.erase(p.index);
    if (s.last_slot == i) s.last_slot = -1;
    unlink_page(i);
    p.fd = -1;
    p.dirty = false;
    free_slots.push_back(i);
}

long raw_pwrite(int fd, const unsigned char* buf, std::size_t n, std::uint64_t at) {
    std::size_t allowed = n;
    if (int err = platform_io_fault(IO_WRITE, &allowed)) {
        errno = err;
        return -1;
    }
    std::size_t done = 0;
    while (done < allowed) {
        ssize_t r = ::pwrite(fd, buf + done, n - done, static_cast<off_t>(at + done));
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (r == 0) {
            errno = ENOSPC;
            return -1;
        }
        done += static_cast<std::size_t>(r);
    }
    if (done < n) {
        errno = ENOSPC;
        return -1;
    }
    return static_cast<long>(done);
}

// Reads page index of fd into buf; bytes the file does not have are zero.
int load_page(int fd, const Store& s, std::uint64_t index, unsigned char* buf) {
    const std::uint64_t at = index * kPageSize;
    std::size_t done = 0;
    if (at < s.disk_size) {
        // A page load never meets the end of the file early: any injected
        // failure of it is a read error.
        if (platform_io_fault(IO_READ, nullptr) != 0) {
            errno = EIO;
            return -1;
        }
        while (done < kPageSize) {
            ssize_t r = ::pread(fd, buf + done, kPageSize - done, static_cast<off_t>(at + done));
            if (r < 0) {
                if (errno == EINTR) continue;
                return -1;
            }
            if (r == 0) break;
            done += static_cast<std::size_t>(r);
        }
    }
    std::memset(buf + done, 0, kPageSize - done);
    return 0;
}

// Writes the run of dirty pages that starts at slot first (the pages that
// follow it in the file, as long as they are present and dirty) with one
// call. Never writes past the logical end. 0, or -1 with the pages still dirty.
int write_run(int fd, Store& s, int first) {
    const std::uint64_t start_index = pool[static_cast<std::size_t>(first)].index;
    int run[kRunPages];
    std::size_t count = 0;
    run[count++] = first;
    while (count < kRunPages) {
        auto it = s.pages.find(start_index + count);
        if (it == s.pages.end() || !pool[static_cast<std::size_t>(it->second)].dirty) break;
        run[count++] = it->second;
    }
    const std::uint64_t start = start_index * kPageSize;
    if (start < s.size) {
        const std::uint64_t len = std::min<std::uint64_t>(count * kPageSize, s.size - start);
        const unsigned char* from = pool[static_cast<std::size_t>(first)].data;
        if (count > 1) {
            if (!staging) staging.reset(new (std::nothrow) unsigned char[kRunPages * kPageSize]);
            if (!staging) {   // no room for a run: the first page alone
                count = 1;
            } else {
                for (std::size_t k = 0; k < count; ++k)
                    std::memcpy(staging.get() + k * kPageSize, pool[static_cast<std::size_t>(run[k])].data,
                                kPageSize);
                from = staging.get();
            }
        }
        const std::uint64_t n = std::min<std::uint64_t>(len, count * kPageSize);
        if (raw_pwrite(fd, from, static_cast<std::size_t>(n), start) < 0) return -1;
        s.disk_size = std::max(s.disk_size, start + n);
        // The device write starts now; a failure shows at the commit's fsync.
        ::sync_file_range(fd, static_cast<off_t>(start), static_cast<off_t>(n), SYNC_FILE_RANGE_WRITE);
    }
    for (std::size_t k = 0; k < count; ++k) pool[static_cast<std::size_t>(run[k])].dirty = false;
    return 0;
}

// Memory for one more page: from the newest chunk while it has room, else
// from a new chunk. Null when the system has no memory.
unsigned char* new_page_memory() {
    if (chunk_pages_used == kChunkPages) {
        void* chunk = big_memory::take(kChunkPages * kPageSize);
        if (chunk == nullptr) return nullptr;
        chunks.push_back(static_cast<unsigned char*>(chunk));
        chunk_pages_used = 0;
    }
    return chunks.back() + kPageSize * chunk_pages_used++;
}

// A free page slot: a new one while the pool may grow, else the least
// recently used page, written back first when dirty. -1 with errno when
// that write-back failed.
int take_slot() {
    if (!free_slots.empty()) {
        int i = free_slots.back();
        free_slots.pop_back();
        return i;
    }
    if (pool.size() < page_limit || oldest < 0) {
        if (unsigned char* data = new_page_memory()) {
            pool.emplace_back();
            pool.back().data = data;
            return static_cast<int>(pool.size() - 1);
        }
        if (pool.empty()) {
            errno = ENOMEM;
            return -1;
        }
    }
    const int victim = oldest;
    Page& p = pool[static_cast<std::size_t>(victim)];
    Store* owner = store_of(p.fd);
    if (p.dirty && write_run(p.fd, *owner, victim) < 0) {
        make_newest(victim);   // try another page next time, keep this one's bytes
        return -1;
    }
    release_page(*owner, victim);
    free_slots.pop_back();
    return victim;
}

// The slot holding page index of s: found, loaded from the file (load set)
// or zero-filled. -1 with errno on failure.
int page_for(int fd, Store& s, std::uint64_t index, bool load) {
    if (s.last_slot >= 0 && s.last_index == index) {
        make_newest(s.last_slot);
        return s.last_slot;
    }
    auto it = s.pages.find(index);
    if (it != s.pages.end()) {
        make_newest(it->second);
        s.last_index = index;
        s.last_slot = it->second;
        return it->second;
    }
    const int i = take_slot();
    if (i < 0) return -1;
    Page& p = pool[static_cast<std::size_t>(i)];
    if (load) {
        if (load_page(fd, s, index, p.data) < 0) {
            free_slots.push_back(i);
            return -1;
        }
    } else {
        std::memset(p.data, 0, kPageSize);
    }
    p.fd = fd;
    p.index = index;
    p.dirty = false;
    s.pages.emplace(index, i);
    make_newest(i);
    s.last_index = index;
    s.last_slot = i;
    return i;
}

// Reserves device space up to end: kReserveAhead bytes ahead of the last
// reservation at a time, so that a file growing by small writes costs one
// call per step (what is reserved past the logical end is given back when
// the store is removed); near a full device only what the write needs.
// Returns how far writes may go.
std::uint64_t reserve(int fd, Store& s, std::uint64_t end) {
    if (end <= s.reserved || !s.can_reserve) return end;
    const std::uint64_t need = (end + kPageSize - 1) / kPageSize * kPageSize;
    std::uint64_t want = std::max(need, s.reserved + kReserveAhead);
    for (;;) {
        if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(s.reserved),
                        static_cast<off_t>(want - s.reserved)) == 0) {
            s.reserved = want;
            return end;
        }
        if (errno == EINTR) continue;
        if (device_full(errno)) {
            if (want > need) {
                want = need;
                continue;
            }
            return s.reserved;
        }
        s.can_reserve = false;   // the file system cannot reserve: write-back will tell
        return end;
    }
}

// Gives back the device space reserved past the end of fd's file, once
// every page is written: truncating a file to its own size frees the blocks
// kept past its end.
void release_reserve(int fd, const Store& s) {
    if (s.reserved <= s.size) return;
    struct stat st;
    if (::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) != s.size) return;
    while (::ftruncate(fd, st.st_size) != 0 && errno == EINTR) {
    }
}

}  // namespace

int attach(int fd) {
    if (fd < 0 || store_of(fd) != nullptr) return fd >= 0;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    auto s = std::unique_ptr<Store>(new (std::nothrow) Store);
    if (!s) return 0;
    s->size = s->disk_size = s->reserved = static_cast<std::uint64_t>(st.st_size);
    // Reserving space keeps the file's size, so the system does not hold it
    // against the file-size limit: the store does, or the writes would only
    // fail at the late write-back.
    struct rlimit limit;
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        s->size_limit = static_cast<std::uint64_t>(limit.rlim_cur);
    if (static_cast<std::size_t>(fd) >= stores.size()) stores.resize(static_cast<std::size_t>(fd) + 1);
    stores[static_cast<std::size_t>(fd)] = std::move(s);
    return 1;
}

bool attached(int fd) { return store_of(fd) != nullptr; }

int flush(int fd) {
    Store* s = store_of(fd);
    if (s == nullptr) return 0;
    std::vector<std::pair<std::uint64_t, int>> dirty;
    for (const auto& [index, slot] : s->pages)
        if (pool[static_cast<std::size_t>(slot)].dirty) dirty.emplace_back(index, slot);
    std::sort(dirty.begin(), dirty.end());
    // Page 0 holds the file header: it goes last, after everything it describes.
    int header_slot = -1;
    int rc = 0, err = 0;
    for (const auto& [index, slot] : dirty) {
        if (index == 0) {
            header_slot = slot;
            continue;
        }
        if (!pool[static_cast<std::size_t>(slot)].dirty) continue;   // written with an earlier run
        if (write_run(fd, *s, slot) < 0 && rc == 0) {
            rc = -1;
            err = errno;
        }
    }
    if (header_slot >= 0 && rc == 0 && write_run(fd, *s, header_slot) < 0) {
        rc = -1;
        err = errno;
    }
    if (rc != 0) errno = err;
    return rc;
}

int detach(int fd) {
    Store* s = store_of(fd);
    if (s == nullptr) return 0;
    const int rc = flush(fd);
    const int err = errno;
    if (rc == 0) release_reserve(fd, *s);
    std::vector<int> slots;
    slots.reserve(s->pages.size());
    for (const auto& entry : s->pages) slots.push_back(entry.second);
    for (int i : slots) release_page(*s, i);
    stores[static_cast<std::size_t>(fd)].reset();
    errno = err;
    return rc;
}

long read(int fd, void* buf, std::size_t n, off_t offset) {
    Store* s = store_of(fd);
    if (s == nullptr || offset < 0) {
        errno = EBADF;
        return -1;
    }
    const std::uint64_t at = static_cast<std::uint64_t>(offset);
    if (at >= s->size) return 0;
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, s->size - at));
    auto* out = static_cast<unsigned char*>(buf);
    std::size_t done = 0;
    while (done < n) {
        const std::uint64_t p = at + done;
        const std::size_t in_page = static_cast<std::size_t>(p % kPageSize);
        const std::size_t chunk = std::min(kPageSize - in_page, n - done);
        const int i = page_for(fd, *s, p / kPageSize, true);
        if (i < 0) return -1;
        std::memcpy(out + done, pool[static_cast<std::size_t>(i)].data + in_page, chunk);
        done += chunk;
    }
    return static_cast<long>(done);
}

long write(int fd, const void* buf, std::size_t n, off_t offset) {
    Store* s = store_of(fd);
    if (s == nullptr || offset < 0) {
        errno = EBADF;
        return -1;
    }
    const std::uint64_t at = static_cast<std::uint64_t>(offset);
    int short_reason = 0;   // why fewer than n bytes may go: EFBIG, or what the device said
    std::uint64_t end = at + n;
    if (end > s->size_limit) {
        end = std::max(at, s->size_limit);
        short_reason = EFBIG;
    }
    const std::uint64_t limit = reserve(fd, *s, end);
    if (limit < end) short_reason = errno;
    const std::size_t allowed = limit > at ? static_cast<std::size_t>(std::min<std::uint64_t>(n, limit - at)) : 0;
    const auto* in = static_cast<const unsigned char*>(buf);
    std::size_t done = 0;
    if (!s->header_sent && at < kHeaderBytes && allowed > 0) {
        // The first header write goes to the file at once (see page_store.h).
        const std::size_t chunk = std::min<std::size_t>(allowed, kHeaderBytes - static_cast<std::size_t>(at));
        if (raw_pwrite(fd, in, chunk, at) < 0) return device_full(errno) ? 0 : -1;
        s->header_sent = true;
        s->disk_size = std::max(s->disk_size, at + chunk);
        s->size = std::max(s->size, at + chunk);
        auto it = s->pages.find(0);
        if (it != s->pages.end()) std::memcpy(pool[static_cast<std::size_t>(it->second)].data + at, in, chunk);
        done = chunk;
    }
    while (done < allowed) {
        const std::uint64_t p = at + done;
        const std::size_t in_page = static_cast<std::size_t>(p % kPageSize);
        const std::size_t chunk = std::min(kPageSize - in_page, allowed - done);
        const bool whole = chunk == kPageSize;
        const int i = page_for(fd, *s, p / kPageSize, !whole);
        if (i < 0) {
            // No room because the device is full: a short write, as the
            // device would have given.
            if (device_full(errno)) break;
            return -1;
        }
        Page& page = pool[static_cast<std::size_t>(i)];
        std::memcpy(page.data + in_page, in + done, chunk);
        page.dirty = true;
        done += chunk;
        s->size = std::max(s->size, p + chunk);
    }
    if (done < n) errno = device_full(short_reason) ? short_reason : device_full(errno) ? errno : ENOSPC;
    return static_cast<long>(done);
}

long long size(int fd) {
    Store* s = store_of(fd);
    return s == nullptr ? -1 : static_cast<long long>(s->size);
}

int reserve_to(int fd, std::uint64_t end) {
    Store* s = store_of(fd);
    if (s == nullptr) {
        errno = EBADF;
        return -1;
    }
    if (end > s->size_limit) {
        errno = EFBIG;
        return -1;
    }
    return reserve(fd, *s, end) < end ? -1 : 0;
}

int truncate(int fd, std::uint64_t length) {
    Store* s = store_of(fd);
    if (s == nullptr) {
        errno = EBADF;
        return -1;
    }
    std::vector<std::pair<std::uint64_t, int>> pages(s->pages.begin(), s->pages.end());
    for (const auto& [index, slot] : pages) {
        const std::uint64_t start = index * kPageSize;
        if (start >= length) {
            release_page(*s, slot);
        } else if (start + kPageSize > length) {
            const std::size_t keep = static_cast<std::size_t>(length - start);
            std::memset(pool[static_cast<std::size_t>(slot)].data + keep, 0, kPageSize - keep);
        }
    }
    while (::ftruncate(fd, static_cast<off_t>(length)) != 0) {
        if (errno != EINTR) return -1;
    }
    // Blocks past the new end, reserved ones too, went back to the device.
    s->size = s->disk_size = length;
    s->reserved = std::min(s->reserved, length);
    return 0;
}

}  // namespace tessel::page_store
