/*
 * Holds the engine's process-wide settings; tracing stays off until ix_trace is nonzero.
 */
#include "engine/index/engine_switches.h"

namespace tessel {

std::int16_t ix_version = 4;
std::int16_t ix_force = 0;
std::int16_t ix_data_only = 0;
std::int16_t ix_trace = 0;
std::int32_t ix_seg_size = kDefaultSegSize;

}  // namespace tessel
