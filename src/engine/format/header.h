// The indexed file header, key descriptors, collating block and segment
// header blocks of format versions 2, 3 and 4.
//
// A file is made of 512-byte blocks; index and data space is handed out in
// nodes of 1 or 2 blocks. Versions 3 and 4 store every integer most
// significant byte first; a version-4 file address is a 32-bit offset
// followed by a 16-bit segment number, a version-3 address the offset alone.
// The version-2 header is a little-endian record with natural alignment.
// Unlisted bytes are written as 0 and ignored.
//
// Version-4 header (data file, offset 0). Bytes 0-115 are the changing part:
//     OFFSET SIZE  FIELD
//        0    4    magic 0x10121419
//        4    2    format version, 4
//        7    1    blocks per node, 1 or 2
//        8    2    preallocation, in nodes
//       10    2    extension, in nodes
//       12    6    data end (offset, segment)
//       18    6    data next-free
//       24    6    append position ((0,0) before the first record)
//       30    6    first record position
//       36    6    deleted-record chain head
//       42    4    key-table change counter
//       46    6    free index-node chain head
//       52    4    record count
//       56    4    deleted-record count
//       60    4    duplicate sequence counter
//       64    4    update counter
//       68    4    collating-table block offset, 0 = none
//       72    4    index bytes in use
//       77    1    reuse-attempt counter
//       78    2    user count (writers that have the file open)
//       80    2    index nodes in use
//       82    2    free index nodes
//       85    1    record header size, 8 if any key allows duplicates, else 4
//       87    1    number of keys that allow duplicates
//       88    2    broken code
//       91    1    update-in-progress flag
//       92    6    index next-free
//       98    2    highest data segment number
//      100    2    highest index segment number
//      102    4    segment size in bytes
//      106    4    end offset of data segment 0
//      110    6    index end (offset, segment)
//      116    2    maximum record size
//      118    2    minimum record size
//      120    1    number of keys, 1 to 120
//      121    1    compression: 0 none, 1 default factor (70), 2..100 factor
//      122    1    scrambling, 0 or 1
//      123    1    maximum key length
//      128   30    comment, zero padded; byte 158-159 always 0
//      160   59·k  key descriptors 0 to 4; descriptor k >= 5 at
//                  512·(1 + (k-5)/8) + 59·((k-5) mod 8), never crossing a block
//
// Version-4 key descriptor (59 bytes):
//        0    6    root node address, (0,0) = empty tree
//        6    1    tree height
//        7    1    number of segments, at most 16
//        8    1    duplicates allowed
//        9    1    key length (sum of the segment sizes)
//     11+3i   1    size of segment i
//     12+3i   2    offset of segment i within the record
//
// Version-3 header (offset 0; bytes 0-79 are the changing part):
//        0 magic 0x10121416 | 4 version 3 (2) | 7 blocks per node | 8 prealloc (2)
//       10 extension (2) | 12 data end | 16 next-free | 20 append position
//       24 first record | 28 deleted head | 32 key-table changes | 36 free node head
//       40 record count | 44 deleted count | 48 dup sequence | 52 update counter
//       56 collating offset | 60 index bytes | 65 reuse (1) | 66 user count (2)
//       68 index nodes (2) | 70 free nodes (2) | 73 record header size (1)
//       75 dup keys (1) | 76 broken code (2) | 79 update flag (1)
//       96 max record (2) | 98 min record (2) | 100 keys (1) | 101 compression (1)
//      102 scrambling (1) | 103 max key length (1) | 128 comment (30)
//      160 + 32·k key descriptors, contiguous (11 in block 0, 16 per further block)
//
// Version-3 key descriptor (32 bytes): 0 root offset (4), 4 height, 5 segments
// (at most 6), 6 duplicates, 7 key length, then per segment i at 8 + 4·i:
// 0, size, offset (2).
//
// Version-2 header, little-endian. Changing part, bytes 0-143:
//        0 magic 0x10121416 (4) | 4 version 2 (4) | 8 data end | 12 blocks per node
//       16 next-free | 20 append | 24 first record | 28 deleted head | 32 root of the
//       single tree | 36 free node head | 40 always 1 (2) | 42 keys (2)
//       44 record count | 48 deleted count | 116 dup sequence | 120 update counter
//      124 reuse (2) | 126 user count (2) | 128 tree height (2) | 130 index nodes (2)
//      132 free nodes (2) | 136 index bytes (4) | 140 zero word (4)
// Description, bytes 144-279:
//      144 2 | 145 "<DEFAULT>\0" | 162 max record (2) | 164 min record (2)
//      168 + 2k size of key k | 198 + 2k offset of key k | 228 + k duplicates of key k
//      243 keys (1) | 244 flags (4): bit 0 compression, bit 1 variable, bit 2 scrambling
//      248 comment (30)
//
// Collating block (versions 3, 4): a whole block at the header's collating
// offset; bytes 16-271 the 256-byte table; version 3 writes 4 in byte 0.
//
// Segment header block (version 4; block 0 of data segments 1.. and of every
// index segment):
//        0    4    magic: 0x10121417 data segment, 0x10121418 index segment
//        5    1    format version
//        6    2    segment number
//        8    4    segment end offset (formatted bytes of this segment)
//       12    4    the header's update counter when a writer last closed it
//
// Invariants of a file as make leaves it:
//   (1) the header area occupies header_blocks() blocks; data space starts at
//       the next node boundary, which is the initial data next-free;
//   (2) the data end (and in version 4 the end of data segment 0) equals the
//       size of the data file;
//   (3) version 4: index segment 0 exists and its end equals its file size.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/storage/fcb.h"

namespace tessel {

constexpr std::uint32_t kMagicOld = 0x10121416;      // versions 2 and 3 (4 accepts it)
constexpr std::uint32_t kMagicV4 = 0x10121419;
constexpr std::uint32_t kMagicDataSeg = 0x10121417;
constexpr std::uint32_t kMagicIndexSeg = 0x10121418;

// --- version 4 -----------------------------------------------------------
namespace v4 {
constexpr int kMagic = 0, kVersion = 4, kBlocksPerNode = 7, kPrealloc = 8, kExtension = 10;
constexpr int kDataEnd = 12, kDataNextFree = 18, kAppend = 24, kFirstRecord = 30;
constexpr int kDeletedHead = 36, kKeyChanges = 42, kFreeNodeHead = 46;
constexpr int kRecordCount = 52, kDeletedCount = 56, kDupSequence = 60, kUpdateCounter = 64;
constexpr int kCollating = 68, kIndexBytes = 72, kReuse = 77, kUserCount = 78;
constexpr int kIndexNodes = 80, kFreeNodes = 82, kRecordHeader = 85, kDupKeys = 87;
constexpr int kBroken = 88, kUpdateFlag = 91, kIndexNextFree = 92;
constexpr int kHighDataSeg = 98, kHighIndexSeg = 100, kSegmentSize = 102;
constexpr int kDataSeg0End = 106, kIndexEnd = 110;
constexpr int kChangingSize = 116;
constexpr int kMaxRecord = 116, kMinRecord = 118, kKeys = 120, kCompression = 121;
constexpr int kScrambling = 122, kMaxKeyLength = 123, kComment = 128;
constexpr int kFirstDescriptor = 160, kDescriptorSize = 59;
constexpr int kKeysInBlock0 = 5, kKeysPerBlock = 8, kMaxSegments = 16;
// Key descriptor fields.
constexpr int kdRoot = 0, kdHeight = 6, kdSegments = 7, kdDuplicates = 8, kdLength = 9;
constexpr int kdSegSize = 11, kdSegOffset = 12, kdSegStride = 3;
}  // namespace v4

// --- version 3 -----------------------------------------------------------
namespace v3 {
constexpr int kMagic = 0, kVersion = 4, kBlocksPerNode = 7, kPrealloc = 8, kExtension = 10;
constexpr int kDataEnd = 12, kNextFree = 16, kAppend = 20, kFirstRecord = 24;
constexpr int kDeletedHead = 28, kKeyChanges = 32, kFreeNodeHead = 36;
constexpr int kRecordCount = 40, kDeletedCount = 44, kDupSequence = 48, kUpdateCounter = 52;
constexpr int kCollating = 56, kIndexBytes = 60, kReuse = 65, kUserCount = 66;
constexpr int kIndexNodes = 68, kFreeNodes = 70, kRecordHeader = 73, kDupKeys = 75;
constexpr int kBroken = 76, kUpdateFlag = 79;
constexpr int kChangingSize = 80;
constexpr int kMaxRecord = 96, kMinRecord = 98, kKeys = 100, kCompression = 101;
constexpr int kScrambling = 102, kMaxKeyLength = 103, kComment = 128;
constexpr int kFirstDescriptor = 160, kDescriptorSize = 32;
constexpr int kKeysInBlock0 = 11, kKeysPerBlock = 16, kMaxSegments = 6;
constexpr int kdRoot = 0, kdHeight = 4, kdSegments = 5, kdDuplicates = 6, kdLength = 7;
constexpr int kdSegSize = 9, kdSegOffset = 10, kdSegStride = 4;
constexpr std::uint8_t kCollatingMark = 4;   // byte 0 of the collating block
constexpr std::uint8_t kUnusedNode = 5;      // byte 0 of a preallocated node
}  // namespace v3

// --- version 2 (little-endian) ---------------------------------------------
namespace v2 {
constexpr int kMagic = 0, kVersion = 4, kDataEnd = 8, kBlocksPerNode = 12, kNextFree = 16;
constexpr int kAppend = 20, kFirstRecord = 24, kDeletedHead = 28, kRoot = 32;
constexpr int kFreeNodeHead = 36, kOne = 40, kKeysCopy = 42, kRecordCount = 44;
constexpr int kDeletedCount = 48, kDupSequence = 116, kUpdateCounter = 120, kReuse = 124;
constexpr int kUserCount = 126, kHeight = 128, kIndexNodes = 130, kFreeNodes = 132;
constexpr int kIndexBytes = 136, kZeroWord = 140;
constexpr int kChangingSize = 144;
constexpr int kDescription = 144, kDescriptionSize = 136;
constexpr int kDescMark = 144, kCollatingName = 145, kMaxRecord = 162, kMinRecord = 164;
constexpr int kKeySize = 168, kKeyOffset = 198, kKeyDuplicates = 228, kKeys = 243;
constexpr int kFlags = 244, kComment = 248;
constexpr int kMaxKeys = 15, kMaxKeyLength = 125;
constexpr std::uint32_t kFlagCompressed = 1, kFlagVariable = 2, kFlagScrambled = 4;
}  // namespace v2

// Segment header block fields (version 4).
namespace seghdr {
constexpr int kMagic = 0, kVersion = 4, kNumber = 6, kEnd = 8, kStamp = 12;
}

constexpr int kCollatingTable = 16;   // table offset within the collating block
constexpr int kCommentLength = 30;
constexpr int kMaxKeyBytes = 250;
constexpr int kMaxSegmentSize = 250;

// The static description of a file: what make writes and open decodes.
struct FileDescription {
    int version = 4;
    int blocks_per_node = 1;
    int preallocation = 1;        // nodes
    int extension = 1;            // nodes
    int compression = 0;
    int scrambled = 0;
    int max_record = 0;
    int min_record = 0;
    int max_key_length = 0;
    int record_header_size = 4;
    int duplicate_keys = 0;       // number of keys that allow duplicates
    std::uint32_t segment_size = 0;   // v4
    std::string comment;
    std::vector<KeyEntry> keys;
    bool has_collating = false;
    std::array<std::uint8_t, 256> collating{};
};

// Recognises the format version from block 0 (bytes 4 and 5): 2 for the
// little-endian layout, else byte 5 when byte 4 is 0; 0 when neither.
int recognise_version(const std::uint8_t* block0);

// Magic of a header of that version (little-endian read for version 2).
std::uint32_t header_magic(int version, const std::uint8_t* block0);

// Checks the magic, version and blocks per node of block 0. Returns the
// version, or 0 when block 0 is no indexed file header of versions 2 to 4.
int check_header_block(const std::uint8_t* block0);

// Header area in blocks (H): header, further key descriptor blocks and the
// collating block.
int header_blocks(int version, int keys, bool has_collating);

// Blocks that make writes at the start of the data file (and, in version 4,
// of index segment 0): the preallocation in nodes times blocks per node, the
// data start when that is smaller than the header area, in version 4 at
// most the segment size.
std::uint32_t preallocated_blocks(int version, int keys, bool has_collating, int blocks_per_node,
                                  int preallocation, std::uint32_t segment_size);

// Byte offset of key descriptor k within the data file.
std::uint32_t descriptor_offset(int version, int k);

// Key descriptors (versions 3 and 4); the root segment is 0 in version 3.
void encode_descriptor(int version, const KeyEntry& key, std::uint8_t* out);
KeyEntry decode_descriptor(int version, const std::uint8_t* in);

// Size of the changing part of the header of a version (116, 80 or 144).
int changing_size(int version);

// Decode the changing fields from a header image of `changing_size` bytes,
// and encode them back into the image (bytes that are not changing fields,
// such as the magic, are left as they are).
void decode_changing(int version, const std::uint8_t* image, HeaderFields& h);
void encode_changing(int version, const HeaderFields& h, std::uint8_t* image);

// The static description of a version 3 or 4 block 0 (keys not included), or
// of a version-2 header (block 0 including the 136-byte description).
void decode_static(int version, const std::uint8_t* block0, FileDescription& d);

// The segment header block of a new segment.
void encode_segment_header(std::uint8_t* block, int kind, int version, int number,
                           std::uint32_t end, std::uint32_t stamp);

// Builds the whole header area (header_blocks() blocks) of a new file with
// all counters 0: the header, the key descriptors and the collating block.
// p_blocks is the preallocation in blocks (the data end).
std::vector<std::uint8_t> build_header_area(const FileDescription& d, std::uint32_t p_blocks);

}  // namespace tessel
