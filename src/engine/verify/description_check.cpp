// check_description: each key's description against its first leaf and the
// records that leaf names.
#include "engine/verify/description_check.h"

#include <cstring>

#include "engine/format/header_bracket.h"
#include "engine/indexed_file.h"
#include "engine/records/record_internal.h"
#include "engine/records/record_store.h"
#include "engine/storage/errors.h"
#include "engine/tree/node.h"

namespace tessel {

namespace {

constexpr int kSample = 32;   // leaf entries compared with their records

struct Entry {
    KeyString key{};
    EntryPointer pointer;
};

// Decodes a node read from the tree of `key` (-1: every key of the version-2
// tree) in format `fmt`: every entry well formed, of a key of this tree,
// ascending, and children in an inner node, records in a leaf. False when
// the node does not decode so.
bool decode_node(const FCB& f, const NodeFormat& fmt, const std::uint8_t* node, int key, bool leaf,
                 std::vector<Entry>& out) {
    out.clear();
    if (fmt.version != 2 && node[0] != kIndexNodeKind) return false;
    const int used = node_used(fmt, node);
    if (used <= 0 || used > f.node_size - fmt.header) return false;
    const std::uint8_t* entries = node + fmt.header;
    KeyString running{};
    for (int offset = 0; offset < used;) {
        if (check_entry(fmt, entries, used, offset) != 0) return false;
        const std::uint8_t* e = entries + offset;
        const int size = entry_size_byte(fmt, e), pre = entry_pre(fmt, e);
        std::memcpy(running.data() + 1 + pre, e + fmt.width + 2, static_cast<std::size_t>(size - 1));
        running[0] = static_cast<std::uint8_t>(pre + size - 1);
        Entry entry;
        entry.key = running;
        entry.pointer = decode_pointer(fmt, e);
        offset += entry_length(fmt, e);
        const bool high = is_high_key(running.data());
        if (!high) {
            if (running[0] < 2) return false;
            if (key >= 0 ? running[1] != key : running[1] >= f.key_count) return false;
        }
        if (!out.empty()) {
            const Entry& prev = out.back();
            const int c = compare_keys(prev.key.data(), running.data());
            if (c > 0 || (c == 0 && prev.pointer.uniq >= entry.pointer.uniq && fmt.has_uniq)) return false;
        }
        if (leaf ? entry.pointer.is_child() : !entry.pointer.is_child() && !high) return false;
        out.push_back(entry);
        if (high && offset < used) return false;
    }
    return !out.empty();
}

// The leaf of key k's tree (version 2: the one tree) that holds the first
// entry of key k (`after` null) or the first entry above `after`, decoded
// in `fmt`; false when a node on the way cannot be read or decoded.
bool leaf_of(FCB& f, int k, const NodeFormat& fmt, const Entry* after, std::vector<Entry>& leaf) {
    const bool v2 = f.version == 2;
    FileAddress at = v2 ? FileAddress{f.hdr.v2_root, 0} : f.keys[static_cast<std::size_t>(k)].root;
    const int height = v2 ? f.hdr.v2_height : f.keys[static_cast<std::size_t>(k)].height;
    if (at.none() || height < 1 || height > kPathDepth) return false;
    std::vector<std::uint8_t> node(static_cast<std::size_t>(f.node_size));
    for (int depth = 0; depth < height; ++depth) {
        const bool is_leaf = depth + 1 == height;
        if (!index_device().read(f, at, node.data(), f.node_size)) return false;
        if (!decode_node(f, fmt, node.data(), v2 ? -1 : k, is_leaf, leaf)) return false;
        if (is_leaf) return true;
        // The child that holds it: the first entry not below it (an entry
        // is the last key of its child).
        const Entry* next = nullptr;
        for (const Entry& e : leaf) {
            bool reaches = is_high_key(e.key.data());
            if (!reaches && after == nullptr) reaches = e.key[1] >= k;
            if (!reaches && after != nullptr) {
                const int c = compare_keys(e.key.data(), after->key.data());
                reaches = c > 0 || (c == 0 && e.pointer.uniq > after->pointer.uniq);
            }
            if (reaches) {
                next = &e;
                break;
            }
        }
        if (next == nullptr) return false;
        at = next->pointer.child();
    }
    return false;
}

// The first entries of key k, up to kSample and from at most kLeaves
// leaves, decoded in `fmt`; false when the first leaf cannot be read or
// decoded in it.
bool first_entries(FCB& f, int k, const NodeFormat& fmt, std::vector<Entry>& out) {
    constexpr int kLeaves = 8;
    out.clear();
    std::vector<Entry> leaf;
    if (!leaf_of(f, k, fmt, nullptr, leaf)) return false;
    for (int leaves = 1;; ++leaves) {
        bool beyond = false;
        for (const Entry& e : leaf) {
            if (is_high_key(e.key.data()) || e.key[1] > k) {
                beyond = true;
                break;
            }
            if (e.key[1] == k && e.pointer.offset != 0) out.push_back(e);
        }
        if (beyond || static_cast<int>(out.size()) >= kSample || leaves >= kLeaves || leaf.empty()) break;
        const Entry last = leaf.back();
        if (!leaf_of(f, k, fmt, &last, leaf)) break;
        ix_errno = 0;
    }
    return true;
}

// The plain length that the header of the record at `at` gives, or 0 when
// it gives none (a deleted or compressed record, a header that cannot be
// read).
int plain_size(FCB& f, FileAddress at) {
    std::uint8_t raw[16] = {};
    RecordCursor cursor{at};
    const int h = record_header_bytes(f);
    if (h > static_cast<int>(sizeof raw) || !record_address_ok(f, at) || !read_record_bytes(f, raw, h, cursor)) {
        ix_errno = 0;
        return 0;
    }
    const RecordHeader header = decode_record_header(f.version, f.record_header_size, raw);
    if (!header.live || (f.compression != 0 && !header.uncompressed)) return 0;
    return header.stored;
}

// The byte of a record as a key holds it.
std::uint8_t collated(const FCB& f, std::uint8_t b) { return f.has_collating ? f.collating[b] : b; }

void check_key(FCB& f, int k, std::vector<DescriptionFinding>& out) {
    const KeyEntry& d = f.keys[static_cast<std::size_t>(k)];
    const bool dups = d.duplicates != 0;
    // Version 2 keeps a uniq number in every entry of its one tree.
    const NodeFormat described = node_format(f.version, dups || f.version == 2, f.node_size);
    std::vector<Entry> leaf;
    if (!first_entries(f, k, described, leaf)) {
        // Versions 3 and 4 keep a uniq number only in the entries of a key
        // with duplicates: a tree that decodes only the other way shows the
        // flag that its entries were written with.
        ix_errno = 0;
        if (f.version == 2 || !first_entries(f, k, node_format(f.version, !dups, f.node_size), leaf)) {
            ix_errno = 0;
            return;
        }
        out.push_back(DescriptionFinding{k, DF_DUPLICATES, dups ? 1 : 0, dups ? 0 : 1});
        return;
    }
    // The entries and their records.
    std::vector<std::uint8_t> record(static_cast<std::size_t>(f.max_record) + 64, 0);
    std::vector<std::vector<std::uint8_t>> records;
    std::vector<const Entry*> compared;
    int key_end = 0;
    for (int s = 0; s < d.segment_count && s < kMaxKeySegments; ++s)
        key_end = std::max(key_end, d.seg_offset[static_cast<std::size_t>(s)] + d.seg_size[static_cast<std::size_t>(s)]);
    const Entry* previous = nullptr;
    bool repeated = false;
    int sized = 0, wrong_size = 0, other_size = 0;
    for (const Entry& e : leaf) {
        if (previous != nullptr && previous->key[0] == e.key[0] &&
            std::memcmp(previous->key.data(), e.key.data(), static_cast<std::size_t>(e.key[0]) + 1) == 0)
            repeated = true;
        previous = &e;
        if (static_cast<int>(compared.size()) >= kSample) continue;
        const int n = read_record(f, record.data(), e.pointer.record(), nullptr, nullptr, LOCK_BY_READ);
        ix_errno = 0;
        if (k == 0) {
            const int size = n > 0 ? n : plain_size(f, e.pointer.record());
            if (size > 0) {
                ++sized;
                if (size < f.min_record || size > f.max_record) {
                    ++wrong_size;
                    other_size = size;
                }
            }
        }
        if (n <= 0 || n < key_end) continue;
        compared.push_back(&e);
        records.emplace_back(record.begin(), record.begin() + n);
    }
    release_read_lock(f);
    if (wrong_size * 2 > sized) out.push_back(DescriptionFinding{k, DF_RECORD_SIZE, f.max_record, other_size});
    if (repeated && !dups) {
        out.push_back(DescriptionFinding{k, DF_DUPLICATES, 0, 1});
        return;
    }
    if (compared.empty()) return;
    int agree = 0;
    int length = compared[0]->key[0];
    for (std::size_t i = 0; i < compared.size(); ++i) {
        KeyString built{};
        build_key(f, k, records[i].data(), built.data());
        const std::uint8_t* entry = compared[i]->key.data();
        if (entry[0] != length) length = -1;
        if (built[0] == entry[0] && std::memcmp(built.data(), entry, static_cast<std::size_t>(entry[0]) + 1) == 0)
            ++agree;
    }
    if (agree * 4 >= static_cast<int>(compared.size())) return;
    if (length > 0 && length != d.length + 1) {
        out.push_back(DescriptionFinding{k, DF_KEY_LENGTH, d.length, length - 1});
        return;
    }
    // The segment whose bytes the values do not hold, and the place in the
    // records that holds them for every entry compared: only such a place
    // shows the description wrong (a damaged byte in a leaf spoils every
    // entry after it through the shared prefixes, and holds no place).
    for (int s = 0, from = 2; s < d.segment_count && s < kMaxKeySegments; ++s) {
        const int size = d.seg_size[static_cast<std::size_t>(s)];
        const int offset = d.seg_offset[static_cast<std::size_t>(s)];
        if (from + size > kKeyBuffer) return;
        auto holds_at = [&](int at, std::size_t i) {
            const std::vector<std::uint8_t>& r = records[i];
            if (at + size > static_cast<int>(r.size())) return false;
            for (int j = 0; j < size; ++j)
                if (collated(f, r[static_cast<std::size_t>(at + j)]) != compared[i]->key[static_cast<std::size_t>(from + j)])
                    return false;
            return true;
        };
        int agreeing = 0;
        for (std::size_t i = 0; i < compared.size(); ++i) agreeing += holds_at(offset, i) ? 1 : 0;
        if (agreeing * 4 < static_cast<int>(compared.size())) {
            for (int at = 0; at + size <= f.max_record; ++at) {
                bool all = at != offset;
                for (std::size_t i = 0; all && i < compared.size(); ++i) all = holds_at(at, i);
                if (all) {
                    out.push_back(DescriptionFinding{k, DF_KEY_VALUES, offset, at, s});
                    return;
                }
            }
            return;
        }
        from += size;
    }
}

}  // namespace

int check_description(FCB* fcb, std::vector<DescriptionFinding>& out) {
    ix_errno = 0;
    out.clear();
    if (fcb == nullptr) return ix_fail(IX_BADPARAM);
    FCB& f = *fcb;
    if (!lock_header(fcb, HDR_NEXT)) return 0;
    release_header();
    index_begin(f);
    for (int k = 0; k < f.key_count; ++k) {
        check_key(f, k, out);
        if (ix_errno == IX_IO || ix_errno == IX_NOMEM) return 0;
    }
    ix_errno = 0;
    return 1;
}

}  // namespace tessel
