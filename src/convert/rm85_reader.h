// The RM/COBOL-85 indexed file reader of the convert command.
//
// An RM/COBOL-85 indexed file is one file of blocks. The reader takes the
// record size and the keys from its first blocks and delivers the records of
// its data blocks in block order, expanded when the file stores them
// compressed. All integers are big-endian.
//
// File header (the first 256 bytes; missing bytes count as 0):
//
//   OFFSET  SIZE  FIELD
//      0      2   1
//      6      4   "RMKF"
//     18      2   record size
//     20      1   bit 0x02: records are stored compressed
//     21      1   fill character of the first run code
//     22      1   fill character of the second run code
//     25      1   number of keys
//     26      2   block length: the bytes of a block that are read
//     28      2   block spacing: from the start of one block to the next
//     33      1   bit 0x10: the file is incomplete
//     42      4   number of blocks
//     50      4   number of records
//    105      1   code set: 0 or 2
//    107      1   collating sequence: 0 or 2
//    110      2   0
//
// Key descriptor (36 bytes, the first at offset 256 of block 0; one that
// would end past the block length is at offset 6 of the next block instead):
//
//      0      2   offset of the key in the record
//      2      2   key size
//      4      1   not 0: duplicates allowed
//
// Data block (block b starts at b * block spacing):
//
//      0      2   block type: 6 or 7 for a block of records
//      6      2   end of the used part (offset within the block)
//      8      -   records, one after the other, up to the used end
//
// Record in a data block: 2 bytes, 4 bytes for every key that allows
// duplicates, the stored length n (2 bytes), then n stored bytes.
//
// Compressed record: items, each starting with a code byte c:
//
//   0x00-0x7F  c literal bytes follow
//   0x80-0xBF  c - 126 copies of the first fill character
//   0xC0-0xD3  c - 190 copies of the second fill character
//   0xD4-0xE7  c - 210 zero bytes
//   0xE8-0xFF  c - 229 copies of the byte that follows the code
//
// A record shorter than the record size is padded with spaces.
//
// Damage is never read past:
//
//   (1) a data block's used end lies between 8 and the bytes read;
//   (2) every record lies wholly inside the used part of its block;
//   (3) a stored length above the record size, a used end outside its block,
//       or a block that cannot be read stops the copy (the source is kept);
//   (4) a compressed record whose items pass its stored bytes or whose
//       expansion passes the record size is skipped and reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "convert/convert.h"

namespace tessel {

namespace rm85 {

constexpr std::size_t kHeaderSize = 256;
constexpr std::size_t kFirstWordOffset = 0;
constexpr std::size_t kMagicOffset = 6;
constexpr std::size_t kRecordSizeOffset = 18;
constexpr std::size_t kCompressionOffset = 20;
constexpr std::size_t kFirstFillOffset = 21;
constexpr std::size_t kSecondFillOffset = 22;
constexpr std::size_t kKeyCountOffset = 25;
constexpr std::size_t kBlockLengthOffset = 26;
constexpr std::size_t kBlockSpacingOffset = 28;
constexpr std::size_t kStateOffset = 33;
constexpr std::size_t kBlockCountOffset = 42;
constexpr std::size_t kRecordCountOffset = 50;
constexpr std::size_t kCodeSetOffset = 105;
constexpr std::size_t kCollatingOffset = 107;
constexpr std::size_t kReservedOffset = 110;

constexpr std::uint8_t kCompressedBit = 0x02;
constexpr std::uint8_t kIncompleteBit = 0x10;

constexpr std::size_t kKeyDescriptorSize = 36;
constexpr std::size_t kKeyOffsetField = 0;
constexpr std::size_t kKeySizeField = 2;
constexpr std::size_t kKeyDuplicatesField = 4;
constexpr std::size_t kContinuedDescriptors = 6;   // where descriptors go on in the next block

constexpr std::size_t kBlockTypeOffset = 0;
constexpr std::size_t kUsedEndOffset = 6;
constexpr std::size_t kFirstRecordOffset = 8;
constexpr std::uint16_t kDataBlock = 6;
constexpr std::uint16_t kOtherDataBlock = 7;

constexpr std::size_t kRecordPrefix = 2;
constexpr std::size_t kDuplicatesPrefix = 4;   // per key that allows duplicates

constexpr int kMaxSize = 32767;   // record size and block length

}  // namespace rm85

// Expands the compressed record `stored` into `record` (record_size bytes,
// already filled with spaces). Returns false, having written nothing past
// the record, when an item runs past the stored bytes or the expansion
// passes the record size.
bool rm85_expand(const std::uint8_t* stored, std::size_t stored_size, std::uint8_t* record,
                 std::size_t record_size, std::uint8_t first_fill, std::uint8_t second_fill);

class Rm85Reader : public ForeignReader {
public:
    ~Rm85Reader() override;

    bool open(const char* name, ConversionDescription& description) override;
    void announce(const char* name) const override;
    ReadResult next(const std::uint8_t*& record, int& length) override;
    void report_read_error() const override;
    void after_copy(long count) const override;
    bool complete(long count) const override;
    std::string output_name(const char* name) const override;
    void close() override;

private:
    bool read_keys(const std::uint8_t* header, ConversionDescription& description);
    bool refuse(int number, const char* format);
    bool next_data_block();
    void stop_on_damage();

    int fd_ = -1;
    std::string name_;
    std::size_t record_size_ = 0;
    bool compressed_ = false;
    std::uint8_t first_fill_ = ' ';
    std::uint8_t second_fill_ = '0';
    std::size_t block_length_ = 0;
    std::size_t block_spacing_ = 0;
    std::uint32_t block_count_ = 0;
    long expected_records_ = 0;
    std::size_t duplicate_keys_ = 0;

    std::vector<std::uint8_t> block_;
    std::vector<std::uint8_t> record_;
    std::uint32_t block_number_ = 0;   // the next block to read
    std::size_t position_ = 0;         // next record within block_
    std::size_t used_end_ = 0;
    bool stopped_ = false;             // the copy stopped on damage
    long skipped_ = 0;                 // damaged records left out
};

}  // namespace tessel
