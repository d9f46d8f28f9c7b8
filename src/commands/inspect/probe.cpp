// The header probe.
#include "commands/inspect/probe.h"

#include "engine/file/errors.h"
#include "engine/file/header.h"
#include "engine/storage/phys.h"
#include "platform/os_file.h"

namespace tessel {

HeaderSummary hdr_summary;

namespace {

void fill_v2(const std::uint8_t* b, HeaderSummary& s) {
    s.magic = get_le32(b + v2::kMagic);
    s.blocks_per_node = static_cast<std::int16_t>(get_le32(b + v2::kBlocksPerNode));
    s.data_end = FileAddress{get_le32(b + v2::kDataEnd), 0};
    s.first_record = FileAddress{get_le32(b + v2::kFirstRecord), 0};
    s.record_count = get_le32(b + v2::kRecordCount);
    s.deleted_count = get_le32(b + v2::kDeletedCount);
    s.index_bytes = get_le32(b + v2::kIndexBytes);
    s.user_count = static_cast<std::int16_t>(get_le16(b + v2::kUserCount));
    s.index_nodes = get_le16(b + v2::kIndexNodes);
    s.free_nodes = get_le16(b + v2::kFreeNodes);
    s.tree_height = static_cast<std::int16_t>(get_le16(b + v2::kHeight));
    s.v2_word140 = get_le32(b + v2::kZeroWord);
    s.record_header_size = 9;
}

void fill_v3(const std::uint8_t* b, HeaderSummary& s) {
    s.magic = get_be32(b + v3::kMagic);
    s.blocks_per_node = b[v3::kBlocksPerNode];
    s.data_end = FileAddress{get_be32(b + v3::kDataEnd), 0};
    s.first_record = FileAddress{get_be32(b + v3::kFirstRecord), 0};
    s.record_count = get_be32(b + v3::kRecordCount);
    s.deleted_count = get_be32(b + v3::kDeletedCount);
    s.index_bytes = get_be32(b + v3::kIndexBytes);
    s.user_count = static_cast<std::int16_t>(get_be16(b + v3::kUserCount));
    s.index_nodes = get_be16(b + v3::kIndexNodes);
    s.free_nodes = get_be16(b + v3::kFreeNodes);
    s.record_header_size = b[v3::kRecordHeader];
}

void fill_v4(const std::uint8_t* b, HeaderSummary& s) {
    s.magic = get_be32(b + v4::kMagic);
    s.blocks_per_node = b[v4::kBlocksPerNode];
    s.data_end = get_address(b + v4::kDataEnd);
    s.first_record = get_address(b + v4::kFirstRecord);
    s.record_count = get_be32(b + v4::kRecordCount);
    s.deleted_count = get_be32(b + v4::kDeletedCount);
    s.index_bytes = get_be32(b + v4::kIndexBytes);
    s.user_count = static_cast<std::int16_t>(get_be16(b + v4::kUserCount));
    s.index_nodes = get_be16(b + v4::kIndexNodes);
    s.free_nodes = get_be16(b + v4::kFreeNodes);
    s.segment_size = get_be32(b + v4::kSegmentSize);
    s.record_header_size = b[v4::kRecordHeader];
}

}  // namespace

int probe_header(const char* name) {
    ix_errno = 0;
    const int d = phys_open(name, OM_INPUT);
    if (d < 0) return 0;
    std::uint8_t block[kBlockSize];
    DescEntry* e = phys_entry(d);
    const long got = e ? os_pread(e->os_fd, block, kBlockSize, 0) : -1;
    if (got != kBlockSize) {
        // A block that cannot be read from a file that has one is held by
        // another process; anything else (short file, directory, device) is
        // no indexed file.
        const bool disk = e && os_is_disk_file(e->os_fd) == 1;
        const long long size = disk ? os_file_size(e->os_fd) : -1;
        phys_close(d);
        return ix_fail(size >= kBlockSize ? IX_FILELOCKED : IX_BADTYPE);
    }
    phys_close(d);

    HeaderSummary s;
    s.version = static_cast<std::int16_t>(recognise_version(block));
    if (s.version == 2)
        fill_v2(block, s);
    else if (s.version == 3)
        fill_v3(block, s);
    else if (s.version == 4)
        fill_v4(block, s);
    hdr_summary = s;
    if (check_header_block(block) == 0) return ix_fail(IX_BADTYPE);
    hdr_summary.node_size = static_cast<std::int16_t>(hdr_summary.blocks_per_node * kBlockSize);
    return 1;
}

}  // namespace tessel
