// Positioning: start_key, read_next and read_previous, and the current
// position an open file carries from one call to the next. The position is
// held as a key value (key string and uniq number), so it stays meaningful
// when this or another process changes the file between calls.
#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "engine/format/header_bracket.h"
#include "engine/indexed_file.h"
#include "engine/records/record_store.h"
#include "engine/storage/bio.h"
#include "engine/storage/errors.h"
#include "engine/tree/node.h"
#include "engine/tree/position.h"

namespace tessel {

int ix_skip_unreadable = 0;
std::size_t ix_read_ahead_bytes = 4u << 20;

namespace {

constexpr int kCacheSlots = 10;

void clear_next_cache(FCB& f) {
    f.next_entry_cache.fill(FileAddress{});
    f.ahead_count = f.ahead_next = 0;
}

bool key_of(const std::uint8_t* k, int key) {
    return k[0] >= 1 && !is_high_key(k) && k[1] == key;
}

// The current key string lives in the FCB; make sure it can hold any key.
std::uint8_t* current_key(FCB& f) {
    if (f.current_key.size() < static_cast<std::size_t>(kKeyBuffer)) {
        f.current_key.assign(static_cast<std::size_t>(kKeyBuffer), 0);
    }
    return f.current_key.data();
}

// Takes the entry in ix_index.found (of leaf `leaf`) as the position.
void set_position(FCB& f, int key, FileAddress leaf, bool not_read) {
    std::uint8_t* k = current_key(f);
    std::memcpy(k, ix_index.found.data(), static_cast<std::size_t>(ix_index.found[0]) + 1);
    f.current_uniq = ix_index.found_uniq;
    f.current_key_number = key;
    f.positioned_not_read = not_read;
    f.position_state = 3;
    f.current_leaf = leaf;
    f.position_update_counter = f.hdr.update_counter;
}

bool access_reads(const FCB& f) { return f.access != OM_OUTPUT && f.access != OM_EXTEND; }

// Key number followed by `fill` bytes for the whole key length.
void edge_key(const FCB& f, int key, std::uint8_t fill, std::uint8_t* out) {
    int length = f.keys[static_cast<std::size_t>(key)].length;
    out[0] = static_cast<std::uint8_t>(length + 1);
    out[1] = static_cast<std::uint8_t>(key);
    std::memset(out + 2, fill, static_cast<std::size_t>(length));
}

// Whether the entry (key, uniq) lies beyond the position (from, from_uniq)
// in the reading direction: strictly, or at it too when `inclusive` (a
// position taken but not read). Entries that ascend always move a reading
// forward; a damaged node whose entries do not ascend would otherwise send
// it round the same entries for ever.
bool moves_on(const std::uint8_t* from, std::uint32_t from_uniq, const std::uint8_t* key,
              std::uint32_t uniq, bool inclusive, bool forward) {
    int c = compare_keys(key, from);
    if (c == 0) c = uniq > from_uniq ? 1 : uniq < from_uniq ? -1 : 0;
    if (!forward) c = -c;
    return c > 0 || (inclusive && c == 0);
}

constexpr int kNotAscending = 21;   // broken code: a node whose entries do not ascend

// Read-ahead of an input open. With the header still held after read_next
// has read a record, the records that follow it in its leaf are read too,
// as the next read_next calls would read them under their own holds if
// nothing changed meanwhile. Those calls hand them out without the header
// lock while the update counter shows that nothing changed
// (header_unchanged): a change that completes in between raises the counter
// first and sends the call the usual way, from the position. Only inputs
// read ahead: an open that may write takes record locks by reading. The
// read stops at the first record that cannot be read or does not lie above
// the one before it; the usual way then meets it and reports it. What is
// not read ahead of `list` becomes the next-entry cache.
constexpr int kAheadMax = 64;                       // records read ahead at most
constexpr std::size_t kAheadBytes = 256 * 1024;     // ... and bytes of them

bool reads_ahead(const FCB& f) { return (f.access & OM_ACCESS) == OM_INPUT && f.max_record > 0; }

// Whether a read-ahead goes on past a record that cannot be read: on an
// input open held against writers, where no other process can change what
// it read meanwhile and no record lock can keep a record from being read.
bool holes_allowed(const FCB& f) { return (f.lock_mode & (OM_DENY_WRITE | OM_EXCLUSIVE)) != 0; }

// Wide read-ahead of a version-4 input open that is the only open of its
// file in this process: once a read-ahead was handed out whole, the next
// one reaches twice as far, past its leaf into the leaves that follow (up
// to ix_read_ahead_bytes of records). The records of one read-ahead are read in the
// order they lie in the data segments: where several lie close together,
// one read of the stretch that holds them (at most kStretchBytes, gaps of
// at most kGapBytes) serves them all. The records read ahead stay records
// read under one hold of the header, handed out under the counter rule
// above.
constexpr std::uint32_t kStretchBytes = 1u << 20;
constexpr std::uint32_t kGapBytes = 8u << 10;

bool reads_wide(const FCB& f) { return f.version >= 4 && bio_sole_open(f.data_fd); }

int wide_goal_most(const FCB& f) {
    const std::size_t most = ix_read_ahead_bytes / static_cast<std::size_t>(f.max_record);
    return static_cast<int>(std::clamp<std::size_t>(most, kAheadMax, 1u << 24));
}

int wide_goal(const FCB& f) { return std::clamp(f.ahead_goal, kAheadMax, wide_goal_most(f)); }

// Adds to list, in key order, the record addresses of the entries of key
// `key` that follow the entry at `current` of the current leaf (the next one
// at `from`), and then those of the leaves after it, until list holds
// `goal`. Stops early, without an error, at anything that is not a sound
// leaf entry of the key: the usual way meets it later. Returns whether list
// reaches past the leaf.
bool gather_following(int key, int current, int from, std::vector<FileAddress>& list, std::size_t goal) {
    const NodeFormat& fmt = ix_index.fmt;
    bool crossed = false;
    int at = from;
    int last = current;
    while (list.size() < goal) {
        const int used = ix_index.node.used;
        const std::uint8_t* entries = ix_index.node.entries(fmt);
        if (at >= used) {
            // The next leaf: the first entry above the last one of this one.
            if (last < 0) break;
            KeyString k{};
            std::uint32_t uniq = 0;
            if (!key_at(last, k.data(), &uniq) || uniq == kUniqLast) break;
            SearchResult r;
            if (descend(k.data(), uniq + 1, r) < 3 || !key_of(ix_index.found.data(), key)) break;
            if (compare_keys(ix_index.found.data(), k.data()) <= 0) break;
            crossed = true;
            at = r.offset;
            last = -1;
            continue;
        }
        if (check_entry(fmt, entries, used, at) != 0) break;
        if (at != 0 && entry_pre(fmt, entries + at) == 0) break;
        const EntryPointer q = decode_pointer(fmt, entries + at);
        if (q.is_child() || q.offset == 0) break;
        list.push_back(q.record());
        last = at;
        at += entry_length(fmt, entries + at);
    }
    return crossed;
}

// Sorts (address, slot) pairs by address: a long list by six stable passes
// of one byte each (offset from its low byte up, then segment), each skipped
// when every address has the same byte there; a short one by comparison.
void sort_by_address(std::vector<std::pair<std::uint64_t, int>>& order) {
    constexpr std::size_t kRadixFrom = 1024;
    if (order.size() < kRadixFrom) {
        std::sort(order.begin(), order.end());
        return;
    }
    std::vector<std::pair<std::uint64_t, int>> other(order.size());
    std::array<std::uint32_t, 256> count{};
    for (int shift = 0; shift < 48; shift += 8) {
        count.fill(0);
        for (const auto& e : order) ++count[(e.first >> shift) & 0xFF];
        if (count[(order[0].first >> shift) & 0xFF] == order.size()) continue;
        std::uint32_t sum = 0;
        for (auto& c : count) {
            const std::uint32_t here = c;
            c = sum;
            sum += here;
        }
        for (const auto& e : order) other[count[(e.first >> shift) & 0xFF]++] = e;
        order.swap(other);
    }
}

// Reads the records of list[0, n) into f.ahead_records (slot i for list[i])
// in the order they lie in the file; a record that cannot be read gets the
// length 0 (a hole, see read_ahead).
void read_in_file_order(FCB& f, const FileAddress* list, int n) {
    const auto size = static_cast<std::size_t>(f.max_record);
    const auto extent = static_cast<std::uint32_t>(record_header_bytes(f) + f.max_record);
    std::vector<std::pair<std::uint64_t, int>> order(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        order[static_cast<std::size_t>(i)] = {(std::uint64_t{list[i].segment} << 32) | list[i].offset, i};
    sort_by_address(order);
    std::size_t i = 0;
    while (i < order.size()) {
        // The stretch of the records that lie close after this one.
        const std::uint64_t start = order[i].first;
        std::uint64_t end = start + extent;
        std::size_t j = i + 1;
        while (j < order.size() && order[j].first >> 32 == start >> 32 && order[j].first <= end + kGapBytes &&
               order[j].first + extent - start <= kStretchBytes) {
            end = std::max(end, order[j].first + extent);
            ++j;
        }
        if (j - i >= 2) {
            const int d = seg_desc(f, SEG_DATA, static_cast<unsigned>(start >> 32));
            if (d < 0 || !bio_window_fill(d, static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end - start)))
                bio_scan_window(-1);
        }
        for (; i < j; ++i) {
            // The address from the sorted pair: list[slot] would be a load
            // from anywhere in the list for every record.
            const int slot = order[i].second;
            const FileAddress at{static_cast<std::uint32_t>(order[i].first),
                                 static_cast<std::uint16_t>(order[i].first >> 32)};
            std::uint8_t* out = f.ahead_records.data() + size * static_cast<std::size_t>(slot);
            const int length = read_record(f, out, at, nullptr, nullptr, LOCK_BY_READ);
            f.ahead_lengths[static_cast<std::size_t>(slot)] = length > 0 ? length : 0;
        }
    }
    bio_scan_window(-1);
}

// Reads ahead the records of list[0, listed). A wide read-ahead (current:
// the offset of the entry just read in the current leaf, from: the entry
// after it) gathers its own list from the leaf and the leaves after it.
void read_ahead(FCB& f, const FileAddress* given, int listed, int current = -1, int from = -1) {
    f.ahead_count = f.ahead_next = 0;
    const auto size = static_cast<std::size_t>(f.max_record);
    const auto saved_code = ix_broken_code;
    const int key = f.current_key_number;
    std::vector<FileAddress> wide;
    const FileAddress* list = given;
    int most = std::min<int>(listed, static_cast<int>(std::max<std::size_t>(1, kAheadBytes / size)));
    const bool wide_reads = reads_wide(f);
    if (wide_reads && from >= 0 && wide_goal(f) > listed) {
        wide.reserve(static_cast<std::size_t>(wide_goal(f)));
        if (gather_following(key, current, from, wide, static_cast<std::size_t>(wide_goal(f)))) {
            f.current_leaf = FileAddress{};   // the position lies past the leaf
        }
        list = wide.data();
        listed = most = static_cast<int>(wide.size());
    }
    if (f.ahead_records.size() < size * static_cast<std::size_t>(most)) {
        // A wide read-ahead takes its whole room at once: growing it step by
        // step would hold the old room and the new one together.
        const int room = wide.empty() ? most : std::max(most, wide_goal_most(f));
        if (!f.ahead_records.resize(size * static_cast<std::size_t>(room))) {
            // No memory for the room: no read-ahead, the records are read
            // one at a time.
            f.ahead_lengths.clear();
            f.next_entry_cache.fill(FileAddress{});
            for (int i = 0; i < kCacheSlots && i < listed; ++i) f.next_entry_cache[static_cast<std::size_t>(i)] = list[i];
            return;
        }
        f.ahead_lengths.resize(static_cast<std::size_t>(room));
    }
    if (wide_reads && most > 1) {
        int present = 0;
        while (present < most && !list[present].none()) ++present;
        read_in_file_order(f, list, present);
    }
    KeyString previous{};
    std::memcpy(previous.data(), current_key(f), static_cast<std::size_t>(current_key(f)[0]) + 1);
    std::uint32_t previous_uniq = f.current_uniq;
    int count = 0;
    while (count < most && !list[count].none()) {
        std::uint8_t* out = f.ahead_records.data() + size * static_cast<std::size_t>(count);
        int length;
        if (wide_reads && most > 1) {
            length = f.ahead_lengths[static_cast<std::size_t>(count)];
        } else {
            length = read_record(f, out, list[count], nullptr, nullptr, LOCK_BY_READ);
        }
        if (length <= 0) {
            // A record that cannot be read is a hole: read_next reads it the
            // usual way when it comes to it (and fails there, as it would
            // without the read-ahead), then goes on with the records behind
            // it. Only an input opened against writers reads past holes.
            if (!holes_allowed(f) || count == 0) break;
            f.ahead_lengths[static_cast<std::size_t>(count)] = 0;
            ++count;
            continue;
        }
        KeyString next{};
        build_key(f, key, out, next.data());
        if (!moves_on(previous.data(), previous_uniq, next.data(), 0, false, true)) break;
        previous = next;
        previous_uniq = 0;
        f.ahead_lengths[static_cast<std::size_t>(count)] = length;
        ++count;
    }
    while (count > 0 && f.ahead_lengths[static_cast<std::size_t>(count - 1)] == 0) --count;
    ix_errno = 0;
    ix_broken_code = saved_code;
    // What was not read ahead becomes the next-entry cache (used only while
    // the position stays in its leaf).
    std::array<FileAddress, kCacheSlots> rest{};
    for (int i = 0; i < kCacheSlots && count + i < listed; ++i) rest[static_cast<std::size_t>(i)] = list[count + i];
    f.next_entry_cache = rest;
    f.ahead_count = count;
}

// read_next from the records read ahead: their length, or 0 when there is
// none to hand out (any left are dropped when the file changed).
int read_from_ahead(FCB& f, std::uint8_t* record) {
    if (f.ahead_next >= f.ahead_count) return 0;
    if (f.position_state != 3 || f.positioned_not_read || f.hdr.update_counter != f.position_update_counter ||
        !header_unchanged(&f)) {
        f.ahead_count = f.ahead_next = 0;
        f.ahead_goal = kAheadMax;
        f.next_entry_cache.fill(FileAddress{});
        return 0;
    }
    const auto n = static_cast<std::size_t>(f.ahead_next++);
    if (f.ahead_next == f.ahead_count) f.ahead_goal = std::min(std::max(kAheadMax, f.ahead_goal) * 2, 1 << 24);
    const int length = f.ahead_lengths[n];
    if (length == 0) return -1;   // a hole: read the usual way, keep the rest
    std::memcpy(record, f.ahead_records.data() + n * static_cast<std::size_t>(f.max_record),
                static_cast<std::size_t>(length));
    build_key(f, f.current_key_number, record, current_key(f));
    f.current_uniq = 0;
    ++f.stat_unlocked_reads;
    ix_errno = 0;
    return length;
}

// Reads the record of the leaf entry at r (the node in the cache). With
// `forward`, duplicate detection and cache filling run as for read_next;
// with `in_order` too (the position is a record read, not one just taken by
// a start), an input open reads ahead. A read by key (a start and one
// read_next) thus reads its path and its record only.
int read_at_entry(FCB& f, std::uint8_t* record, const SearchResult& r, bool forward, bool in_order) {
    const NodeFormat& fmt = ix_index.fmt;
    const int key = ix_index.key;
    EntryPointer p = entry_pointer(r.offset);
    KeyString found = ix_index.found;
    std::uint32_t found_uniq = ix_index.found_uniq;
    // What follows the entry in its leaf, taken before the record read.
    int next = next_entry_offset(fmt, ix_index.node.entries(fmt), r.offset);
    const int used = ix_index.node.used;
    bool next_equal = false;
    std::array<FileAddress, kCacheSlots> cache{};
    std::array<FileAddress, kAheadMax> following{};   // entries after it (kCacheSlots unless reading ahead)
    int listed = 0;
    if (forward && next < used) {
        if (ix_index.duplicates) {
            KeyString k{};
            if (!key_at(next, k.data(), nullptr)) return 0;
            next_equal = compare_keys(k.data(), found.data()) == 0 && key_of(k.data(), key);
        } else {
            const std::uint8_t* entries = ix_index.node.entries(fmt);
            const int slots = in_order && reads_ahead(f) ? kAheadMax : kCacheSlots;
            int at = next;
            for (int slot = 0; slot < slots && at < used; ++slot) {
                if (check_entry(fmt, entries, used, at) != 0) break;
                if (entry_pre(fmt, entries + at) == 0) break;
                EntryPointer q = decode_pointer(fmt, entries + at);
                if (q.is_child() || q.offset == 0) break;
                following[static_cast<std::size_t>(slot)] = q.record();
                ++listed;
                at += entry_length(fmt, entries + at);
            }
            std::copy(following.begin(), following.begin() + kCacheSlots, cache.begin());
        }
    }
    const FileAddress leaf = r.node;
    int length = read_record(f, record, p.record(), nullptr, nullptr, LOCK_BY_READ);
    if (length <= 0) {
        int error = ix_errno;
        if (error == IX_LOCKED || ix_skip_unreadable) {
            ix_index.found = found;
            ix_index.found_uniq = found_uniq;
            set_position(f, key, leaf, error == IX_LOCKED);
        }
        release_header();
        ix_errno = error;
        return 0;
    }
    bool notice = false;
    if (forward && ix_index.duplicates) {
        if (next < used) {
            notice = next_equal;
        } else {
            // The last entry of its leaf: look past it in the tree.
            SearchResult after;
            int s = descend(found.data(), found_uniq + 1, after);
            if (s == 0) {
                int error = ix_errno;
                release_header();
                ix_errno = error;
                return 0;
            }
            notice = s >= 3 && compare_keys(ix_index.found.data(), found.data()) == 0 &&
                     key_of(ix_index.found.data(), key);
        }
    } else if (forward) {
        f.next_entry_cache = cache;
    }
    ix_index.found = found;
    ix_index.found_uniq = found_uniq;
    set_position(f, key, leaf, false);
    if (forward && in_order && !ix_index.duplicates && reads_ahead(f)) {
        read_ahead(f, following.data(), listed, r.offset, next);
    }
    release_header();
    ix_errno = notice ? IX_DUPNOTICE : 0;
    return length;
}

// read_next from the first slot of the next-entry cache; 0 when the slot's
// record cannot be read (the caller then searches), -1 when its key does not
// lie above the position (the header is still held).
int read_from_cache(FCB& f, std::uint8_t* record, std::array<FileAddress, kCacheSlots>& cache) {
    int length = read_record(f, record, cache[0], nullptr, nullptr, LOCK_BY_READ);
    if (length <= 0) return 0;
    const int key = f.current_key_number;
    KeyString next{};
    build_key(f, key, record, next.data());
    if (!moves_on(current_key(f), f.current_uniq, next.data(), 0, false, true)) {
        release_read_lock(f);
        return -1;
    }
    std::memcpy(current_key(f), next.data(), static_cast<std::size_t>(next[0]) + 1);
    f.current_uniq = 0;
    f.position_state = 3;
    f.positioned_not_read = false;
    std::copy(cache.begin() + 1, cache.end(), f.next_entry_cache.begin());
    f.next_entry_cache[kCacheSlots - 1] = FileAddress{};
    if (reads_ahead(f)) {
        const std::array<FileAddress, kCacheSlots> list = f.next_entry_cache;
        read_ahead(f, list.data(), kCacheSlots);
    }
    release_header();
    ix_errno = 0;
    return length;
}

int fail(int code) {
    release_header();
    return ix_fail(code);
}

// start_key and start_from. The leading key bytes (the whole key, or a
// partial length; with `prefix` any length from 0 up) come from the record
// through the collating table; the rest is filled with bytes that are not.
int start_at(FCB* fcb, std::uint8_t* record, int key, int key_length, bool prefix, int mode) {
    ix_errno = 0;
    FCB& f = *fcb;
    clear_next_cache(f);
    f.ahead_goal = 0;   // a new position reads ahead a little first
    f.position_state = 0;
    f.current_leaf = FileAddress{};
    if (!lock_header(fcb, HDR_PREVIOUS)) return 0;
    release_read_lock(f);
    if (!access_reads(f)) return fail(IX_BADMODE);
    if (key < 0 || key >= f.key_count || mode < 0 || mode > 4 || !record) {
        return fail(IX_BADPARAM);
    }
    index_begin(f);
    select_key(key);
    const int full = f.keys[static_cast<std::size_t>(key)].length;
    const int partial = prefix ? std::clamp(key_length, 0, full)
                               : key_length > 0 && key_length < full ? key_length : full;
    KeyString search{};
    build_key(f, key, record, search.data());
    const bool upward = mode == 2 || mode == 4;
    std::memset(search.data() + 2 + partial, upward ? 0xFF : 0x00,
                static_cast<std::size_t>(full - partial));
    const std::uint32_t uniq = upward ? kUniqLast : 0;

    SearchResult r;
    ix_index.equal_key = false;
    int res = descend(search.data(), uniq, r);
    if (res == 0) return fail_released();
    if (res == 1) return fail(IX_NOTFOUND);
    if (mode == 0 && partial < full && res == 3 && ix_index.found[0] >= partial + 1 &&
        std::memcmp(ix_index.found.data() + 1, search.data() + 1,
                    static_cast<std::size_t>(partial) + 1) == 0) {
        res = 4;
    }
    if (mode >= 3) {
        if (!step_back(r)) return fail_released();
    } else if (mode == 0 && res != 4 && res != 5) {
        return fail(IX_NOTFOUND);
    }
    if (!key_of(ix_index.found.data(), key)) return fail(IX_NOTFOUND);
    set_position(f, key, r.node, true);
    release_header();
    ix_errno = 0;
    return 1;
}

}  // namespace

int start_key(FCB* fcb, std::uint8_t* record, int key, int key_length, int mode) {
    return start_at(fcb, record, key, key_length, false, mode);
}

// The fill after the prefix is the zero byte, not passed through the
// collating table: the lowest key string of all, whatever weight the table
// gives the zero byte. A whole key of zero bytes in the record would be
// collated, and with a table that puts the zero byte after letters and
// digits it would start behind most records.
int start_from(FCB* fcb, std::uint8_t* record, int key, int length) {
    return start_at(fcb, record, key, length, true, 1);
}

namespace {

// read_next without the records read ahead.
int read_next_usual(FCB* fcb, std::uint8_t* record) {
    FCB& f = *fcb;
    int state = f.position_state;
    FileAddress leaf = f.current_leaf;
    std::array<FileAddress, kCacheSlots> cache = f.next_entry_cache;
    f.position_state = 0;
    f.current_leaf = FileAddress{};
    clear_next_cache(f);
    if (!lock_header(fcb, HDR_NEXT)) return 0;
    release_read_lock(f);
    if (!access_reads(f)) return fail(IX_BADMODE);
    index_begin(f);
    if (state == 1) {
        edge_key(f, f.current_key_number, 0x00, current_key(f));
        f.current_uniq = 0;
        f.positioned_not_read = true;
        state = 3;
        leaf = FileAddress{};
    }
    if (state != 3) {
        f.position_state = state;
        f.current_leaf = leaf;
        return fail(IX_NOCURRENT);
    }
    f.position_state = 0;   // until a new position is set
    // The record before was read by read_next: reading goes on in order.
    const bool in_order = !f.positioned_not_read;
    const int key = f.current_key_number;
    select_key(key);
    std::uint8_t* k = current_key(f);
    std::uint32_t uniq = f.current_uniq + (f.positioned_not_read ? 0 : 1);

    SearchResult r;
    int res = 0;
    bool unchanged = f.hdr.update_counter == f.position_update_counter && !leaf.none();
    if (unchanged && !f.positioned_not_read && !cache[0].none()) {
        int length = read_from_cache(f, record, cache);
        if (length > 0) {
            f.current_leaf = leaf;
            return length;
        }
        if (length < 0) {
            ix_broken(kNotAscending);
            return fail_released();
        }
        ix_errno = 0;
    }
    if (unchanged) {
        res = search_node(k, uniq, leaf, r);
        if (res == 0) return fail_released();
        if (res != 2 && entry_pointer(r.offset).is_child()) res = 2;   // not a leaf any more
        r.depth = 0;
    }
    if (!unchanged || res == 2) {
        res = descend(k, uniq, r);
        if (res == 0) return fail_released();
    }
    if (res < 3 || !key_of(ix_index.found.data(), key)) {
        f.position_state = 2;
        return fail(IX_NOTFOUND);
    }
    if (!moves_on(k, f.current_uniq, ix_index.found.data(), ix_index.found_uniq, f.positioned_not_read,
                  true)) {
        ix_broken(kNotAscending);
        return fail_released();
    }
    return read_at_entry(f, record, r, true, in_order);
}

}  // namespace

int read_next(FCB* fcb, std::uint8_t* record) {
    ix_errno = 0;
    FCB& f = *fcb;
    const int ahead = read_from_ahead(f, record);
    if (ahead > 0) return ahead;
    if (ahead == 0) return read_next_usual(fcb, record);
    // A hole in the records read ahead: the record is read the usual way,
    // and when that fails too (with the position at it), the records read
    // ahead behind it are handed out next, with no read of their own.
    const int count = f.ahead_count, next = f.ahead_next;
    const int length = read_next_usual(fcb, record);
    if (length <= 0 && f.ahead_count == 0 && f.position_state == 3 && !f.positioned_not_read) {
        f.ahead_count = count;
        f.ahead_next = next;
        f.current_leaf = FileAddress{};   // the records behind may lie past its leaf
    }
    return length;
}

int read_previous(FCB* fcb, std::uint8_t* record) {
    ix_errno = 0;
    FCB& f = *fcb;
    int state = f.position_state;
    FileAddress leaf = f.current_leaf;
    f.position_state = 0;
    f.current_leaf = FileAddress{};
    clear_next_cache(f);
    f.ahead_goal = 0;
    if (!lock_header(fcb, HDR_PREVIOUS)) return 0;
    release_read_lock(f);
    if (!access_reads(f)) return fail(IX_BADMODE);
    index_begin(f);
    if (state == 2) {
        edge_key(f, f.current_key_number, 0xFF, current_key(f));
        f.current_uniq = kUniqLast;
        f.positioned_not_read = false;
        state = 3;
    }
    if (state != 3) {
        f.position_state = state;
        f.current_leaf = leaf;
        return fail(IX_NOCURRENT);
    }
    const int key = f.current_key_number;
    select_key(key);
    SearchResult r;
    int res = descend(current_key(f), f.current_uniq, r);
    if (res == 0) return fail_released();
    if (res == 1) {
        f.position_state = 1;
        return fail(IX_NOTFOUND);
    }
    if (!(f.positioned_not_read && res == 5)) {
        if (!step_back(r)) {
            if (ix_errno != IX_NOTFOUND) return fail_released();
            f.position_state = 1;
            return fail(IX_NOTFOUND);
        }
    }
    if (!key_of(ix_index.found.data(), key)) {
        f.position_state = 1;
        return fail(IX_NOTFOUND);
    }
    if (!moves_on(current_key(f), f.current_uniq, ix_index.found.data(), ix_index.found_uniq,
                  f.positioned_not_read, false)) {
        ix_broken(kNotAscending);
        return fail_released();
    }
    return read_at_entry(f, record, r, false, false);
}

}  // namespace tessel
