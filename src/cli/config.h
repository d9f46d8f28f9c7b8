// Configuration read once at start from the environment.
#pragma once

#include <cstdint>

#include "engine/storage/settings.h"

namespace tessel {

// T_BUFFERS: number of 512-byte cache buffers; -1 = engine default (32),
// 0 disables the cache, at most 254.
extern std::int16_t config_buffers;
// MAX_FILES: entries of the descriptor table (segment files open at once);
// 128 when not set, 0..32767 when set.
extern std::int16_t config_max_files;

// Reads T_BUFFERS, T_SEG_SIZE (into ix_seg_size) and MAX_FILES.
void read_configuration();

}  // namespace tessel
