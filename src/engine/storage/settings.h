// The engine's start-up settings. The front end reads them (T_BUFFERS,
// MAX_FILES, T_SEG_SIZE and its own path) and hands them over with
// ix_init(settings); until then the built-in values below hold.
#pragma once

#include <cstdint>

namespace tessel {

constexpr std::int16_t kDefaultMaxFiles = 128;
constexpr std::int16_t kMaxBuffers = 254;
constexpr std::int32_t kDefaultSegSize = 2147482623;  // 2^31 - 1025

struct EngineSettings {
    // Number of 512-byte cache buffers; -1 = engine default (32), 0 disables
    // the cache, at most 254.
    std::int16_t buffers = -1;
    // Entries of the descriptor table (segment files open at once).
    std::int16_t max_files = kDefaultMaxFiles;
    // Maximum size of a segment file of a new version-4 file (ix_seg_size).
    std::int32_t seg_size = kDefaultSegSize;
    // The program's own file, opened by the multi-user probe; "" for none.
    const char* program_path = "";
};

// The settings in force. The storage layer reads them when it sets its
// descriptor table (phys_init) and its cache (cache_init) up.
extern EngineSettings engine_settings;

}  // namespace tessel
