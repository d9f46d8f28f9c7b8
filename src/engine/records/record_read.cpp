// Reading a record: address checks, the record lock, header decoding, and
// unscrambling and expansion of the stored bytes.
#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/records/compress.h"
#include "engine/records/record_internal.h"
#include "engine/records/record_store.h"
#include "engine/storage/bio.h"
#include "engine/storage/errors.h"
#include "engine/storage/lock.h"

namespace tessel {

int record_address_ok(const FCB& fcb, FileAddress a) {
    if (fcb.version >= 4) {
        // The data end bounds the last segment; earlier segments end where
        // their records stopped, at most at the segment size.
        const FileAddress end = fcb.hdr.data_end;
        if (a.segment > fcb.hdr.high_data_segment || a.offset < kSegmentHeaderSize ||
            a.offset >= max_segment_size(fcb) || !address_before(a, end))
            return ix_broken(83);
        return 1;
    }
    if (a.segment != 0 || a.offset < kBlockSize || a.offset >= fcb.hdr.data_end.offset)
        return ix_broken(83);
    return 1;
}

namespace {

std::vector<std::uint8_t>& work_buffer() {
    static std::vector<std::uint8_t> work;
    return work;
}

bool fixed_plain_records(const FCB& fcb) {
    return fcb.min_record == fcb.max_record && fcb.compression == 0 && !fcb.scrambled;
}

// Reads the record at address into buffer. Returns its length, or 0.
int read_body(FCB& fcb, std::uint8_t* buffer, FileAddress address, RecordHeader& h) {
    const int hsize = record_header_bytes(fcb);
    std::vector<std::uint8_t>& work = work_buffer();
    RecordCursor cursor{address};
    if (fixed_plain_records(fcb)) {
        // Fixed-length records without compression or scrambling come in one
        // read: header and record.
        work.resize(static_cast<std::size_t>(hsize + fcb.max_record));
        if (!read_record_bytes(fcb, work.data(), hsize + fcb.max_record, cursor)) return 0;
        h = decode_record_header(fcb.version, fcb.record_header_size, work.data());
        if (!h.live || h.uncompressed || h.stored != fcb.max_record) return ix_broken(82);
        std::memcpy(buffer, work.data() + hsize, static_cast<std::size_t>(fcb.max_record));
        return fcb.max_record;
    }
    std::uint8_t raw[kRecordHeaderV2];
    if (!read_record_bytes(fcb, raw, hsize, cursor)) return 0;
    h = decode_record_header(fcb.version, fcb.record_header_size, raw);
    if (!h.live || h.stored < 1 || h.stored > fcb.max_record) return ix_broken(81);
    work.resize(h.stored);
    if (!read_record_bytes(fcb, work.data(), h.stored, cursor)) return 0;
    if (fcb.scrambled) {
        const std::uint32_t seed = (fcb.version == 2 || fcb.record_header_size >= 8) ? h.sequence : 0;
        unscramble(work.data(), h.stored, seed);
    }
    int length = h.stored;
    if (fcb.compression != 0 && !h.uncompressed) {
        length = decompress_record(fcb, buffer, work.data(), h.stored);
        if (length == 0) return 0;
    } else {
        std::memcpy(buffer, work.data(), h.stored);
    }
    // Writes and rewrites keep every record within the file's sizes: one
    // shorter than the minimum (in a fixed-length file, of another length)
    // is damaged.
    if (fcb.min_record == fcb.max_record && length != fcb.max_record) return ix_broken(82);
    if (length < fcb.min_record) return ix_broken(81);
    return length;
}

// The primary key value of a record as raw segment bytes (not translated).
std::vector<std::uint8_t> primary_key_bytes(const FCB& fcb, const std::uint8_t* record, int length) {
    std::vector<std::uint8_t> key;
    if (fcb.keys.empty()) return key;
    const KeyEntry& k = fcb.keys[0];
    for (int i = 0; i < k.segment_count && i < kMaxKeySegments; ++i) {
        const int from = k.seg_offset[static_cast<std::size_t>(i)];
        const int size = k.seg_size[static_cast<std::size_t>(i)];
        const int end = std::min(from + size, length);
        if (from < end) key.insert(key.end(), record + from, record + end);
    }
    return key;
}

bool reads_without_lock(const FCB& fcb) {
    return (fcb.access & OM_ACCESS) == OM_INPUT ||
           (fcb.lock_mode & (OM_DENY_WRITE | OM_EXCLUSIVE)) != 0 || ix_lock_option > 0;
}

int find_lock(const FCB& fcb, FileAddress address) {
    for (std::size_t i = 0; i < fcb.record_locks.size(); ++i)
        if (fcb.record_locks[i].address == address) return static_cast<int>(i);
    return -1;
}

}  // namespace

int read_record(FCB& fcb, std::uint8_t* buffer, FileAddress address, RecordHeader* header,
                FileAddress* where, int lock_flags) {
    release_read_lock(fcb);
    if (!record_address_ok(fcb, address)) return 0;
    if (fcb.version < 4) {
        const std::uint32_t link = link_area(fcb, address.offset);
        if (address.offset >= link) {
            // Version 2 names a record that opens the linked node by the link
            // area itself; version 3 never does.
            if (fcb.version == 3) return ix_broken(31);
            if (address.offset != link) return ix_broken(83);
            std::uint32_t next = read_node_link(fcb, link, 84);
            if (next == 0) return 0;
            address = FileAddress{node_data_begin(fcb, next), 0};
        }
    }

    bool entered = false;
    bool kept = false;   // the record is held by this open after the read
    if (!reads_without_lock(fcb)) {
        const int at = find_lock(fcb, address);
        if (at >= 0) {
            fcb.record_locks[static_cast<std::size_t>(at)].flags |= static_cast<std::uint8_t>(lock_flags);
            kept = ix_lock_option == 0;
        } else {
            if (static_cast<int>(fcb.record_locks.size()) >= record_lock_capacity(fcb))
                return ix_fail(IX_LOCKFULL);
            const int d = seg_desc(fcb, SEG_DATA, address.segment);
            if (d < 0) return ix_broken(83);
            if (lock_record_region(d, address.offset, 1) != 0) return 0;
            if (ix_lock_option == 0) {
                fcb.record_locks.push_back(RecordLock{address, true, static_cast<std::uint8_t>(lock_flags)});
                entered = kept = true;
            } else {
                lock_record_region(d, address.offset, 0);
            }
        }
    }

    RecordHeader h;
    int length = 1;
    if (buffer != nullptr) length = read_body(fcb, buffer, address, h);
    if (length == 0) {
        if (entered) release_record_lock(fcb, address);
        return 0;
    }
    if (kept) {
        fcb.last_read = address;
        fcb.last_read_key = buffer ? primary_key_bytes(fcb, buffer, length) : std::vector<std::uint8_t>{};
    }
    if (header) *header = h;
    if (where) *where = address;
    return length;
}

}  // namespace tessel
