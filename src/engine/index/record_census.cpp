// The record census: proof that reading a file by one key would give every
// record the header counts, each readable, without reading the records in
// key order (one random read per record).
//
// Two walks are summed as sets of (record address, key string) pairs:
//   the tree of the key, depth first, with every structural rule a read by
//   key relies on checked on the way (entries ascend within a node and from
//   leaf to leaf, the last key of a node equals its parent entry, the
//   rightmost node of every level ends with the high key, all leaves at the
//   tree's height, key strings of the key's length, leaf entries pointing at
//   records);
//   the data segments front to back through a large read window, every live
//   record read by read_record as a read by key reads it and its key string
//   built from its bytes.
// The sums are two 64-bit hashes per pair, seeded afresh per call, added up,
// so the order of the walks does not matter and a pair met twice counts
// twice. Equal counts and equal sums mean that the key's entries name
// exactly the live records, each with the key its bytes give.
#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "engine/index/header_bracket.h"
#include "engine/index/node.h"
#include "engine/index/record_internal.h"
#include "engine/index/record_store.h"
#include "engine/indexed_file.h"
#include "engine/storage/bio.h"
#include "engine/storage/errors.h"

namespace tessel {

namespace {

std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

struct Tally {
    std::uint64_t seed_a = 0, seed_b = 0;
    std::uint64_t count = 0, sum_a = 0, sum_b = 0;

    // key: key string [L, bytes 1..L].
    void add(FileAddress at, const std::uint8_t* key) {
        std::uint64_t a = seed_a ^ (std::uint64_t{at.offset} << 16 | at.segment);
        std::uint64_t b = seed_b ^ (std::uint64_t{at.segment} << 32 | at.offset);
        const int length = key[0] + 1;
        for (int i = 0; i < length; i += 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, key + i, static_cast<std::size_t>(std::min(8, length - i)));
            a = mix(a ^ word);
            b = mix(b + word * 0x9e3779b97f4a7c15ULL);
        }
        ++count;
        sum_a += mix(a);
        sum_b += mix(b ^ 0x5851f42d4c957f2dULL);
    }
    bool same(const Tally& o) const { return count == o.count && sum_a == o.sum_a && sum_b == o.sum_b; }
};

// Whether the entry (b, ub) comes after (a, ua) in the order of the tree.
bool ascends(const std::uint8_t* a, std::uint32_t ua, const std::uint8_t* b, std::uint32_t ub) {
    const int c = compare_keys(a, b);
    return c < 0 || (c == 0 && ua < ub);
}

// Depth-first walk of one key's tree. Returns false at the first breach of
// the rules above or a failed read.
class TreeWalk {
public:
    TreeWalk(FCB& f, int key, Tally& tally) : f_(f), key_(key), tally_(tally) {}

    bool run() {
        const FileAddress root = key_root();
        const int height = key_height();
        if (root.none()) return height == 0;
        if (height < 1 || height > kPathDepth) return false;
        height_ = height;
        levels_.assign(static_cast<std::size_t>(height), std::vector<std::uint8_t>(static_cast<std::size_t>(f_.node_size)));
        return walk(root, 0, nullptr, 0) && leaves_ > 0;
    }

private:
    // `bound`: the parent entry's key string and uniq, or null for the
    // rightmost node of its level.
    bool walk(FileAddress at, int depth, const std::uint8_t* bound, std::uint32_t bound_uniq) {
        if (depth >= height_ || !read_node(at)) return false;
        const NodeFormat& fmt = ix_index.fmt;
        std::vector<std::uint8_t>& node = levels_[static_cast<std::size_t>(depth)];
        std::memcpy(node.data(), ix_index.node.buffer.data(), node.size());
        const int used = ix_index.node.used;
        if (node[0] != kIndexNodeKind || used <= 0) return false;
        const std::uint8_t* entries = node.data() + fmt.header;
        const bool leaf = depth + 1 == height_;
        const int key_length = f_.keys[static_cast<std::size_t>(key_)].length + 1;
        KeyString run{};   // keys are rebuilt in a running buffer, as reads do
        KeyString prev{};
        std::uint32_t prev_uniq = 0;
        for (int offset = 0; offset < used;) {
            if (check_entry(fmt, entries, used, offset) != 0) return false;
            const std::uint8_t* e = entries + offset;
            const int size = entry_size_byte(fmt, e), pre = entry_pre(fmt, e);
            std::memcpy(run.data() + 1 + pre, e + fmt.width + 2, static_cast<std::size_t>(size - 1));
            run[0] = static_cast<std::uint8_t>(pre + size - 1);
            const EntryPointer p = decode_pointer(fmt, e);
            const bool first = offset == 0;
            offset += entry_length(fmt, e);
            const bool last = offset >= used;
            const bool high = is_high_key(run.data());
            if (!first && !ascends(prev.data(), prev_uniq, run.data(), p.uniq)) return false;
            if (high) {
                if (!last || bound != nullptr) return false;
            } else if (run[0] != key_length || run[1] != key_) {
                return false;
            }
            if (last && !high &&
                (bound == nullptr || compare_keys(run.data(), bound) != 0 || p.uniq != bound_uniq))
                return false;
            if (leaf) {
                if (p.is_child()) return false;
                if (high) {
                    if (p.offset != 0 || p.segment != 0) return false;
                } else {
                    if (p.offset == 0) return false;
                    // Within the leaf the previous entry was checked above;
                    // its first entry follows the last one of the leaf before.
                    if (first && have_last_ && !ascends(last_.data(), last_uniq_, run.data(), p.uniq))
                        return false;
                    std::memcpy(last_.data(), run.data(), static_cast<std::size_t>(run[0]) + 1);
                    last_uniq_ = p.uniq;
                    have_last_ = true;
                    tally_.add(p.record(), run.data());
                }
            } else {
                if (!p.is_child()) return false;
                const KeyString child_bound = run;
                if (!walk(p.child(), depth + 1, high ? nullptr : child_bound.data(), p.uniq)) return false;
            }
            std::memcpy(prev.data(), run.data(), static_cast<std::size_t>(run[0]) + 1);
            prev_uniq = p.uniq;
        }
        if (leaf) ++leaves_;
        return true;
    }

    FCB& f_;
    int key_;
    Tally& tally_;
    int height_ = 0;
    std::vector<std::vector<std::uint8_t>> levels_;
    KeyString last_{};
    std::uint32_t last_uniq_ = 0;
    bool have_last_ = false;
    long leaves_ = 0;
};

// Ends the scan window of the data segment being walked, however the walk
// ends.
struct ScanWindow {
    ~ScanWindow() { bio_scan_window(-1); }
};

// Walks the records of every data segment in address order. Returns false
// when a record header cannot be read or a live record does not read.
bool walk_data(FCB& f, int key, Tally& tally) {
    const int hsize = record_header_bytes(f);
    const std::uint32_t segment_size = max_segment_size(f);
    const FileAddress end = f.hdr.data_end;
    // Room for the record and for every byte the key is built from.
    std::size_t room = static_cast<std::size_t>(f.max_record);
    const KeyEntry& k = f.keys[static_cast<std::size_t>(key)];
    for (int s = 0; s < k.segment_count && s < kMaxKeySegments; ++s)
        room = std::max<std::size_t>(room, static_cast<std::size_t>(k.seg_offset[static_cast<std::size_t>(s)]) +
                                               static_cast<std::size_t>(k.seg_size[static_cast<std::size_t>(s)]));
    std::vector<std::uint8_t> record(room + 1, 0);
    KeyString built{};
    ScanWindow window;
    FileAddress at = f.hdr.first_record_pos;
    if (at.offset < kSegmentHeaderSize) return false;
    int open_segment = -1;
    while (address_before(at, end)) {
        if (at.segment != open_segment) {
            const int d = seg_desc(f, SEG_DATA, at.segment);
            if (d < 0) return false;
            bio_scan_window(d);
            open_segment = at.segment;
        }
        std::uint8_t raw[kRecordHeaderV2];
        const bool header_fits = std::uint64_t{at.offset} + static_cast<std::uint64_t>(hsize) <= segment_size;
        RecordHeader h;
        if (header_fits) {
            if (!read_address(f, SEG_DATA, at, raw, static_cast<std::uint32_t>(hsize))) return false;
            h = decode_record_header(f.version, f.record_header_size, raw);
        }
        if (!header_fits || h.allocated == 0) {
            // The records of this segment end here; the next segment's
            // begin after its header block.
            if (at.segment >= end.segment) break;
            at = FileAddress{kSegmentHeaderSize, static_cast<std::uint16_t>(at.segment + 1)};
            continue;
        }
        if (h.live) {
            if (read_record(f, record.data(), at, nullptr, nullptr, 0) <= 0) return false;
            build_key(f, key, record.data(), built.data());
            tally.add(at, built.data());
        }
        const std::uint64_t next = std::uint64_t{at.offset} + static_cast<std::uint64_t>(hsize) + h.allocated;
        if (next > segment_size) return false;
        at.offset = static_cast<std::uint32_t>(next);
    }
    return true;
}

}  // namespace

int census_records(FCB* fcb, int key, unsigned long expected) {
    ix_errno = 0;
    if (!fcb) return ix_fail(IX_BADPARAM);
    FCB& f = *fcb;
    if (f.version != 4 || (f.access & OM_ACCESS) != OM_INPUT ||
        !(f.lock_mode & (OM_DENY_WRITE | OM_EXCLUSIVE)) || key < 0 || key >= f.key_count ||
        f.max_record <= 0)
        return ix_fail(IX_UNSUPPORTED);
    // The header and the key roots are current after the bracket; no other
    // process changes the file while it is held against writers.
    if (!lock_header(fcb, HDR_NEXT)) return 0;
    release_header();
    if (f.hdr.record_count != expected) return ix_fail(IX_UNSUPPORTED);

    std::random_device entropy;
    Tally in_tree, in_data;
    in_tree.seed_a = in_data.seed_a = (std::uint64_t{entropy()} << 32) | entropy();
    in_tree.seed_b = in_data.seed_b = (std::uint64_t{entropy()} << 32) | entropy();

    index_begin(f);
    select_key(key);
    const bool tree_ok = TreeWalk(f, key, in_tree).run();
    clear_node_cache();
    if (!tree_ok || in_tree.count != expected) return ix_fail(IX_UNSUPPORTED);
    if (!walk_data(f, key, in_data) || !in_tree.same(in_data)) return ix_fail(IX_UNSUPPORTED);
    ix_errno = 0;
    return 1;
}

}  // namespace tessel
