// Removal of index entries: the entry leaves its node, underfull nodes merge
// with a sibling when both fit in one node, a root left with only the
// high-key entry is removed, and a node whose last key changed gets a new
// parent entry.
#include <cstring>

#include "engine/storage/errors.h"
#include "engine/tree/node.h"

namespace tessel {

namespace {

int capacity() { return ix_index.fmt.node_size - ix_index.fmt.header; }
int underflow() { return capacity() / 3; }

// Offset of the last entry of a packed node, -1 when empty.
int last_entry(const NodeFormat& f, const std::uint8_t* entries, int used) {
    int last = -1;
    for (int at = 0; at < used; at = next_entry_offset(f, entries, at)) last = at;
    return last;
}

// Removes the entry at p from the current node (no rebalancing): the entry
// that follows takes over the key bytes it shared only through the removed
// one. Returns 1, or 0 on damage; *was_last tells whether it was the last.
int cut_entry(int p, bool* was_last) {
    const NodeFormat& f = ix_index.fmt;
    std::uint8_t* entries = ix_index.node.entries(f);
    int used = ix_index.node.used;
    if (int code = check_entry(f, entries, used, p)) return ix_broken(code);
    int length = entry_length(f, entries + p);
    int removed_pre = entry_pre(f, entries + p);
    int next = p + length;
    *was_last = next >= used;
    int tail_from = next;
    std::uint8_t rewritten[kKeyBuffer + 16];
    int rewritten_length = 0;
    if (next < used) {
        if (int code = check_entry(f, entries, used, next)) return ix_broken(code);
        int next_pre = entry_pre(f, entries + next);
        if (next_pre > removed_pre) {
            KeyString key{};
            if (!key_at(next, key.data(), nullptr)) return 0;
            EntryPointer ptr = decode_pointer(f, entries + next);
            encode_pointer(f, rewritten, ptr);
            rewritten[f.width] = static_cast<std::uint8_t>(key[0] - removed_pre + 1);
            rewritten[f.width + 1] = static_cast<std::uint8_t>(removed_pre);
            std::memcpy(rewritten + f.width + 2, key.data() + 1 + removed_pre,
                        static_cast<std::size_t>(key[0] - removed_pre));
            rewritten_length = f.width + 2 + key[0] - removed_pre;
            tail_from = next + entry_length(f, entries + next);
        }
    }
    // The next entry rewritten in full grows the node only when its pre count
    // reached past the removed key (damage); beyond the node it is refused.
    int new_used = p + rewritten_length + (used - tail_from);
    if (new_used > capacity()) return ix_broken(21);
    std::memmove(entries + p + rewritten_length, entries + tail_from,
                 static_cast<std::size_t>(used - tail_from));
    std::memcpy(entries + p, rewritten, static_cast<std::size_t>(rewritten_length));
    if (new_used < used) std::memset(entries + new_used, 0, static_cast<std::size_t>(used - new_used));
    ix_index.node.used = new_used;
    ix_index.fcb->hdr.index_bytes -= static_cast<std::uint32_t>(used - new_used);
    return 1;
}

// Walks from the root to `target` by its last key; fills the path stack.
// Returns the depth index, or -1 with the error set.
int find_path(FileAddress target) {
    if (!read_node(target)) return -1;
    const NodeFormat& f = ix_index.fmt;
    int last = last_entry(f, ix_index.node.entries(f), ix_index.node.used);
    if (last < 0) {
        ix_broken(7);
        return -1;
    }
    KeyString key{};
    std::uint32_t uniq = 0;
    if (!key_at(last, key.data(), &uniq)) return -1;
    FileAddress at = key_root();
    for (int depth = 0; depth < kPathDepth; ++depth) {
        ix_index.path[static_cast<std::size_t>(depth)] = at;
        if (at == target) return depth;
        SearchResult r;
        int s = search_node(key.data(), uniq, at, r);
        if (s == 0) return -1;
        EntryPointer p = s == 2 ? EntryPointer{} : entry_pointer(r.offset);
        if (!p.is_child()) {
            ix_broken(7);
            return -1;
        }
        at = p.child();
    }
    ix_broken(4);
    return -1;
}

// Offset of the entry of the current node that points to child, or -1.
int find_child_entry(FileAddress child, int* before, int* after) {
    const NodeFormat& f = ix_index.fmt;
    const std::uint8_t* entries = ix_index.node.entries(f);
    int used = ix_index.node.used;
    int prev = -1;
    for (int at = 0; at < used;) {
        if (int code = check_entry(f, entries, used, at)) {
            ix_broken(code);
            return -2;
        }
        int next = at + entry_length(f, entries + at);
        EntryPointer p = decode_pointer(f, entries + at);
        if (p.is_child() && p.child() == child) {
            *before = prev;
            *after = next < used ? next : -1;
            return at;
        }
        prev = at;
        at = next;
    }
    ix_broken(7);
    return -2;
}

// Gives node `target` a parent entry equal to its last key (and so on up
// while the changed entry was the last of its node).
int update_separator(FileAddress target) {
    const NodeFormat& f = ix_index.fmt;
    for (int guard = 0; guard < kPathDepth; ++guard) {
        int depth = find_path(target);
        if (depth < 0) return 0;
        if (depth == 0) return 1;
        if (!read_node(target)) return 0;
        KeyString last_key{};
        std::uint32_t last_uniq = 0;
        int last = last_entry(f, ix_index.node.entries(f), ix_index.node.used);
        if (!key_at(last, last_key.data(), &last_uniq)) return 0;

        FileAddress parent = ix_index.path[static_cast<std::size_t>(depth - 1)];
        if (!read_node(parent)) return 0;
        int before = -1, after = -1;
        int at = find_child_entry(target, &before, &after);
        if (at < 0) return 0;
        KeyString current{};
        std::uint32_t current_uniq = 0;
        if (!key_at(at, current.data(), &current_uniq)) return 0;
        if (current[0] == last_key[0] && current_uniq == last_uniq &&
            std::memcmp(current.data(), last_key.data(), current[0] + 1u) == 0) {
            return 1;
        }
        bool was_last = false;
        if (!cut_entry(at, &was_last)) return 0;
        SearchResult r;
        r.node = parent;
        r.offset = at;
        r.depth = depth - 1;
        if (!insert_entry(last_key.data(), last_uniq, pointer_to_child(target, last_uniq), r)) {
            return 0;
        }
        if (!was_last) return 1;
        target = parent;   // its last key changed too (it keeps its address)
    }
    return ix_broken(4);
}

int free_at(FileAddress at) {
    ix_index.node_addr = at;
    ix_index.node_valid = true;
    ix_index.node_bracket = op.brackets;
    return free_node();
}

// The root lost an entry: when only the high-key entry is left, the tree
// shrinks by one level (or becomes empty).
int shrink_root() {
    const NodeFormat& f = ix_index.fmt;
    FileAddress root = ix_index.node_addr;
    const std::uint8_t* entries = ix_index.node.entries(f);
    int used = ix_index.node.used;
    bool only_high = used == f.width + 3 && entries[f.width] == 2 && entries[f.width + 1] == 0 &&
                     entries[f.width + 2] == kHighKeyByte;
    if (used >= underflow() || !only_high) return write_node(ix_index.node, root);
    EntryPointer p = decode_pointer(f, entries);
    FileAddress child = p.is_child() ? p.child() : FileAddress{};
    ix_index.fcb->hdr.index_bytes -= static_cast<std::uint32_t>(used);
    if (!free_at(root)) return 0;
    int height = key_height();
    set_key_root(child, height > 0 ? height - 1 : 0);
    return write_key_descriptor_root();
}

}  // namespace

int remove_entry(SearchResult& result) {
    const NodeFormat& f = ix_index.fmt;
    FileAddress node = result.node;
    int d = result.depth;
    if (!read_node(node)) return 0;
    bool was_last = false;
    if (!cut_entry(result.offset, &was_last)) return 0;
    if (d == 0) return shrink_root();
    if (ix_index.node.used >= underflow()) {
        if (!write_node(ix_index.node, node)) return 0;
        return was_last ? update_separator(node) : 1;
    }

    // Underfull: look at the siblings through the parent.
    NodeHandle self;
    self.buffer = ix_index.node.buffer;
    self.used = ix_index.node.used;
    FileAddress parent = ix_index.path[static_cast<std::size_t>(d - 1)];
    if (!read_node(parent)) return 0;
    int before = -1, after = -1;
    int at = find_child_entry(node, &before, &after);
    if (at < 0) return 0;
    FileAddress left = before >= 0 ? entry_pointer(before).child() : FileAddress{};
    FileAddress right = after >= 0 ? entry_pointer(after).child() : FileAddress{};
    SearchResult up;
    up.node = parent;
    up.depth = d - 1;

    if (self.used == 0) {
        // Empty: it leaves the tree with its parent entry.
        if (!free_at(node)) return 0;
        up.offset = at;
        return remove_entry(up);
    }
    if (!right.none()) {
        if (!read_node(right)) return 0;
        if (ix_index.node.used + self.used <= capacity()) {
            // N's entries, then the right sibling's, at the right sibling's address.
            NodeHandle merged;
            merged.buffer.assign(static_cast<std::size_t>(f.node_size), 0);
            std::memcpy(merged.entries(f), self.entries(f), static_cast<std::size_t>(self.used));
            std::memcpy(merged.entries(f) + self.used, ix_index.node.entries(f),
                        static_cast<std::size_t>(ix_index.node.used));
            merged.used = self.used + ix_index.node.used;
            if (!free_at(node)) return 0;
            up.offset = at;
            if (!remove_entry(up)) return 0;
            if (!write_node(merged, right)) return 0;
            result.node = right;
            return 1;
        }
    }
    if (!left.none()) {
        if (!read_node(left)) return 0;
        if (ix_index.node.used + self.used <= capacity()) {
            NodeHandle merged;
            merged.buffer.assign(static_cast<std::size_t>(f.node_size), 0);
            std::memcpy(merged.entries(f), ix_index.node.entries(f),
                        static_cast<std::size_t>(ix_index.node.used));
            std::memcpy(merged.entries(f) + ix_index.node.used, self.entries(f),
                        static_cast<std::size_t>(self.used));
            merged.used = self.used + ix_index.node.used;
            if (!free_at(left)) return 0;
            up.offset = before;
            if (!remove_entry(up)) return 0;
            if (!write_node(merged, node)) return 0;
            return was_last ? update_separator(node) : 1;
        }
    }
    if (!write_node(self, node)) return 0;
    return was_last ? update_separator(node) : 1;
}

int delete_key(const std::uint8_t* key, std::uint32_t uniq) {
    SearchResult r;
    int res = descend(key, uniq, r);
    if (res == 0) return 0;
    if (res != 5) return ix_broken(6);
    return remove_entry(r);
}

}  // namespace tessel
