// Data records: where they lie, how space for them is found and freed, and
// how they are read and locked.
//
// Record header, versions 3 and 4 (4 bytes, or 8 when any key allows
// duplicates; big-endian):
//   OFFSET  SIZE  DESCRIPTION
//      0      2   allocated: size of the data area behind the header
//      2      2   stored length in the low 15 bits; bit 15 = stored
//                 uncompressed in a compressing file; 0 = deleted record
//      4      4   (8-byte headers) sequence number; for a deleted record the
//                 offset of the next deleted record
// A deleted record also keeps the next deleted record's address in the first
// 4 (version 3) or 6 (version 4: offset, segment) bytes of its data area.
//
// Record header, version 2 (9 bytes, little-endian):
//      0      2   allocated
//      2      2   stored length
//      4      4   sequence number, or the next deleted record's offset
//      8      1   status: 0 normal, 126 stored uncompressed, 127 deleted
//
// Data area:
//   version 4  records lie back to back in the data segment files, header and
//              data area contiguous within one segment; an allocated size of 0
//              where a header would start ends the records of that segment.
//   version 3  data nodes chained through a big-endian offset in the node's
//              last 4 bytes; byte 0 of a data node is its type 2; a record
//              reaching the link area continues at byte 1 of the next node.
//   version 2  as version 3 without the type byte (records continue at byte
//              0 of the next node), little-endian links.
//
// Invariants:
//   (1) a record is live exactly when its stored length is not 0 (versions
//       3, 4) or its status is not 127 (version 2);
//   (2) a live record's stored length is between 1 and the maximum record
//       size, and not above its allocated size;
//   (3) every record on the deleted chain is deleted, and the deleted count
//       is at least the length of the chain;
//   (4) in versions 2 and 3 no record byte lies on a link area.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/format/engine.h"
#include "engine/indexed_file.h"
#include "engine/storage/fcb.h"
#include "support/byte_order.h"

namespace tessel {

// ---- record header ----------------------------------------------------------

constexpr int kRecordHeaderV2 = 9;
constexpr std::uint8_t kStatusNormal = 0;
constexpr std::uint8_t kStatusUncompressed = 126;
constexpr std::uint8_t kStatusDeleted = 127;
constexpr std::uint16_t kStoredUncompressedBit = 0x8000;

struct RecordHeader {
    std::uint16_t allocated = 0;
    std::uint16_t stored = 0;        // stored length (without the flag bit)
    bool live = false;
    bool uncompressed = false;       // stored unchanged in a compressing file
    std::uint32_t sequence = 0;      // sequence number, or next deleted offset
};

// Size of a record header in bytes: 9 for version 2, else the file's record
// header size (4 or 8).
int record_header_bytes(int version, int header_size);
int record_header_bytes(const FCB& fcb);

// Encode and decode a record header of the given version and size (the
// bytes at p, record_header_bytes long). Decoding never fails; the caller
// checks the fields against the file.
void encode_record_header(int version, int header_size, const RecordHeader& h, std::uint8_t* p);
RecordHeader decode_record_header(int version, int header_size, const std::uint8_t* p);

// ---- positions in the data area ---------------------------------------------

// Walks record bytes in the data area. In versions 2 and 3 it follows node
// links; new_space = true makes writes claim nodes and set links as they go
// (placement of a new record at the append position).
struct RecordCursor {
    FileAddress at;
    bool new_space = false;
};

// Reads n bytes at the cursor, following node links in versions 2 and 3, and
// advances the cursor. 0 on failure: ix_errno 1, or broken file with
// link_code when a node link is unreadable or points outside the file, or 83
// when the bytes lie outside the file.
int read_record_bytes(FCB& fcb, std::uint8_t* buffer, int n, RecordCursor& cursor, int link_code = 84);

// Writes n bytes at the cursor and advances it. Without new_space, versions
// 2 and 3 follow the existing links (broken 86 when a link is unreadable);
// with it, links are set and data nodes claimed as the write advances.
// 0 on failure (1 I/O error, 10 disk full, 6 broken).
int write_record_bytes(FCB& fcb, const std::uint8_t* buffer, int n, RecordCursor& cursor);

// ---- space ------------------------------------------------------------------

// Takes the next unclaimed node of the kind (SEG_DATA or SEG_INDEX; versions
// 2 and 3 share one position), extending the file, and in version 4 creating
// a new segment file, when needed. Returns the node's address, which in
// version 4 is the next segment's offset 512 when the node would not fit the
// current segment; (0, 0) on failure (1, 10, 14, or broken 99 when there
// would be more than 65535 segments). The header image positions are
// updated.
FileAddress claim_node(FCB& fcb, int kind);

// Versions 2 and 3: extends the file until `nodes` more nodes past the
// next-free position lie in its written space, so that claiming them needs
// no room on the device. Returns 1, or 0 with ix_errno set (10 when the
// device is full: the file is then as long as before).
int make_space_for(FCB& fcb, std::uint32_t nodes);

// Places and writes a new record. stored/stored_length are the bytes as they
// will be stored (compressed, not yet scrambled), record_length the record's
// own length U. The record receives the file's duplicate sequence counter as
// its sequence number (8-byte headers). Returns the address, or (0, 0) with
// ix_errno set (broken 13, 83, 86, 87, 99; 1, 10, 14). *allocated receives
// the allocated size. Record count + 1 (deleted count - 1 when a deleted
// record's place was reused).
FileAddress store_record(FCB& fcb, const std::uint8_t* stored, int stored_length,
                         int record_length, int* allocated);

// Compresses (when the file compresses) and stores a plain record:
// compress_record + store_record.
FileAddress store_plain_record(FCB& fcb, const std::uint8_t* record, int length, int* allocated);

// Replaces the data of the live record at address, whose header (read with
// read_record) is old, by a new plain record of length bytes: compressed
// when the file compresses, kept in place when it fits the allocated size,
// else moved to new space at the append position. A moved record's old place
// stays live: the caller frees it with free_record_space (and adds 1 to the
// record count again) once the index points at the new place, so that a
// process killed in between never leaves index entries on a freed place.
// The record is stored with old's allocated size (when it fits) and old's
// sequence number (a rewrite that gives a key with duplicates a new value
// passes a new one); scrambling works on a copy, so record is never changed.
// *new_address receives the record's address after the call. Returns 1, or 0
// with ix_errno set as for store_record.
int replace_record(FCB& fcb, FileAddress address, const RecordHeader& old, const std::uint8_t* record,
                   int length, FileAddress* new_address, int* allocated);

// Moves the lock list entries of a record that moved from old_address to
// new_address: the old region is unlocked and the new one locked; an entry
// whose new lock cannot be had is dropped.
void move_record_locks(FCB& fcb, FileAddress old_address, FileAddress new_address);

// Turns the record at address (with the given allocated size) into a deleted
// record at the head of the deleted chain. Record count - 1, deleted count
// + 1. Returns 1, or 0 with ix_errno set.
int free_record_space(FCB& fcb, FileAddress address, int allocated);

// ---- reading and locking ----------------------------------------------------

// Record lock option (engine-wide): 0 lock and keep the lock; > 0 read
// without locking; < 0 lock only to test, then unlock.
extern int ix_lock_option;

// Lock flags of a record lock list entry.
enum : std::uint8_t { LOCK_BY_READ = 1, LOCK_BY_WRITE = 2 };

// Reads, decodes and optionally locks the record at address. buffer (room for
// the maximum record size) receives the plain record; with buffer null the
// record is only locked. header and where (the address actually read: in
// version 2 an address on a link area resolves to the linked node) may be
// null. Returns the record length, or 0 with ix_errno: 5 record locked,
// 18 lock table full, 1 I/O error, or broken 31, 81, 82, 83, 84, 85.
int read_record(FCB& fcb, std::uint8_t* buffer, FileAddress address, RecordHeader* header,
                FileAddress* where, int lock_flags);

// Drops the automatic lock: unless the file uses multiple-record locking,
// the first lock list entry taken by a read is unlocked and removed. The
// last-record-read address is cleared.
void release_read_lock(FCB& fcb);

// Removes the lock list entry of address (unlocking it) if there is one.
void release_record_lock(FCB& fcb, FileAddress address);

// Unlocks and removes every entry of the lock list (no header bracket: for
// ix_close and unlock_records, which hold the header themselves).
void release_all_record_locks(FCB& fcb);

// Unlocks and removes every entry of the lock list but that of address
// (no header bracket, as release_all_record_locks). The record read last
// stays so when its lock stays.
void release_record_locks_but(FCB& fcb, FileAddress address);

// unlock_records (engine/indexed_file.h) unlocks every record lock of the
// file inside a header bracket.

// Capacity of the record lock list of this open file.
int record_lock_capacity(const FCB& fcb);

}  // namespace tessel
