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
//     10   8182   filler: the origin below, then zeros (readers of the
//                 record stream skip it)
//   8192     ...  record stream, continued from the previous volume
//
// Origin: the file the spool was made from, in the filler of every volume
// (a volume without it has zeros there; bytes 0-9 keep their meaning):
//
//   OFFSET  SIZE  FIELD
//     10      4   "FROM"
//     14      8   device number of the file's data file
//     22      8   inode number of the data file
//     30      8   size in bytes of the data file when spooling began
//     38      4   the header's update counter when spooling began
//     42      2   length n of the name, 1 to kSpoolOriginNameMax
//     44      n   the file's name, absolute (its directory resolved)
//   44+n      4   FNV-1a 32 of bytes 10 to 43+n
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
//   (5) Every volume of a spool carries the same identity and origin. A
//       volume whose origin bytes do not add up to their checksum carries
//       none. No volume is written over a volume of a spool whose file is
//       being filled from it (spool_mark.h), whatever the volume's number.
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
#include <string>

namespace tessel {

constexpr std::size_t kSpoolUnit = 8192;          // header block and stream unit
constexpr std::size_t kSpoolMagicAt = 0;
constexpr std::size_t kSpoolVolumeAt = 4;
constexpr std::size_t kSpoolIdentityAt = 6;
constexpr std::size_t kSpoolPeekSize = 1024;      // bytes of a medium examined before writing
constexpr std::size_t kSpoolLengthSize = 2;       // room the caller leaves before a record
constexpr std::size_t kSpoolMaxRecord = 32767;    // largest length a stream may carry
constexpr std::int64_t kSpoolDefaultMaxVolume = 2147483647;
constexpr std::size_t kSpoolOriginAt = 10;
constexpr std::size_t kSpoolOriginNameMax = 4096;

// The file a spool was made from. An empty name: none recorded.
struct SpoolOrigin {
    std::string name;                // absolute
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;          // of the data file
    std::uint32_t update_counter = 0;

    bool operator==(const SpoolOrigin&) const = default;
};

// Sets the maximum volume size in bytes (rebuild -m); it stays in force for
// every later spool of the process. Values below one unit act as one unit.
void spool_set_max_volume(std::int64_t bytes);
std::int64_t spool_max_volume();

// Starts a spool under `name` with `identity` (0: a reader takes the identity
// of the first volume it reads whose magic is right). Closes a volume still
// open, sets the volume number to 0 and empties the buffer.
void spool_begin(const char* name, std::uint32_t identity);

// Volumes written from now on carry `origin` (spool_begin forgets it).
void spool_set_origin(const SpoolOrigin& origin);
// The origin given to spool_set_origin.
const SpoolOrigin& spool_origin();

// Opens the next volume for writing and writes its header block. Returns 1
// when a volume is open, 0 when none is (messages 447, 880 or the system
// error have been written). A medium that holds a volume of this spool, or of
// a spool whose file is being filled from it, is not written over.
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

// The origin in the header of the last volume opened for reading (an empty
// name when it carries none).
const SpoolOrigin& spool_volume_origin();

// Looks at what stands at `name` without opening it as a volume of the
// spool: 1 when it begins with a volume header block (then its identity,
// number and origin are set), 0 when it does not or cannot be read.
int spool_peek(const char* name, std::uint32_t* identity, int* volume, SpoolOrigin* origin);

// The number of the current (last opened) volume, 0 before the first.
int spool_volume();
// The spool identity (0 until set or taken from a volume).
std::uint32_t spool_identity();

}  // namespace tessel
