// Whether a path names one of the files that make up an indexed file.
//
// Commands that write a file named by the user (an unload destination, a
// load source that the load would overwrite, the tree listing, a work or
// spool file) ask this before creating anything, so that no segment of the
// indexed file they work on is ever truncated under it.
#include <fcntl.h>

#include <cstdint>
#include <string>

#include "engine/format/header.h"
#include "engine/format/segments.h"
#include "engine/indexed_file.h"
#include "platform/os_file.h"
#include "support/byte_order.h"

namespace tessel {

namespace {

struct Identity {
    std::uint64_t dev = 0, ino = 0;
};

// Highest data and index segment numbers as the header records them; the
// version is 0 when the data file is missing or holds no known header.
struct SegmentCounts {
    int version = 0;
    int high_data = 0;
    int high_index = 0;
};

SegmentCounts read_counts(const char* data_path) {
    SegmentCounts c;
    const int fd = os_open(data_path, O_RDONLY);
    if (fd < 0) return c;
    std::uint8_t block[kBlockSize] = {};
    const long got = os_pread(fd, block, sizeof block, 0);
    os_close(fd);
    if (got < v4::kChangingSize) return c;
    c.version = recognise_version(block);
    if (c.version == 4) {
        c.high_data = get_be16(block + v4::kHighDataSeg);
        c.high_index = get_be16(block + v4::kHighIndexSeg);
    }
    return c;
}

}  // namespace

int ix_is_segment_file(const char* name, const char* path) {
    ix_errno = 0;
    Identity target;
    if (name == nullptr || !os_path_identity(path, &target.dev, &target.ino)) return 0;
    bool exists = false;
    auto same = [&](int kind, int n) {
        Identity seg;
        exists = os_path_identity(ix_segment_name(name, kind, n), &seg.dev, &seg.ino) != 0;
        return exists && seg.dev == target.dev && seg.ino == target.ino;
    };
    if (same(SEG_DATA, 0)) return 1;

    const SegmentCounts counts = read_counts(std::string(ix_segment_name(name, SEG_DATA, 0)).c_str());
    if (counts.version == 2 || counts.version == 3) return 0;
    // Version 4, or no readable header: every segment the header counts, and
    // any further ones present on disk (made by a writer since, or counted
    // by a damaged header). A file not made yet would get index segment 0.
    for (int n = 1; n <= kMaxSegmentNumber; ++n) {
        if (same(SEG_DATA, n)) return 1;
        if (!exists && n >= counts.high_data) break;
    }
    for (int n = 0; n <= kMaxSegmentNumber; ++n) {
        if (same(SEG_INDEX, n)) return 1;
        if (!exists && n >= counts.high_index) break;
    }
    return 0;
}

}  // namespace tessel
