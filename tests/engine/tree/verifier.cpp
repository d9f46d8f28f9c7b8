/*
 * Walks index trees recursively from their roots, rebuilds the compressed keys node by node and
 * records each broken rule as a line of text instead of stopping at the first. A walker handles
 * one tree and writes into a report shared by the whole run, while the set of visited nodes is
 * handed from tree to tree and then to the free chain. The trees must therefore come before the
 * chain, and the comparison with the header's counts comes last, once the totals are complete.
 */
#include "engine/tree/verifier.h"

#include <cstring>
#include <set>
#include <sstream>

#include "engine/storage/errors.h"

namespace testing_support {

namespace {

using tessel::FileAddress;

// State for one tree. The report is held by reference, so errors and totals add up across trees,
// while leaf depth and record addresses start afresh with each walker.
struct Walker {
    tessel::FCB& fcb;
    TreeReport& report;
    tessel::NodeFormat fmt;
    int tree_key = 0;              // -1: the single tree of version 2
    // Depth of the first leaf met, with the root at 0; -1 means no leaf has been reached yet.
    int leaf_depth = -1;
    std::set<std::pair<std::uint32_t, int>> seen;
    std::set<std::pair<int, std::pair<std::uint32_t, int>>> records;   // (key, record address)

    void error(const std::string& text) { report.errors.push_back(text); }

    static std::string where(FileAddress a) {
        std::ostringstream s;
        s << "node (" << a.offset << "," << a.segment << ")";
        return s.str();
    }

    // Walks the subtree at `at`; `bound` is the parent entry's key string
    // (empty for the rightmost node of a level).
    void walk(FileAddress at, int depth, const std::vector<std::uint8_t>* bound,
              std::uint32_t bound_uniq) {
        // Bounds the recursion even when damaged child pointers form a very long path.
        if (depth >= tessel::kPathDepth) {
            error(where(at) + ": deeper than the path stack");
            return;
        }
        // Marked before the read, so a pointer back to an ancestor ends here instead of recursing.
        // A second visit adds nothing to the node and byte totals.
        if (!seen.insert({at.offset, at.segment}).second) {
            error(where(at) + ": reached twice");
            return;
        }
        std::vector<std::uint8_t> node(static_cast<std::size_t>(fcb.node_size));
        if (!tessel::index_device().read(fcb, at, node.data(), fcb.node_size)) {
            error(where(at) + ": unreadable");
            return;
        }
        ++report.nodes;
        if (fmt.version != 2 && node[0] != tessel::kIndexNodeKind) error(where(at) + ": kind byte");
        int used = tessel::node_used(fmt, node.data());
        report.bytes += static_cast<std::uint64_t>(used);
        // The used count excludes the node header, so it may at most fill the rest of the node.
        // Zero is an error too: a tree without entries has no root rather than an empty node.
        if (used <= 0 || used > fcb.node_size - fmt.header) {
            error(where(at) + ": used count out of range");
            return;
        }
        const std::uint8_t* entries = node.data() + fmt.header;
        for (int i = fmt.header + used; i < fcb.node_size; ++i) {
            if (node[static_cast<std::size_t>(i)] != 0) {
                error(where(at) + ": bytes after the entries are not zero");
                break;
            }
        }
        // Holds the latest key across iterations, because an entry stores only the bytes that
        // follow its first pre bytes.
        std::uint8_t run[tessel::kKeyBuffer] = {};
        std::vector<std::uint8_t> prev;
        std::uint32_t prev_uniq = 0;
        bool leaf = false, internal = false;
        int offset = 0;
        while (offset < used) {
            // Must pass before the entry's size and prefix are used below. After a failure the
            // next entry's position can't be trusted, so the rest of the node is given up.
            if (int code = tessel::check_entry(fmt, entries, used, offset)) {
                error(where(at) + ": damaged entry, code " + std::to_string(code));
                return;
            }
            const std::uint8_t* e = entries + offset;
            int size = e[fmt.width], pre = e[fmt.width + 1];
            // The size byte counts the pre byte plus the stored key bytes. With width 4, size 6
            // and pre 3, five bytes land at run + 3, the key is 8 bytes long and the next entry
            // starts 11 bytes on.
            std::memcpy(run + pre, e + fmt.width + 2, static_cast<std::size_t>(size - 1));
            std::vector<std::uint8_t> key(run, run + pre + size - 1);
            tessel::EntryPointer p = tessel::decode_pointer(fmt, e);
            int next = offset + fmt.width + 1 + size;
            bool last = next >= used;
            // prefix compression: pre never claims more than the bytes shared
            // with the previous key (a merged node's seam keeps its full key)
            std::size_t shared = 0;
            while (shared < prev.size() && shared < key.size() && prev[shared] == key[shared]) ++shared;
            // Claiming fewer bytes than are shared is allowed; claiming more is not. The first
            // entry is skipped, having no predecessor in the node.
            if (offset > 0 && static_cast<std::size_t>(pre) > shared) {
                error(where(at) + ": pre " + std::to_string(pre) + " but " +
                      std::to_string(shared) + " bytes shared");
            }
            bool high = key.size() == 1 && key[0] == tessel::kHighKeyByte;
            if (offset > 0) {
                int c = tessel::compare_key_bodies(prev.data(), static_cast<int>(prev.size()),
                                                   key.data(), static_cast<int>(key.size()), 0, nullptr);
                // Equal keys are in order only if uniq rises strictly: 5 then 6 passes, 5 then 5
                // is reported.
                if (c > 0 || (c == 0 && prev_uniq >= p.uniq)) error(where(at) + ": entries out of order");
            }
            if (high && !(last && bound == nullptr)) error(where(at) + ": high key not at the right edge");
            if (!high && tree_key >= 0 && key[0] != tree_key) error(where(at) + ": entry of another key");
            if (p.is_child()) {
                internal = true;
                // Only the last child of a node on the right edge inherits the null bound. The
                // pointer to the local key stays valid because the recursion returns before this
                // iteration ends.
                const std::vector<std::uint8_t>* child_bound = (last && bound == nullptr) ? nullptr : &key;
                walk(p.child(), depth + 1, child_bound, p.uniq);
            } else {
                leaf = true;
                if (high) {
                    if (p.offset != 0 || p.segment != 0) error(where(at) + ": high-key leaf entry points somewhere");
                } else {
                    int k = key[0];
                    // Guards both report.keys and fcb.keys, which are indexed by this byte from
                    // the file.
                    if (k >= static_cast<int>(report.keys.size())) {
                        error(where(at) + ": key number out of range");
                    } else {
                        report.keys[static_cast<std::size_t>(k)].push_back(LeafEntry{key, p.uniq, p.record()});
                        const int length = fcb.keys[static_cast<std::size_t>(k)].length;
                        if (static_cast<int>(key.size()) != length + 1) {
                            error(where(at) + ": key string of " + std::to_string(key.size()) +
                                  " bytes, key " + std::to_string(k) + " has " + std::to_string(length + 1));
                        }
                        // The key number is part of the set's element, so one record may appear
                        // once under each key, even when a single tree holds them all.
                        if (!records.insert({k, {p.record().offset, p.record().segment}}).second) {
                            error(where(at) + ": record referenced twice by key " + std::to_string(k));
                        }
                    }
                    if (p.offset == 0) error(where(at) + ": leaf entry without record");
                }
            }
            if (last) {
                if (bound == nullptr) {
                    // The right edge has no parent key to match, so the high key takes its place
                    // as the required last entry.
                    if (!high) error(where(at) + ": rightmost node does not end with the high key");
                } else if (key != *bound || p.uniq != bound_uniq) {
                    error(where(at) + ": last key differs from the parent entry");
                }
            }
            prev = key;
            prev_uniq = p.uniq;
            offset = next;
        }
        if (leaf && internal) error(where(at) + ": mixes child and record pointers");
        if (leaf) {
            // The first leaf sets the depth that later leaves must match.
            if (leaf_depth < 0) leaf_depth = depth;
            else if (leaf_depth != depth) error(where(at) + ": leaves at different depths");
        }
    }
};

}  // namespace

std::string TreeReport::summary() const {
    std::string s;
    for (const std::string& e : errors) s += e + "\n";
    return s;
}

TreeReport verify_index(tessel::FCB& fcb) {
    TreeReport report;
    // Sized before the walks, since leaf entries are filed by key number; a key without entries
    // keeps an empty list.
    report.keys.resize(static_cast<std::size_t>(fcb.key_count));
    std::set<std::pair<std::uint32_t, int>> seen;
    auto walk_tree = [&](int key, FileAddress root, int height, bool dups) {
        // Positional initialisation: the values must follow the order of Walker's fields.
        Walker w{fcb, report, tessel::node_format(fcb.version, dups, fcb.node_size), key, -1, {}, {}};
        // Starting from the nodes of earlier trees exposes a node shared by two trees.
        w.seen = seen;
        if (root.none()) {
            if (height != 0) report.errors.push_back("empty tree with height " + std::to_string(height));
            return;
        }
        w.walk(root, 0, nullptr, 0);
        // Depth counts from 0, so leaves at depth 1 mean height 2. If no leaf was reached, -1 + 1
        // gives 0 levels.
        if (w.leaf_depth + 1 != height) {
            report.errors.push_back("tree of key " + std::to_string(key) + " has height " +
                                    std::to_string(height) + " but " +
                                    std::to_string(w.leaf_depth + 1) + " levels");
        }
        seen = w.seen;
    };
    if (fcb.version == 2) {
        // With -1 the check for entries of another key is off, and leaf entries are sorted by
        // their own first byte.
        walk_tree(-1, FileAddress{fcb.hdr.v2_root, 0}, fcb.hdr.v2_height, true);
    } else {
        for (int k = 0; k < fcb.key_count; ++k) {
            const tessel::KeyEntry& e = fcb.keys[static_cast<std::size_t>(k)];
            walk_tree(k, e.root, e.height, e.duplicates != 0);
        }
    }
    // Free chain.
    FileAddress at = fcb.hdr.free_node_head;
    while (!at.none()) {
        // The set still holds the tree nodes, so this catches a node both in a tree and free, as
        // well as a loop in the chain, which would otherwise never end.
        if (!seen.insert({at.offset, at.segment}).second) {
            report.errors.push_back("free chain meets a node twice");
            break;
        }
        std::uint8_t rec[8] = {};
        // Just enough bytes to reach the link: marker plus a 6-byte address in version 4, marker
        // plus 4 bytes in version 3, and a link at bytes 4 to 7 in version 2.
        int size = fcb.version == 4 ? 7 : fcb.version == 3 ? 5 : 8;
        if (!tessel::index_device().read(fcb, at, rec, size)) {
            report.errors.push_back("free node unreadable");
            break;
        }
        std::uint8_t marker = fcb.version == 2 ? tessel::kFreeMarkerV2 : tessel::kFreeMarker;
        // A wrong marker is reported, but the node still counts and its link is followed.
        if (rec[0] != marker) report.errors.push_back("free node without marker");
        ++report.free_nodes;
        if (fcb.version == 4) at = tessel::get_address(rec + 1);
        else if (fcb.version == 3) at = FileAddress{tessel::get_be32(rec + 1), 0};
        else at = FileAddress{tessel::get_le32(rec + 4), 0};
    }
    if (report.free_nodes != fcb.hdr.free_index_nodes) {
        report.errors.push_back("free chain holds " + std::to_string(report.free_nodes) +
                                " nodes, header says " + std::to_string(fcb.hdr.free_index_nodes));
    }
    // Free nodes are not included in this count.
    if (report.nodes != fcb.hdr.index_nodes) {
        report.errors.push_back("trees hold " + std::to_string(report.nodes) +
                                " nodes, header says " + std::to_string(fcb.hdr.index_nodes));
    }
    // Sums the used counts, so node headers and unused space are left out.
    if (report.bytes != fcb.hdr.index_bytes) {
        report.errors.push_back("trees use " + std::to_string(report.bytes) +
                                " bytes, header says " + std::to_string(fcb.hdr.index_bytes));
    }
    return report;
}

}  // namespace testing_support
