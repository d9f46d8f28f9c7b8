// verify_file: the header's positions, the walks of verify_tree.cpp and
// verify_data.cpp, and what they found against the header's counts and
// against each other.
#include <algorithm>
#include <random>
#include <vector>

#include "engine/format/header.h"
#include "engine/format/header_bracket.h"
#include "engine/format/segments.h"
#include "engine/indexed_file.h"
#include "engine/records/record_internal.h"
#include "engine/storage/bio.h"
#include "engine/storage/errors.h"
#include "engine/tree/node.h"
#include "engine/verify/description_check.h"
#include "engine/verify/verify.h"

namespace tessel {

namespace {

// Where new nodes and records would go must lie in the written space: a
// header saying otherwise makes the next write fail or overwrite a node.
void check_positions(VerifyRun& run) {
    FCB& f = run.f;
    if (!claimed_within_written(f, SEG_DATA) ||
        (!f.hdr.append_pos.none() && address_before(f.hdr.data_next_free, f.hdr.append_pos)))
        run.find(VF_SPACE, -1, SEG_DATA, f.hdr.data_next_free);
    if (f.version >= 4 && !claimed_within_written(f, SEG_INDEX))
        run.find(VF_SPACE, -1, SEG_INDEX, f.hdr.index_next_free);
}

// Each segment file's size against the end its header records: what an
// open for writing refuses.
void check_sizes(VerifyRun& run) {
    std::vector<SegmentSizeMismatch> mismatches;
    segment_size_mismatches(run.f, &mismatches);
    for (const SegmentSizeMismatch& m : mismatches)
        run.find(VF_SIZE, -1, m.kind, FileAddress{0, static_cast<std::uint16_t>(m.segment)}, m.recorded, m.size);
}

// The place of the next new record as an open for writing tests it: past
// the data end (reported by check_positions when `space` is false), or
// with a byte after it that is not zero (in version 4 found by
// check_new_space when `bytes` is false). Returns false only for a failure
// that is not the file's damage.
bool check_append_place(VerifyRun& run, bool space, bool bytes) {
    FileAddress at;
    const int fault = append_place_fault(run.f, &at);
    if (fault < 0) return ix_errno == IX_BROKEN;   // a segment cut short: a size finding
    if (fault == 1 && space) run.find(VF_SPACE, -1, SEG_DATA, run.f.hdr.append_pos);
    if (fault == 2 && bytes) run.find(VF_NEW_SPACE, -1, SEG_DATA, at);
    return true;
}

// Version 4 (versions 2 and 3: check_new_space_chained): a new record goes
// where the last one ends (or, in a file
// without records, at the next free node) and may reach up to the data end;
// a writer finds the file broken when the length field at its place is not
// zero, so every byte from there to the data end must be. Returns false
// only for a failure that is not the file's damage.
bool check_new_space_chained(VerifyRun& run);

bool check_new_space(VerifyRun& run) {
    FCB& f = run.f;
    if (f.version < 4) return check_new_space_chained(run);
    const FileAddress end = f.hdr.data_end;
    FileAddress at = f.hdr.append_pos.none() ? f.hdr.data_next_free : f.hdr.append_pos;
    std::vector<std::uint8_t> chunk(64 * 1024);
    while (address_before(at, end)) {
        if (at.segment >= f.data_seg_end.size()) return true;
        const std::uint32_t limit = at.segment == end.segment ? end.offset : f.data_seg_end[at.segment];
        if (at.offset < kSegmentHeaderSize) at.offset = kSegmentHeaderSize;
        while (at.offset < limit) {
            const std::uint32_t n = std::min<std::uint32_t>(limit - at.offset, static_cast<std::uint32_t>(chunk.size()));
            if (!read_address(f, SEG_DATA, at, chunk.data(), n)) {
                // A segment shorter than its recorded end is a size finding.
                return ix_errno == IX_BROKEN;
            }
            const auto hit = std::find_if(chunk.begin(), chunk.begin() + n, [](std::uint8_t b) { return b != 0; });
            if (hit != chunk.begin() + n) {
                run.find(VF_NEW_SPACE, -1, SEG_DATA,
                         FileAddress{at.offset + static_cast<std::uint32_t>(hit - chunk.begin()), at.segment});
                return true;
            }
            at.offset += n;
        }
        at = FileAddress{kSegmentHeaderSize, static_cast<std::uint16_t>(at.segment + 1)};
    }
    return true;
}

// Versions 2 and 3: the rest of the data node that holds the append
// position (its link too, which the last data node leaves 0), and every
// node past the next-free position, are space written as zero blocks (a
// version-3 node begins with its type, 5 for a node not used yet). Bytes
// there are records the header does not know of, which the next writer
// would overwrite. Returns false only for a failure that is not damage.
bool check_new_space_chained(VerifyRun& run) {
    FCB& f = run.f;
    const std::uint32_t size = static_cast<std::uint32_t>(f.node_size);
    const std::uint32_t end = f.hdr.data_end.offset;
    std::vector<std::uint8_t> node(size);
    // Looks at bytes [from, size) of the node at `at`; false when one is
    // not zero (recorded) or the node cannot be read.
    bool fatal = false;
    const auto blank = [&](std::uint32_t at, std::uint32_t from) {
        if (!read_address(f, SEG_DATA, FileAddress{at, 0}, node.data(), size)) {
            fatal = ix_errno != IX_BROKEN;
            return false;
        }
        if (f.version == 3 && from == 0 && node[0] == v3::kUnusedNode) from = 1;
        for (std::uint32_t i = from; i < size; ++i) {
            if (node[i] == 0) continue;
            run.find(VF_NEW_SPACE, -1, SEG_DATA, FileAddress{at + i, 0});
            return false;
        }
        return true;
    };
    const FileAddress append = f.hdr.append_pos;
    if (!append.none() && append.segment == 0) {
        const std::uint32_t at = node_start(f, append.offset);
        if (at <= end && end - at >= size && !blank(at, append.offset - at)) return !fatal;
    }
    const std::uint32_t first = f.hdr.data_next_free.offset;
    if (first % size != 0) return true;
    for (std::uint32_t at = first; at <= end && end - at >= size; at += size)
        if (!blank(at, 0)) return !fatal;
    return true;
}

// The counts of the walks against the header and the trees against the
// records.
void compare(VerifyRun& run) {
    FCB& f = run.f;
    const HeaderFields& h = f.hdr;
    if (run.data_whole) {
        if (run.live != h.record_count)
            run.find(VF_RECORD_COUNT, -1, SEG_DATA, FileAddress{}, h.record_count, static_cast<long long>(run.live));
        if (run.deleted != h.deleted_count)
            run.find(VF_DELETED_COUNT, -1, SEG_DATA, FileAddress{}, h.deleted_count,
                     static_cast<long long>(run.deleted));
        for (std::size_t i = 0; i < run.chain_met.size(); ++i) {
            if (run.chain_met[i]) continue;
            run.find(VF_DELETED_CHAIN, -1, SEG_DATA, run.deleted_chain[i], 0, 0, VC_NOT_A_RECORD);
            break;
        }
    }
    bool every_tree = f.version == 2 || run.only_key < 0;
    for (int k = 0; k < f.key_count && every_tree; ++k) every_tree = run.tree_whole[static_cast<std::size_t>(k)];
    if (every_tree) {
        // The header keeps 16 bits of the node count.
        if (static_cast<std::uint16_t>(run.tree_nodes) != h.index_nodes)
            run.find(VF_NODE_COUNT, -1, SEG_INDEX, FileAddress{}, h.index_nodes,
                     static_cast<long long>(run.tree_nodes));
        if (static_cast<std::uint32_t>(run.tree_bytes) != h.index_bytes)
            run.find(VF_BYTE_COUNT, -1, SEG_INDEX, FileAddress{}, h.index_bytes,
                     static_cast<long long>(run.tree_bytes));
    }
    if (!run.data_whole) return;
    for (int k = 0; k < f.key_count; ++k) {
        const std::size_t i = static_cast<std::size_t>(k);
        if (!run.wants(k) || !run.tree_whole[i]) continue;
        if (run.tree[i].count != run.live) {
            run.find(VF_ENTRIES, k, SEG_INDEX, FileAddress{}, static_cast<long long>(run.live),
                     static_cast<long long>(run.tree[i].count));
            continue;
        }
        // A record that ends before the key does gives no key bytes to
        // compare: that key's entries are compared by record and uniq.
        const bool same = run.short_record[i] ? run.tree_weak[i].same(run.data_weak[i]) : run.tree[i].same(run.data[i]);
        if (!same) run.find(VF_MISMATCH, k, SEG_INDEX, FileAddress{});
    }
}

}  // namespace

int verify_file(FCB* fcb, int key, VerifyReport* report, VerifyStep step, void* context) {
    ix_errno = 0;
    if (!fcb || !report) return ix_fail(IX_BADPARAM);
    FCB& f = *fcb;
    report->findings.clear();
    report->more = 0;
    if (key >= f.key_count) return ix_fail(IX_BADPARAM);
    if ((f.access & OM_ACCESS) != OM_INPUT || !(f.lock_mode & (OM_DENY_WRITE | OM_EXCLUSIVE)) || f.max_record <= 0)
        return ix_fail(IX_UNSUPPORTED);
    // The header and the key roots are current after the bracket; no other
    // process changes the file while it is held against writers.
    if (!lock_header(fcb, HDR_NEXT)) return 0;
    release_header();
    index_begin(f);

    VerifyRun run(f, key < 0 ? -1 : key, *report);
    std::random_device entropy;
    const std::uint64_t seed_a = (std::uint64_t{entropy()} << 32) | entropy();
    const std::uint64_t seed_b = (std::uint64_t{entropy()} << 32) | entropy();
    PairTally empty;
    empty.seed_a = seed_a;
    empty.seed_b = seed_b;
    const std::size_t keys = static_cast<std::size_t>(f.key_count);
    run.tree.assign(keys, empty);
    run.data.assign(keys, empty);
    run.tree_weak.assign(keys, empty);
    run.data_weak.assign(keys, empty);
    run.tree_whole.assign(keys, false);
    run.short_record.assign(keys, false);
    run.reaches_past.assign(keys, false);
    for (std::size_t k = 0; k < keys; ++k) {
        const KeyEntry& e = f.keys[k];
        for (int s = 0; s < e.segment_count && s < kMaxKeySegments; ++s)
            if (e.seg_offset[static_cast<std::size_t>(s)] + e.seg_size[static_cast<std::size_t>(s)] > f.min_record)
                run.reaches_past[k] = true;
    }
    run.nodes.reset(f);
    // The walks over every record: the data, and each tree walked (in
    // version 2 the one tree, which holds an entry per key and record).
    run.step = step;
    run.step_context = context;
    run.walks = 1;
    for (int k = 0; k < f.key_count; ++k)
        if (f.version == 2 || run.wants(k)) ++run.walks;

    check_sizes(run);
    check_positions(run);
    // The bytes after the append position are read by check_new_space.
    const bool walked = check_append_place(run, false, false) && walk_trees(run) && walk_free_chain(run) &&
                        walk_deleted_chain(run) && walk_records(run) && check_new_space(run);
    clear_node_cache();
    if (!walked) return 0;
    compare(run);
    // A description that the index and the records contradict: the faults
    // above then say only that they differ, and a rebuild would take the
    // description as it is.
    std::vector<DescriptionFinding> described;
    const bool checked = check_description(fcb, described) != 0;
    clear_node_cache();
    if (!checked) return 0;
    // They come first: they explain the faults above.
    std::vector<VerifyFinding> after = std::move(report->findings);
    const long more = report->more;
    report->findings.clear();
    report->more = 0;
    for (const DescriptionFinding& d : described)
        if (run.wants(d.key)) run.find(VF_DESCRIPTION, d.key, SEG_INDEX, FileAddress{}, d.described, d.found,
                     d.fault + kDescriptionSegment * d.segment);
    for (const VerifyFinding& v : after) run.find(v.fault, v.key, v.kind, v.at, v.expected, v.found, v.code);
    report->more += more;
    ix_errno = 0;
    return 1;
}

namespace {

// How many nodes the claimed index space holds: the index segments up to
// the next-free position (version 4), or the nodes of the file up to it,
// data nodes included (versions 2 and 3).
std::uint64_t claimed_nodes(const FCB& f) {
    const std::uint64_t size = static_cast<std::uint64_t>(f.node_size);
    if (f.version < 4) return f.hdr.data_next_free.offset / size;
    const FileAddress next = f.hdr.index_next_free;
    std::uint64_t nodes = 0;
    for (std::size_t s = 0; s <= next.segment && s < f.index_seg_end.size(); ++s) {
        const std::uint32_t limit = s < next.segment ? f.index_seg_end[s] : next.offset;
        if (limit > kSegmentHeaderSize) nodes += (limit - kSegmentHeaderSize) / size;
    }
    return nodes;
}

}  // namespace

int count_index_nodes(FCB* fcb, std::uint64_t* in_use, std::uint64_t* free_nodes, bool* exact) {
    ix_errno = 0;
    if (!fcb || !in_use || !free_nodes || !exact) return ix_fail(IX_BADPARAM);
    FCB& f = *fcb;
    if (!lock_header(fcb, HDR_NEXT)) return 0;
    release_header();
    *in_use = f.hdr.index_nodes;
    *free_nodes = f.hdr.free_index_nodes;
    *exact = true;
    const std::uint64_t claimed = claimed_nodes(f);
    if (claimed < 0x10000) return 1;

    index_begin(f);
    VerifyReport report;
    VerifyRun run(f, -1, report);
    run.nodes.reset(f);
    // Version 4: the index segments hold index nodes only, each in a tree or
    // on the free chain; the chain, walked, gives both counts when they
    // agree with the header's 16 bits.
    if (f.version >= 4) {
        if (!walk_free_chain(run)) return 0;
        const std::uint64_t free_count = run.free_nodes;
        if (report.findings.empty() && free_count <= claimed &&
            static_cast<std::uint16_t>(free_count) == f.hdr.free_index_nodes &&
            static_cast<std::uint16_t>(claimed - free_count) == f.hdr.index_nodes) {
            *in_use = claimed - free_count;
            *free_nodes = free_count;
            ix_errno = 0;
            return 1;
        }
        report.findings.clear();
        run.nodes.reset(f);
        run.free_nodes = 0;
    }
    const std::size_t keys = static_cast<std::size_t>(f.key_count);
    run.tree.assign(keys, PairTally{});
    run.data.assign(keys, PairTally{});
    run.tree_weak.assign(keys, PairTally{});
    run.data_weak.assign(keys, PairTally{});
    run.tree_whole.assign(keys, false);
    run.short_record.assign(keys, false);
    run.reaches_past.assign(keys, false);
    const bool walked = walk_trees(run) && walk_free_chain(run);
    clear_node_cache();
    if (!walked) return 0;
    bool whole = report.findings.empty() && report.more == 0;
    for (std::size_t k = 0; k < keys && whole; ++k) whole = run.tree_whole[k];
    ix_errno = 0;
    if (!whole) {
        *exact = false;
        return 1;
    }
    *in_use = run.tree_nodes;
    *free_nodes = run.free_nodes;
    return 1;
}

int verify_writable(FCB* fcb, VerifyReport* report) {
    ix_errno = 0;
    if (!fcb || !report) return ix_fail(IX_BADPARAM);
    report->findings.clear();
    report->more = 0;
    if (!lock_header(fcb, HDR_NEXT)) return 0;
    release_header();
    VerifyRun run(*fcb, -1, *report);
    check_sizes(run);
    if (!check_append_place(run, true, true)) return 0;
    ix_errno = 0;
    return 1;
}

}  // namespace tessel
