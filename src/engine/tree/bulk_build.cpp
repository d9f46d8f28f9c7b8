// Bottom-up building of the index trees of a file filled from scratch:
// entry collection in sorted runs, the merge, the level builders and the
// fallback to one insert per record when a key without duplicates received a
// value twice.
#include "engine/tree/bulk_build.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "engine/format/header_bracket.h"
#include "engine/indexed_file.h"
#include "engine/records/record_internal.h"
#include "engine/records/record_store.h"
#include "engine/storage/bio.h"
#include "engine/storage/errors.h"
#include "engine/tree/node.h"
#include "platform/big_memory.h"
#include "platform/page_store.h"

namespace tessel {

std::size_t bulk_arena_bytes = 8u << 20;
int bulk_sort_threads = 0;

namespace {

constexpr int kEntryTail = 10;                       // uniq, offset, segment
constexpr int kMaxEntry = 1 + kMaxKeyString + kEntryTail;
constexpr std::size_t kWriteChunk = 1u << 20;

// The merge reads each run through a window of its own; the windows together
// take the room the arena took while collecting (the arena is gone by then),
// so that every run of a file of ten million records is merged in one pass.
constexpr std::size_t kLargestWindow = 64u << 10;
constexpr std::size_t kLeastWindow = 16u << 10;
constexpr std::size_t kLeastFanIn = 16;

// Runs merged at once with `budget` bytes of windows.
std::size_t fan_in(std::size_t budget) { return std::max(kLeastFanIn, budget / kLeastWindow); }

// Window of each of `runs` runs merged at once.
std::size_t window_of(std::size_t budget, std::size_t runs) {
    return std::clamp(budget / std::max<std::size_t>(runs, 1), kLeastWindow, kLargestWindow);
}

// An unlinked file in the run directory with buffered appends: gone when the
// process ends, however it ends.
class SpillFile {
public:
    ~SpillFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool open(const std::string& dir) {
        std::string path = (dir.empty() ? std::string(".") : dir) + "/tessu-bulk-XXXXXX";
        std::vector<char> name(path.begin(), path.end());
        name.push_back('\0');
        fd_ = ::mkstemp(name.data());
        if (fd_ < 0) return false;
        ::unlink(name.data());
        return true;
    }
    std::uint64_t size() const { return size_ + used_; }
    // Reserves device space for the file's first `end` bytes, 1 MiB ahead
    // at a time (only what is asked near a full device), so that appends
    // and writes below end cannot find the device full. False with errno
    // when the space is not there; a file system that cannot reserve says
    // true (its writes will tell).
    bool reserve(std::uint64_t end) {
        if (end <= reserved_ || !can_reserve_) return true;
        std::uint64_t want = std::max(end, reserved_ + kWriteChunk);
        for (;;) {
            if (::fallocate(fd_, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(reserved_),
                            static_cast<off_t>(want - reserved_)) == 0) {
                reserved_ = want;
                return true;
            }
            if (errno == EINTR) continue;
            if (errno != ENOSPC && errno != EDQUOT && errno != EFBIG) {
                can_reserve_ = false;
                return true;
            }
            if (want == end) return false;
            want = end;
        }
    }
    bool append(const void* p, std::size_t n) {
        if (used_ + n > kWriteChunk) {
            if (!flush()) return false;
            if (n > kWriteChunk) return write(p, n);
        }
        if (!buffer_) buffer_.reset(new std::uint8_t[kWriteChunk]);
        std::memcpy(buffer_.get() + used_, p, n);
        used_ += n;
        return true;
    }
    bool flush() {
        if (used_ == 0) return true;
        const bool ok = write(buffer_.get(), used_);
        used_ = 0;
        return ok;
    }
    // Makes room for n bytes at the end, to be filled by write_at (after
    // the buffered appends). Returns where the room starts, or -1 when the
    // appends could not be written or the device has no room for it.
    long long claim(std::size_t n) {
        if (!flush() || !reserve(size_ + n)) return -1;
        const std::uint64_t at = size_;
        size_ += n;
        return static_cast<long long>(at);
    }
    // Writes n bytes at offset, inside room that claim gave. Safe beside
    // other write_at calls into other parts of the room.
    bool write_at(const void* p, std::size_t n, std::uint64_t offset) const {
        const auto* b = static_cast<const std::uint8_t*>(p);
        std::size_t done = 0;
        while (done < n) {
            ssize_t w = ::pwrite(fd_, b + done, n - done, static_cast<off_t>(offset + done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            done += static_cast<std::size_t>(w);
        }
        return true;
    }
    // Reads up to n bytes at offset (after a flush). Returns the count or -1.
    long read(void* p, std::size_t n, std::uint64_t offset) const {
        for (;;) {
            ssize_t r = ::pread(fd_, p, n, static_cast<off_t>(offset));
            if (r < 0 && errno == EINTR) continue;
            return static_cast<long>(r);
        }
    }

private:
    // Writes n bytes at the end of the file.
    bool write(const void* p, std::size_t n) {
        if (!write_at(p, n, size_)) return false;
        size_ += n;
        return true;
    }

    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::uint64_t reserved_ = 0;
    bool can_reserve_ = true;
    std::unique_ptr<std::uint8_t[]> buffer_;   // kWriteChunk bytes once used
    std::size_t used_ = 0;
};

struct Run {
    std::uint64_t offset = 0;
    std::uint64_t bytes = 0;
};

// Eight bytes of the body of key string e (byte 1..L) from byte `from` on,
// big-endian, with spaces past its end: two chunks order as the space-padded
// bodies do over those bytes.
std::uint64_t chunk_of(const std::uint8_t* e, int from) {
    const int n = e[0];
    if (from + 8 <= n) {
        const std::uint8_t* p = e + 1 + from;
        return static_cast<std::uint64_t>(get_be32(p)) << 32 | get_be32(p + 4);
    }
    std::uint64_t c = 0;
    for (int i = from; i < from + 8; ++i) c = (c << 8) | (i < n ? e[1 + i] : 0x20);
    return c;
}

// Sort item: a chunk of the entry's key string (from byte 0, the key number,
// at first), so that most comparisons never touch the arena.
struct Item {
    std::uint64_t prefix;
    std::uint32_t at;
};

std::uint32_t uniq_of(const std::uint8_t* e) {
    std::uint32_t u;
    std::memcpy(&u, e + 1 + e[0], 4);
    return u;
}

int entry_bytes(const std::uint8_t* e) { return 1 + e[0] + kEntryTail; }

// Sorts items on their prefixes, whose bytes above `byte` (0 the most
// significant) are equal: in place, one byte at a time, while the range is
// large enough for counting to pay.
void sort_prefixes(Item* first, Item* last, int byte) {
    constexpr std::ptrdiff_t kCountFrom = 256;
    while (last - first >= kCountFrom && byte < 8) {
        const int shift = 56 - 8 * byte;
        std::size_t count[256] = {};
        for (const Item* it = first; it != last; ++it) ++count[(it->prefix >> shift) & 0xff];
        const std::size_t size = static_cast<std::size_t>(last - first);
        std::size_t start[257];
        start[0] = 0;
        bool one_digit = false;
        for (int d = 0; d < 256; ++d) {
            start[d + 1] = start[d] + count[d];
            one_digit = one_digit || count[d] == size;
        }
        ++byte;
        if (one_digit) continue;
        // Each item goes to the next free place of its digit's bucket.
        std::size_t next[256];
        std::copy(start, start + 256, next);
        for (int d = 0; d < 256; ++d) {
            while (next[d] < start[d + 1]) {
                Item item = first[next[d]];
                int digit = static_cast<int>((item.prefix >> shift) & 0xff);
                while (digit != d) {
                    std::swap(item, first[next[digit]++]);
                    digit = static_cast<int>((item.prefix >> shift) & 0xff);
                }
                first[next[d]++] = item;
            }
        }
        for (int d = 0; d < 256; ++d)
            if (count[d] > 1) sort_prefixes(first + start[d], first + start[d + 1], byte);
        return;
    }
    if (byte < 8) std::sort(first, last, [](const Item& x, const Item& y) { return x.prefix < y.prefix; });
}

void sort_entries(const std::uint8_t* arena, Item* first, Item* last, int depth, int byte = 0);

// Sorts items whose key strings agree on their first `depth` body bytes
// (space-padded), whatever their prefixes hold: on the next chunk that
// tells them apart, or on their uniq numbers when the key strings are equal.
void sort_group(const std::uint8_t* arena, Item* first, Item* last, int depth) {
    for (;; depth += 8) {
        int longest = 0;
        std::uint64_t low = ~std::uint64_t{0}, high = 0;
        for (Item* it = first; it != last; ++it) {
            const std::uint8_t* e = arena + it->at;
            longest = std::max<int>(longest, e[0]);
            it->prefix = chunk_of(e, depth);
            low = std::min(low, it->prefix);
            high = std::max(high, it->prefix);
        }
        if (longest <= depth) {
            for (Item* it = first; it != last; ++it) it->prefix = uniq_of(arena + it->at);
            sort_prefixes(first, last, 4);
            return;
        }
        if (low != high) {
            sort_entries(arena, first, last, depth);
            return;
        }
    }
}

// Sorts items whose key strings agree on their first `depth` body bytes
// (space-padded) and whose prefixes hold the chunk at `depth` into the order
// of the trees: key string (key number first, compared as compare_keys
// does), then uniq number. Each group of equal chunks is sorted on its next
// chunk, read once per item; no comparison touches the arena, and a value
// shared by every entry costs one pass per chunk. The prefixes' bytes above
// `byte` are known to be equal.
void sort_entries(const std::uint8_t* arena, Item* first, Item* last, int depth, int byte) {
    sort_prefixes(first, last, byte);
    for (Item* group = first; group != last;) {
        Item* end = group + 1;
        while (end != last && end->prefix == group->prefix) ++end;
        if (end - group > 1) sort_group(arena, group, end, depth + 8);
        group = end;
    }
}

// Puts the items of each key together, in key order (a key's number is the
// top byte of its items' prefixes), in place. count[k] is the number of
// items of key k; start[k] becomes where they begin (start[keys]: the end).
void group_by_key(Item* first, const std::vector<std::size_t>& count, std::vector<std::size_t>& start) {
    const std::size_t keys = count.size();
    start.assign(keys + 1, 0);
    for (std::size_t k = 0; k < keys; ++k) start[k + 1] = start[k] + count[k];
    std::vector<std::size_t> next(start.begin(), start.end() - 1);
    // Each item goes to the next free place of its key's part.
    for (std::size_t k = 0; k < keys; ++k) {
        while (next[k] < start[k + 1]) {
            Item item = first[next[k]];
            auto key = static_cast<std::size_t>(item.prefix >> 56);
            while (key != k) {
                std::swap(item, first[next[key]++]);
                key = static_cast<std::size_t>(item.prefix >> 56);
            }
            first[next[k]++] = item;
        }
    }
}

// Threads that sort the keys of a run side by side.
int sort_threads() {
    if (bulk_sort_threads > 0) return std::min(bulk_sort_threads, 8);
    return std::thread::hardware_concurrency() >= 2 ? 2 : 1;
}

// Starts a thread that takes no signals (they stay with the threads the
// program has), or says that none could be started.
template <typename F>
bool start_thread(std::thread& t, F&& f) {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    bool started = true;
    try {
        t = std::thread(std::forward<F>(f));
    } catch (const std::system_error&) {
        started = false;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return started;
}

// Calls task(t, worker) for every t in `tasks`, on up to `threads` threads
// at once: the calling one (worker 0) and helpers (1, 2, ...), each taking
// the next task when it is done with one. Without a helper thread to be had,
// the calling thread does all.
template <typename Task>
void run_side_by_side(const std::vector<std::size_t>& tasks, int threads, Task task) {
    std::atomic<std::size_t> next{0};
    auto work = [&](int worker) {
        for (std::size_t i; (i = next.fetch_add(1)) < tasks.size();) task(tasks[i], worker);
    };
    const int wanted = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(std::max(threads, 1)), tasks.size()));
    std::vector<std::thread> helpers;
    helpers.reserve(static_cast<std::size_t>(std::max(wanted, 1)));
    for (int w = 1; w < wanted; ++w) {
        std::thread t;
        if (!start_thread(t, [&work, w] { work(w); })) break;
        helpers.push_back(std::move(t));
    }
    work(0);
    for (std::thread& t : helpers) t.join();
}

// Reads the entries of one sorted run, either from the arena (a build that
// never spilled) or through a window of a spill file.
class RunReader {
public:
    RunReader(const SpillFile* file, Run run, int key_count, std::size_t window)
        : file_(file), pos_(run.offset), end_(run.offset + run.bytes), key_count_(key_count) {
        window_.resize(window);
    }
    RunReader(const std::uint8_t* arena, const Item* items, std::size_t count, int key_count)
        : arena_(arena), items_(items), count_(count), key_count_(key_count) {}

    const std::uint8_t* current() const { return current_; }

    // Advances to the next entry. Returns 1, 0 at the end, -1 on a read
    // error or a malformed entry (ix_errno set).
    int next() {
        if (arena_) {
            if (index_ >= count_) return current_ = nullptr, 0;
            current_ = arena_ + items_[index_++].at;
            return 1;
        }
        if (have_ - at_ < static_cast<std::size_t>(kMaxEntry) && pos_ < end_) {
            std::memmove(window_.data(), window_.data() + at_, have_ - at_);
            have_ -= at_;
            at_ = 0;
            const std::size_t room = window_.size() - have_;
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(room, end_ - pos_));
            long got = file_->read(window_.data() + have_, want, pos_);
            if (got <= 0) return ix_fail(IX_IO) - 1;
            have_ += static_cast<std::size_t>(got);
            pos_ += static_cast<std::uint64_t>(got);
        }
        if (at_ == have_) return current_ = nullptr, 0;
        const std::uint8_t* e = window_.data() + at_;
        if (e[0] < 2 || e[0] > kMaxKeyString || e[1] >= key_count_ ||
            have_ - at_ < static_cast<std::size_t>(entry_bytes(e)))
            return ix_fail(IX_IO) - 1;
        current_ = e;
        at_ += static_cast<std::size_t>(entry_bytes(e));
        return 1;
    }

private:
    const SpillFile* file_ = nullptr;
    std::uint64_t pos_ = 0, end_ = 0;
    std::vector<std::uint8_t> window_;
    std::size_t at_ = 0, have_ = 0;
    const std::uint8_t* arena_ = nullptr;
    const Item* items_ = nullptr;
    std::size_t count_ = 0, index_ = 0;
    const std::uint8_t* current_ = nullptr;
    int key_count_ = 0;
};

// Merges several runs into one ascending stream: a tree of losers over the
// readers, each reader's current entry with its first two chunks at hand so
// that most matches never read the entries.
class Merger {
public:
    explicit Merger(std::vector<std::unique_ptr<RunReader>> readers)
        : readers_(std::move(readers)), heads_(readers_.size()), losers_(readers_.size()) {}

    // Reads the first entry of every run. Returns 1, or 0 with ix_errno set.
    int start() {
        for (std::size_t i = 0; i < readers_.size(); ++i)
            if (!advance(i)) return 0;
        if (!readers_.empty()) winner_ = play(1);
        return 1;
    }
    // The next entry, or null at the end (ok() tells whether it failed).
    const std::uint8_t* next() {
        if (winner_ == kNone) return nullptr;
        if (started_) {
            if (!advance(winner_)) {
                failed_ = true;
                winner_ = kNone;
                return nullptr;
            }
            // Replay the path from the winner's leaf to the top.
            std::size_t w = winner_;
            for (std::size_t node = (w + readers_.size()) / 2; node >= 1; node /= 2)
                if (before(losers_[node], w)) std::swap(losers_[node], w);
            winner_ = w;
        }
        started_ = true;
        const std::uint8_t* e = heads_[winner_].entry;
        if (!e) winner_ = kNone;
        return e;
    }
    bool ok() const { return !failed_; }

private:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    struct Head {
        const std::uint8_t* entry = nullptr;   // null: the run is exhausted
        std::uint64_t first = 0, second = 0;  // key string body bytes 0..15
    };

    int advance(std::size_t i) {
        const int r = readers_[i]->next();
        if (r < 0) return 0;
        Head& h = heads_[i];
        h.entry = readers_[i]->current();
        if (h.entry) {
            h.first = chunk_of(h.entry, 0);
            h.second = chunk_of(h.entry, 8);
        }
        return 1;
    }
    // Whether reader a's entry goes before reader b's (exhausted runs last,
    // equal entries in run order).
    bool before(std::size_t a, std::size_t b) const {
        const Head& x = heads_[a];
        const Head& y = heads_[b];
        if (!x.entry || !y.entry) return x.entry && !y.entry;
        if (x.first != y.first) return x.first < y.first;
        if (x.second != y.second) return x.second < y.second;
        int c = compare_key_bodies(x.entry + 1, x.entry[0], y.entry + 1, y.entry[0], 16, nullptr);
        if (c == 0) {
            const std::uint32_t ua = uniq_of(x.entry), ub = uniq_of(y.entry);
            c = ua < ub ? -1 : ua > ub ? 1 : 0;
        }
        return c != 0 ? c < 0 : a < b;
    }
    // Plays the matches below node (leaves are the nodes from the reader
    // count on); keeps each loser and returns the winner.
    std::size_t play(std::size_t node) {
        const std::size_t n = readers_.size();
        if (node >= n) return node - n;
        const std::size_t left = play(2 * node), right = play(2 * node + 1);
        const bool left_wins = before(left, right);
        losers_[node] = left_wins ? right : left;
        return left_wins ? left : right;
    }

    std::vector<std::unique_ptr<RunReader>> readers_;
    std::vector<Head> heads_;
    std::vector<std::size_t> losers_;   // node 1.. (node 0 unused)
    std::size_t winner_ = kNone;
    bool started_ = false;
    bool failed_ = false;
};

// A buffer of count T's from big_memory (zero-filled, huge pages where the
// system gives them), given back when it goes.
template <typename T>
class BigArray {
public:
    BigArray() = default;
    BigArray(const BigArray&) = delete;
    BigArray& operator=(const BigArray&) = delete;
    ~BigArray() { release(); }
    bool allocate(std::size_t count) {
        release();
        data_ = static_cast<T*>(big_memory::take(count * sizeof(T)));
        count_ = data_ ? count : 0;
        return data_ != nullptr;
    }
    void release() {
        big_memory::give_back(data_, count_ * sizeof(T));
        data_ = nullptr;
        count_ = 0;
    }
    T* get() const { return data_; }

private:
    T* data_ = nullptr;
    std::size_t count_ = 0;
};

// While builds collect, the file's pages held in memory (page_store.h) are
// capped at kCollectingPages: the records written are not read again before
// the trees are built, and the room goes to the arena (and to the caller's
// own tables). The cap goes when the last build collecting ends.
constexpr std::size_t kCollectingPages = 4096;   // 16 MiB
int collecting = 0;
std::size_t page_limit_before = 0;

void begin_collecting() {
    if (collecting++ == 0) {
        page_limit_before = page_store::page_limit;
        page_store::page_limit = std::min(page_limit_before, kCollectingPages);
    }
}

void end_collecting(bool& active) {
    if (!active) return;
    active = false;
    if (--collecting == 0) page_store::page_limit = page_limit_before;
}

// The entries collected in one part of the arena, and their sort items.
struct Batch {
    std::uint8_t* arena = nullptr;
    std::size_t arena_room = 0;
    Item* items = nullptr;
    std::size_t item_room = 0;
    std::size_t used = 0;
    std::size_t item_count = 0;
    std::vector<std::size_t> key_items;   // items of each key
    std::vector<std::size_t> key_bytes;   // and the bytes of their entries

    bool room_for(std::size_t need, int keys) const {
        return used + need <= arena_room && item_count + static_cast<std::size_t>(keys) <= item_room;
    }
    void clear() {
        used = 0;
        item_count = 0;
        std::fill(key_items.begin(), key_items.end(), 0);
        std::fill(key_bytes.begin(), key_bytes.end(), 0);
    }
    // The keys that have items, those with the most entry bytes first (the
    // longest sorts start first when keys are sorted side by side).
    std::vector<std::size_t> keys_by_size() const {
        std::vector<std::size_t> keys;
        for (std::size_t k = 0; k < key_items.size(); ++k)
            if (key_items[k] > 0) keys.push_back(k);
        std::stable_sort(keys.begin(), keys.end(),
                         [&](std::size_t a, std::size_t b) { return key_bytes[a] > key_bytes[b]; });
        return keys;
    }
    // Where the run of this batch puts each key's entries: place[k] bytes
    // from its start; place[keys] is the run's size.
    std::vector<std::uint64_t> places() const {
        std::vector<std::uint64_t> place(key_bytes.size() + 1, 0);
        for (std::size_t k = 0; k < key_bytes.size(); ++k) place[k + 1] = place[k] + key_bytes[k];
        return place;
    }
};

}  // namespace

// While a build collects, the arena is one batch, or two where there are
// threads for it: while one batch is sorted and written as a run by a
// background job, the records go on into the other.
struct BulkBuild {
    std::string dir;
    std::unique_ptr<SpillFile> runs_file;   // sorted runs
    std::vector<Run> runs;
    SpillFile records;                      // record addresses in write order
    BigArray<std::uint8_t> arena;
    std::size_t arena_size = 0;
    BigArray<Item> items;                   // room for arena_size / 2 bytes of them
    Batch batches[2];
    int batch_count = 1;
    int current = 0;                        // the batch that collects
    int threads = 1;                        // sort_threads() when the build began
    long written = 0;
    // The last look at the device's free space for the trees beyond the
    // current index segment (reserve_for_record): what was free past what
    // was needed then, and what was asked for at that moment.
    struct RoomSeen {
        bool valid = false;
        std::uint64_t spare = 0;
        std::uint64_t beyond = 0, data_end = 0, index_end = 0;
        std::uint16_t data_segment = 0, index_segment = 0;
        long written = 0;
    } room;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> tree_memo;   // tree_bytes_bound's, per key
    bool collecting = false;   // counted in the page cap (begin_collecting)
    std::vector<std::unique_ptr<std::uint8_t[]>> emit_buffers;   // one per sorting thread
    std::thread job;                        // writes the run of the other batch
    int job_batch = -1;
    bool job_failed = false;
    int job_errno = 0;                      // why the job's run could not be written
    // Once a run cannot be written (a full device, a failed write), its
    // batch is held in memory, the build takes no more records and every
    // later one gets stop_code; the trees are built from the runs written
    // and the batches held.
    bool held[2] = {false, false};
    int stop_code = 0;
    int stop_errno = 0;

    static constexpr std::size_t kEmitBuffer = 512u << 10;

    ~BulkBuild() {
        if (job.joinable()) job.join();
        end_collecting(collecting);
    }

    // Divides the arena into batches for keys keys (two when there are
    // threads for it and each half holds a record's entries).
    void divide(int keys, std::size_t record_need) {
        threads = sort_threads();
        batch_count = threads >= 2 && arena_size / 2 >= record_need &&
                              arena_size / 4 / sizeof(Item) >= static_cast<std::size_t>(keys)
                          ? 2
                          : 1;
        const std::size_t arena_room = arena_size / static_cast<std::size_t>(batch_count);
        const std::size_t item_room = arena_size / 2 / sizeof(Item) / static_cast<std::size_t>(batch_count);
        for (int i = 0; i < batch_count; ++i) {
            Batch& b = batches[i];
            b.arena = arena.get() + static_cast<std::size_t>(i) * arena_room;
            b.arena_room = arena_room;
            b.items = items.get() + static_cast<std::size_t>(i) * item_room;
            b.item_room = item_room;
            b.key_items.assign(static_cast<std::size_t>(keys), 0);
            b.key_bytes.assign(static_cast<std::size_t>(keys), 0);
        }
    }
    Batch& collector() { return batches[current]; }

    // Sorts the entries of batch into the order of the trees: the items of
    // each key together, then each key's on its own, on up to `workers`
    // threads side by side; the thread that sorted key k's items
    // first..last then calls then(k, worker, first, last).
    template <typename Then>
    static void sort_keys(Batch& batch, int workers, Then then) {
        std::vector<std::size_t> start;
        group_by_key(batch.items, batch.key_items, start);
        run_side_by_side(batch.keys_by_size(), workers, [&](std::size_t k, int worker) {
            Item* first = batch.items + start[k];
            Item* last = batch.items + start[k + 1];
            sort_entries(batch.arena, first, last, 0, 1);
            then(k, worker, first, last);
        });
    }
    void sort_batch(Batch& batch) {
        sort_keys(batch, threads, [](std::size_t, int, Item*, Item*) {});
    }
    // Writes the entries of items first..last of batch at offset of the run
    // file through buffer. Returns whether they were written and took
    // `bytes`.
    bool emit(const Batch& batch, const Item* first, const Item* last, std::uint8_t* buffer,
              std::uint64_t offset, std::size_t bytes) const {
        std::size_t held = 0, done = 0;
        for (const Item* it = first; it != last; ++it) {
            const std::uint8_t* e = batch.arena + it->at;
            const auto n = static_cast<std::size_t>(entry_bytes(e));
            if (held + n > kEmitBuffer) {
                if (!runs_file->write_at(buffer, held, offset + done)) return false;
                done += held;
                held = 0;
            }
            std::memcpy(buffer + held, e, n);
            held += n;
        }
        if (held > 0 && !runs_file->write_at(buffer, held, offset + done)) return false;
        return done + held == bytes;
    }
    // Sorts each key of batch and writes it at its place of the run at
    // `at`, taking the keys on `workers` threads with emit buffers from
    // `buffer` on. Returns 0 when every part was written, else the errno of
    // a write that failed (EIO when it said none).
    int write_run(Batch& batch, std::uint64_t at, int workers, std::size_t buffer) {
        const std::vector<std::uint64_t> place = batch.places();
        std::atomic<int> failed{0};
        sort_keys(batch, workers, [&](std::size_t k, int worker, Item* first, Item* last) {
            errno = 0;
            if (!emit(batch, first, last, emit_buffers[buffer + static_cast<std::size_t>(worker)].get(),
                      at + place[k], batch.key_bytes[k])) {
                int none = 0;
                failed.compare_exchange_strong(none, errno != 0 ? errno : EIO);
            }
        });
        return failed;
    }
    // Ends the taking of records for the reason err (an errno); sets and
    // returns the failure every later record gets.
    int stop(int err) {
        if (stop_code == 0) {
            stop_errno = err;
            stop_code = err == ENOSPC || err == EDQUOT || err == EFBIG ? IX_DISKFULL
                        : err == ENOMEM                                ? IX_NOMEM
                                                                       : IX_IO;
        }
        return fail_stopped();
    }
    int fail_stopped() const {
        errno = stop_errno;
        return ix_fail(stop_code);
    }
    // Keeps batch i in memory: its run could not be written (err).
    int hold(int i, int err) {
        held[i] = true;
        return stop(err);
    }
    // Makes ready the run file and the emit buffers, and claims the room of
    // batch's run in the file. Returns where the run starts, or -1 with
    // ix_errno set.
    // Makes ready the run file and the emit buffers, and claims (with its
    // device space) the room of batch's run in the file. Returns where the
    // run starts, or -1 with errno set.
    long long claim_run(const Batch& batch) {
        if (!runs_file) {
            runs_file = std::make_unique<SpillFile>();
            if (!runs_file->open(dir)) {
                runs_file.reset();
                return -1;
            }
        }
        while (emit_buffers.size() < static_cast<std::size_t>(std::max(threads, batch_count))) {
            emit_buffers.emplace_back(new (std::nothrow) std::uint8_t[kEmitBuffer]);
            if (!emit_buffers.back()) {
                emit_buffers.pop_back();
                errno = ENOMEM;
                return -1;
            }
        }
        const std::uint64_t bytes = batch.places().back();
        errno = 0;
        const long long at = runs_file->claim(static_cast<std::size_t>(bytes));
        if (at < 0) {
            if (errno == 0) errno = EIO;
            return -1;
        }
        runs.push_back(Run{static_cast<std::uint64_t>(at), bytes});
        return at;
    }
    // Waits for the background job. Returns 1, or 0 with ix_errno set when
    // its run could not be written (its batch is then held).
    int wait_job() {
        if (!job.joinable()) return 1;
        job.join();
        const int i = job_batch;
        job_batch = -1;
        if (!job_failed) {
            batches[i].clear();
            return 1;
        }
        runs.pop_back();   // the job's run, the last one claimed
        return hold(i, job_errno);
    }
    // Sorts the collecting batch and writes it to the run file as one run,
    // every thread at it. Returns 1, or 0 with ix_errno set (the batch is
    // then held).
    int spill() {
        if (!wait_job()) return 0;
        Batch& batch = collector();
        if (batch.item_count == 0) return 1;
        const long long at = claim_run(batch);
        if (at < 0) return hold(current, errno);
        if (int err = write_run(batch, static_cast<std::uint64_t>(at), threads, 0)) {
            runs.pop_back();
            return hold(current, err);
        }
        batch.clear();
        return 1;
    }
    // Makes room to collect into when the collecting batch is full: with
    // two batches, its run goes to a background job (once the other's is
    // done) and the other collects; else it is written at once.
    int make_room() {
        if (stop_code != 0) return fail_stopped();
        if (batch_count == 1) return spill();
        if (!wait_job()) return 0;
        Batch& batch = collector();
        const long long at = claim_run(batch);
        if (at < 0) return hold(current, errno);
        job_batch = current;
        job_failed = false;
        const auto run_at = static_cast<std::uint64_t>(at);
        if (!start_thread(job, [this, run_at] {
                try {
                    job_errno = write_run(batches[job_batch], run_at, 1, 1);
                } catch (const std::bad_alloc&) {
                    job_errno = ENOMEM;
                }
                job_failed = job_errno != 0;
            })) {
            job_batch = -1;
            if (int err = write_run(batch, run_at, threads, 0)) {
                runs.pop_back();
                return hold(current, err);
            }
            batch.clear();
            return 1;
        }
        current = 1 - current;
        return 1;
    }
};

namespace {

// Merges groups of runs into longer runs in a new file until few enough
// remain to be merged at once with `budget` bytes of windows.
int reduce_runs(BulkBuild& b, int key_count, std::size_t budget) {
    const std::size_t most = fan_in(budget);
    while (b.runs.size() > most) {
        if (!b.runs_file->flush()) return ix_fail(IX_IO);
        auto out = std::make_unique<SpillFile>();
        if (!out->open(b.dir)) return ix_fail(IX_IO);
        std::vector<Run> merged;
        for (std::size_t first = 0; first < b.runs.size(); first += most) {
            const std::size_t last = std::min(b.runs.size(), first + most);
            const std::size_t window = window_of(budget, last - first);
            std::vector<std::unique_ptr<RunReader>> readers;
            for (std::size_t i = first; i < last; ++i)
                readers.push_back(std::make_unique<RunReader>(b.runs_file.get(), b.runs[i], key_count, window));
            Merger m(std::move(readers));
            if (!m.start()) return 0;
            Run run{out->size(), 0};
            while (const std::uint8_t* e = m.next())
                if (!out->append(e, static_cast<std::size_t>(entry_bytes(e)))) return ix_fail(IX_IO);
            if (!m.ok()) return 0;
            run.bytes = out->size() - run.offset;
            merged.push_back(run);
        }
        b.runs_file = std::move(out);
        b.runs = std::move(merged);
    }
    return b.runs_file->flush() ? 1 : ix_fail(IX_IO);
}

// Builds one tree level by level: entries arrive in ascending order, leaves
// fill left to right, and every closed node hands its last key up as the
// entry of its parent level.
class TreeBuilder {
public:
    TreeBuilder(FCB& f, SpillFile& nodes) : f_(f), nodes_(nodes) {}

    void reset() {
        fmt_ = ix_index.fmt;
        capacity_ = f_.node_size - fmt_.header;
        target_ = capacity_ * kBulkFillPercent / 100;
        levels_.clear();
    }
    bool empty() const { return levels_.empty(); }

    int add(std::size_t level, const std::uint8_t* key, std::uint32_t uniq, const EntryPointer& ptr) {
        if (level == levels_.size()) levels_.emplace_back(f_.node_size);
        Level* l = &levels_[level];
        const std::uint8_t* prev = l->used > 0 ? l->last.data() : kNoKey;
        if (l->used > 0 && l->used + entry_need(fmt_, prev, key) > target_) {
            if (!close(level)) return 0;
            l = &levels_[level];
            prev = kNoKey;
        }
        int added = node_insert_entry(fmt_, l->node.entries(fmt_), l->used, capacity_, l->used, prev,
                                      key, ptr, kNoKey);
        if (added == kNoRoom) return ix_broken(21);
        l->used += added;
        std::memcpy(l->last.data(), key, static_cast<std::size_t>(key[0]) + 1);
        l->last_uniq = uniq;
        return 1;
    }

    // Ends every level with its high-key entry and writes the rightmost
    // nodes; the top level's single node is the root.
    int finish(FileAddress& root, int& height) {
        static const std::uint8_t high[2] = {1, kHighKeyByte};
        EntryPointer pointer;   // (0, 0) in the rightmost leaf
        for (std::size_t i = 0;; ++i) {
            Level* l = &levels_[i];
            const std::uint8_t* prev = l->used > 0 ? l->last.data() : kNoKey;
            if (l->used > 0 && l->used + entry_need(fmt_, prev, high) > capacity_) {
                if (!close(i)) return 0;
                l = &levels_[i];
                prev = kNoKey;
            }
            int added = node_insert_entry(fmt_, l->node.entries(fmt_), l->used, capacity_, l->used,
                                          prev, high, pointer, kNoKey);
            if (added == kNoRoom) return ix_broken(21);
            l->used += added;
            FileAddress at = write_level(*l);
            if (at.none()) return 0;
            if (!l->wrote_before && i + 1 == levels_.size()) {
                root = at;
                height = static_cast<int>(i) + 1;
                return 1;
            }
            if (i + 1 == levels_.size()) levels_.emplace_back(f_.node_size);
            pointer = pointer_to_child(at, 0);
        }
    }

private:
    static constexpr std::uint8_t kNoKey[1] = {0};
    struct Level {
        explicit Level(int node_size) { node.buffer.assign(static_cast<std::size_t>(node_size), 0); }
        NodeHandle node;
        int used = 0;
        KeyString last{};
        std::uint32_t last_uniq = 0;
        bool wrote_before = false;
    };

    // Allocates a node for the level's node and writes it. Returns its
    // address, or (0, 0) with ix_errno set.
    FileAddress write_level(Level& l) {
        FileAddress at = allocate_node(scratch_);
        if (at.none()) return at;
        std::uint8_t where[6];
        put_address(where, at);
        if (!nodes_.append(where, sizeof where)) {
            ix_fail(IX_IO);
            return FileAddress{};
        }
        l.node.used = l.used;
        if (!write_node(l.node, at)) return FileAddress{};
        f_.hdr.index_bytes += static_cast<std::uint32_t>(l.used);
        return at;
    }

    int close(std::size_t level) {
        Level& l = levels_[level];
        FileAddress at = write_level(l);
        if (at.none()) return 0;
        KeyString key = l.last;
        const std::uint32_t uniq = l.last_uniq;
        std::fill(l.node.buffer.begin(), l.node.buffer.end(), 0);
        l.used = 0;
        l.wrote_before = true;
        return add(level + 1, key.data(), uniq, pointer_to_child(at, uniq));
    }

    FCB& f_;
    SpillFile& nodes_;
    NodeFormat fmt_;
    int capacity_ = 0;
    int target_ = 0;
    std::vector<Level> levels_;
    NodeHandle scratch_;
};

// Sets the root of the current key (descriptor written straight, versions 3
// and 4; the header image, version 2).
int set_root(FileAddress root, int height) {
    set_key_root(root, height);
    return write_key_descriptor_root();
}

// Takes back every node the build wrote and empties the trees again.
int undo_trees(FCB& f, SpillFile& nodes, std::uint32_t index_bytes) {
    if (!nodes.flush()) return ix_fail(IX_IO);
    std::vector<std::uint8_t> window(6 * 8192);
    for (std::uint64_t pos = 0; pos < nodes.size();) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(window.size(), nodes.size() - pos));
        if (nodes.read(window.data(), want, pos) != static_cast<long>(want)) return ix_fail(IX_IO);
        pos += want;
        for (std::size_t at = 0; at < want; at += 6) {
            clear_node_cache();
            ix_index.node_addr = get_address(window.data() + at);
            if (!free_node()) return 0;
        }
    }
    f.hdr.index_bytes = index_bytes;
    for (int k = 0; k < f.key_count; ++k) {
        select_key(k);
        if (key_root().none()) continue;
        if (!set_root(FileAddress{}, 0)) return 0;
    }
    return 1;
}

// The record being refused while a BulkRefused callback runs.
const std::uint8_t* refused_record = nullptr;
int refused_length = 0;

// Fills the trees by one insert per record in write order, refusing records
// as write_record does.
int insert_in_write_order(FCB& f, BulkBuild& b, BulkRefused refused, void* context) {
    if (!b.records.flush()) return ix_fail(IX_IO);
    std::vector<std::uint8_t> record(static_cast<std::size_t>(f.max_record) + 1);
    std::vector<KeyString> keys(static_cast<std::size_t>(f.key_count));
    std::vector<std::uint8_t> window(6 * 8192);
    long accepted = 0;
    const std::uint64_t total = b.records.size();
    for (std::uint64_t pos = 0; pos < total;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(window.size(), total - pos));
        if (b.records.read(window.data(), want, pos) != static_cast<long>(want)) return ix_fail(IX_IO);
        pos += want;
        for (std::size_t at = 0; at < want; at += 6) {
            const FileAddress address = get_address(window.data() + at);
            RecordHeader header;
            const int length = read_record(f, record.data(), address, &header, nullptr, 0);
            if (length == 0) return 0;
            const std::uint32_t sequence = header.sequence;
            int k = 0;
            for (; k < f.key_count; ++k) {
                select_key(k);
                build_key(f, k, record.data(), keys[static_cast<std::size_t>(k)].data());
                const bool dups = ix_index.duplicates;
                if (!insert_key(keys[static_cast<std::size_t>(k)].data(), dups ? sequence : 0, address, dups))
                    break;
            }
            if (k == f.key_count) {
                ++accepted;
                continue;
            }
            const int error = ix_errno;
            if (error == IX_BROKEN) return 0;
            for (int j = k - 1; j >= 0; --j) {
                select_key(j);
                if (!delete_key(keys[static_cast<std::size_t>(j)].data(), ix_index.duplicates ? sequence : 0))
                    return 0;
            }
            if (!free_record_space(f, address, header.allocated)) return 0;
            if (refused) {
                ix_errno = static_cast<std::int16_t>(error);
                refused_record = record.data();
                refused_length = length;
                refused(context, accepted);
                refused_record = nullptr;
                refused_length = 0;
            }
            ix_errno = 0;
        }
    }
    return 1;
}

// Merges the runs and builds every tree; falls back to inserts when a key
// without duplicates holds a value twice.
int build_trees(FCB& f, BulkBuild& b, BulkRefused refused, void* context) {
    std::vector<std::unique_ptr<RunReader>> readers;
    // A run that could not be written leaves its batch held in memory: the
    // trees take it from there, beside the runs that were written.
    b.wait_job();
    if (!b.runs.empty() && b.stop_code == 0) b.spill();
    std::vector<int> in_memory;
    for (int i = 0; i < b.batch_count; ++i)
        if (b.held[i] || (i == b.current && b.batches[i].item_count > 0)) in_memory.push_back(i);
    if (b.runs.empty() && in_memory.empty()) in_memory.push_back(b.current);
    for (int i : in_memory) {
        Batch& batch = b.batches[i];
        b.sort_batch(batch);
        readers.push_back(std::make_unique<RunReader>(batch.arena, batch.items, batch.item_count, f.key_count));
    }
    if (!b.runs.empty()) {
        const std::size_t budget = b.arena_size;
        if (in_memory.empty()) {
            b.arena.release();
            b.arena_size = 0;
            b.items.release();
        }
        if (!reduce_runs(b, f.key_count, budget)) return 0;
        const std::size_t window = window_of(budget, b.runs.size());
        for (const Run& run : b.runs)
            readers.push_back(std::make_unique<RunReader>(b.runs_file.get(), run, f.key_count, window));
    }
    Merger merger(std::move(readers));
    if (!merger.start()) return 0;

    SpillFile nodes;
    if (!nodes.open(b.dir)) return ix_fail(IX_IO);
    const std::uint32_t index_bytes = f.hdr.index_bytes;
    TreeBuilder tree(f, nodes);
    const bool one_tree = f.version == 2;
    int current = -1;
    KeyString previous{};
    bool twice = false;
    auto end_tree = [&]() -> int {
        if (current < 0 || tree.empty()) return 1;
        FileAddress root;
        int height = 0;
        if (!tree.finish(root, height)) return 0;
        return set_root(root, height);
    };
    while (const std::uint8_t* e = merger.next()) {
        const int k = e[1];
        if (k < current) return ix_fail(IX_IO);   // runs out of order: not ours
        if (k != current) {
            if (!one_tree || current < 0) {
                if (!one_tree && !end_tree()) return 0;
                select_key(one_tree ? 0 : k);
                tree.reset();
            }
            current = k;
            previous[0] = 0;
        }
        if (!f.keys[static_cast<std::size_t>(k)].duplicates && previous[0] != 0 &&
            compare_keys(previous.data(), e) == 0) {
            twice = true;
            break;
        }
        std::memcpy(previous.data(), e, static_cast<std::size_t>(e[0]) + 1);
        FileAddress address;
        std::memcpy(&address.offset, e + 1 + e[0] + 4, 4);
        std::memcpy(&address.segment, e + 1 + e[0] + 8, 2);
        const std::uint32_t uniq = uniq_of(e);
        if (!tree.add(0, e, uniq, pointer_to_record(address, uniq))) return 0;
    }
    if (!merger.ok()) return 0;
    if (!twice) return end_tree();
    if (!undo_trees(f, nodes, index_bytes)) return 0;
    end_collecting(b.collecting);   // the inserts read the trees back
    return insert_in_write_order(f, b, refused, context);
}

// Arena bytes of the key entries of one record.
std::size_t record_entry_bytes(const FCB& f) {
    std::size_t need = 0;
    for (const KeyEntry& k : f.keys) need += static_cast<std::size_t>(k.length) + 2 + kEntryTail;
    return need;
}

// Bytes of index nodes that the trees of `records` records can take at
// most: built bottom-up, or filled by inserts after all (a key without
// duplicates that received a value twice), which leave nodes half full.
// With memo (one pair per key: the leaf count, the node count from it), a
// key whose leaf count is the one of the last call takes the node count
// remembered instead of walking its levels again.
std::uint64_t tree_bytes_bound(const FCB& f, std::uint64_t records,
                               std::vector<std::pair<std::uint64_t, std::uint64_t>>* memo = nullptr) {
    std::uint64_t nodes = 0;
    if (memo != nullptr && memo->size() != f.keys.size()) memo->assign(f.keys.size(), {0, 0});
    for (std::size_t k = 0; k < f.keys.size(); ++k) {
        const NodeFormat fmt = node_format(f.version, f.keys[k].duplicates != 0, f.node_size);
        // An entry: its pointer, two bytes, the key string (key number and
        // value) stored whole.
        const std::uint64_t entry = static_cast<std::uint64_t>(fmt.width) + 2 + 1 + f.keys[k].length + 1;
        const std::uint64_t most = static_cast<std::uint64_t>(fmt.width) + 2 + kMaxKeyString;
        const int capacity = f.node_size - fmt.header;
        const std::uint64_t room = static_cast<std::uint64_t>(std::max(16, (capacity - static_cast<int>(entry)) / 2));
        // A node holds one entry at least, a node above the leaves two.
        std::uint64_t level = std::min((records * entry + room - 1) / room + 1, records + 1);
        if (memo != nullptr && (*memo)[k].second != 0 && (*memo)[k].first == level) {
            nodes += (*memo)[k].second;
            continue;
        }
        const std::uint64_t leaves = level;
        std::uint64_t key_nodes = level;
        while (level > 2) {
            level = std::min((level * std::min(most, entry) + room - 1) / room + 1, level / 2 + 1);
            key_nodes += level;
        }
        key_nodes += 2;
        if (memo != nullptr) (*memo)[k] = {leaves, key_nodes};
        nodes += key_nodes;
    }
    return (nodes + 4) * static_cast<std::uint64_t>(f.node_size);
}

// Whether the device has room for `beyond` bytes of trees in segment files
// not made yet. Asking the device costs a system call that sums counters of
// every CPU, so the answer is reused for later records while what they can
// have taken since (the growth of the trees beyond, and of the ends reserved
// in the current segments, plus the page store's reservation ahead of them)
// stays well within what was spare then; near a full device, in a new
// segment, or after kRoomRecords records the device is asked again.
bool enough_room_beyond(FCB& f, BulkBuild& b, int index_d, std::uint64_t beyond, std::uint64_t data_end,
                        std::uint64_t index_end) {
    constexpr std::uint64_t kRoomMargin = 8u << 20;   // twice the page store's reservation ahead, and more
    constexpr long kRoomRecords = 4096;
    const std::uint64_t bytes = beyond + (beyond / max_segment_size(f) + 1) * kSegmentHeaderSize;
    BulkBuild::RoomSeen& r = b.room;
    if (r.valid && r.data_segment == f.hdr.data_next_free.segment &&
        r.index_segment == f.hdr.index_next_free.segment && b.written - r.written < kRoomRecords &&
        beyond >= r.beyond && data_end >= r.data_end && index_end >= r.index_end) {
        const std::uint64_t taken = (beyond - r.beyond) + (data_end - r.data_end) + (index_end - r.index_end);
        if (taken + kRoomMargin <= r.spare) return true;
    }
    r.valid = false;
    const long long room = bio_device_room(index_d);
    if (room < 0) return true;   // the device does not tell
    if (static_cast<std::uint64_t>(room) < bytes) {
        errno = ENOSPC;
        ix_fail(IX_DISKFULL);
        return false;
    }
    r = BulkBuild::RoomSeen{true, static_cast<std::uint64_t>(room) - bytes, beyond, data_end, index_end,
                            f.hdr.data_next_free.segment, f.hdr.index_next_free.segment, b.written};
    return true;
}

// Reserves, before a record is taken, the device space that storing it and
// building the trees of every record taken so far with it can need: its
// place in the data, the tree nodes at most, each with an extension of the
// file, and its line in the record list. When the space is not there the
// record is refused (Disk full, or past the file-size limit) with nothing
// changed, so that the records taken before it still make a sound file.
int reserve_for_record(FCB& f, BulkBuild& b) {
    const std::uint64_t grow = static_cast<std::uint64_t>(std::max(f.extension, 1) + 1) *
                               static_cast<std::uint64_t>(f.node_size);
    const std::uint64_t record = static_cast<std::uint64_t>(record_header_bytes(f) + f.max_record) + grow;
    const std::uint64_t trees = tree_bytes_bound(f, static_cast<std::uint64_t>(b.written) + 1, &b.tree_memo) + grow;
    const FileAddress data = f.hdr.data_next_free;
    const int data_d = seg_desc(f, SEG_DATA, data.segment);
    if (f.version >= 4) {
        // Within the current segment of each kind: what passes its size
        // goes to the next segment file, which is made when it is needed.
        const std::uint64_t most = max_segment_size(f);
        const FileAddress index = f.hdr.index_next_free;
        const int index_d = seg_desc(f, SEG_INDEX, index.segment);
        if (data_d >= 0 && !bio_reserve(data_d, std::min(most, data.offset + record))) return 0;
        if (index_d >= 0 && !bio_reserve(index_d, std::min(most, index.offset + trees))) return 0;
        // The part of the trees beyond this segment goes to segment files
        // not made yet: the device must have room for it (as far as it says).
        const std::uint64_t beyond = index.offset + trees > most ? index.offset + trees - most : 0;
        if (index_d >= 0 && beyond > 0 && !enough_room_beyond(f, b, index_d, beyond, data.offset + record,
                                                              std::min(most, index.offset + trees)))
            return 0;
    } else if (data_d >= 0 && !bio_reserve(data_d, data.offset + record + trees)) {
        return 0;
    }
    errno = 0;
    if (!b.records.reserve(b.records.size() + 6)) return ix_fail(IX_DISKFULL);
    return 1;
}

}  // namespace

int bulk_write_record(FCB& f, const std::uint8_t* record, int size) {
    BulkBuild& b = *f.bulk;
    const std::size_t need = record_entry_bytes(f);
    if (b.stop_code != 0) {
        b.fail_stopped();
        return fail_released();
    }
    // A batch that was emptied (or is new) holds a record: divide saw to it.
    if (!b.collector().room_for(need, f.key_count) && !b.make_room()) return fail_released();
    if (!reserve_for_record(f, b)) return fail_released();
    int allocated = 0;
    const FileAddress address = store_plain_record(f, record, size, &allocated);
    if (address.none()) return fail_released();
    const std::uint32_t sequence = f.hdr.dup_sequence;
    Batch& batch = b.collector();
    for (int k = 0; k < f.key_count; ++k) {
        std::uint8_t* e = batch.arena + batch.used;
        const int length = build_key(f, k, record, e);
        const std::uint32_t uniq = f.keys[static_cast<std::size_t>(k)].duplicates ? sequence : 0;
        std::memcpy(e + 1 + length, &uniq, 4);
        std::memcpy(e + 1 + length + 4, &address.offset, 4);
        std::memcpy(e + 1 + length + 8, &address.segment, 2);
        batch.items[batch.item_count++] = Item{chunk_of(e, 0), static_cast<std::uint32_t>(batch.used)};
        const auto bytes = static_cast<std::size_t>(entry_bytes(e));
        batch.used += bytes;
        batch.key_items[static_cast<std::size_t>(k)] += 1;
        batch.key_bytes[static_cast<std::size_t>(k)] += bytes;
    }
    std::uint8_t where[6];
    put_address(where, address);
    if (!b.records.append(where, sizeof where)) {
        ix_fail(IX_IO);
        return fail_released();
    }
    ++b.written;
    f.hdr.dup_sequence += 1;
    if (!write_header()) return 0;
    ix_errno = 0;
    return 1;
}

void bulk_discard(FCB& f) {
    delete f.bulk;
    f.bulk = nullptr;
}

int bulk_begin(FCB* fcb, const char* run_dir) {
    ix_errno = 0;
    if (!fcb || fcb->bulk) return ix_fail(IX_BADPARAM);
    FCB& f = *fcb;
    if (f.access == OM_INPUT || !(f.lock_mode & OM_EXCLUSIVE) || !(f.lock_mode & OM_BULK))
        return ix_fail(IX_BADMODE);
    if (!lock_header(fcb, HDR_UPDATE)) return 0;
    bool empty = f.hdr.record_count == 0 && (f.version != 2 || f.hdr.v2_root == 0);
    for (const KeyEntry& k : f.keys) empty = empty && (f.version == 2 || k.root.none());
    if (!empty) {
        release_header();
        return ix_fail(IX_UNSUPPORTED);
    }
    auto b = std::unique_ptr<BulkBuild>(new (std::nothrow) BulkBuild);
    if (!b) {
        release_header();
        return ix_fail(IX_NOMEM);
    }
    if (run_dir && *run_dir) {
        b->dir = run_dir;
    } else {
        const std::size_t slash = f.name.find_last_of('/');
        b->dir = slash == std::string::npos ? "." : slash == 0 ? "/" : f.name.substr(0, slash);
    }
    const std::size_t floor = std::max(record_entry_bytes(f), static_cast<std::size_t>(f.key_count) * 2 * sizeof(Item));
    b->arena_size = std::max(bulk_arena_bytes, floor);
    if (!b->arena.allocate(b->arena_size) || !b->items.allocate(b->arena_size / 2 / sizeof(Item))) {
        release_header();
        return ix_fail(IX_NOMEM);
    }
    b->divide(f.key_count, record_entry_bytes(f));
    if (!b->records.open(b->dir)) {
        // A directory that takes no new files: the system's temporary
        // directory, or else no build (the caller inserts).
        const char* tmp = std::getenv("TMPDIR");
        b->dir = tmp && *tmp ? tmp : "/tmp";
        if (!b->records.open(b->dir)) {
            release_header();
            return ix_fail(IX_UNSUPPORTED);
        }
    }
    // The file counts one more writer until its trees are built.
    f.hdr.user_count += 1;
    op.changed = true;
    if (!write_header()) {
        f.hdr.user_count -= 1;
        return 0;
    }
    begin_collecting();
    b->collecting = true;
    f.bulk = b.release();
    return 1;
}

const std::uint8_t* bulk_refused_record(int* length) {
    if (length) *length = refused_length;
    return refused_record;
}

int bulk_finish(FCB* fcb, BulkRefused refused, void* context) {
    ix_errno = 0;
    if (!fcb || !fcb->bulk) return ix_fail(IX_BADPARAM);
    FCB& f = *fcb;
    std::unique_ptr<BulkBuild> b(f.bulk);
    f.bulk = nullptr;
    if (!lock_header(fcb, HDR_UPDATE)) return 0;
    op.changed = true;
    index_begin(f);
    int ok;
    try {
        ok = build_trees(f, *b, refused, context);
    } catch (const std::bad_alloc&) {
        ok = ix_fail(IX_NOMEM);
    }
    b.reset();
    if (!ok) return fail_released();
    if (f.hdr.user_count > 0) f.hdr.user_count -= 1;
    return write_header();
}

}  // namespace tessel
