// Encoding and decoding of index node bytes: pointer fields, entry checks,
// key rebuilding and the insertion of one entry into a packed node. Nothing
// here touches a file.
#include <cstring>

#include "engine/tree/node.h"
#include "support/byte_order.h"

namespace tessel {

// Translates between packed node bytes and the pointers and key strings the tree code works with.
// The layout chosen by node_format steers the encoding, so a node must be read and written with
// the same one. An entry stores only the key bytes it doesn't share with its predecessor, so a key
// is recovered by walking from offset 0, and an insertion must also re-encode the entry that
// follows. No state is kept between calls.
NodeFormat node_format(int version, bool duplicates, int node_size) {
    NodeFormat f;
    f.version = version;
    f.node_size = node_size;
    if (version == 2) {
        f.header = 2;
        f.width = 8;
        f.has_segment = false;
        f.has_uniq = true;
    } else {
        f.header = 3;
        f.has_segment = version >= 4;
        f.has_uniq = duplicates;
        f.width = 4 + (f.has_segment ? 2 : 0) + (duplicates ? 4 : 0);
    }
    return f;
}

EntryPointer pointer_to_child(FileAddress node, std::uint32_t uniq) {
    return EntryPointer{static_cast<std::int32_t>(node.offset), node.segment, uniq};
}

EntryPointer pointer_to_record(FileAddress record, std::uint32_t uniq) {
    // Negating in unsigned arithmetic avoids signed overflow: record offset 512 becomes
    // 0xFFFFFE00, which reads back as -512 and marks a leaf entry.
    return EntryPointer{static_cast<std::int32_t>(0u - record.offset), record.segment, uniq};
}

void encode_pointer(const NodeFormat& f, std::uint8_t* e, const EntryPointer& p) {
    if (f.version == 2) {
        put_le32(e, static_cast<std::uint32_t>(p.offset));
        put_le32(e + 4, p.uniq);
        return;
    }
    put_be32(e, static_cast<std::uint32_t>(p.offset));
    int at = 4;
    if (f.has_segment) {
        put_be16(e + 4, p.segment);
        at = 6;
    }
    if (f.has_uniq) put_be32(e + at, p.uniq);
}

int node_used(const NodeFormat& f, const std::uint8_t* node) {
    return f.version == 2 ? get_le16(node) : get_be16(node + 1);
}

void set_node_header(const NodeFormat& f, std::uint8_t* node, int used) {
    if (f.version == 2) {
        put_le16(node, static_cast<std::uint16_t>(used));
    } else {
        node[0] = kIndexNodeKind;
        put_be16(node + 1, static_cast<std::uint16_t>(used));
    }
}

int rebuild_key_at(const NodeFormat& f, const std::uint8_t* entries, int used, int offset,
                   std::uint8_t* out, std::uint32_t* uniq, int* broken) {
    out[0] = 0;
    if (uniq) *uniq = 0;
    // An out-of-range offset, such as -1 for "no previous entry", counts as success with an empty
    // key.
    if (offset < 0 || offset >= used) return 1;
    int len = 0;
    int at = 0;
    int last = 0;
    while (at <= offset) {
        // Checking before the copy bounds pre + stored by kMaxKeyString, so the write stays inside
        // a KeyString.
        if (int code = check_entry(f, entries, used, at)) {
            *broken = code;
            return 0;
        }
        const std::uint8_t* e = entries + at;
        int pre = e[f.width + 1];
        int stored = e[f.width] - 1;
        // Bytes before pre stay from earlier entries: after body ABCD, an entry with pre 2 storing
        // X gives ABX, length 3.
        std::memcpy(out + 1 + pre, e + f.width + 2, static_cast<std::size_t>(stored));
        len = pre + stored;
        // offset may point inside an entry, so the uniq number is taken from the last entry start
        // reached.
        last = at;
        at += f.width + 1 + e[f.width];
    }
    out[0] = static_cast<std::uint8_t>(len);
    if (uniq) *uniq = decode_pointer(f, entries + last).uniq;
    return 1;
}

int next_entry_offset(const NodeFormat& f, const std::uint8_t* entries, int offset) {
    return offset + entry_length(f, entries + offset);
}

int entry_need(const NodeFormat& f, const std::uint8_t* prev_key, const std::uint8_t* key) {
    // With no previous key nothing may be shared, which keeps pre at 0 in a node's first entry.
    int c = prev_key[0] ? shared_prefix(prev_key, key) : 0;
    return f.width + 2 + (key[0] - c);
}

int node_insert_entry(const NodeFormat& f, std::uint8_t* entries, int used, int capacity,
                      int p, const std::uint8_t* prev_key, const std::uint8_t* key,
                      const EntryPointer& ptr, const std::uint8_t* next_key) {
    int length = key[0];
    int c = prev_key[0] ? shared_prefix(prev_key, key) : 0;
    int need = f.width + 2 + (length - c);
    // The entry that follows is re-encoded against the new key: it stores
    // the bytes after the prefix it shares with the new key (usually it gives
    // up leading stored bytes; it takes some back when keys that compare
    // equal through trailing spaces differ in length).
    int old_next = 0;
    int new_next = 0;
    EntryPointer next_ptr;
    int c2 = 0;
    if (p < used) {
        old_next = entry_length(f, entries + p);
        next_ptr = decode_pointer(f, entries + p);
        c2 = shared_prefix(key, next_key);
        new_next = f.width + 2 + (next_key[0] - c2);
    }
    // With W = 6, putting ABCX between ABCD and ABCXYZ needs 9 bytes, while the follower shrinks
    // from 11 to 10, so added is 8.
    int added = need + new_next - old_next;
    // Must come before the first write, since kNoRoom promises an unchanged node.
    if (used + added > capacity) return kNoRoom;
    // The tail moves first because the two entries written below may overlap its old place. The
    // follower's pointer was decoded earlier for the same reason.
    std::memmove(entries + p + need + new_next, entries + p + old_next,
                 static_cast<std::size_t>(used - p - old_next));
    if (added < 0) std::memset(entries + used + added, 0, static_cast<std::size_t>(-added));
    std::uint8_t* e = entries + p;
    encode_pointer(f, e, ptr);
    // The size byte also counts the pre byte, so a key identical to its predecessor stores no key
    // bytes and has size 1.
    e[f.width] = static_cast<std::uint8_t>(length - c + 1);
    e[f.width + 1] = static_cast<std::uint8_t>(c);
    std::memcpy(e + f.width + 2, key + 1 + c, static_cast<std::size_t>(length - c));
    if (p < used) {
        std::uint8_t* n = e + need;
        encode_pointer(f, n, next_ptr);
        n[f.width] = static_cast<std::uint8_t>(next_key[0] - c2 + 1);
        n[f.width + 1] = static_cast<std::uint8_t>(c2);
        std::memcpy(n + f.width + 2, next_key + 1 + c2,
                    static_cast<std::size_t>(next_key[0] - c2));
    }
    // The caller must add this to its used count; the node header is not touched here.
    return added;
}

}  // namespace tessel
