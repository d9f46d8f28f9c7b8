// Reading and writing record bytes in the data area: in one piece in version
// 4, node by node along the data-node chain in versions 2 and 3.
#include <algorithm>

#include "engine/records/record_internal.h"
#include "engine/records/record_store.h"
#include "engine/storage/bio.h"
#include "engine/storage/errors.h"

namespace tessel {

// Moves record bytes between a buffer and the data area, and packs or unpacks the record header. A
// RecordCursor carries the position from call to call, so a header and its body can be transferred
// in consecutive pieces. In versions 2 and 3 both directions stop at each node's link area and
// take the next node from the link; version 4 transfers the whole piece at once. Failures return
// 0.
std::uint32_t max_segment_size(const FCB& fcb) {
    return fcb.segment_size != 0 ? fcb.segment_size : kMaxSegSize;
}

// Both paths return 0, so callers can return the result directly as their own failure value.
int short_read_as(int code) {
    if (ix_errno == IX_BROKEN && ix_broken_code == 9) return ix_broken(code);
    return 0;
}

// 0 can signal failure because a link below kBlockSize is rejected, so it is never a valid node
// offset.
std::uint32_t read_node_link(FCB& fcb, std::uint32_t link_offset, int bad_link_code) {
    std::uint8_t raw[kNodeLinkSize];
    if (!read_address(fcb, SEG_DATA, FileAddress{link_offset, 0}, raw, kNodeLinkSize))
        return static_cast<std::uint32_t>(short_read_as(bad_link_code));
    // Links are little-endian in version 2 and big-endian otherwise; write_node_link must match.
    std::uint32_t next = fcb.version == 2 ? get_le32(raw) : get_be32(raw);
    // With 1024-byte nodes and data ending at 4096, link 3072 passes, 3584 is misaligned, and 4096
    // fails because no whole node follows it. Testing next against the end first keeps the
    // unsigned subtraction from wrapping.
    const std::uint32_t size = static_cast<std::uint32_t>(fcb.node_size);
    // A link must name a whole node of the written file past the header block.
    if (next < kBlockSize || next % size != 0 || next > fcb.hdr.data_end.offset ||
        fcb.hdr.data_end.offset - next < size)
        return static_cast<std::uint32_t>(ix_broken(bad_link_code));
    return next;
}

int write_node_link(FCB& fcb, std::uint32_t link_offset, std::uint32_t next) {
    std::uint8_t raw[kNodeLinkSize];
    if (fcb.version == 2) put_le32(raw, next);
    else put_be32(raw, next);
    return write_address(fcb, SEG_DATA, FileAddress{link_offset, 0}, raw, kNodeLinkSize);
}

// On success the cursor stands just behind the last byte read. In a chained file that may be the
// link area itself; the link is followed only when a later call wants more bytes.
int read_record_bytes(FCB& fcb, std::uint8_t* buffer, int n, RecordCursor& cursor, int link_code) {
    if (fcb.version >= 4) {
        if (n > 0 && !read_address(fcb, SEG_DATA, cursor.at, buffer, static_cast<std::uint32_t>(n)))
            return short_read_as(83);
        cursor.at.offset += static_cast<std::uint32_t>(n);
        return 1;
    }
    while (n > 0) {
        std::uint32_t link = link_area(fcb, cursor.at.offset);
        // In version 3 with 1024-byte nodes, reading 20 bytes from 3060 takes 8 up to the link at
        // 3068, then 12 from one byte past the start of the linked node.
        if (cursor.at.offset >= link) {
            std::uint32_t next = read_node_link(fcb, link, link_code);
            if (next == 0) return 0;
            cursor.at.offset = node_data_begin(fcb, next);
            continue;
        }
        int chunk = static_cast<int>(std::min<std::uint32_t>(static_cast<std::uint32_t>(n), link - cursor.at.offset));
        if (!read_address(fcb, SEG_DATA, cursor.at, buffer, static_cast<std::uint32_t>(chunk)))
            return short_read_as(83);
        buffer += chunk;
        n -= chunk;
        cursor.at.offset += static_cast<std::uint32_t>(chunk);
    }
    return 1;
}

// cursor.new_space decides what happens at a node's end: extend the chain, or follow the existing
// links when overwriting space already allocated. A failure midway leaves the earlier chunks
// written and the cursor advanced past them.
int write_record_bytes(FCB& fcb, const std::uint8_t* buffer, int n, RecordCursor& cursor) {
    if (fcb.version >= 4) {
        if (n > 0 && !write_address(fcb, SEG_DATA, cursor.at, buffer, static_cast<std::uint32_t>(n)))
            return 0;
        cursor.at.offset += static_cast<std::uint32_t>(n);
        return 1;
    }
    while (n > 0) {
        std::uint32_t link = link_area(fcb, cursor.at.offset);
        // Reached only while bytes remain, so a record ending exactly at the link area claims no
        // further node.
        if (cursor.at.offset >= link) {
            std::uint32_t next;
            if (cursor.new_space) {
                // The chain grows: the next data node is claimed and linked.
                FileAddress node = claim_node(fcb, SEG_DATA);
                if (node.none()) return 0;
                next = node.offset;
                if (!write_node_link(fcb, link, next)) return 0;
            } else {
                next = read_node_link(fcb, link, 86);
                if (next == 0) return 0;
            }
            cursor.at.offset = node_data_begin(fcb, next);
            continue;
        }
        int chunk = static_cast<int>(std::min<std::uint32_t>(static_cast<std::uint32_t>(n), link - cursor.at.offset));
        if (!write_address(fcb, SEG_DATA, cursor.at, buffer, static_cast<std::uint32_t>(chunk)))
            return 0;
        buffer += chunk;
        n -= chunk;
        cursor.at.offset += static_cast<std::uint32_t>(chunk);
    }
    return 1;
}

// ---- record header encoding of each format version (layout in record_store.h)

int record_header_bytes(int version, int header_size) {
    return version == 2 ? kRecordHeaderV2 : header_size;
}

int record_header_bytes(const FCB& fcb) {
    return record_header_bytes(fcb.version, fcb.record_header_size);
}

// Version 2 keeps the record's state in a separate status byte. Later versions fold it into the
// stored length: zero means deleted, and a flag bit marks uncompressed bytes, leaving 15 bits for
// the length.
void encode_record_header(int version, int header_size, const RecordHeader& h, std::uint8_t* p) {
    if (version == 2) {
        put_le16(p, h.allocated);
        put_le16(p + 2, h.stored);
        put_le32(p + 4, h.sequence);
        p[8] = !h.live ? kStatusDeleted : h.uncompressed ? kStatusUncompressed : kStatusNormal;
        return;
    }
    put_be16(p, h.allocated);
    std::uint16_t stored = h.live ? static_cast<std::uint16_t>(h.stored & 0x7FFF) : 0;
    if (h.live && h.uncompressed) stored |= kStoredUncompressedBit;
    put_be16(p + 2, stored);
    if (header_size >= 8) put_be32(p + 4, h.sequence);
}

// Must mirror encode_record_header.
RecordHeader decode_record_header(int version, int header_size, const std::uint8_t* p) {
    RecordHeader h;
    if (version == 2) {
        h.allocated = get_le16(p);
        h.stored = get_le16(p + 2);
        h.sequence = get_le32(p + 4);
        h.live = p[8] != kStatusDeleted;
        h.uncompressed = p[8] == kStatusUncompressed;
        return h;
    }
    h.allocated = get_be16(p);
    std::uint16_t stored = get_be16(p + 2);
    // Tested before the flag is masked off, so a set flag alone still counts as live.
    h.live = stored != 0;
    h.uncompressed = (stored & kStoredUncompressedBit) != 0;
    h.stored = static_cast<std::uint16_t>(stored & 0x7FFF);
    // Shorter headers have no sequence field, so h.sequence keeps its initial value.
    if (header_size >= 8) h.sequence = get_be32(p + 4);
    return h;
}

}  // namespace tessel
