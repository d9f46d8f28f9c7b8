// Index nodes, key strings and the per-operation index state.
//
// Every key has a B-tree of fixed-size index nodes (version 2 keeps all keys
// in one tree, told apart by the key-number byte of the key strings).
//
// Index node (node size = 512 x blocks per node):
//
//   OFFSET  SIZE   versions 3 and 4               version 2
//      0      1    kind: 1 = index node in use    -
//      0      2    -                              used byte count, little-endian
//      1      2    used byte count, big-endian    -
//   3 (v2: 2) used entries, packed, no gaps       same
//   after     rest zero bytes                     same
//
// Entry = pointer field (width W) + size + pre + stored key bytes:
//
//   FIELD            v3                  v4                  v2
//   pointer offset   4, BE, signed       4, BE, signed       4, LE, signed
//   pointer segment  -                   2, BE               -
//   uniq number      4, BE, dup keys     4, BE, dup keys     4, LE, always
//   size             1: 1 + stored key bytes
//   pre              1: leading key-string bytes shared with the previous entry
//   stored bytes     size - 1
//
//   W = 4 or 8 (v3), 6 or 10 (v4), 8 (v2); an entry takes W + 1 + size bytes.
//
// Key string: byte 0 = L (bytes that follow), byte 1 = key number (< 120),
// bytes 2..L = key value (collated when the file has a table). Prefix
// compression counts from byte 1. The string [1, 0x7F] is the high key, above
// every real key string.
//
// Pointer: offset > 0, or offset 0 with segment > 0, leads to a child node;
// otherwise the entry is a leaf entry whose record address is the negated
// offset with the segment unchanged ((0, 0) in the high-key entry of the
// rightmost leaf).
//
// Free node record, written over the first bytes of a released node:
//   v4: byte 0 = 3, bytes 1-4 next offset BE, bytes 5-6 next segment BE
//   v3: byte 0 = 3, bytes 1-4 next offset BE
//   v2: byte 0 = 4, bytes 1-3 zero, bytes 4-7 next offset LE
//
// Tree invariants (checked by the test verifier):
//   (1) entries of a node, and leaves left to right, ascend by (key string, uniq);
//   (2) the first entry of a node has pre 0; every pre is at most the previous
//       key string's length;
//   (3) the last key of a non-rightmost node equals the key and uniq of the
//       parent entry that points to it;
//   (4) the rightmost node of every level ends with the high-key entry;
//   (5) every live record is referenced exactly once by each key's tree;
//   (6) the header's index-node, free-node and index-byte counts match the
//       trees and the free chain.
#pragma once

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/format/header_bracket.h"
#include "engine/storage/fcb.h"
#include "support/byte_order.h"

namespace tessel {

constexpr int kMaxKeyString = 251;      // largest L
constexpr int kKeyBuffer = 256;         // room for [L, bytes 1..L] and slack
constexpr int kPathDepth = 30;          // levels of the path stack
constexpr std::uint8_t kHighKeyByte = 0x7F;
constexpr std::uint8_t kFreeMarker = 3;
constexpr std::uint8_t kFreeMarkerV2 = 4;
constexpr std::uint8_t kIndexNodeKind = 1;
constexpr std::uint32_t kUniqLast = 0x7FFFFFF;  // uniq of searches that go past equal keys

using KeyString = std::array<std::uint8_t, kKeyBuffer>;

// Entry layout of one tree.
struct NodeFormat {
    int version = 4;
    int header = 3;        // node header size
    int width = 6;         // W
    bool has_segment = true;
    bool has_uniq = false;
    int node_size = 512;
};

NodeFormat node_format(int version, bool duplicates, int node_size);

// Pointer field of an entry: offset signed, segment, uniq.
struct EntryPointer {
    std::int32_t offset = 0;
    std::uint16_t segment = 0;
    std::uint32_t uniq = 0;
    bool is_child() const { return offset > 0 || (offset == 0 && segment > 0); }
    FileAddress child() const {
        return FileAddress{static_cast<std::uint32_t>(offset), segment};
    }
    FileAddress record() const {
        return FileAddress{static_cast<std::uint32_t>(-static_cast<std::int64_t>(offset)),
                           segment};
    }
};

EntryPointer pointer_to_child(FileAddress node, std::uint32_t uniq);
EntryPointer pointer_to_record(FileAddress record, std::uint32_t uniq);

// ---- key strings (key.cpp) ----

// Builds the key string of key k from a record (segments in order, collating
// table applied when the file has one). Returns L.
int build_key(const FCB& fcb, int key, const std::uint8_t* record, std::uint8_t* out);

// Compares two key-string bodies (byte 1..L of each) as if both were padded
// with spaces: <0, 0, >0. equal_prefix (optional) receives the number of
// equal leading bytes before the deciding one.
inline int compare_key_bodies(const std::uint8_t* a, int alen, const std::uint8_t* b,
                              int blen, int from, int* equal_prefix) {
    int common = std::min(alen, blen);
    int i = from;
    // Eight bytes at a time up to the first difference.
    while (i + 8 <= common) {
        std::uint64_t x, y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        if (x != y) break;
        i += 8;
    }
    for (; i < common; ++i) {
        if (a[i] != b[i]) {
            if (equal_prefix) *equal_prefix = i;
            return a[i] < b[i] ? -1 : 1;
        }
    }
    // One is a prefix of the other: the rest of the longer one is compared
    // with spaces.
    int end = std::max(alen, blen);
    for (; i < end; ++i) {
        std::uint8_t x = i < alen ? a[i] : 0x20;
        std::uint8_t y = i < blen ? b[i] : 0x20;
        if (x != y) {
            if (equal_prefix) *equal_prefix = i;
            return x < y ? -1 : 1;
        }
    }
    if (equal_prefix) *equal_prefix = end;
    return 0;
}

// Compares two key strings [L, ...] without uniq numbers.
int compare_keys(const std::uint8_t* a, const std::uint8_t* b);

// Leading bytes two key strings share, counted from byte 1 (exact bytes).
int shared_prefix(const std::uint8_t* a, const std::uint8_t* b);

inline bool is_high_key(const std::uint8_t* k) { return k[0] == 1 && k[1] == kHighKeyByte; }

// ---- pure node codec (node_codec.cpp; the hot parts inline here) ----

inline EntryPointer decode_pointer(const NodeFormat& f, const std::uint8_t* e) {
    EntryPointer p;
    if (f.version == 2) {
        p.offset = static_cast<std::int32_t>(get_le32(e));
        p.uniq = get_le32(e + 4);
        return p;
    }
    p.offset = static_cast<std::int32_t>(get_be32(e));
    int at = 4;
    if (f.has_segment) {
        p.segment = get_be16(e + 4);
        at = 6;
    }
    if (f.has_uniq) p.uniq = get_be32(e + at);
    return p;
}
void encode_pointer(const NodeFormat& f, std::uint8_t* entry, const EntryPointer& p);
inline int entry_size_byte(const NodeFormat& f, const std::uint8_t* e) { return e[f.width]; }
inline int entry_pre(const NodeFormat& f, const std::uint8_t* e) { return e[f.width + 1]; }
inline int entry_length(const NodeFormat& f, const std::uint8_t* e) {
    return f.width + 1 + e[f.width];
}

// Checks the entry at offset of a node whose entries are `entries` with
// `used` bytes. Returns 0 when sound, else the broken code (20, 21 or 22).
// Keys are rebuilt in a running buffer, so a pre count may reach past the
// previous key's length (into bytes an earlier entry left there).
inline int check_entry(const NodeFormat& f, const std::uint8_t* entries, int used, int offset) {
    if (offset + f.width + 2 > used) return 21;
    const std::uint8_t* e = entries + offset;
    int size = e[f.width];
    int pre = e[f.width + 1];
    if (offset == 0 && pre != 0) return 20;
    if (pre > kMaxKeyString) return 22;
    if (size == 0 || pre + size - 1 > kMaxKeyString) return 21;
    if (offset + f.width + 1 + size > used) return 21;
    return 0;
}

// Node used count from / into a node buffer's header.
int node_used(const NodeFormat& f, const std::uint8_t* node);
void set_node_header(const NodeFormat& f, std::uint8_t* node, int used);

// Result of node_insert_entry when the entry does not fit.
constexpr int kNoRoom = INT_MIN;

// Inserts one entry at offset p of the entries (bytes [0, used)), adjusting
// the following entry's prefix. prev_key is the key string of the entry
// before p and next_key that of the entry at p (L = 0 when none). Returns the
// change of the used count, or kNoRoom (nothing changed) when the entries
// would not fit in capacity. The change is negative when the following entry
// gives up more stored bytes than the new entry takes; the bytes freed at
// the end are zeroed.
int node_insert_entry(const NodeFormat& f, std::uint8_t* entries, int used, int capacity,
                      int p, const std::uint8_t* prev_key, const std::uint8_t* key,
                      const EntryPointer& ptr, const std::uint8_t* next_key);

// Bytes a new entry needs at p (given the previous key string).
int entry_need(const NodeFormat& f, const std::uint8_t* prev_key, const std::uint8_t* key);

// Rebuilds the key string of the last entry starting at or before offset;
// L = 0 when offset is negative or not below used. Returns 0 with the broken
// code set in *broken when the node is damaged, 1 otherwise.
int rebuild_key_at(const NodeFormat& f, const std::uint8_t* entries, int used, int offset,
                   std::uint8_t* out, std::uint32_t* uniq, int* broken);

// Offset of the entry that starts after the one at offset (walks from 0).
int next_entry_offset(const NodeFormat& f, const std::uint8_t* entries, int offset);

// ---- where index nodes live ----

// Reads and writes of the index area (version 4: index segment files; versions
// 2 and 3: the single file), node claiming and the straight header writes.
// All return 1, or 0 with ix_errno set.
struct IndexDevice {
    int (*read)(FCB& fcb, FileAddress at, std::uint8_t* buffer, int count);
    int (*write)(FCB& fcb, FileAddress at, const std::uint8_t* buffer, int count);
    // Claims one new index node; none() with ix_errno set on failure.
    FileAddress (*claim)(FCB& fcb);
    // Writes bytes of the header area of the data file (key descriptors).
    int (*write_header_bytes)(FCB& fcb, std::uint32_t offset, const std::uint8_t* buffer,
                              int count);
};

// Installs the device used by every index operation (nullptr = the file's own).
void set_index_device(const IndexDevice* device);
const IndexDevice& index_device();

// ---- per-operation index state ----

struct NodeHandle {
    std::vector<std::uint8_t> buffer;   // node-size bytes
    int used = 0;
    std::uint8_t* entries(const NodeFormat& f) { return buffer.data() + f.header; }
};

struct SearchResult {
    FileAddress node;
    int offset = -1;    // entry stopped at (= used for result 2)
    int prev = -1;      // entry before it, -1 if none
    int depth = 0;      // depth index of node (0 = root)
};

struct IndexState {
    FCB* fcb = nullptr;
    NodeFormat fmt;
    int key = 0;                        // current key number
    bool duplicates = false;
    // node cache: one current node
    NodeHandle node;
    FileAddress node_addr;
    bool node_valid = false;
    std::uint64_t node_bracket = 0;     // op.brackets when the node was read
    // path stack
    std::array<FileAddress, kPathDepth> path{};
    int root_splits = 0;                // raised whenever a new root pushes the path down
    // found-key buffer of the last search
    KeyString found{};
    std::uint32_t found_uniq = 0;
    bool equal_key = false;
};

extern IndexState ix_index;

// Binds the index state to a file at the start of an operation.
void index_begin(FCB& fcb);
// Forgets the cached node (release_header makes it stale too).
void clear_node_cache();

int select_key(int key);
int read_node(FileAddress at);
int write_node(NodeHandle& node, FileAddress at);
FileAddress allocate_node(NodeHandle& node);
int free_node();

// Root address and height of the current key's tree.
FileAddress key_root();
int key_height();
void set_key_root(FileAddress root, int height);
// bump: raise the key-table change counter too (new_root has done it).
int write_key_descriptor_root(bool bump = true);

// Current-node helpers.
EntryPointer entry_pointer(int offset);
int key_at(int offset, std::uint8_t* out, std::uint32_t* uniq);

// Node search: 0 failure, 2 past the end, 3 greater, 4 equal key greater
// uniq, 5 exact.
int search_node(const std::uint8_t* key, std::uint32_t uniq, FileAddress at,
                SearchResult& result);

// Tree operations.
int descend(const std::uint8_t* key, std::uint32_t uniq, SearchResult& result);
int step_back(SearchResult& result);
int insert_key(const std::uint8_t* key, std::uint32_t uniq, FileAddress record,
               bool duplicates);
int insert_entry(const std::uint8_t* key, std::uint32_t uniq, const EntryPointer& ptr,
                 SearchResult& result);
// Splits the current node and places the entry (key, uniq, ptr) in the part
// where it belongs: 2 when it is placed, 1 when it did not fit there (the
// caller inserts it), 0 on failure.
int split_node(SearchResult& result, const std::uint8_t* key, std::uint32_t uniq,
               const EntryPointer& ptr);
FileAddress new_root(NodeHandle& node, FileAddress pointer);
// Removes the leaf entry with exactly this key string and uniq number
// (broken code 6 when there is none).
int delete_key(const std::uint8_t* key, std::uint32_t uniq);
// Removes the entry at the result's position and rebalances: an underfull
// node (used below a third of the room) merges with a sibling when both fit,
// a root with only the high-key entry is removed.
int remove_entry(SearchResult& result);

}  // namespace tessel
