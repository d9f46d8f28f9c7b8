// The header probe.
#include "commands/inspect/probe.h"

#include <sys/stat.h>

#include <cerrno>

#include "engine/indexed_file.h"

#include "engine/format/header.h"
#include "engine/storage/errors.h"
#include "engine/storage/phys.h"
#include "platform/os_file.h"

namespace tessel {

HeaderSummary hdr_summary;

int unopened_status(const char* name, int code) {
    if (name[0] == '\0') return 0;
    if (code == IX_FILELOCKED) return kStatusLocked;
    if (code == IX_BADTYPE) {
        struct stat st;
        const bool regular = ::stat(name, &st) == 0 && S_ISREG(st.st_mode);
        if (!regular || os_exists(ix_segment_name(name, SEG_INDEX, 0)) != 1) return 0;
    }
    return kStatusBroken;
}

namespace {

// The counters come from the header decoder; the fixed fields the summary
// needs are read here.
void fill(int version, const std::uint8_t* b, HeaderSummary& s) {
    HeaderFields h;
    decode_changing(version, b, h);
    s.data_end = h.data_end;
    s.first_record = h.first_record_pos;
    s.append = h.append_pos;
    s.record_count = h.record_count;
    s.deleted_count = h.deleted_count;
    s.index_bytes = h.index_bytes;
    s.user_count = static_cast<std::int16_t>(h.user_count);
    s.index_nodes = h.index_nodes;
    s.free_nodes = h.free_index_nodes;
    if (version == 2) {
        s.magic = get_le32(b + v2::kMagic);
        s.blocks_per_node = static_cast<std::int16_t>(get_le32(b + v2::kBlocksPerNode));
        s.tree_height = static_cast<std::int16_t>(h.v2_height);
        s.v2_word140 = get_le32(b + v2::kZeroWord);
        s.record_header_size = 9;
    } else if (version == 3) {
        s.magic = get_be32(b + v3::kMagic);
        s.blocks_per_node = b[v3::kBlocksPerNode];
        s.record_header_size = b[v3::kRecordHeader];
    } else {
        s.magic = get_be32(b + v4::kMagic);
        s.blocks_per_node = b[v4::kBlocksPerNode];
        s.segment_size = get_be32(b + v4::kSegmentSize);
        s.record_header_size = b[v4::kRecordHeader];
    }
}

}  // namespace

int probe_header(const char* name) {
    ix_errno = 0;
    const int d = phys_open(name, OM_INPUT);
    if (d < 0) return 0;
    std::uint8_t block[kBlockSize];
    DescEntry* e = phys_entry(d);
    // The block may come in pieces; a read that fails with an input/output
    // error is that error, not a lock.
    long got = 0;
    while (e != nullptr && got < kBlockSize) {
        const long n = os_pread(e->os_fd, block + got, static_cast<std::size_t>(kBlockSize - got), got);
        if (n < 0) {
            const int err = errno;
            if (err == EIO || err == ENOSPC) {
                phys_close(d);
                errno = err;
                return ix_fail(IX_IO);
            }
            break;
        }
        if (n == 0) break;
        got += n;
    }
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
    if (s.version >= 2 && s.version <= 4) fill(s.version, block, s);
    hdr_summary = s;
    if (check_header_block(block) == 0) return ix_fail(IX_BADTYPE);
    hdr_summary.node_size = static_cast<std::int16_t>(hdr_summary.blocks_per_node * kBlockSize);
    return 1;
}

}  // namespace tessel
