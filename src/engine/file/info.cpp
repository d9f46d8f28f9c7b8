// The file information query: fixed-format answers about an open file.
//
//   item  answer
//    k    key k: "%02d,%01d" segments, duplicates, then ",%03d,%05d" size,
//         offset per segment
//   -1    "%05d,%05d,%03d" maximum record, minimum record, keys
//   -2    "%02d,%05d,%02d,%03d,%1d" blocks per node, 0, extension,
//         compression byte, scrambling
//   -3    the comment (at most 30 characters)
//   -4    "%010ld" record count
//   -5    the 256-byte collating table (binary)
//   -6    "%04d" records this open file holds locked
//   -7    "%05lu,%05lu" data and index segment counts (v4; else zeros)
//   -8    segment name at byte 0 and "%010ld" its end offset at byte 128;
//         v4 takes the question from bytes 140-141 (kind) and 142-143
//         (segment number + 1), machine order
//   -9    "%015ld" file size in bytes (v4: all segment ends, summed as
//         15-digit decimal strings)
//   -10   "%03d" format version
#include <cstdio>
#include <cstring>

#include "engine/format/header.h"
#include "engine/indexed_file.h"
#include "engine/storage/bio.h"
#include "engine/storage/errors.h"
#include "support/util.h"

namespace tessel {

namespace {

constexpr int kInfoBuffer = 256;
constexpr int kNameRoom = 128;   // item -8: the name ends before byte 128

void key_description(const KeyEntry& key, char* out) {
    int n = std::snprintf(out, kInfoBuffer, "%02d,%01d", key.segment_count, key.duplicates);
    for (int i = 0; i < key.segment_count && i < kMaxKeySegments; ++i)
        n += std::snprintf(out + n, static_cast<std::size_t>(kInfoBuffer - n), ",%03d,%05d",
                           key.seg_size[i], key.seg_offset[i]);
}

int comment(FCB& f, char* out) {
    std::uint8_t bytes[kCommentLength + 1] = {};
    const std::uint32_t at = f.version == 2 ? v2::kComment : v4::kComment;
    if (!read_at(f.data_fd, bytes, at, f.version == 2 ? kCommentLength : kCommentLength + 1))
        return 0;
    bytes[kCommentLength] = 0;
    std::memcpy(out, bytes, kCommentLength + 1);
    return 1;
}

void put_name_and_end(char* out, const char* name, std::uint32_t end) {
    std::memset(out, 0, kInfoBuffer);
    std::snprintf(out, kNameRoom, "%s", name);
    std::snprintf(out + kNameRoom, kInfoBuffer - kNameRoom, "%010ld", static_cast<long>(end));
}

int segment_question(FCB& f, char* out) {
    std::uint16_t kind = 0, number = 0;
    std::memcpy(&kind, out + 140, 2);
    std::memcpy(&number, out + 142, 2);
    if ((kind != SEG_DATA && kind != SEG_INDEX) || number == 0) return ix_fail(IX_BADPARAM);
    const std::vector<std::uint32_t>& ends = kind == SEG_DATA ? f.data_seg_end : f.index_seg_end;
    const int n = number - 1;
    if (n >= static_cast<int>(ends.size())) return ix_fail(IX_BADPARAM);
    put_name_and_end(out, ix_segment_name(f.name.c_str(), kind, n), ends[n]);
    return 1;
}

void total_size(const FCB& f, char* out) {
    if (f.version != 4) {
        std::snprintf(out, kInfoBuffer, "%0*ld", 15, static_cast<long>(f.hdr.data_end.offset));
        return;
    }
    char total[16], part[16];
    std::memset(total, '0', 15);
    total[15] = '\0';
    for (const auto* ends : {&f.data_seg_end, &f.index_seg_end})
        for (std::uint32_t end : *ends) {
            std::snprintf(part, sizeof part, "%0*ld", 15, static_cast<long>(end));
            add_decimal(total, part, 15);
        }
    std::memcpy(out, total, 16);
}

}  // namespace

int ix_info(FCB* fcb, int item, char* out) {
    ix_errno = 0;
    if (!fcb || !out) return ix_fail(IX_BADPARAM);
    FCB& f = *fcb;
    if (item >= 0) {
        if (item >= f.key_count) return ix_fail(IX_BADPARAM);
        key_description(f.keys[static_cast<std::size_t>(item)], out);
        return 1;
    }
    switch (item) {
    case -1:
        std::snprintf(out, kInfoBuffer, "%05d,%05d,%03d", f.max_record, f.min_record, f.key_count);
        return 1;
    case -2:
        std::snprintf(out, kInfoBuffer, "%02d,%05d,%02d,%03d,%1d", f.blocks_per_node, 0,
                      f.extension, f.version == 2 ? (f.header_compression ? 1 : 0) : f.header_compression,
                      f.scrambled ? 1 : 0);
        return 1;
    case -3:
        return comment(f, out);
    case -4:
        std::snprintf(out, kInfoBuffer, "%010ld", static_cast<long>(f.hdr.record_count));
        return 1;
    case -5:
        if (!f.has_collating) return ix_fail(IX_UNSUPPORTED);
        std::memcpy(out, f.collating.data(), f.collating.size());
        return 1;
    case -6: {
        int held = 0;
        for (const RecordLock& lock : f.record_locks)
            if (lock.in_use) ++held;
        std::snprintf(out, kInfoBuffer, "%04d", held);
        return 1;
    }
    case -7:
        if (f.version == 4)
            std::snprintf(out, kInfoBuffer, "%05lu,%05lu",
                          static_cast<unsigned long>(f.data_seg_end.size()),
                          static_cast<unsigned long>(f.index_seg_end.size()));
        else
            std::snprintf(out, kInfoBuffer, "00000,00000");
        return 1;
    case -8:
        if (f.version == 4) return segment_question(f, out);
        put_name_and_end(out, f.name.c_str(), f.hdr.data_end.offset);
        return 1;
    case -9:
        total_size(f, out);
        return 1;
    case -10:
        std::snprintf(out, kInfoBuffer, "%03d", f.version);
        return 1;
    default:
        return ix_fail(IX_BADPARAM);
    }
}

}  // namespace tessel
