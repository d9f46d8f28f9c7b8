// Segment growth of version-4 files as the record layer needs it. The file
// level creates segment files and records their end offsets; these adapters
// keep the record layer's view of the results in one place.
#include "engine/file/errors.h"
#include "engine/index/record_internal.h"

namespace tessel {

int grow_segment(FCB&, int) {
    // New segment files come from the file level; until it provides them a
    // full segment cannot grow.
    return ix_fail(IX_UNSUPPORTED);
}

int record_segment_end(FCB& fcb, int kind, FileAddress end) {
    std::vector<std::uint32_t>& ends = kind == SEG_INDEX ? fcb.index_seg_end : fcb.data_seg_end;
    if (end.segment < ends.size()) ends[end.segment] = end.offset;
    if (kind == SEG_DATA && end.segment == 0) fcb.hdr.data_seg0_end = end.offset;
    return 1;
}

}  // namespace tessel
