// Helpers shared by the record storage files (not part of the engine's
// interface).
#pragma once

#include <cstdint>

#include "engine/storage/fcb.h"
#include "support/byte_order.h"

namespace tessel {

// Versions 2 and 3: data nodes end in a 4-byte link to the next data node of
// the chain; version 3 data nodes begin with the node type byte 2.
constexpr int kNodeLinkSize = 4;
constexpr std::uint8_t kNodeTypeIndex = 1;
constexpr std::uint8_t kNodeTypeData = 2;
constexpr std::uint8_t kNodeTypeUnused = 5;
// Version-4 segments after data segment 0 begin with a 512-byte header block.
constexpr std::uint32_t kSegmentHeaderSize = 512;

inline std::uint32_t node_start(const FCB& fcb, std::uint32_t offset) {
    return offset - offset % static_cast<std::uint32_t>(fcb.node_size);
}
inline std::uint32_t link_area(const FCB& fcb, std::uint32_t offset) {
    return node_start(fcb, offset) + static_cast<std::uint32_t>(fcb.node_size) - kNodeLinkSize;
}
// First record byte of a chained data node.
inline std::uint32_t node_data_begin(const FCB& fcb, std::uint32_t node) {
    return node + (fcb.version == 3 ? 1u : 0u);
}
// Address order within one kind of segments: (segment, offset).
inline bool address_before(FileAddress a, FileAddress b) {
    return a.segment != b.segment ? a.segment < b.segment : a.offset < b.offset;
}

// Maximum segment size of a version-4 file (the header's segment size).
std::uint32_t max_segment_size(const FCB& fcb);

// Reads the 4-byte node link at link_offset (versions 2, 3) and checks that it
// names a node inside the written file. Returns the linked node's offset, or
// 0 with ix_errno 1 or broken file with bad_link_code.
std::uint32_t read_node_link(FCB& fcb, std::uint32_t link_offset, int bad_link_code);
int write_node_link(FCB& fcb, std::uint32_t link_offset, std::uint32_t next);

// Turns a short read (broken code 9 from the storage layer) into the given
// broken code; other failures pass unchanged. Returns 0.
int short_read_as(int code);

// The place where the next new record goes, as an open for writing tests
// it: the append position inside the written data space, and the two bytes
// after it zero when they lie in it (a record header there means records
// were written that the header does not know of). Returns 0 when it is
// sound, 1 when the append position lies past the data end, 2 when a byte
// after it is not zero (*at: that byte), -1 when the read failed (ix_errno).
int append_place_fault(FCB& fcb, FileAddress* at);

// Whether the next-free position of the kind lies within (or less than a
// node past) the written space, as in every intact header.
bool claimed_within_written(FCB& fcb, int kind);

// Segment growth of a version-4 file, done by the file level: a new segment
// file of the kind (1 created, 0 failed, -1 out of memory, -2 already 65535
// segments) and the recording of a segment's end offset (1 or 0).
int grow_segment(FCB& fcb, int kind);
int record_segment_end(FCB& fcb, int kind, FileAddress end);
// The end offset recorded for a segment of the kind (version 4), else 0.
std::uint32_t recorded_segment_end(const FCB& fcb, int kind, std::uint16_t segment);

}  // namespace tessel

namespace tessel {

// Checks that a record address can name a record of the file: in version 4
// an existing data segment past its first block and below the segment size,
// otherwise segment 0 past the header block and inside the written file.
// Returns 1, or 0 with broken file code 83.
int record_address_ok(const FCB& fcb, FileAddress address);

}  // namespace tessel
