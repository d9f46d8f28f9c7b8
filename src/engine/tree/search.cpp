// Descent of a key's tree on the path stack, and stepping back to the
// previous entry in key order.
#include "engine/storage/errors.h"
#include "engine/tree/node.h"

namespace tessel {

namespace {

// Offset of the entry that starts before `offset` in the current node, -1
// when none; 0 with the broken code set when the node is damaged.
int entry_before(int offset, int* before) {
    const NodeFormat& f = ix_index.fmt;
    const std::uint8_t* entries = ix_index.node.entries(f);
    int used = ix_index.node.used;
    int at = 0;
    *before = -1;
    while (at < offset && at < used) {
        if (int code = check_entry(f, entries, used, at)) return ix_broken(code);
        const std::uint8_t* e = entries + at;
        *before = at;
        at += f.width + 1 + e[f.width];
    }
    return 1;
}

// Offset of the entry of the current node that points to child, -1 if none.
int entry_pointing_to(FileAddress child, int* found) {
    const NodeFormat& f = ix_index.fmt;
    const std::uint8_t* entries = ix_index.node.entries(f);
    int used = ix_index.node.used;
    *found = -1;
    for (int at = 0; at < used;) {
        if (int code = check_entry(f, entries, used, at)) return ix_broken(code);
        const std::uint8_t* e = entries + at;
        EntryPointer p = decode_pointer(f, e);
        if (p.is_child() && p.child() == child) {
            *found = at;
            return 1;
        }
        at += f.width + 1 + e[f.width];
    }
    return 1;
}

}  // namespace

int descend(const std::uint8_t* key, std::uint32_t uniq, SearchResult& result) {
    FileAddress at = key_root();
    if (at.none()) return 1;
    for (int depth = 0;; ++depth) {
        if (depth >= kPathDepth) return ix_broken(4);
        ix_index.path[static_cast<std::size_t>(depth)] = at;
        int r = search_node(key, uniq, at, result);
        if (r == 0) return 0;
        if (r == 2) return ix_broken(4);
        result.depth = depth;
        EntryPointer p = entry_pointer(result.offset);
        if (!p.is_child()) return r;
        at = p.child();
    }
}

int step_back(SearchResult& result) {
    if (!read_node(result.node)) return 0;
    if (result.prev < 0) {
        // Climb until a level has an entry before the one we came through.
        int level = result.depth - 1;
        int pred = -1;
        for (; level >= 0; --level) {
            FileAddress child = ix_index.path[static_cast<std::size_t>(level + 1)];
            if (!read_node(ix_index.path[static_cast<std::size_t>(level)])) return 0;
            int at = -1;
            if (!entry_pointing_to(child, &at)) return 0;
            if (at < 0) return ix_broken(7);
            if (at > 0) {
                if (!entry_before(at, &pred)) return 0;
                break;
            }
        }
        if (level < 0) return ix_fail(IX_NOTFOUND);
        // Go down the right edge of the predecessor's subtree.
        EntryPointer p = entry_pointer(pred);
        KeyString high{};
        high[0] = 1;
        high[1] = kHighKeyByte;
        while (p.is_child()) {
            ++level;
            if (level >= kPathDepth) return ix_broken(4);
            FileAddress child = p.child();
            ix_index.path[static_cast<std::size_t>(level)] = child;
            SearchResult r;
            if (search_node(high.data(), 0, child, r) == 0) return 0;
            if (r.prev < 0) return ix_broken(4);
            p = entry_pointer(r.prev);
            pred = r.prev;
        }
        result.node = ix_index.node_addr;
        result.depth = level;
        result.offset = pred;
    } else {
        result.offset = result.prev;
    }
    if (!key_at(result.offset, ix_index.found.data(), &ix_index.found_uniq)) return 0;
    int before = -1;
    if (!entry_before(result.offset, &before)) return 0;
    result.prev = before;
    return 1;
}

}  // namespace tessel
