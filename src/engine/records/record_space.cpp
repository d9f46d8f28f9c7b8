// Claiming nodes of index and data space and growing the file: zero blocks
// appended extension by extension, and in version 4 a new segment file when
// the current one is full.
#include <algorithm>
#include <cerrno>
#include <vector>

#include "engine/format/segments.h"
#include "engine/records/record_internal.h"
#include "engine/records/record_store.h"
#include "engine/storage/bio.h"
#include "engine/storage/errors.h"

namespace tessel {

namespace {

// Positions of the kind in the header image: versions 2 and 3 share one
// next-free position and the data end for index and data nodes.
struct SpacePositions {
    FileAddress* next_free;
    FileAddress* end;
    std::uint16_t* high_segment;
};

SpacePositions positions(FCB& fcb, int kind) {
    if (fcb.version >= 4 && kind == SEG_INDEX)
        return {&fcb.hdr.index_next_free, &fcb.hdr.index_end, &fcb.hdr.high_index_segment};
    return {&fcb.hdr.data_next_free, &fcb.hdr.data_end, &fcb.hdr.high_data_segment};
}

// Writes count zero blocks at end (one segment), in pieces of at most 64
// blocks so that a large extension size costs no large buffer. In version 3
// every node starts with its type: type_first for the first node of the
// extension, 5 (claimed in advance) for the others.
int write_zero_blocks(FCB& fcb, int kind, FileAddress end, int count, std::uint8_t type_first) {
    constexpr int kPieceBlocks = 64;
    std::vector<std::uint8_t> zeros;
    const std::uint32_t size = static_cast<std::uint32_t>(fcb.node_size);
    bool first = true;
    while (count > 0) {
        const int blocks = std::min(count, kPieceBlocks);
        zeros.assign(static_cast<std::size_t>(blocks) * kBlockSize, 0);
        if (fcb.version == 3) {
            for (std::uint32_t at = 0; at < zeros.size(); at += kBlockSize) {
                if ((end.offset + at) % size != 0) continue;
                zeros[at] = first ? type_first : kNodeTypeUnused;
                first = false;
            }
        }
        if (!write_address(fcb, kind, end, zeros.data(), static_cast<std::uint32_t>(zeros.size()))) return 0;
        end.offset += static_cast<std::uint32_t>(zeros.size());
        count -= blocks;
    }
    return 1;
}

// After a failed extension (a full device, the file-size limit), cuts the
// segment file of `end` back to end, so that no block past the recorded end
// stays behind: a file's size says where its space ends, and an open for
// writing refuses one that is longer. The failure's codes are kept.
void cut_back(FCB& fcb, int kind, FileAddress end) {
    const std::int16_t code = ix_errno;
    const int reason = ix_full_reason;
    const int err = errno;
    const int d = seg_desc(fcb, kind, end.segment);
    // Never below the segment's recorded end: the preallocated zero blocks
    // of index segment 0 lie past the index end.
    const std::uint32_t recorded = recorded_segment_end(fcb, kind, end.segment);
    if (d >= 0) bio_truncate(d, std::max(end.offset, recorded));
    ix_errno = code;
    ix_full_reason = reason;
    errno = err;
}

// Extends the written space of the kind by the file's extension size in
// nodes. Returns 1, or 0 with ix_errno set.
int extend_space(FCB& fcb, int kind, SpacePositions pos) {
    const int blocks = std::max(fcb.extension, 1) * fcb.blocks_per_node;
    FileAddress end = *pos.end;
    const std::uint8_t type_first = kind == SEG_INDEX ? kNodeTypeIndex : kNodeTypeData;
    int done = 0;
    while (done < blocks) {
        int run = blocks - done;
        if (fcb.version >= 4) {
            const std::uint32_t limit = max_segment_size(fcb);
            if (end.offset > limit || limit - end.offset < kBlockSize) {
                // The segment is full: continue at offset 512 of the next one,
                // creating its file when the file does not have it yet.
                if (end.segment >= *pos.high_segment) {
                    int made = grow_segment(fcb, kind);
                    if (made == -2) return ix_broken(99);
                    if (made == -1) return ix_fail(IX_NOMEM);
                    if (made == 0) return 0;
                }
                end = FileAddress{kSegmentHeaderSize, static_cast<std::uint16_t>(end.segment + 1)};
                continue;
            }
            run = static_cast<int>(std::min<std::uint32_t>(static_cast<std::uint32_t>(run),
                                                           (limit - end.offset) / kBlockSize));
        }
        if (!write_zero_blocks(fcb, kind, end, run, done == 0 ? type_first : kNodeTypeUnused)) {
            // Version 4 records each run's end as it goes; versions 2 and 3
            // keep the end they had.
            if (fcb.version >= 4) {
                cut_back(fcb, kind, end);
                *pos.end = end;
            } else {
                cut_back(fcb, kind, *pos.end);
            }
            return 0;
        }
        end.offset += static_cast<std::uint32_t>(run) * kBlockSize;
        done += run;
        if (fcb.version >= 4 && !record_segment_end(fcb, kind, end)) return 0;
    }
    *pos.end = end;
    return 1;
}

}  // namespace

int make_space_for(FCB& fcb, std::uint32_t nodes) {
    SpacePositions pos = positions(fcb, SEG_DATA);
    const std::uint64_t need = static_cast<std::uint64_t>(pos.next_free->offset) +
                               static_cast<std::uint64_t>(nodes) * static_cast<std::uint64_t>(fcb.node_size);
    while (pos.end->offset < need)
        if (!extend_space(fcb, SEG_DATA, pos)) return 0;
    return 1;
}

int append_place_fault(FCB& fcb, FileAddress* at) {
    const FileAddress a = fcb.hdr.append_pos;
    if (a.none()) return 0;
    const FileAddress end = fcb.hdr.data_end;
    if (a.segment > end.segment || (a.segment == end.segment && a.offset > end.offset)) return 1;
    const std::uint32_t segment_end =
        fcb.version == 4 ? (a.segment < fcb.data_seg_end.size() ? fcb.data_seg_end[a.segment] : 0) : end.offset;
    if (a.segment != end.segment || segment_end < a.offset || segment_end - a.offset < 3) return 0;
    std::uint8_t after[2];
    if (!read_address(fcb, SEG_DATA, FileAddress{a.offset + 1, a.segment}, after, 2)) return -1;
    if (after[0] == 0 && after[1] == 0) return 0;
    if (at != nullptr) *at = FileAddress{a.offset + (after[0] != 0 ? 1u : 2u), a.segment};
    return 2;
}

bool claimed_within_written(FCB& fcb, int kind) {
    SpacePositions pos = positions(fcb, kind);
    const FileAddress next = *pos.next_free;
    const FileAddress end = *pos.end;
    // The next-free position may pass the data end by less than a node
    // (a header area that ends inside a node) and nothing else: a header
    // saying otherwise is damaged, and following it would write records
    // outside the formatted space or format the file up to an arbitrary
    // offset.
    if (next.segment != end.segment) return next.segment < end.segment;
    return next.offset <= end.offset || next.offset - end.offset < static_cast<std::uint32_t>(fcb.node_size);
}

FileAddress claim_node(FCB& fcb, int kind) {
    SpacePositions pos = positions(fcb, kind);
    const std::uint32_t size = static_cast<std::uint32_t>(fcb.node_size);
    FileAddress node = *pos.next_free;
    if (fcb.version >= 4) {
        const std::uint32_t limit = max_segment_size(fcb);
        if (node.offset > limit || limit - node.offset < size) {
            if (node.segment == 0xFFFF) {
                ix_broken(99);
                return {};
            }
            node = FileAddress{kSegmentHeaderSize, static_cast<std::uint16_t>(node.segment + 1)};
        }
    } else {
        node.segment = 0;
    }
    // A node past the end of a full segment opens the next one.
    if (node.segment > pos.end->segment + 1 || !claimed_within_written(fcb, kind)) {
        ix_broken(87);
        return {};
    }
    const FileAddress old_end = *pos.end;
    // Bounded: every extension moves the end forward by at least one block,
    // and in version 4 a full segment moves it to the next segment.
    while (address_before(*pos.end, FileAddress{node.offset + size, node.segment}) ||
           (pos.end->segment == node.segment && pos.end->offset < node.offset + size)) {
        if (!extend_space(fcb, kind, pos)) return {};
        if (pos.end->segment > node.segment) break;
    }
    // A version-3 data node claimed in advance (type 5) becomes a data node;
    // the first node of a new extension was written with its type already.
    if (fcb.version == 3 && kind == SEG_DATA && node != old_end) {
        const std::uint8_t type = kNodeTypeData;
        if (!write_address(fcb, SEG_DATA, node, &type, 1)) return {};
    }
    *pos.next_free = FileAddress{node.offset + size, node.segment};
    return node;
}

// ---- segment growth of version-4 files: the file level creates the segment
// files and records their end offsets

int grow_segment(FCB& fcb, int kind) { return seg_create(fcb, kind); }

std::uint32_t recorded_segment_end(const FCB& fcb, int kind, std::uint16_t segment) {
    if (fcb.version < 4) return 0;
    const std::vector<std::uint32_t>& ends = kind == SEG_INDEX ? fcb.index_seg_end : fcb.data_seg_end;
    return segment < ends.size() ? ends[segment] : 0;
}

// A segment's recorded end says how long its file is: an extension that ends
// inside space already written (the preallocated zero blocks of index
// segment 0, which the index end starts below) leaves it as it is.
int record_segment_end(FCB& fcb, int kind, FileAddress end) {
    if (end.offset <= recorded_segment_end(fcb, kind, end.segment)) return 1;
    return seg_set_end(fcb, kind, end);
}

}  // namespace tessel
