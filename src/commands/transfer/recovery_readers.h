// Record recovery readers of the rebuild command: one record per call from a
// possibly damaged indexed file, with what went wrong.
//
// read_key_record reads in the order of one key with the engine's sequential
// reads, stepping over records that cannot be read. read_chain_record needs no
// index: it walks the data records in address order, decoding each record
// header itself (layout: engine/records/record_store.h), through a read window
// of 4096 bytes that starts at a multiple of 512.
//
// The walk does not stop at damage. Where a record header is impossible, or
// the record behind it cannot be what the header says, the walk scans
// forward for the next place where a record plausibly begins and goes on
// from there (it resynchronises): version 4 byte by byte within the segment
// file, versions 2 and 3 byte by byte along the chain of data nodes. A place
// is plausible when a live record there passes every test below and so do
// the records that follow it, live or deleted (kConfirm of them, or up to
// the end of the data):
//   (1) the allocated size is at least the least the engine gives a record
//       (6 in version 4, 4 in version 3) and at most the maximum record size,
//       and the record lies wholly in the file;
//   (2) a live record's stored length is 1 to the allocated size, its
//       uncompressed flag (versions 3, 4) is set only in a file that
//       compresses, its version-2 status byte is 0, 126 or 127;
//   (3) a compressed record is made of the items the compressor writes (runs
//       of 3 or 4 up to 127, escapes only of 0xFA to 0xFE) and expands to
//       more bytes than it stores;
//   (4) the record's length is between the minimum and the maximum record
//       size and reaches past the end of every key.
// Positions only move forward (version 4) or along the chain to nodes not
// walked before (versions 2 and 3), so no record is returned twice.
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
    READ_BROKEN = -2,       // a broken record or a damaged place was skipped; the
                            // next call goes on after it
    READ_DELETED = -3,      // a deleted record was met
    READ_FAILED = -4,       // a read of the file failed, or (versions 2, 3) the chain
                            // of data nodes is broken
    READ_NEXT_SEGMENT = -5, // version 4: this data segment file holds no more records
};

// Reads the next (forward) or previous record of `fcb` by its key of
// reference into `record` (room for max_record bytes): its length, -2 for a
// length outside min_record..max_record or a record whose data cannot be
// read (broken codes 80 and up), 0 at the end, -4 for any other failure (the
// engine's error left in ix_errno).
int read_key_record(FCB* fcb, std::uint8_t* record, bool forward, int max_record, int min_record);

constexpr std::size_t kWindowSize = 4096;        // the first read after a jump
constexpr std::size_t kLargestWindow = 256u << 10;   // reads that go on grow to this
constexpr std::size_t kWorkSlack = 50;   // work buffer: maximum record size + this
constexpr int kConfirm = 3;              // records after a resynchronised place that
                                         // must be plausible too (or the data ends)

// The walk through the data records of one file.
struct ChainWalk {
    // File values, set once per file.
    int version = 4;
    int header_size = 4;           // H: 9 (v2), or 4 or 8
    int node_size = 512;           // B (v2, v3: data nodes carry their link)
    int max_record = 0;
    int min_record = 0;
    int key_end = 0;               // end of the furthest key segment in a record
    bool compresses = false;
    bool scrambles = false;

    // State.
    int fd = -1;                   // the current data segment file, opened raw
    std::uint64_t file_size = 0;   // of that file: no record reaches past it
    std::vector<std::uint8_t> work;      // stored compressed records
    std::vector<std::uint8_t> expanded;  // result of expanding them
    std::vector<std::uint8_t> scratch;   // records read to test a place
    std::vector<std::uint8_t> window;
    std::uint64_t window_start = 0;
    std::size_t window_length = 0;
    std::size_t window_want = kWindowSize;   // bytes the next window read asks for
    int read_error = 0;            // errno of a read of the file that failed; the walk
                                   // then ends with -4, never as the end of the records
    std::vector<std::uint8_t> walked;    // v2, v3: one bit per node of the file, set
                                         // once the walk has entered the node
    std::vector<std::uint32_t> crossed;  // v2, v3: nodes entered by the last record read
    bool chain_broken = false;     // v2, v3: -4 came from the chain, not from a read

    // v2, v3: the sweep over the data nodes that the chain did not reach
    // (chain_next_outside).
    std::uint32_t first_data_node = 1;   // nodes below it hold the file's header
    bool sweeping = false;
    int sweep_pass = 0;            // 0: nodes no other node outside the chain links to
    std::uint64_t sweep_node = 0;  // the next node to look at
    std::vector<std::uint8_t> linked;    // one bit per node: an unwalked data node links to it

    // What the walk met, for the report (kept across segment files).
    std::uint32_t record_at = 0;   // where the last record returned begins
    int left_out = 0;              // READ_BROKEN of a record whose stored length is past
                                   // its allocated size (not compressed or scrambled):
                                   // the allocated bytes read into the record buffer
    std::uint64_t skipped_bytes = 0;   // bytes passed over at damaged places
    long damaged_places = 0;           // places resynchronised after
    bool cut_short = false;        // v4: this segment file ends inside a record
};

// Prepares `walk` (file values filled in) to read the data segment file open
// as descriptor fd: sizes the buffers and empties the window. The counters
// of what the walk met are kept.
void chain_start(ChainWalk& walk, int fd);

// Reads the record at `position` (a byte offset in the current segment file;
// 0 means no record) into `record`, which has room for walk.max_record bytes,
// and moves position to the next record. Returns the record's length or a
// result code: 0 at the end; -2 a record skipped (a length outside the
// file's limits, or contents that cannot be the record its header says,
// when the next record lies where its allocated size says) or a damaged
// place passed over (position moved to the next plausible record, the
// bytes added to skipped_bytes); -3 a deleted record; -4 a read of the file
// that failed (read_error) or, versions 2 and 3, a chain of data nodes that
// leads outside the file, into a node walked before or into a node that is
// no data node (chain_broken); -5 (version 4) go on in the next segment file
// at offset 512. No size read from the file is trusted before it is checked
// against the buffer it goes into.
int read_chain_record(ChainWalk& walk, std::uint8_t* record, std::uint32_t& position);

// Versions 2 and 3, once the walk along the chain has ended (or broke):
// moves `position` to the first plausible place of the next data node that
// no walk has entered, for the walk to go on from there, and returns true;
// false when no such node is left (or a read failed: read_error). Nodes that
// no other node outside the chain links to come first, so that a run of
// linked nodes is walked from its head. While sweeping, a walk that reaches
// a node walked before, or a link that leads nowhere, ends with 0 (the next
// call of this function goes on), never with -4 for the chain. The records
// of nodes outside the chain are those that a chain cut by damage, blocks
// put back from an older copy or a header from before they were written
// (a killed bulk load) no longer reaches.
bool chain_next_outside(ChainWalk& walk, std::uint32_t& position);

// Makes `walk` (prepared by chain_start) read the data segment file open
// as descriptor fd instead, keeping its buffers: for reading records at
// addresses from several segment files in turn.
void chain_use(ChainWalk& walk, int fd);

// Reads the record whose header is at `position` of the current segment
// file into `record` without walking on: its length; 0 no record was ever
// written there (zero bytes, or the end of the file); -3 a deleted record;
// -2 no record can be read there; -4 a read of the file failed.
int read_record_at(ChainWalk& walk, std::uint8_t* record, std::uint32_t position);

// The leaf entries of one key read straight from the nodes of an index
// segment file (versions 3 and 4), whatever the header says of the index:
// every node that parses as an index node of the key (kind 1, a used byte
// count that its entries fill exactly, a first entry of that key) in file
// order. A second source of record addresses for the walk.
struct IndexScan {
    int version = 4;
    int node_size = 512;
    int key = 0;
    bool duplicates = false;       // of the key: its entries carry a uniq number
    std::uint64_t first = 512;     // offset of the first node in the file
    // State.
    int fd = -1;
    std::uint64_t at = 0;          // offset of the next node to read
    std::vector<std::uint8_t> chunk;   // nodes read at once
    std::uint64_t chunk_start = 0;
    std::size_t chunk_length = 0;
    std::vector<std::uint8_t> node;    // the node whose entries are handed out
    std::size_t entry = 0;             // offset of its next entry, 0: none
    std::size_t used_end = 0;
    std::uint8_t key_string[256] = {};   // of the last entry: [L, bytes 1..L]
    int read_error = 0;
};

void index_scan_start(IndexScan& scan, int fd);

// The next leaf entry of the key: its record address, and its key string
// ([L, bytes 1..L]) in `key_string` (256 bytes). False at the end of the
// file or when a read failed (read_error).
bool index_scan_next(IndexScan& scan, FileAddress& record, std::uint8_t* key_string);

// True when a record plausibly begins at `position` of the current segment
// file (the tests above, with the records after it). For choosing where a
// walk starts when the header's positions cannot be trusted.
bool chain_plausible_at(ChainWalk& walk, std::uint32_t position);

}  // namespace tessel
