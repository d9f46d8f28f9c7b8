// Engine-wide state: initialisation, shutdown, the two shared buffers and
// the switches (engine_switches.h).
#include "engine/format/engine.h"

#include "engine/format/engine_switches.h"
#include "engine/storage/errors.h"
#include "engine/storage/phys.h"
#include "support/memory.h"

namespace tessel {

bool ix_initialised = false;
std::uint8_t* ix_record_buffer = nullptr;
std::size_t ix_record_buffer_size = 0;
std::uint8_t* ix_compress_buffer = nullptr;
std::size_t ix_compress_buffer_size = 0;
int ix_locks_per_file = 10;

namespace {

constexpr std::size_t kInitialRecordBuffer = 512;
constexpr std::size_t kCompressExtra = 30;

// Replaces both buffers with blocks of record_size (and 30 more) bytes.
int allocate_buffers(std::size_t record_size) {
    // Both new blocks are obtained before the old ones are released, so running out of memory
    // leaves the current buffers usable.
    auto* record = static_cast<std::uint8_t*>(mem_alloc(record_size, MEM_ENGINE));
    auto* compress = static_cast<std::uint8_t*>(mem_alloc(record_size + kCompressExtra, MEM_ENGINE));
    if (record == nullptr || compress == nullptr) {
        mem_free(record);
        mem_free(compress);
        return ix_fail(IX_NOMEM);
    }
    // The old contents are not copied, and pointers taken from the old buffers are stale after
    // this.
    mem_free(ix_record_buffer);
    mem_free(ix_compress_buffer);
    ix_record_buffer = record;
    ix_record_buffer_size = record_size;
    ix_compress_buffer = compress;
    ix_compress_buffer_size = record_size + kCompressExtra;
    return 1;
}

}  // namespace

// May be called again: existing buffers are kept at the size they have grown to.
int ix_init() {
    ix_errno = 0;
    if (ix_locks_per_file < 2) ix_locks_per_file = 2;
    if (!phys_init()) return 0;
    if (ix_record_buffer == nullptr && !allocate_buffers(kInitialRecordBuffer)) return 0;
    ix_initialised = true;
    return 1;
}

// The settings are stored first so that they are in place when the storage layer starts.
int ix_init(const EngineSettings& settings) {
    engine_settings = settings;
    ix_seg_size = settings.seg_size;
    return ix_init();
}

// Null pointers and zero sizes let a later ix_init or ix_grow_buffers allocate afresh.
void ix_shutdown() {
    mem_free(ix_record_buffer);
    mem_free(ix_compress_buffer);
    ix_record_buffer = nullptr;
    ix_compress_buffer = nullptr;
    ix_record_buffer_size = 0;
    ix_compress_buffer_size = 0;
}

int ix_grow_buffers(std::size_t max_record) {
    // A maximum record of 600 bytes gives 609 here and 639 for the compression buffer; one of 500
    // needs 509 and fits the initial 512. Buffers never shrink here, since a sufficient size
    // returns at once.
    std::size_t want = max_record + 9;
    if (ix_record_buffer != nullptr && want <= ix_record_buffer_size) return 1;
    if (want < kInitialRecordBuffer) want = kInitialRecordBuffer;
    return allocate_buffers(want);
}

// ---- switches of the engine

std::int16_t ix_version = 4;
std::int16_t ix_force = 0;
std::int16_t ix_data_only = 0;
std::int16_t ix_trace = 0;
// Replaced by the front end's value when ix_init is called with settings.
std::int32_t ix_seg_size = kDefaultSegSize;
std::int16_t ix_segment_variables = kSegmentVariablesAll;

}  // namespace tessel
