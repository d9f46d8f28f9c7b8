// Spool volumes: rebuild can copy the records of a file into a spool file,
// re-create the indexed file in place and fill it from the spool. The spool
// may span several volumes, all under one name: each volume is whatever file
// (or medium) stands at that name when the program asks for it.
//
// Volume (integers big-endian):
//
//   OFFSET  SIZE  FIELD
//      0      4   magic "TSPL" (readers look only at 'T' and 'L')
//      4      2   volume number, 1 for the first volume
//      6      4   spool identity: the clock in seconds when spooling began,
//                 the same in every volume of one spool
//     10   8182   filler (written as zeros; readers skip it)
//   8192     ...  record stream, continued from the previous volume
//
// Record stream: each record as a 2-byte length (1 up to the maximum record
// size of the file) followed by that many bytes; a length of 0 ends the
// stream. The stream runs from one volume into the next at any byte, so a
// record or even its length may be split between volumes. After the end
// mark the rest of the last unit is filler (zeros).
//
// Invariants:
//   (1) The stream is written in units of 8192 bytes, so a volume is a
//       multiple of 8192 bytes long unless the maximum volume size or the
//       medium cut its last unit short; the cut-off rest of that unit starts
//       the next volume's stream.
//   (2) A volume holds at most the maximum volume size, its header included.
//       Every read and write on a volume is first cut to the room left under
//       it (the limited transfer).
//   (3) Every volume written is committed to disk (fsync) before it is
//       closed, so a complete spool is on disk before the file it copies is
//       re-created in place.
//   (4) A length above the maximum record size (or above 32767) in the
//       stream is a damaged spool: reading stops with a message, nothing
//       past it is handed on.
//
// Dialogue (standard error, answers on standard input): when a volume is full
// the writer asks for the next one; when a volume is used up the reader asks
// for the next one; a refused volume leaves the spool state as it was and the
// question is asked again. A failure that ends the spool's work (the user
// aborted, a read or write error, a damaged stream, a failed commit) raises
// the exit status to 255; a refused or missing volume does not.
//
// The spool state is process-wide: one spool at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessel {

constexpr std::size_t kSpoolUnit = 8192;          // header block and stream unit
constexpr std::size_t kSpoolMagicAt = 0;
constexpr std::size_t kSpoolVolumeAt = 4;
constexpr std::size_t kSpoolIdentityAt = 6;
constexpr std::size_t kSpoolPeekSize = 1024;      // bytes of a medium examined before writing
constexpr std::size_t kSpoolLengthSize = 2;       // room the caller leaves before a record
constexpr std::size_t kSpoolMaxRecord = 32767;    // largest length a stream may carry
constexpr std::int64_t kSpoolDefaultMaxVolume = 2147483647;

// Sets the maximum volume size in bytes (rebuild -m); it stays in force for
// every later spool of the process. Values below one unit act as one unit.
void spool_set_max_volume(std::int64_t bytes);
std::int64_t spool_max_volume();

// Starts a spool under `name` with `identity` (0: a reader takes the identity
// of the first volume it reads whose magic is right). Closes a volume still
// open, sets the volume number to 0 and empties the buffer.
void spool_begin(const char* name, std::uint32_t identity);

// Opens the next volume for writing and writes its header block. Returns 1
// when a volume is open, 0 when none is (messages 447 or the system error
// have been written).
int spool_open_write();

// Appends one record of `length` bytes (0: the end mark). The caller leaves
// kSpoolLengthSize bytes of room directly in front of `record`; the length
// is placed there. Full units are written out as they fill, asking for the
// next volume when one is full. Returns 1, or 0 when the user aborted or an
// error was reported.
int spool_write_record(std::uint8_t* record, std::size_t length);

// Writes out the buffered unit (asking for a volume when none is open).
// Returns 1 when nothing is buffered or the unit went out (wholly, or in part
// to a volume that is now full and closed: the rest stays buffered for the
// next volume), 0 when the user aborted or an error was reported.
int spool_flush();

// Ends spooling: writes the end mark, flushes until nothing is buffered and
// closes the last volume. Returns 1 when the whole spool is on disk, else 0.
int spool_write_end();

// Prepares reading the spool from its start: volume number 0, empty buffer,
// so that the first read takes its bytes from offset 8192 of volume 1.
void spool_start_reading();

// Opens the volume with the next number for reading and checks its header
// block (messages 441, 442, 443). Returns 1 when it is open, 0 when it was
// refused or could not be read; a refused volume changes nothing.
int spool_open_read();

// Reads the next record into `buffer` (room for `max_length` bytes). Returns
// its length, 0 at the end mark, -1 when the user aborted, a read failed or
// the stream is damaged (a length above max_length or 32767; message 870).
// Asks for the next volume when one is used up.
int spool_read_record(std::uint8_t* buffer, std::size_t max_length);

// Closes the open volume, if any; a volume being written is committed to
// disk first. Returns 1, or 0 after reporting a failed commit or close.
int spool_close();

// The number of the current (last opened) volume, 0 before the first.
int spool_volume();
// The spool identity (0 until set or taken from a volume).
std::uint32_t spool_identity();

}  // namespace tessel
