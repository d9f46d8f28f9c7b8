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

// Exit statuses of the commands that look at a list of files, the same in
// check, info, size and zero.
constexpr int kStatusLocked = 1;   // another program holds the file
constexpr int kStatusBroken = 3;   // missing, unreadable, damaged

// The status for a file whose probe or open failed with `code`: 0 for an
// empty name (a blank line of a list) and for a file that is no indexed
// file at all (no header and no index segment beside it: lists of names may
// hold other files), kStatusLocked for a file locked, kStatusBroken for
// anything else (a name that does not exist, a file that may not be read, a
// header lost beside its index segment, a damaged file).
int unopened_status(const char* name, int code);

}  // namespace tessel
