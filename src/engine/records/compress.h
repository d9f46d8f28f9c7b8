// Record compression and scrambling.
//
// Stored form of a record body (the bytes behind the record header):
//   write: record -> compress (if the file compresses) -> scramble (if it scrambles)
//   read:  stored bytes -> unscramble -> expand (unless flagged stored uncompressed)
//
// Compressed items, versions 3 and 4:
//   FIRST BYTE   LENGTH  MEANING
//   0x00..0xF9     1     that byte, literally
//   0xFF           1     the byte 0xFF, literally
//   0xFA           2     escape: the second byte literally (for 0xFA..0xFE)
//   0xFB           2     a run of n zero bytes, n = second byte
//   0xFC           2     a run of n digit zeros (0x30)
//   0xFD           2     a run of n spaces (0x20)
//   0xFE           3     a run of n copies of the second byte, n = third byte
// Version 2 knows only the 0xFE run item; every other byte is a literal, so a
// record holding the byte 0xFE cannot be compressed there.
//
// Runs are written with n at most 127. Fill runs (0x00, 0x20, 0x30) of 3 or
// more use the two-byte items; other runs longer than 3 use the 0xFE item;
// what remains (at most 3 bytes) is written literally.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tessel {

struct FCB;

// Default compression factor for files whose compression byte is 1 (and for
// every version-2 file). The rebuild command may set another value, 0..100.
extern int ix_compress_factor;

constexpr std::uint8_t kItemEscape = 0xFA;
constexpr std::uint8_t kItemZeros = 0xFB;
constexpr std::uint8_t kItemDigitZeros = 0xFC;
constexpr std::uint8_t kItemSpaces = 0xFD;
constexpr std::uint8_t kItemRun = 0xFE;
constexpr int kMaxRun = 127;

// Encodes record into out (resized to the result) for the given format
// version. Returns the stored length S: S < record.size() when the encoded
// form is shorter; otherwise the record is copied unchanged into out and
// S == record.size() (the caller then flags it as stored uncompressed).
int compress_bytes(int version, std::span<const std::uint8_t> record,
                   std::vector<std::uint8_t>& out);

// Expands stored into out (resized to the result). Returns the record
// length, or -1 when the items would produce more than max_length bytes or
// an item is cut off at the end of the stored bytes.
int expand_bytes(int version, std::span<const std::uint8_t> stored, int max_length,
                 std::vector<std::uint8_t>& out);

// The process-wide compression work buffer (maximum record size + 30 bytes,
// grown on demand). compress_record leaves its result there.
std::vector<std::uint8_t>& compress_buffer();

// Compresses a record of fcb's file into compress_buffer(); returns S
// (S == length: stored unchanged).
int compress_record(const FCB& fcb, const std::uint8_t* record, int length);

// Expands stored bytes of fcb's file into destination (room for the maximum
// record size). Returns the record length, or 0 with broken file code 85.
int decompress_record(const FCB& fcb, std::uint8_t* destination,
                      const std::uint8_t* stored, int stored_length);

// The factor used to size a new record's space: the compression byte, 1
// replaced by ix_compress_factor (always so in version 2), a result of 1
// counting as 70. Meaningful only for files that compress.
int compression_factor(const FCB& fcb);

// Allocated size of a new record: A = U + (S - U) * F / 100 in signed
// arithmetic, truncated toward zero (A = U without compression), at least 6
// in version 4 and 4 in version 3 so that a deleted record holds its chain
// link.
int allocated_size(const FCB& fcb, int stored_length, int record_length);

// Scrambling: byte i of the stored bytes moves up (scramble) or down
// (unscramble), modulo 256, by the low 8 bits of seed + i * kScrambleStep.
// The seed is the record's sequence number (0 with 4-byte record headers).
constexpr std::uint32_t kScrambleStep = 0x9E3779B9u;
void scramble(std::uint8_t* bytes, std::size_t length, std::uint32_t seed);
void unscramble(std::uint8_t* bytes, std::size_t length, std::uint32_t seed);

}  // namespace tessel
