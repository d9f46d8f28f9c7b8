// The tree printer: writes every index node of an open file into "t_tree".
//
// Listing, per key (versions 3 and 4; version 2 has one tree for all keys):
//
//   Tree blocksize = <node size>
//
//   *** Key <k> ***
//
//   *** Node <segment> <offset>, Depth <depth> ***
//
//   Total space used = <used count>
//     Seg Left/Rec  Uniq Size Pre Key
//   <one line per entry: pointer segment, pointer offset (negative for
//    records), uniq number, size byte, pre byte, the full key string from
//    the key-number byte on>
//
// followed by the children of that node, depth first, parents first. Key
// bytes that are printable ASCII are written as they are, every other byte
// as " 0x<hex> ".
#include "engine/tree/tree_print.h"

#include <algorithm>
#include <cstring>

#include "engine/format/header_bracket.h"
#include "engine/indexed_file.h"
#include "engine/storage/errors.h"
#include "engine/tree/node.h"
#include "support/messages.h"

namespace tessel {

namespace {

struct Listing {
    std::FILE* out = nullptr;
    // Nodes that may still be listed. A sound tree lists each node once, so
    // the bound is the number of nodes the index area can hold; it keeps a
    // damaged tree whose pointers loop or share children from listing
    // without end.
    long nodes_left = 0;
};

long node_bound(const FCB& fcb) {
    long long area = 0;
    if (fcb.version == 4) {
        for (std::uint32_t end : fcb.index_seg_end) area += end;
    } else {
        area = fcb.hdr.data_end.offset;
    }
    const long long nodes = std::max<long long>(area / std::max(fcb.node_size, 1), fcb.hdr.index_nodes);
    return static_cast<long>(2 * nodes + 16);
}

void write_key_byte(std::FILE* out, std::uint8_t byte) {
    if (byte >= 0x20 && byte < 0x7F)
        std::fputc(byte, out);
    else
        std::fprintf(out, " 0x%X ", static_cast<unsigned>(byte));
}

// Writes the entries of the current node. A damaged entry ends the list:
// what follows it cannot be told apart.
void write_entries(std::FILE* out) {
    const NodeFormat& f = ix_index.fmt;
    const std::uint8_t* entries = ix_index.node.entries(f);
    const int used = ix_index.node.used;
    msg_printf(out, 284, "Total space used = %d\n", used);
    std::fprintf(out, "%5s %8s %5s %4s %3s %s\n", "Seg", "Left/Rec", "Uniq", "Size", "Pre", "Key");
    KeyString key{};
    for (int at = 0; at < used && check_entry(f, entries, used, at) == 0;
         at = next_entry_offset(f, entries, at)) {
        const std::uint8_t* e = entries + at;
        const EntryPointer p = decode_pointer(f, e);
        const int size = entry_size_byte(f, e);
        const int pre = entry_pre(f, e);
        std::memcpy(key.data() + 1 + pre, e + f.width + 2, static_cast<std::size_t>(size - 1));
        const int length = pre + size - 1;
        std::fprintf(out, "%5d %8ld %5ld %4d %3d ", static_cast<int>(p.segment), static_cast<long>(p.offset),
                     static_cast<long>(p.uniq), size, pre);
        for (int i = 1; i <= length; ++i) write_key_byte(out, key[static_cast<std::size_t>(i)]);
        std::fputc('\n', out);
    }
}

void print_node(Listing& listing, FileAddress at, int depth) {
    std::FILE* out = listing.out;
    char address[40], level[16];
    std::snprintf(address, sizeof address, "%d %ld", static_cast<int>(at.segment), static_cast<long>(at.offset));
    std::snprintf(level, sizeof level, "%d", depth);
    msg_print(out, msg(285, 0, "*** Node %1, Depth %2 ***\n\n"), address, level);
    if (depth > kPathDepth || listing.nodes_left <= 0 || !read_node(at)) {
        msg_printf(out, 286, "*** Unable to find node! ***\n");
        return;
    }
    --listing.nodes_left;
    write_entries(out);
    std::fputc('\n', out);
    // The child's listing reuses the node cache: read this node again after
    // each child and go on from the entry after it.
    const NodeFormat& f = ix_index.fmt;
    for (int offset = 0;;) {
        const std::uint8_t* entries = ix_index.node.entries(f);
        const int used = ix_index.node.used;
        if (offset >= used || check_entry(f, entries, used, offset) != 0) break;
        const EntryPointer p = decode_pointer(f, entries + offset);
        offset = next_entry_offset(f, entries, offset);
        if (p.offset > 0) {
            print_node(listing, p.child(), depth + 1);
            if (!read_node(at)) break;
        }
    }
}

void print_key_tree(Listing& listing, int empty_message, const char* empty_text) {
    const FileAddress root = key_root();
    if (root.none())
        std::fputs(msg(empty_message, 0, empty_text), listing.out);
    else
        print_node(listing, root, 1);
}

}  // namespace

int write_tree_listing(std::FILE* out, FCB& fcb) {
    index_begin(fcb);
    Listing listing{out, node_bound(fcb)};
    msg_printf(out, 287, "Tree blocksize = %d\n", fcb.node_size);
    if (fcb.version == 2) {
        select_key(0);
        print_key_tree(listing, 288, "\nTree empty\n");
    } else {
        for (int k = 0; k < static_cast<int>(fcb.keys.size()); ++k) {
            select_key(k);
            msg_printf(out, 289, "\n*** Key %d ***\n\n", k);
            print_key_tree(listing, 290, "Tree empty\n");
        }
    }
    clear_node_cache();
    return 1;
}

int print_tree_to(FCB* fcb, std::FILE* out) {
    ix_errno = 0;
    // The header, node size and key roots are current after the bracket; the
    // walk itself runs without the header lock.
    if (!lock_header(fcb, HDR_NEXT)) return 0;
    release_header();
    write_tree_listing(out, *fcb);
    ix_errno = 0;
    return 1;
}

int print_tree(FCB* fcb) {
    ix_errno = 0;
    std::FILE* out = std::fopen("t_tree", "w");
    if (out == nullptr) return ix_fail(IX_IO);
    if (!print_tree_to(fcb, out)) {
        std::fclose(out);
        return 0;
    }
    // A listing that could not be written whole is no listing.
    const bool written = std::ferror(out) == 0;
    if (std::fclose(out) != 0 || !written) return ix_fail(IX_IO);
    ix_errno = 0;
    return 1;
}

}  // namespace tessel
