// Engine-wide state: initialisation and shutdown, the record work buffer
// and the compression buffer shared by every open file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/storage/settings.h"

namespace tessel {

extern bool ix_initialised;
// Record work buffer and compression buffer (30 bytes larger). Both start
// at 512 bytes and grow at open to the largest maximum record size plus 9.
extern std::uint8_t* ix_record_buffer;
extern std::size_t ix_record_buffer_size;
extern std::uint8_t* ix_compress_buffer;
extern std::size_t ix_compress_buffer_size;
// Record locks an open file may hold when it asks for multiple-record
// locking; ix_init raises it to at least 2.
extern int ix_locks_per_file;

// Initialises the storage layer and allocates the two buffers. Returns 1, or
// 0 with ix_errno 14 (then the engine stays uninitialised).
int ix_init();
// Takes the front end's start-up settings (buffers, descriptor-table size,
// segment size of new files, program path), then initialises as ix_init().
// The settings count only when handed over before the first initialisation.
int ix_init(const EngineSettings& settings);
// Frees the two buffers (the engine stays initialised).
void ix_shutdown();
// Grows both buffers for a file whose maximum record size is max_record.
// Returns 1, or 0 with ix_errno 14 (the old buffers stay).
int ix_grow_buffers(std::size_t max_record);

}  // namespace tessel
