// Segment files of an open version-4 file: the data file (data segment 0),
// further data segments (.d01, ...) and the index segments (.tix, .t01, ...).
// Versions 2 and 3 have the data file only.
//
// Per open file the FCB holds, for each kind, the descriptors (-1 until
// opened) and the end offsets of segments 0 to the highest number. The end
// of data segment 0 is header bytes 106-109; every other segment keeps its
// own at offset 8 of its segment header block.
#pragma once

#include <vector>

#include "engine/storage/fcb.h"

namespace tessel {

constexpr int kMaxSegmentNumber = 65535;

// Opens data segments 1.. and index segments 0.. of a
// version-4 file whose header is loaded, checking each segment header block
// (magic, version, number) and, when no writer has the file open, its stamp
// against the header's update counter. Returns 1, or 0 with the open error,
// 13 for a segment header that does not match, 6 with code 89 (data) or 90
// (index) for a stamp mismatch; the segments opened so far are closed again.
// A data-only open (ix_data_only) opens none of them: it holds the data file
// alone, for the data walk of rebuild, which reads the segment files itself.
int open_segments(FCB& f, int mode);

// Writes the header's update counter as the stamp of every open index
// segment and data segment 1 and up. A closing writer does this while it
// holds the header lock, before the header it writes can show no writers:
// an open that sees no writers compares these stamps. Returns 1, or 0 when a
// write failed (errno set).
int stamp_segments(FCB& f);

// Closes the index segments (highest first), then data segments down to 1.
// Returns 1, or 0 when the last write-back of a segment failed (errno set).
int close_segments(FCB& f);

// Opens segment n of `kind` that another process created. Returns 1, or 0
// with the open error, 14, or 13 when its segment header does not match.
int seg_detect(FCB& f, int kind, int n);

// Creates the next segment of `kind`. Returns 1 created, 0 failed (the open
// or write error), -1 out of memory, -2 the highest segment number of that
// kind is already 65535. The new highest number reaches the file with the
// next header write.
int seg_create(FCB& f, int kind);

// Records `end.offset` as the end offset of segment `end.segment` of `kind`,
// in memory and in the file (header offset 106 for data segment 0, else
// offset 8 of the segment header block). Returns 1, or 0 with the write error.
int seg_set_end(FCB& f, int kind, FileAddress end);

// A segment file whose size on disk differs from the end its header
// records for it (version 4: header bytes 106-109 for data segment 0, the
// segment header block for the others; versions 2 and 3: the header's data
// end). `size` is -1 when the size could not be taken.
struct SegmentSizeMismatch {
    int kind = SEG_DATA;
    int segment = 0;
    long long size = 0;
    std::uint32_t recorded = 0;
};

// Compares the size of every segment file of an open file with its recorded
// end: the test an open for writing makes before it lets records be added,
// and the one check makes of every file. Appends each mismatch to `out`
// (may be null) and returns how many there are (0: every size agrees).
int segment_size_mismatches(FCB& f, std::vector<SegmentSizeMismatch>* out);

// Writes a trace line to standard error when ix_trace is set.
void ix_trace_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tessel
