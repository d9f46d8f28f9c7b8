// Record recovery readers of the rebuild command: one record per call from a
// possibly damaged indexed file, with what went wrong.
//
// read_key_record reads in the order of one key with the engine's sequential
// reads, stepping over records that cannot be read. read_chain_record needs no
// index: it walks the data records in address order, decoding each record
// header itself (layout: engine/index/record_store.h), through a read window
// of 4096 bytes that starts at a multiple of 512.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/storage/fcb.h"

namespace tessel {

// Results of one read; above 0 a record of that many bytes is in the buffer.
enum : int {
    READ_END = 0,           // no more records
    READ_STOP = -1,         // stop reading (set by the command, never by a reader)
    READ_BROKEN = -2,       // a broken record was skipped; the next call goes on after it
    READ_DELETED = -3,      // a deleted record was met
    READ_FAILED = -4,       // the chain of records is broken, or a read failed
    READ_NEXT_SEGMENT = -5, // version 4: this data segment file holds no more records
};

// Reads the next (forward) or previous record of `fcb` by its key of
// reference into `record` (room for max_record bytes): its length, -2 for a
// length outside min_record..max_record or a record whose data cannot be
// read (broken codes 80 and up), 0 at the end, -4 for any other failure (the
// engine's error left in ix_errno).
int read_key_record(FCB* fcb, std::uint8_t* record, bool forward, int max_record, int min_record);

constexpr std::size_t kWindowSize = 4096;
constexpr std::size_t kWorkSlack = 50;   // work buffer: maximum record size + this

// The walk through the data records of one file.
struct ChainWalk {
    // File values, set once per file.
    int version = 4;
    int header_size = 4;           // H: 9 (v2), or 4 or 8
    int node_size = 512;           // B (v2, v3: data nodes carry their link)
    std::uint32_t segment_size = 0;  // v4
    int max_record = 0;
    int min_record = 0;
    bool compresses = false;
    bool scrambles = false;

    // State.
    int fd = -1;                   // the current data segment file, opened raw
    std::vector<std::uint8_t> work;      // stored compressed records
    std::vector<std::uint8_t> expanded;  // result of expanding them
    std::vector<std::uint8_t> window;
    std::uint64_t window_start = 0;
    std::size_t window_length = 0;
    int read_error = 0;            // errno of a read of the file that failed; the walk
                                   // then ends with -4, never as the end of the records
    std::uint64_t links_followed = 0;  // v2, v3: node links taken in this file; a chain
    std::uint64_t link_limit = 0;      // passes each node once, so more links than the
                                       // file has nodes is a loop (-4)
};

// Prepares `walk` (file values filled in) to read the data segment file open
// as descriptor fd: sizes the buffers and empties the window.
void chain_start(ChainWalk& walk, int fd);

// Reads the record at `position` (a byte offset in the current segment file;
// 0 means no record) into `record`, which has room for walk.max_record bytes,
// and moves position to the next record. Returns the record's length or a
// result code: 0 at the end, -2 a length outside the file's limits (skipped),
// -3 a deleted record, -4 an impossible size, an unreadable data area, an
// expansion beyond the maximum or a read of the file that failed (read_error), -5 (version 4) go on in the next segment file
// at offset 512. No size read from the file is trusted before it is checked
// against the buffer it goes into.
int read_chain_record(ChainWalk& walk, std::uint8_t* record, std::uint32_t& position);

}  // namespace tessel
