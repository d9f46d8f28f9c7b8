// The C-ISAM file pair reader of the convert command.
//
// A C-ISAM file is a pair: the index file NAME.idx and the data file
// NAME.dat (or NAME itself when there is no NAME.dat). The reader takes the
// record size and the key descriptions from the index file and delivers the
// live records of the data file in slot order. All integers are big-endian.
//
// Index file, dictionary (the first 1024 bytes are read, missing bytes are 0):
//
//   OFFSET  SIZE  FIELD
//      0      2   magic FE 53
//      6      2   node size minus 1
//      8      2   number of keys
//     13      2   record size
//     15      4   number of the first key-description node
//
// Nodes are numbered from 1: node n is the node size bytes at
// (n - 1) * node size.
//
// Key-description node:
//
//   OFFSET  SIZE  FIELD
//      0      2   end of the used part (offset within the node)
//      2      4   number of the next key-description node, 0 = none
//      6      -   key descriptions, one after the other, up to the used end
//
// Key description (its length counts its own length field):
//
//   OFFSET  SIZE  FIELD
//      0      2   length L of the description
//      2      5   not used here
//      7   5 each (L - 7) / 5 parts:
//                   +0  2  part length in the low 7 bits (the bits above
//                          carry flags of the part); bit 0x8000 of the
//                          first part: the key allows duplicates
//                   +2  2  offset of the part in the record
//                   +4  1  data type, signed: 0 char, 1 int, 2 long; greater
//                          types are warned about, negative ones (descending
//                          order) are taken as they are
//
// Data file: slots of record size + 1 bytes from offset 0; the record, then
// a flag byte that is 0 for a deleted slot and anything else (a line feed as
// written) for a live one. A partial slot at the end is not a record.
//
// A damaged or hostile index file is refused before anything is made:
//
//   (1) every node of the key-description chain lies wholly inside the file;
//   (2) the chain visits no node twice and holds at most 121 nodes;
//   (3) the used end of a node lies between 6 and the node size;
//   (4) every description lies inside the used part and is 7 + 5 n bytes long;
//   (5) every key part lies inside the record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "convert/convert.h"

namespace tessel {

namespace cisam {

constexpr std::size_t kDictionarySize = 1024;
constexpr std::size_t kMagicOffset = 0;
constexpr std::size_t kNodeSizeOffset = 6;
constexpr std::size_t kKeyCountOffset = 8;
constexpr std::size_t kRecordSizeOffset = 13;
constexpr std::size_t kKeyNodeOffset = 15;

constexpr std::size_t kUsedEndOffset = 0;
constexpr std::size_t kNextNodeOffset = 2;
constexpr std::size_t kNodeHeaderSize = 6;

constexpr std::size_t kDescriptionHeaderSize = 7;
constexpr std::size_t kPartSize = 5;
constexpr std::uint16_t kDuplicatesBit = 0x8000;
constexpr std::uint16_t kPartLengthMask = 0x007F;
constexpr int kHighestKnownType = 2;

constexpr int kMaxSize = 32767;           // record size and node size
constexpr std::size_t kMaxChainNodes = kMaxConvertKeys + 1;

}  // namespace cisam

class CisamReader : public ForeignReader {
public:
    ~CisamReader() override;

    bool open(const char* name, ConversionDescription& description) override;
    void announce(const char* name) const override;
    ReadResult next(const std::uint8_t*& record, int& length) override;
    void report_read_error() const override;
    std::string output_name(const char* name) const override;
    void close() override;

private:
    bool read_keys(const char* name, const std::uint8_t* dictionary,
                   ConversionDescription& description);
    bool refuse_damaged();

    int index_fd_ = -1;
    int data_fd_ = -1;
    std::string index_name_;
    std::string data_name_;
    std::size_t slot_size_ = 0;
    std::vector<std::uint8_t> buffer_;   // whole slots read ahead from the data file
    std::size_t begin_ = 0;              // first unused byte of buffer_
    std::size_t end_ = 0;                // end of the bytes read into buffer_
    int read_error_ = 0;                 // errno of a failed read of the data file
};

}  // namespace tessel
