// Segment growth of version-4 files as the record layer needs it: the file
// level creates the segment files and records their end offsets.
#include "engine/index/segments.h"
#include "engine/index/record_internal.h"

namespace tessel {

int grow_segment(FCB& fcb, int kind) { return seg_create(fcb, kind); }

int record_segment_end(FCB& fcb, int kind, FileAddress end) { return seg_set_end(fcb, kind, end); }

}  // namespace tessel
