// Record header encoding of each format version (layout in record_store.h).
#include "engine/index/record_store.h"

namespace tessel {

int record_header_bytes(int version, int header_size) {
    return version == 2 ? kRecordHeaderV2 : header_size;
}

int record_header_bytes(const FCB& fcb) {
    return record_header_bytes(fcb.version, fcb.record_header_size);
}

// Version 2 is little-endian with a status byte at offset 8. The other versions are big-endian and
// mark a deleted record by a stored field of 0, so its former stored length is not kept.
void encode_record_header(int version, int header_size, const RecordHeader& h, std::uint8_t* p) {
    if (version == 2) {
        put_le16(p, h.allocated);
        put_le16(p + 2, h.stored);
        put_le32(p + 4, h.sequence);
        p[8] = !h.live ? kStatusDeleted : h.uncompressed ? kStatusUncompressed : kStatusNormal;
        return;
    }
    put_be16(p, h.allocated);
    // The length takes the low 15 bits and the uncompressed flag the top one: 100 bytes stored
    // uncompressed give 0x8064. A length above 32767 does not fit.
    std::uint16_t stored = h.live ? static_cast<std::uint16_t>(h.stored & 0x7FFF) : 0;
    if (h.live && h.uncompressed) stored |= kStoredUncompressedBit;
    put_be16(p + 2, stored);
    if (header_size >= 8) put_be32(p + 4, h.sequence);
}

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
    // Tested before the flag bit is masked off, so an uncompressed record of length 0 still counts
    // as live.
    h.live = stored != 0;
    h.uncompressed = (stored & kStoredUncompressedBit) != 0;
    h.stored = static_cast<std::uint16_t>(stored & 0x7FFF);
    if (header_size >= 8) h.sequence = get_be32(p + 4);
    return h;
}

}  // namespace tessel
