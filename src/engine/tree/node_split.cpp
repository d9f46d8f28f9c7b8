// Insertion of entries into nodes, node splits and new roots.
#include <cstring>

#include "engine/format/header_bracket.h"
#include "engine/storage/errors.h"
#include "engine/tree/node.h"

namespace tessel {

namespace {

int capacity() { return ix_index.fmt.node_size - ix_index.fmt.header; }

// Entry starts of the current node: the first at or after `half` (or used)
// and the last before it (or 0).
void split_points(int half, int* first_after, int* last_before) {
    const NodeFormat& f = ix_index.fmt;
    const std::uint8_t* entries = ix_index.node.entries(f);
    int used = ix_index.node.used;
    *last_before = 0;
    int at = 0;
    while (at < used && at < half) {
        *last_before = at;
        at += entry_length(f, entries + at);
    }
    *first_after = at < used ? at : used;
}

// Puts a handle's node into the node cache as the current node.
void load_cache(const NodeHandle& node, FileAddress at) {
    ix_index.node.buffer = node.buffer;
    ix_index.node.used = node.used;
    ix_index.node_addr = at;
    ix_index.node_valid = true;
    ix_index.node_bracket = op.brackets;
}

// Finds the path to the node that holds result.node again by descending for
// its last key; fixes result.depth and the path stack.
int relocate(SearchResult& result) {
    FileAddress target = result.node;
    if (!read_node(target)) return 0;
    const NodeFormat& f = ix_index.fmt;
    int last = -1;
    for (int at = 0; at < ix_index.node.used; at = next_entry_offset(f, ix_index.node.entries(f), at)) {
        last = at;
    }
    KeyString key{};
    std::uint32_t uniq = 0;
    if (!key_at(last, key.data(), &uniq)) return 0;
    FileAddress at = key_root();
    for (int depth = 0; depth < kPathDepth; ++depth) {
        ix_index.path[static_cast<std::size_t>(depth)] = at;
        if (at == target) {
            result.depth = depth;
            return read_node(target);
        }
        SearchResult r;
        int s = search_node(key.data(), uniq, at, r);
        if (s == 0) return 0;
        if (s == 2) return ix_broken(4);
        EntryPointer p = entry_pointer(r.offset);
        if (!p.is_child()) return ix_broken(7);
        at = p.child();
    }
    return ix_broken(4);
}

// Key strings of the entry before offset p and of the entry at p (L = 0
// where there is none), rebuilt in one walk over the entries.
int keys_around(const std::uint8_t* entries, int used, int p, std::uint8_t* before,
                std::uint8_t* after) {
    const NodeFormat& f = ix_index.fmt;
    before[0] = 0;
    after[0] = 0;
    std::uint8_t run[kKeyBuffer];
    int at = 0;
    while (at < used && at <= p) {
        if (int code = check_entry(f, entries, used, at)) return ix_broken(code);
        const std::uint8_t* e = entries + at;
        const int pre = e[f.width + 1];
        const int stored = e[f.width] - 1;
        std::memcpy(run + 1 + pre, e + f.width + 2, static_cast<std::size_t>(stored));
        run[0] = static_cast<std::uint8_t>(pre + stored);
        const int next = at + f.width + 1 + e[f.width];
        std::uint8_t* out = at == p ? after : next >= p ? before : nullptr;
        if (out != nullptr) std::memcpy(out, run, static_cast<std::size_t>(run[0]) + 1);
        at = next;
    }
    return 1;
}

// Inserts the entry at offset p of a node's entries when it fits: *added is
// the change of the used count, or kNoRoom. Returns 0 for a damaged node.
int place_entry(std::uint8_t* entries, int used, int p, const std::uint8_t* key,
                const EntryPointer& ptr, int* added) {
    const NodeFormat& f = ix_index.fmt;
    KeyString before{};
    KeyString after{};
    *added = kNoRoom;
    if (!keys_around(entries, used, p, before.data(), after.data())) return 0;
    if (capacity() - used < entry_need(f, before.data(), key)) return 1;
    *added = node_insert_entry(f, entries, used, capacity(), p, before.data(), key, ptr,
                               after.data());
    return 1;
}

}  // namespace

FileAddress new_root(NodeHandle& node, FileAddress pointer) {
    FCB& fcb = *ix_index.fcb;
    const NodeFormat& f = ix_index.fmt;
    FileAddress at = allocate_node(node);
    if (at.none()) return at;
    std::uint8_t* e = node.entries(f);
    encode_pointer(f, e, pointer_to_child(pointer, 0));
    e[f.width] = 2;
    e[f.width + 1] = 0;
    e[f.width + 2] = kHighKeyByte;
    node.used = f.width + 3;
    if (!write_node(node, at)) return FileAddress{};
    fcb.hdr.index_bytes += static_cast<std::uint32_t>(f.width + 3);
    set_key_root(at, key_height() + 1);
    // The header records the node as taken (and, in version 2, holds the
    // root) before the key's descriptor leads to it; the raised key-table
    // counter makes other processes read the roots again.
    if (fcb.version != 2) {
        fcb.hdr.key_table_changes += 1;
        fcb.key_changes_seen = fcb.hdr.key_table_changes;
    }
    if (!write_header_now()) return FileAddress{};
    if (!write_key_descriptor_root(false)) return FileAddress{};
    return at;
}

int insert_entry(const std::uint8_t* key, std::uint32_t uniq, const EntryPointer& ptr,
                 SearchResult& result) {
    const NodeFormat& f = ix_index.fmt;
    for (int round = 0;; ++round) {
        if (!read_node(result.node)) return 0;
        // The change of the used count can be negative: the entry after p
        // may give up more stored bytes than the new entry takes.
        int added = kNoRoom;
        if (!place_entry(ix_index.node.entries(f), ix_index.node.used, result.offset, key, ptr,
                         &added)) {
            return 0;
        }
        if (added == kNoRoom) {
            // A second split of the same insertion needs the node's true
            // parent: the first split may have moved it to a new parent.
            if (round >= 8) return ix_broken(4);
            if (round > 0 && !relocate(result)) return 0;
            int split = split_node(result, key, uniq, ptr);
            if (split == 0) return 0;
            if (split == 2) return 1;   // the split placed the entry
            continue;
        }
        ix_index.node.used += added;
        if (!write_node(ix_index.node, result.node)) return 0;
        ix_index.fcb->hdr.index_bytes += static_cast<std::uint32_t>(added);
        return 1;
    }
}

namespace {

// A split that cannot be completed before anything leads to its new left
// node (no room for a node above it: a full device) gives that node
// back and takes back the entry bytes it counted, so that the header's
// counts stay those of the tree, which still finds every entry through the
// old node. The failure's codes stay. Returns 0.
int undo_split(FileAddress left, std::uint32_t bytes) {
    const std::int16_t code = ix_errno;
    const std::int16_t broken = ix_broken_code;
    const int reason = ix_full_reason;
    FCB& fcb = *ix_index.fcb;
    ix_index.node_addr = left;
    if (free_node()) fcb.hdr.index_bytes -= bytes;
    clear_node_cache();
    ix_errno = code;
    ix_broken_code = broken;
    ix_full_reason = reason;
    return 0;
}

}  // namespace

int split_node(SearchResult& result, const std::uint8_t* key, std::uint32_t uniq,
               const EntryPointer& ptr) {
    FCB& fcb = *ix_index.fcb;
    const NodeFormat& f = ix_index.fmt;
    FileAddress old_addr = result.node;
    int d = result.depth;
    if (!read_node(old_addr)) return 0;

    NodeHandle left;
    FileAddress left_addr = allocate_node(left);
    if (left_addr.none()) return 0;
    if (!read_node(old_addr)) return 0;

    const std::uint8_t* entries = ix_index.node.entries(f);
    const int used = ix_index.node.used;
    const int p = result.offset;
    const int half = used / 2;
    int first_after = used;   // M
    int last_before = 0;
    split_points(half, &first_after, &last_before);

    int split = -1;           // S
    if (p < used && entry_pre(f, entries + p) == 0 && entries[p + f.width + 2] != key[1]) {
        // The entry at p opens another key (or is the high key): the new key
        // opens the right part, so ascending inserts leave full left nodes.
        if (p >= half) {
            split = p;
        } else {
            int end = p + entry_length(f, entries + p);
            if (end != used) split = end;
        }
    }
    if (split < 0) split = p >= first_after ? first_after : last_before;

    // Left part: entries [0, S) unchanged.
    std::memcpy(left.entries(f), entries, static_cast<std::size_t>(split));
    left.used = split;

    // Right part: entries [S, used), the first one with its full key string.
    KeyString opening{};
    std::uint32_t opening_uniq = 0;
    if (!key_at(split, opening.data(), &opening_uniq)) return 0;
    NodeHandle right;
    right.buffer.assign(static_cast<std::size_t>(fcb.node_size), 0);
    int grown = 0;
    if (split < used) {
        const std::uint8_t* e = entries + split;
        int pre = entry_pre(f, e);
        int len = entry_length(f, e);
        std::uint8_t* r = right.entries(f);
        std::memcpy(r, e, static_cast<std::size_t>(f.width));
        r[f.width] = static_cast<std::uint8_t>(opening[0] + 1);
        r[f.width + 1] = 0;
        std::memcpy(r + f.width + 2, opening.data() + 1, opening[0]);
        int head = f.width + 2 + opening[0];
        // A pre count reaching past the key before it (a damaged node) makes
        // the opening key longer than its entry: the part would not fit.
        const int tail = used - split - len;
        if (tail < 0 || head + tail > capacity()) return ix_broken(21);
        std::memcpy(r + head, e + len, static_cast<std::size_t>(tail));
        grown = pre;
        right.used = used - split + pre;
    }
    fcb.hdr.index_bytes += static_cast<std::uint32_t>(grown);

    // The new entry goes into its part here, so that each of the two nodes
    // reaches the disk once, complete. It may not fit (very long keys); the
    // caller then splits again.
    const bool into_left = p < first_after;
    NodeHandle& target = into_left ? left : right;
    const int target_at = into_left ? p : p == split ? 0 : p - split + grown;
    int added = kNoRoom;
    if (!place_entry(target.entries(f), target.used, target_at, key, ptr, &added)) return 0;
    const bool placed = added != kNoRoom;
    if (placed) {
        target.used += added;
        fcb.hdr.index_bytes += static_cast<std::uint32_t>(added);
    }

    // Separator: the last key of the left part, or the new key when it will
    // be appended to the left part later.
    KeyString separator{};
    std::uint32_t separator_uniq = 0;
    if (!placed && ((p < first_after && p == split) || split == 0)) {
        std::memcpy(separator.data(), key, static_cast<std::size_t>(key[0]) + 1);
        separator_uniq = uniq;
    } else {
        int last = 0;
        for (int at = 0; at < left.used; at = next_entry_offset(f, left.entries(f), at)) last = at;
        int broken = 0;
        if (!rebuild_key_at(f, left.entries(f), left.used, last, separator.data(),
                            &separator_uniq, &broken)) {
            return ix_broken(broken);
        }
    }

    // Write order: the new left node while nothing leads to it yet, the
    // header that counts it as taken, the parent with the separator (the old
    // node still holds every entry, so each key is found whichever way the
    // descent goes), and last the old node cut down to the right part. A
    // writer stopped after any of these writes leaves a tree in which every
    // record is found; at worst the old node still holds entries that the
    // left node holds too, below the separator, where no descent looks.
    const std::uint32_t counted = static_cast<std::uint32_t>(grown + (placed ? added : 0));
    if (!write_node(left, left_addr)) return ix_errno == IX_DISKFULL ? undo_split(left_addr, counted) : 0;
    if (d != 0 && !write_header_now()) return 0;

    // Parent: a new root when the root splits.
    if (d == 0) {
        if (key_height() >= kPathDepth) return ix_broken(4);
        NodeHandle root;
        FileAddress root_addr = new_root(root, old_addr);
        if (root_addr.none()) return ix_errno == IX_DISKFULL ? undo_split(left_addr, counted) : 0;
        for (int i = kPathDepth - 1; i > 0; --i) ix_index.path[static_cast<std::size_t>(i)] = ix_index.path[static_cast<std::size_t>(i - 1)];
        ix_index.path[0] = root_addr;
        ix_index.root_splits += 1;
        d = 1;
    }
    SearchResult parent;
    int s = search_node(separator.data(), separator_uniq,
                        ix_index.path[static_cast<std::size_t>(d - 1)], parent);
    if (s == 0) return 0;
    if ((s != 3 && s != 4) || entry_pointer(parent.offset).child() != old_addr ||
        !entry_pointer(parent.offset).is_child()) {
        return ix_broken(7);
    }
    parent.depth = d - 1;
    int splits_before = ix_index.root_splits;
    if (!insert_entry(separator.data(), separator_uniq,
                      pointer_to_child(left_addr, separator_uniq), parent)) {
        // No room for a node above (a full device is only met where a node
        // is claimed, before anything leads to it, and a split above that
        // met it undid itself): the parent took no separator.
        return ix_errno == IX_DISKFULL ? undo_split(left_addr, counted) : 0;
    }
    d += ix_index.root_splits - splits_before;

    if (!write_node(right, old_addr)) return 0;

    result.node = into_left ? left_addr : old_addr;
    result.offset = target_at;
    load_cache(target, result.node);
    result.prev = -1;
    result.depth = d;
    ix_index.path[static_cast<std::size_t>(d)] = result.node;
    return placed ? 2 : 1;
}

int insert_key(const std::uint8_t* key, std::uint32_t uniq, FileAddress record,
               bool duplicates) {
    SearchResult r;
    int res = descend(key, uniq, r);
    if (res == 0) return 0;
    if (res == 1) {
        NodeHandle root;
        if (new_root(root, FileAddress{}).none()) return 0;
        res = descend(key, uniq, r);
        if (res == 0) return 0;
        if (res == 1) return ix_broken(4);
    }
    if (!duplicates && (res == 4 || res == 5)) return ix_fail(IX_DUPLICATE);
    if (res == 5) return ix_broken(3);
    // Splits search parents for separators; only the descent says whether
    // the key value already existed.
    bool equal = ix_index.equal_key;
    int ok = insert_entry(key, uniq, pointer_to_record(record, uniq), r);
    ix_index.equal_key = equal;
    return ok;
}

}  // namespace tessel
