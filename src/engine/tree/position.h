// Positioning state shared with the commands that read damaged files.
#pragma once

#include <cstddef>

namespace tessel {

// Bytes of records that sequential reading of an input open holds read
// ahead at most (default 4 MiB). The unload, which holds little else,
// raises it: every such stretch is one pass over the data segments.
extern std::size_t ix_read_ahead_bytes;

// When set, read_next and read_previous step over a record that cannot be
// read: the position moves to it and the call fails with the record's error.
// Set by the rebuild readers and by extract around their calls.
extern int ix_skip_unreadable;

}  // namespace tessel
