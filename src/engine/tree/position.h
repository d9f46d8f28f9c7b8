// Positioning state shared with the commands that read damaged files.
#pragma once

namespace tessel {

// When set, read_next and read_previous step over a record that cannot be
// read: the position moves to it and the call fails with the record's error.
// Set by the rebuild readers and by extract around their calls.
extern int ix_skip_unreadable;

}  // namespace tessel
