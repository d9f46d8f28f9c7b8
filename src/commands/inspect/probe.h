// The header probe: reads block 0 of an indexed file's data file directly,
// without opening it as an indexed file, into a process-wide summary. Used by
// commands that must look at files whose index or segments are damaged.
#pragma once

#include <cstdint>

#include "support/byte_order.h"

namespace tessel {

// Fields of the header (see engine/format/header.h), decoded for every version.
struct HeaderSummary {
    std::int16_t version = 0;
    std::uint32_t magic = 0;
    std::int16_t blocks_per_node = 0;
    std::int16_t node_size = 0;          // reported as the block size
    FileAddress data_end;                // v2/v3: segment 0
    FileAddress first_record;
    FileAddress append;                  // where the next new record goes
    std::uint32_t record_count = 0;
    std::uint32_t deleted_count = 0;
    std::uint32_t index_bytes = 0;
    std::int16_t user_count = 0;
    std::uint16_t index_nodes = 0;
    std::uint16_t free_nodes = 0;
    std::int16_t tree_height = 0;        // v2 only
    std::uint32_t v2_word140 = 0;        // v2 only
    std::uint32_t segment_size = 0;      // v4 only
    std::uint8_t record_header_size = 0;
};

extern HeaderSummary hdr_summary;

// Reads block 0 of the file `name` into hdr_summary. Returns 1, or 0 with
// ix_errno: the open errors (15, 11, 16, ...), 13 for a file shorter than a
// block or a block 0 that is no header of versions 2 to 4, 11 when a file of
// a block or more cannot be read. Keeps nothing open.
int probe_header(const char* name);

}  // namespace tessel
