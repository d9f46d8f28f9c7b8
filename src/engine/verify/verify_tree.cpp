// Verification, index side: every key's tree walked once depth first with
// invariant (1) of verify.h checked node by node, the leaf entries summed as
// pairs (2), every node marked (3); then the free chain (3, 4).
#include <algorithm>
#include <cstring>

#include "engine/format/header.h"
#include "engine/storage/bio.h"
#include "engine/storage/errors.h"
#include "engine/tree/node.h"
#include "engine/verify/verify.h"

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

// Whether the entry (b, ub) comes after (a, ua) in the order of the tree.
bool ascends(const std::uint8_t* a, std::uint32_t ua, const std::uint8_t* b, std::uint32_t ub) {
    const int c = compare_keys(a, b);
    return c < 0 || (c == 0 && ua < ub);
}

// A failure that is no damage of the file ends the verification.
bool fatal_error() { return ix_errno != IX_BROKEN; }

}  // namespace

// One pass over the pair: every step (xor a word in, multiply by an odd
// constant, fold the high half down) is a bijection of the state, so two
// pairs that differ in one word never meet; the two sums take the state
// through two different final mixes.
void PairTally::add(FileAddress at, const std::uint8_t* key, std::uint32_t uniq) {
    constexpr std::uint64_t kOdd = 0x9e3779b97f4a7c15ULL;
    std::uint64_t h = seed_a ^ (std::uint64_t{at.offset} << 16 | at.segment);
    h = (h ^ (std::uint64_t{uniq} << 32 | 0x5851f42dU)) * kOdd;
    h ^= h >> 32;
    if (key != nullptr) {
        const int length = key[0] + 1;
        int i = 0;
        std::uint64_t word;
        for (; i + 8 <= length; i += 8) {
            std::memcpy(&word, key + i, 8);
            h = (h ^ word) * kOdd;
            h ^= h >> 32;
        }
        if (i < length) {
            std::uint8_t tail[8] = {};
            std::memcpy(tail, key + i, static_cast<std::size_t>(length - i));
            std::memcpy(&word, tail, 8);
            h = (h ^ word) * kOdd;
            h ^= h >> 32;
        }
    }
    ++count;
    sum_a += mix(h);
    sum_b += mix(h ^ seed_b);
}

void NodeMap::reset(const FCB& f) {
    version_ = f.version;
    node_size_ = static_cast<std::uint32_t>(f.node_size);
    bits_.clear();
    limit_.clear();
    if (f.version >= 4) {
        next_free_ = f.hdr.index_next_free;
        const std::size_t segments = f.index_segments.size();
        for (std::size_t s = 0; s < segments; ++s) {
            std::uint32_t limit = 0;
            if (s < next_free_.segment) limit = s < f.index_seg_end.size() ? f.index_seg_end[s] : 0;
            else if (s == next_free_.segment) limit = next_free_.offset;
            limit_.push_back(limit);
            const std::uint32_t nodes = limit > kBlockSize ? (limit - kBlockSize) / node_size_ + 1 : 0;
            bits_.emplace_back(nodes / 64 + 1, 0);
        }
        return;
    }
    const std::uint32_t header = static_cast<std::uint32_t>(header_blocks(f.version, f.key_count, f.has_collating)) *
                                 kBlockSize;
    first_ = (header + node_size_ - 1) / node_size_ * node_size_;
    next_free_ = f.hdr.data_next_free;
    limit_.push_back(next_free_.offset);
    bits_.emplace_back(next_free_.offset / node_size_ / 64 + 1, 0);
}

bool NodeMap::inside(FileAddress at) const {
    if (at.segment >= limit_.size()) return false;
    const std::uint32_t limit = limit_[at.segment];
    if (at.offset > limit || limit - at.offset < node_size_) return false;
    if (version_ >= 4) return at.offset >= kBlockSize && (at.offset - kBlockSize) % node_size_ == 0;
    return at.offset >= first_ && at.offset % node_size_ == 0;
}

bool NodeMap::mark(FileAddress at) {
    const std::uint32_t n = version_ >= 4 ? (at.offset - kBlockSize) / node_size_ : at.offset / node_size_;
    std::uint64_t& word = bits_[at.segment][n / 64];
    const std::uint64_t bit = std::uint64_t{1} << (n % 64);
    if (word & bit) return false;
    word |= bit;
    return true;
}

void VerifyRun::find(int fault, int key, int kind, FileAddress at, long long expected, long long found, int code) {
    if (static_cast<int>(report.findings.size()) >= kVerifyFindings) {
        ++report.more;
        return;
    }
    VerifyFinding v;
    v.key = key;
    v.fault = fault;
    v.kind = kind;
    v.at = at;
    v.expected = expected;
    v.found = found;
    v.code = code;
    report.findings.push_back(v);
}

namespace {

// Depth-first walk of one tree: the tree of key `key`, or (key -1) the
// single tree of version 2 that holds every key.
class TreeWalk {
public:
    TreeWalk(VerifyRun& run, int key, FileAddress root, int height)
        : run_(run), f_(run.f), key_(key), root_(root), height_(height),
          fmt_(node_format(run.f.version,
                           key < 0 || run.f.keys[static_cast<std::size_t>(key)].duplicates != 0,
                           run.f.node_size)) {}

    // Returns false when the walk could not go on for a reason that is no
    // damage; whole() tells whether the tree was walked without a fault.
    bool run() {
        if (root_.none()) {
            if (height_ != 0) return fault(VF_HEIGHT, root_);
            whole_ = true;
            return true;
        }
        if (height_ < 1 || height_ > kPathDepth) return fault(VF_HEIGHT, root_);
        levels_.assign(static_cast<std::size_t>(height_), std::vector<std::uint8_t>(static_cast<std::size_t>(f_.node_size)));
        // The nodes of a tree built from sorted keys lie in the order the
        // walk meets them: the index segment is read through the scan window
        // (the file is held against writers while it is verified).
        struct WindowEnd {
            ~WindowEnd() { bio_scan_window(-1); }
        } window_end;
        if (!walk(root_, 0, nullptr, 0)) return !fatal_;
        whole_ = true;
        return true;
    }
    bool whole() const { return whole_; }

private:
    // Records a fault of this tree; false, to end the walk.
    bool fault(int what, FileAddress at, int code = 0) {
        run_.find(what, key_, SEG_INDEX, at, 0, 0, code);
        return false;
    }

    // `bound`: the parent entry's key string and uniq, or null for the
    // rightmost node of its level.
    bool walk(FileAddress at, int depth, const std::uint8_t* bound, std::uint32_t bound_uniq) {
        if (!run_.nodes.inside(at)) return fault(VF_NODE_OUTSIDE, at);
        if (!run_.nodes.mark(at)) return fault(VF_NODE_TWICE, at);
        std::vector<std::uint8_t>& node = levels_[static_cast<std::size_t>(depth)];
        if (f_.version >= 4 && at.segment != window_segment_) {
            bio_scan_window(seg_desc(f_, SEG_INDEX, at.segment));
            window_segment_ = at.segment;
        }
        if (!index_device().read(f_, at, node.data(), f_.node_size)) {
            if (fatal_error()) {
                fatal_ = true;
                return false;
            }
            return fault(VF_NODE_UNREADABLE, at, ix_broken_code);
        }
        const int used = node_used(fmt_, node.data());
        if ((fmt_.version != 2 && node[0] != kIndexNodeKind) || used <= 0 || used > f_.node_size - fmt_.header)
            return fault(VF_NODE_HEADER, at);
        ++run_.tree_nodes;
        run_.tree_bytes += static_cast<std::uint64_t>(used);
        const std::uint8_t* entries = node.data() + fmt_.header;
        const bool leaf = depth + 1 == height_;
        KeyString key{};    // rebuilt in a running buffer, as reads do
        KeyString prev{};
        std::uint32_t prev_uniq = 0;
        for (int offset = 0; offset < used;) {
            if (const int code = check_entry(fmt_, entries, used, offset)) return fault(VF_ENTRY, at, code);
            const std::uint8_t* e = entries + offset;
            const int size = entry_size_byte(fmt_, e), pre = entry_pre(fmt_, e);
            std::memcpy(key.data() + 1 + pre, e + fmt_.width + 2, static_cast<std::size_t>(size - 1));
            key[0] = static_cast<std::uint8_t>(pre + size - 1);
            const EntryPointer p = decode_pointer(fmt_, e);
            const bool first = offset == 0;
            offset += entry_length(fmt_, e);
            const bool last = offset >= used;
            const bool high = is_high_key(key.data());
            if (!first && !ascends(prev.data(), prev_uniq, key.data(), p.uniq)) return fault(VF_ORDER, at);
            if (high) {
                if (!last || bound != nullptr) return fault(VF_HIGH_KEY, at);
            } else if (!key_form(key.data())) {
                return fault(VF_KEY_FORM, at);
            }
            if (last && !high) {
                if (bound == nullptr) return fault(VF_HIGH_KEY, at);
                if (compare_keys(key.data(), bound) != 0 || p.uniq != bound_uniq) return fault(VF_SEPARATOR, at);
            }
            if (leaf) {
                if (high) {
                    if (p.offset != 0 || p.segment != 0) return fault(VF_HIGH_KEY, at);
                } else {
                    if (p.is_child()) return fault(VF_LEVELS, at);
                    if (p.offset == 0) return fault(VF_NO_RECORD, at);
                    // Within the leaf the previous entry was compared above;
                    // its first entry follows the last one of the leaf before.
                    if (first && have_last_ && !ascends(last_.data(), last_uniq_, key.data(), p.uniq))
                        return fault(VF_ORDER, at);
                    std::memcpy(last_.data(), key.data(), static_cast<std::size_t>(key[0]) + 1);
                    last_uniq_ = p.uniq;
                    have_last_ = true;
                    count(p.record(), key.data(), p.uniq);
                    run_.stepped();
                }
            } else {
                if (!p.is_child()) return fault(VF_LEVELS, at);
                const KeyString child_bound = key;
                if (!walk(p.child(), depth + 1, high ? nullptr : child_bound.data(), p.uniq)) return false;
            }
            std::memcpy(prev.data(), key.data(), static_cast<std::size_t>(key[0]) + 1);
            prev_uniq = p.uniq;
        }
        return true;
    }

    // A real key string of this tree: its key number, and the length of
    // that key.
    bool key_form(const std::uint8_t* key) const {
        const int k = key[1];
        if (key_ >= 0 ? k != key_ : k >= f_.key_count) return false;
        return key[0] == f_.keys[static_cast<std::size_t>(k)].length + 1;
    }

    void count(FileAddress record, const std::uint8_t* key, std::uint32_t uniq) {
        const int k = key[1];
        if (!run_.wants(k)) return;
        const std::size_t i = static_cast<std::size_t>(k);
        run_.tree[i].add(record, key, uniq);
        if (run_.reaches_past[i]) run_.tree_weak[i].add(record, nullptr, uniq);
    }

    VerifyRun& run_;
    FCB& f_;
    int key_;
    FileAddress root_;
    int height_;
    NodeFormat fmt_;
    std::vector<std::vector<std::uint8_t>> levels_;
    int window_segment_ = -1;   // index segment of the scan window
    KeyString last_{};
    std::uint32_t last_uniq_ = 0;
    bool have_last_ = false;
    bool whole_ = false;
    bool fatal_ = false;
};

}  // namespace

bool walk_trees(VerifyRun& run) {
    FCB& f = run.f;
    if (f.version == 2) {
        TreeWalk walk(run, -1, FileAddress{f.hdr.v2_root, 0}, f.hdr.v2_height);
        if (!walk.run()) return false;
        run.tree_whole.assign(static_cast<std::size_t>(f.key_count), walk.whole());
        return true;
    }
    for (int k = 0; k < f.key_count; ++k) {
        if (!run.wants(k)) continue;
        const KeyEntry& e = f.keys[static_cast<std::size_t>(k)];
        TreeWalk walk(run, k, e.root, e.height);
        if (!walk.run()) return false;
        run.tree_whole[static_cast<std::size_t>(k)] = walk.whole();
    }
    return true;
}

bool walk_free_chain(VerifyRun& run) {
    FCB& f = run.f;
    const int size = f.version == 4 ? 7 : f.version == 3 ? 5 : 8;
    const std::uint8_t marker = f.version == 2 ? kFreeMarkerV2 : kFreeMarker;
    std::uint64_t found = 0;
    for (FileAddress at = f.hdr.free_node_head; !at.none(); ++found) {
        if (!run.nodes.inside(at)) {
            run.find(VF_FREE_CHAIN, -1, SEG_INDEX, at, 0, 0, VC_OUTSIDE);
            return true;
        }
        // A node of a tree, or met before on this chain.
        if (!run.nodes.mark(at)) {
            run.find(VF_FREE_CHAIN, -1, SEG_INDEX, at, 0, 0, VC_IN_USE);
            return true;
        }
        std::uint8_t rec[8] = {};
        if (!index_device().read(f, at, rec, size)) {
            if (fatal_error()) return false;
            run.find(VF_FREE_CHAIN, -1, SEG_INDEX, at, 0, 0, VC_OUTSIDE);
            return true;
        }
        if (rec[0] != marker) {
            run.find(VF_FREE_CHAIN, -1, SEG_INDEX, at, 0, 0, VC_NO_MARK);
            return true;
        }
        if (f.version == 4) at = get_address(rec + 1);
        else if (f.version == 3) at = FileAddress{get_be32(rec + 1), 0};
        else at = FileAddress{get_le32(rec + 4), 0};
    }
    run.free_nodes = found;
    // The header keeps 16 bits of the count.
    if (static_cast<std::uint16_t>(found) != f.hdr.free_index_nodes)
        run.find(VF_FREE_COUNT, -1, SEG_INDEX, FileAddress{}, f.hdr.free_index_nodes, static_cast<long long>(found));
    return true;
}

}  // namespace tessel
