// The current node, node I/O, the free-node chain and the key context.
#include <cstring>

#include "engine/records/record_store.h"
#include "engine/storage/bio.h"
#include "engine/storage/errors.h"
#include "engine/tree/node.h"
#include "support/byte_order.h"

namespace tessel {

// Shared by all functions below: the file, the selected key with its node format, and one cached
// node.
IndexState ix_index;

namespace {

int no_read(FCB&, FileAddress, std::uint8_t*, int) { return ix_fail(IX_IO); }
int no_write(FCB&, FileAddress, const std::uint8_t*, int) { return ix_fail(IX_IO); }
FileAddress no_claim(FCB&) {
    ix_fail(IX_IO);
    return FileAddress{};
}
int no_header_write(FCB&, std::uint32_t, const std::uint8_t*, int) { return ix_fail(IX_IO); }

const IndexDevice kNoDevice{no_read, no_write, no_claim, no_header_write};
const IndexDevice* installed = nullptr;

}  // namespace

const IndexDevice* file_index_device();  // below

void set_index_device(const IndexDevice* device) { installed = device; }

// An installed device takes precedence over the open file's own; installing null brings the file
// device back.
const IndexDevice& index_device() {
    if (installed) return *installed;
    if (const IndexDevice* d = file_index_device()) return *d;
    return kNoDevice;
}

// Must run before the other functions here, since they reach the file through ix_index.fcb. It
// also sizes the node buffer for this file and drops the node cached from the previous one.
void index_begin(FCB& fcb) {
    ix_index.fcb = &fcb;
    ix_index.node.buffer.assign(static_cast<std::size_t>(fcb.node_size), 0);
    ix_index.node.used = 0;
    ix_index.node_valid = false;
    ix_index.node_addr = FileAddress{};
    ix_index.equal_key = false;
    select_key(0);
}

void clear_node_cache() {
    ix_index.node_valid = false;
    ix_index.node_addr = FileAddress{};
}

// The entry format depends on whether the key allows duplicates, so a key must be selected before
// its nodes are read or written.
int select_key(int key) {
    FCB& fcb = *ix_index.fcb;
    ix_index.key = key;
    ix_index.duplicates = fcb.keys[static_cast<std::size_t>(key)].duplicates != 0;
    ix_index.fmt = node_format(fcb.version, ix_index.duplicates, fcb.node_size);
    return 1;
}

// Version 2 has a single root for all keys; the key number at the front of each key string keeps
// their entries apart. Later versions have a root per key.
FileAddress key_root() {
    const FCB& fcb = *ix_index.fcb;
    if (fcb.version == 2) return FileAddress{fcb.hdr.v2_root, 0};
    return fcb.keys[static_cast<std::size_t>(ix_index.key)].root;
}

int key_height() {
    const FCB& fcb = *ix_index.fcb;
    if (fcb.version == 2) return fcb.hdr.v2_height;
    return fcb.keys[static_cast<std::size_t>(ix_index.key)].height;
}

// Changes memory only. Versions 3 and 4 need write_key_descriptor_root to put the new root on
// disk; in version 2 the root is a header field.
void set_key_root(FileAddress root, int height) {
    FCB& fcb = *ix_index.fcb;
    if (fcb.version == 2) {
        fcb.hdr.v2_root = root.offset;
        fcb.hdr.v2_height = static_cast<std::uint16_t>(height);
        return;
    }
    KeyEntry& k = fcb.keys[static_cast<std::size_t>(ix_index.key)];
    k.root = root;
    k.height = static_cast<std::uint8_t>(height);
}

// Versions 3 and 4 write a key's root and height straight into its
// descriptor and raise the key-table change counter, so that other
// processes re-read the roots.
int write_key_descriptor_root(bool bump) {
    FCB& fcb = *ix_index.fcb;
    if (fcb.version == 2) return 1;
    int k = ix_index.key;
    const KeyEntry& key = fcb.keys[static_cast<std::size_t>(k)];
    if (bump) {
        fcb.hdr.key_table_changes += 1;
        // Keeps this handle's seen value level with the counter it has just raised itself.
        fcb.key_changes_seen = fcb.hdr.key_table_changes;
    }
    std::uint8_t bytes[7];
    if (fcb.version == 4) {
        // Five 59-byte descriptors fit from offset 160 to the end of the first 512-byte block,
        // then eight in each later block, so none crosses a block boundary. Key 4 is at 396, key 5
        // at 512, key 12 at 925 and key 13 at 1024.
        std::uint32_t at = k < 5 ? 160u + 59u * static_cast<std::uint32_t>(k)
                                 : 512u * (1u + static_cast<std::uint32_t>(k - 5) / 8u) +
                                       59u * static_cast<std::uint32_t>((k - 5) % 8);
        put_address(bytes, key.root);
        bytes[6] = key.height;
        return index_device().write_header_bytes(fcb, at, bytes, 7);
    }
    put_be32(bytes, key.root.offset);
    bytes[4] = key.height;
    return index_device().write_header_bytes(fcb, 160u + 32u * static_cast<std::uint32_t>(k),
                                             bytes, 5);
}

int read_node(FileAddress at) {
    // A cached node counts only within the header bracket that read it; when op.brackets has
    // changed, the same address is read again.
    if (ix_index.node_valid && ix_index.node_bracket == op.brackets && ix_index.node_addr == at) return 1;
    FCB& fcb = *ix_index.fcb;
    const NodeFormat& f = ix_index.fmt;
    // Invalidated before the read, because a failed read may leave the buffer partly overwritten.
    ix_index.node_valid = false;
    ix_index.node_addr = FileAddress{};
    if (at.none()) return ix_broken(9);
    if (!index_device().read(fcb, at, ix_index.node.buffer.data(), fcb.node_size)) return 0;
    int used = node_used(f, ix_index.node.buffer.data());
    // A used count beyond the node's room would send later entry walks past the buffer, so the
    // node is reported broken instead.
    if (used > fcb.node_size - f.header) return ix_broken(21);
    ix_index.node.used = used;
    ix_index.node_addr = at;
    ix_index.node_valid = true;
    ix_index.node_bracket = op.brackets;
    return 1;
}

int write_node(NodeHandle& node, FileAddress at) {
    FCB& fcb = *ix_index.fcb;
    set_node_header(ix_index.fmt, node.buffer.data(), node.used);
    // Writing another handle over the cached address makes the cached copy stale. When the current
    // node itself is written, its buffer already matches and the cache stays.
    if (&node != &ix_index.node && ix_index.node_valid && ix_index.node_addr == at) {
        clear_node_cache();
    }
    return index_device().write(fcb, at, node.buffer.data(), fcb.node_size);
}

EntryPointer entry_pointer(int offset) {
    return decode_pointer(ix_index.fmt, ix_index.node.entries(ix_index.fmt) + offset);
}

// Needs a node loaded by read_node; a failed rebuild is reported as a broken index with the code
// it returned.
int key_at(int offset, std::uint8_t* out, std::uint32_t* uniq) {
    int broken = 0;
    if (!rebuild_key_at(ix_index.fmt, ix_index.node.entries(ix_index.fmt), ix_index.node.used,
                        offset, out, uniq, &broken)) {
        return ix_broken(broken);
    }
    return 1;
}

// Takes the head of the free chain, or claims new space when the chain is empty. Only the header
// in memory changes, so the caller must still write both the node and the header. A none address
// means failure, with chain and counts unchanged.
FileAddress allocate_node(NodeHandle& node) {
    FCB& fcb = *ix_index.fcb;
    node.buffer.assign(static_cast<std::size_t>(fcb.node_size), 0);
    node.used = 0;
    FileAddress at;
    HeaderFields& h = fcb.hdr;
    if (h.free_node_head.none()) {
        at = index_device().claim(fcb);
        if (at.none()) return at;
    } else {
        at = h.free_node_head;
        std::uint8_t rec[8] = {};
        // Just the free record is read: marker plus 6-byte address (7), marker plus 4-byte offset
        // (5), or in version 2 eight bytes with the link at byte 4.
        int size = fcb.version == 4 ? 7 : fcb.version == 3 ? 5 : 8;
        if (!index_device().read(fcb, at, rec, size)) return FileAddress{};
        // Without the marker the node may still be in use, so it is refused before its bytes are
        // taken as a link.
        bool marked = rec[0] == kFreeMarker || (fcb.version == 2 && rec[0] == kFreeMarkerV2);
        if (!marked) {
            ix_broken(12);
            return FileAddress{};
        }
        if (fcb.version == 4) {
            h.free_node_head = get_address(rec + 1);
        } else if (fcb.version == 3) {
            h.free_node_head = FileAddress{get_be32(rec + 1), 0};
        } else {
            h.free_node_head = FileAddress{get_le32(rec + 4), 0};
        }
        if (h.free_index_nodes > 0) h.free_index_nodes -= 1;
    }
    h.index_nodes += 1;
    return at;
}

// Puts the current node at the head of the free chain, so the next allocate_node returns it first.
// The caller must have loaded the node and must write the header afterwards.
int free_node() {
    FCB& fcb = *ix_index.fcb;
    HeaderFields& h = fcb.hdr;
    // Copied first, because clear_node_cache below resets node_addr.
    FileAddress at = ix_index.node_addr;
    std::uint8_t rec[8] = {};
    int size;
    if (fcb.version == 4) {
        rec[0] = kFreeMarker;
        put_address(rec + 1, h.free_node_head);
        size = 7;
    } else if (fcb.version == 3) {
        rec[0] = kFreeMarker;
        put_be32(rec + 1, h.free_node_head.offset);
        size = 5;
    } else {
        rec[0] = kFreeMarkerV2;
        put_le32(rec + 4, h.free_node_head.offset);
        size = 8;
    }
    clear_node_cache();
    // The link is written before the head moves; if the write fails, the chain and counts in
    // memory stay as they were.
    if (!index_device().write(fcb, at, rec, size)) return 0;
    h.free_node_head = at;
    if (h.index_nodes > 0) h.index_nodes -= 1;
    h.free_index_nodes += 1;
    return 1;
}

// ---- the index device of an open file: index nodes live in the index segment
// files (version 4) or in the single file (versions 2 and 3)

namespace {

int file_read(FCB& fcb, FileAddress at, std::uint8_t* buffer, int count) {
    return read_address(fcb, SEG_INDEX, at, buffer, static_cast<std::uint32_t>(count));
}

int file_write(FCB& fcb, FileAddress at, const std::uint8_t* buffer, int count) {
    return write_address(fcb, SEG_INDEX, at, buffer, static_cast<std::uint32_t>(count));
}

FileAddress file_claim(FCB& fcb) { return claim_node(fcb, SEG_INDEX); }

// Header bytes go straight to data_fd at an absolute offset, not through the index segment
// addressing used for nodes.
int file_header_write(FCB& fcb, std::uint32_t offset, const std::uint8_t* buffer, int count) {
    return write_at(fcb.data_fd, buffer, offset, static_cast<std::uint32_t>(count));
}

const IndexDevice kFileDevice{file_read, file_write, file_claim, file_header_write};

}  // namespace

const IndexDevice* file_index_device() { return &kFileDevice; }

}  // namespace tessel
