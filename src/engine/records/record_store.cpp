// Placing new records (reuse of the deleted chain's head or new space at the
// append position) and turning records into deleted space.
#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "engine/records/compress.h"
#include "engine/records/record_internal.h"
#include "engine/records/record_store.h"
#include "engine/storage/bio.h"
#include "engine/storage/errors.h"

namespace tessel {

namespace {

constexpr int kReuseMissLimit = 30;  // the 32nd miss in a row skips the head

// Bytes of the next-deleted address kept in a deleted record's data area.
int chain_link_bytes(const FCB& fcb) { return fcb.version >= 4 ? 6 : 4; }

// Reads the head of the deleted chain: its header and the address of the
// next deleted record. Returns 1, or 0 (broken 13 when it is not deleted).
int read_chain_head(FCB& fcb, FileAddress head, RecordHeader& h, FileAddress& next) {
    const int hsize = record_header_bytes(fcb);
    std::uint8_t raw[kRecordHeaderV2 + 6];
    RecordCursor cursor{head};
    const int want = fcb.version == 2 ? hsize : hsize + chain_link_bytes(fcb);
    if (!read_record_bytes(fcb, raw, want, cursor)) return 0;
    h = decode_record_header(fcb.version, fcb.record_header_size, raw);
    if (h.live) return ix_broken(13);
    if (fcb.version == 2) next = FileAddress{h.sequence, 0};
    else if (fcb.version == 3) next = FileAddress{get_be32(raw + hsize), 0};
    else next = get_address(raw + hsize);
    return 1;
}

// Version 4: the place of a new record must be free. Below the data end the
// stored-length field where the record goes must be zero; bytes past the end
// are unwritten space.
int check_place_free(FCB& fcb, FileAddress at) {
    const FileAddress field{at.offset + 2, at.segment};
    if (!address_before(field, fcb.hdr.data_end)) return 1;
    std::uint32_t n = 2;
    if (field.segment == fcb.hdr.data_end.segment)
        n = std::min<std::uint32_t>(n, fcb.hdr.data_end.offset - field.offset);
    std::uint8_t stored[2] = {0, 0};
    if (!read_address(fcb, SEG_DATA, field, stored, n)) return short_read_as(87);
    if (stored[0] != 0 || stored[1] != 0) return ix_broken(87);
    return 1;
}

// Starts new space at the append position: the first record of the file
// opens the record area in a freshly claimed data node. Returns 1 or 0.
int open_record_area(FCB& fcb) {
    if (!fcb.hdr.append_pos.none()) return 1;
    FileAddress node = claim_node(fcb, SEG_DATA);
    if (node.none()) return 0;
    FileAddress first{node_data_begin(fcb, node.offset), node.segment};
    if (fcb.version >= 4) first = node;
    fcb.hdr.append_pos = first;
    fcb.hdr.first_record_pos = first;
    return 1;
}

}  // namespace

namespace {

// Where a record of `total` bytes (header and data area) goes in new space:
// the append position, moved to offset 512 of the next data segment when it
// would pass the segment size (version 4; *moved set), or to the next node
// when it lies on a link area (versions 2 and 3, which claims and links that
// node). (0, 0) on failure.
FileAddress new_space_place(FCB& fcb, int total, bool* moved) {
    HeaderFields& hdr = fcb.hdr;
    *moved = false;
    if (!open_record_area(fcb)) return {};
    // The append position lies inside claimed space, and claimed space
    // inside written space.
    if (address_before(hdr.data_next_free, hdr.append_pos) || !claimed_within_written(fcb, SEG_DATA)) {
        ix_broken(87);
        return {};
    }
    FileAddress at = hdr.append_pos;
    if (fcb.version >= 4) {
        const std::uint32_t limit = max_segment_size(fcb);
        if (at.offset > limit || limit - at.offset < static_cast<std::uint32_t>(total)) {
            if (at.segment == 0xFFFF) {
                ix_broken(99);
                return {};
            }
            at = FileAddress{kSegmentHeaderSize, static_cast<std::uint16_t>(at.segment + 1)};
            *moved = true;
        }
    } else if (at.offset >= link_area(fcb, at.offset)) {
        // A record never starts on a link area: it opens the next node.
        FileAddress node = claim_node(fcb, SEG_DATA);
        if (node.none()) return {};
        if (!write_node_link(fcb, link_area(fcb, at.offset), node.offset)) return {};
        at = FileAddress{node_data_begin(fcb, node.offset), 0};
    }
    return at;
}

// Writes a record image at `at` in new space: in version 4 the rest of a
// segment left behind and every node the record covers are claimed first; in
// versions 2 and 3 nodes are claimed and linked as the write advances. The
// append position moves past the record. Returns 1 or 0.
int write_new_space(FCB& fcb, FileAddress at, bool moved, const std::vector<std::uint8_t>& image) {
    HeaderFields& hdr = fcb.hdr;
    if (fcb.version >= 4) {
        const std::uint16_t from = hdr.append_pos.segment;
        if (moved) {
            while (hdr.data_next_free.segment == from)
                if (claim_node(fcb, SEG_DATA).none()) return 0;
        }
        const FileAddress end{at.offset + static_cast<std::uint32_t>(image.size()), at.segment};
        while (address_before(hdr.data_next_free, end))
            if (claim_node(fcb, SEG_DATA).none()) return 0;
    } else {
        // The nodes a record runs into are claimed as the write reaches
        // them; the file is grown for them first, so that a full device
        // stops the record before any of its bytes is written (bytes past
        // the append position would make the next open for writing refuse
        // the file).
        const std::uint32_t link = link_area(fcb, at.offset);
        const std::uint32_t room = link > at.offset ? link - at.offset : 0;
        if (image.size() > room) {
            const std::uint32_t first = node_data_begin(fcb, hdr.data_next_free.offset);
            const std::uint32_t per_node = link_area(fcb, first) - first;
            const auto rest = static_cast<std::uint32_t>(image.size()) - room;
            if (!make_space_for(fcb, (rest + per_node - 1) / per_node)) return 0;
        }
    }
    RecordCursor cursor{at, true};
    if (!write_record_bytes(fcb, image.data(), static_cast<int>(image.size()), cursor)) return 0;
    hdr.append_pos = cursor.at;
    return 1;
}

// Builds header and data area of a record: the stored bytes, scrambled with
// the sequence number when the file scrambles, then zero slack.
void build_image(const FCB& fcb, int area, const std::uint8_t* stored, int stored_length, int record_length,
                 std::uint32_t sequence, std::vector<std::uint8_t>& image) {
    const int hsize = record_header_bytes(fcb);
    RecordHeader h;
    h.allocated = static_cast<std::uint16_t>(area);
    h.stored = static_cast<std::uint16_t>(stored_length);
    h.live = true;
    h.uncompressed = fcb.compression != 0 && stored_length == record_length;
    h.sequence = sequence;
    image.assign(static_cast<std::size_t>(hsize + area), 0);
    encode_record_header(fcb.version, fcb.record_header_size, h, image.data());
    std::memcpy(image.data() + hsize, stored, static_cast<std::size_t>(stored_length));
    if (fcb.scrambled) scramble(image.data() + hsize, static_cast<std::size_t>(stored_length), sequence);
}

bool has_sequence(const FCB& fcb) { return fcb.version == 2 || fcb.record_header_size >= 8; }

std::vector<std::uint8_t>& image_buffer() {
    static std::vector<std::uint8_t> image;
    return image;
}

}  // namespace

FileAddress store_record(FCB& fcb, const std::uint8_t* stored, int stored_length, int record_length,
                         int* allocated) {
    const int hsize = record_header_bytes(fcb);
    HeaderFields& hdr = fcb.hdr;

    // 1. Reuse the head of the deleted chain when it is large enough.
    FileAddress at;
    int area = 0;
    bool reused = false;
    if (!hdr.deleted_head.none()) {
        RecordHeader head;
        FileAddress next;
        if (!read_chain_head(fcb, hdr.deleted_head, head, next)) return {};
        if (head.allocated >= stored_length) {
            at = hdr.deleted_head;
            area = head.allocated;
            reused = true;
            hdr.deleted_head = next;
            hdr.reuse_attempts = 0;
        } else if (hdr.reuse_attempts > kReuseMissLimit) {
            // A head too small for 32 records in a row is skipped; it stays
            // counted as deleted but leaves the chain.
            hdr.deleted_head = next;
            hdr.reuse_attempts = 0;
        } else {
            hdr.reuse_attempts = static_cast<std::uint8_t>(hdr.reuse_attempts + 1);
        }
    }

    // 2. New space at the append position.
    bool moved = false;
    if (!reused) {
        area = allocated_size(fcb, stored_length, record_length);
        at = new_space_place(fcb, hsize + area, &moved);
        if (at.none()) return {};
    }

    // 3. Header and stored bytes.
    std::vector<std::uint8_t>& image = image_buffer();
    build_image(fcb, area, stored, stored_length, record_length, has_sequence(fcb) ? hdr.dup_sequence : 0, image);

    // 4. Version 4: the place must be free.
    if (fcb.version >= 4 && !check_place_free(fcb, at)) return {};

    // 5. Write.
    if (reused) {
        RecordCursor cursor{at};
        if (!write_record_bytes(fcb, image.data(), hsize + area, cursor)) return {};
    } else if (!write_new_space(fcb, at, moved, image)) {
        return {};
    }

    // 6. Counts.
    hdr.record_count += 1;
    if (reused && hdr.deleted_count > 0) hdr.deleted_count -= 1;
    if (allocated) *allocated = area;
    return at;
}

int replace_record(FCB& fcb, FileAddress address, const RecordHeader& old, const std::uint8_t* record,
                   int length, FileAddress* new_address, int* allocated) {
    const int hsize = record_header_bytes(fcb);
    const std::uint8_t* stored = record;
    int stored_length = length;
    if (fcb.compression != 0) {
        stored_length = compress_record(fcb, record, length);
        stored = compress_buffer().data();
    }
    std::vector<std::uint8_t>& image = image_buffer();
    const std::uint32_t sequence = has_sequence(fcb) ? old.sequence : 0;
    FileAddress at = address;
    int area = old.allocated;
    if (stored_length <= old.allocated) {
        build_image(fcb, area, stored, stored_length, length, sequence, image);
        RecordCursor cursor{address};
        if (!write_record_bytes(fcb, image.data(), hsize + area, cursor)) return 0;
    } else {
        // The record outgrew its space: it goes to new space (never to the
        // deleted chain's head). The old place is freed by the caller once
        // the index no longer leads to it. A record read last stays the
        // record read last at its new place.
        const bool read_last = fcb.last_read == address;
        std::vector<std::uint8_t> read_last_key = fcb.last_read_key;
        area = allocated_size(fcb, stored_length, length);
        bool moved = false;
        at = new_space_place(fcb, hsize + area, &moved);
        if (at.none()) return 0;
        build_image(fcb, area, stored, stored_length, length, sequence, image);
        if (fcb.version >= 4 && !check_place_free(fcb, at)) return 0;
        if (!write_new_space(fcb, at, moved, image)) return 0;
        if (read_last) {
            fcb.last_read = at;
            fcb.last_read_key = std::move(read_last_key);
        }
    }
    if (new_address) *new_address = at;
    if (allocated) *allocated = area;
    return 1;
}

FileAddress store_plain_record(FCB& fcb, const std::uint8_t* record, int length, int* allocated) {
    if (fcb.compression == 0) return store_record(fcb, record, length, length, allocated);
    int s = compress_record(fcb, record, length);
    return store_record(fcb, compress_buffer().data(), s, length, allocated);
}

int free_record_space(FCB& fcb, FileAddress address, int allocated) {
    if (!record_address_ok(fcb, address)) return 0;
    // The space no longer holds the record read last: a later rewrite or
    // delete of the same key value must find the record through the index.
    if (fcb.last_read == address) {
        fcb.last_read = FileAddress{};
        fcb.last_read_key.clear();
    }
    const int hsize = record_header_bytes(fcb);
    const int link = fcb.version == 2 ? 0 : chain_link_bytes(fcb);
    // A data area too small for the chain link (only a damaged or foreign
    // file has one) is marked deleted but kept off the chain, so that the
    // link cannot overwrite the next record.
    const bool chained = allocated >= link;
    std::uint8_t raw[kRecordHeaderV2 + 6] = {};
    RecordHeader h;
    h.allocated = static_cast<std::uint16_t>(allocated);
    h.live = false;
    h.sequence = chained ? fcb.hdr.deleted_head.offset : 0;
    encode_record_header(fcb.version, fcb.record_header_size, h, raw);
    if (chained && fcb.version == 3) put_be32(raw + hsize, fcb.hdr.deleted_head.offset);
    if (chained && fcb.version >= 4) put_address(raw + hsize, fcb.hdr.deleted_head);
    RecordCursor cursor{address};
    if (!write_record_bytes(fcb, raw, hsize + (chained ? link : 0), cursor)) return 0;
    if (chained) fcb.hdr.deleted_head = address;
    fcb.hdr.reuse_attempts = 0;
    if (fcb.hdr.record_count > 0) fcb.hdr.record_count -= 1;
    fcb.hdr.deleted_count += 1;
    return 1;
}

}  // namespace tessel
