// The Micro Focus indexed file reader of the convert command.
//
// A Micro Focus indexed file is a data file (NAME, or NAME.dat when there is
// no NAME) with an index file NAME.idx. The reader takes the record sizes and
// the keys from the index file and delivers the data records in the leaf
// order of the first key's tree, each once, with its own length. Integers are
// big-endian except a segment's offset in the record.
//
// Index file header (the first 512 bytes):
//
//   OFFSET  SIZE  FIELD
//      0      1   0x30 to 0x3F
//     41      1   not 0: records are stored compressed
//     56      2   maximum record size
//     60      2   record size (the minimum record size)
//    140      2   number of keys
//    148      4   offset of the first key-information record
//    174      2   index record length: key-information records and nodes
//
// Key-information record (index record length bytes), one per key:
//
//      2      4   offset of the next key-information record, 0 = none
//      6      -   the key's description:
//                   +0  2  length L of the description
//                   +2  4  offset of the key's root node
//                   +6  1  key flags, must be 0
//                   +7  5 each, (L - 7) / 5 segments:
//                         +0  2  length in the low 15 bits; bit 0x8000 of the
//                                first segment: duplicates allowed
//                         +2  2  offset in the record, LOW BYTE FIRST
//                         +4  1  not used
//
// Index node (index record length bytes):
//
//      0      2   used length in the low 15 bits
//      2      -   entries while their start is below the used length: the
//                 key value (the first segment's length), a 2-byte duplicate
//                 counter when that segment allows duplicates, then a 4-byte
//                 offset: of the data record in a leaf, of the child node
//                 otherwise
//   last      1   level in the low 7 bits, 0 = leaf
//
// Data record (at its offset in the data file): a 2-byte header whose low
// 12 bits are the record length, then the record's bytes.
//
// A hostile index is walked safely:
//
//   (1) each node is read at most once; an offset seen before is a cycle;
//   (2) a child's level is below its parent's, so no path is longer than
//       the 128 levels a level byte can hold;
//   (3) every entry lies inside the used length, which lies inside the node;
//   (4) every data record lies inside the data file and its length between
//       the record size and the maximum record size.
// A node that breaks (1) to (3) loses its subtree and a record that breaks
// (4) is left out, each with a message; the copy is then incomplete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "convert/convert.h"

namespace tessel {

namespace mf {

constexpr std::size_t kHeaderSize = 512;
constexpr std::size_t kCompressionOffset = 41;
constexpr std::size_t kMaxRecordSizeOffset = 56;
constexpr std::size_t kRecordSizeOffset = 60;
constexpr std::size_t kKeyCountOffset = 140;
constexpr std::size_t kKeyInfoOffset = 148;
constexpr std::size_t kIndexRecordLengthOffset = 174;

constexpr std::size_t kNextKeyInfoOffset = 2;
constexpr std::size_t kKeyDescriptionOffset = 6;
constexpr std::size_t kDescriptionRootOffset = 2;
constexpr std::size_t kDescriptionFlagsOffset = 6;
constexpr std::size_t kDescriptionHeaderSize = 7;
constexpr std::size_t kSegmentSize = 5;
constexpr std::uint16_t kDuplicatesBit = 0x8000;
constexpr std::uint16_t kSegmentLengthMask = 0x7FFF;

constexpr std::size_t kFirstEntryOffset = 2;
constexpr std::uint16_t kUsedLengthMask = 0x7FFF;
constexpr std::uint8_t kLevelMask = 0x7F;
constexpr std::size_t kDuplicateCounterSize = 2;
constexpr std::size_t kEntryOffsetSize = 4;

constexpr std::size_t kRecordHeaderSize = 2;
constexpr std::uint16_t kRecordLengthMask = 0x0FFF;
constexpr int kLargestRecord = 4095;   // what a 12-bit record length can say

}  // namespace mf

class MfReader : public ForeignReader {
public:
    ~MfReader() override;

    bool open(const char* name, ConversionDescription& description) override;
    void announce(const char* name) const override;
    ReadResult next(const std::uint8_t*& record, int& length) override;
    void report_read_error() const override;
    bool complete(long count) const override;
    std::string output_name(const char* name) const override;
    void close() override;

private:
    struct Node {
        std::uint32_t offset;
        std::vector<std::uint8_t> bytes;
        std::size_t used;
        int level;
        std::size_t position;   // next entry
    };

    bool read_keys(const std::uint8_t* header, ConversionDescription& description);
    bool couldnt_read_keys();
    void push_node(std::uint32_t offset, int parent_level);
    bool read_record(std::uint32_t offset, const std::uint8_t*& record, int& length);

    int index_fd_ = -1;
    int data_fd_ = -1;
    std::string index_name_;
    std::string data_name_;
    long long data_size_ = 0;
    int record_size_ = 0;
    int max_record_size_ = 0;
    std::size_t node_size_ = 0;
    std::size_t key_size_ = 0;       // the first key's first segment
    std::size_t entry_size_ = 0;
    std::uint32_t root_ = 0;

    std::vector<Node> path_;                    // the nodes from the root down
    std::unordered_set<std::uint32_t> seen_;    // offsets of the nodes read
    bool started_ = false;
    bool lost_ = false;                          // a subtree or a record was left out

    std::vector<std::uint8_t> window_;           // data file bytes read ahead
    long long window_start_ = 0;
    std::size_t window_end_ = 0;                 // valid bytes in window_
    long long last_end_ = -1;                    // end of the last record delivered
};

}  // namespace tessel
