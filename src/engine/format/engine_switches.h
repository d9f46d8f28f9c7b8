// Engine-wide switches, set by the command front end and some commands.
#pragma once

#include <cstdint>

#include "engine/storage/settings.h"

namespace tessel {

// Format version of new files: 2, 3 or 4 (default 4).
extern std::int16_t ix_version;
// Damage-tolerant open: skip the checks that only detect damage. The front
// end sets it to 1 at start; the check command clears it for its own open.
extern std::int16_t ix_force;
// Open a version-4 file as its data file alone, without its further data
// segments and its index segments (the data walk of rebuild reads those).
extern std::int16_t ix_data_only;
// Trace level; nothing raises it above 0.
extern std::int16_t ix_trace;
// Maximum size in bytes of one segment file of a new version-4 file
// (T_SEG_SIZE; 2147482623 when not set).
extern std::int32_t ix_seg_size;
// Which environment variables named after a segment file (its base name
// upper-cased, other characters as '_') give that segment's path:
// kSegmentVariablesAll (tessu), or kSegmentVariablesWithExtension, only
// a name that has an extension (CUST_DAT, CUST_TIX, CUST_T01), so that a
// file named "home" or "path" never meets HOME or PATH.
enum : std::int16_t { kSegmentVariablesAll = 0, kSegmentVariablesWithExtension = 1 };
extern std::int16_t ix_segment_variables;

}  // namespace tessel
