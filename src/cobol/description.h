// The record and key description that a COBOL program gives for an
// ORGANIZATION INDEXED file, taken from its file control description (FCD)
// and key definition block, and its comparison with a Tessel file.
//
// Key definition block (every number big-endian):
//
//   OFFSET  SIZE  DESCRIPTION
//      0      2   length of the whole block
//      6      2   number of keys
//     14     16   one entry per key, key 0 the prime key:
//                   +0 2 component count, +2 2 offset of the first component
//                   from the start of the block, +4 1 flags (0x40 duplicates,
//                   0x02 suppressed when every byte equals +6)
//      -     10   one entry per component: +2 4 position in the record,
//                 +6 4 length
//
// There is no type or collation information in the block.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/indexed_file.h"

namespace tessel::cobol {

struct KeyPart {
    int offset = 0;
    int length = 0;
};

struct KeyDescription {
    std::vector<KeyPart> parts;
    bool duplicates = false;
    bool suppressed = false;   // SUPPRESS WHEN: the engine cannot hold it
    int length = 0;            // sum of the part lengths
};

struct Description {
    int max_record = 0;
    int min_record = 0;        // as the program gives it
    std::vector<KeyDescription> keys;
    // The smallest record a Tessel file of this description takes: the
    // program's minimum, raised to the end of the furthest key part.
    int file_min_record() const;
};

// Decodes the description from the FCD's record lengths and key definition
// block (kdb, kdb_size bytes as the block says). Returns "" when it is
// sound, else a text saying what a Tessel file cannot hold.
std::string decode_description(int max_record, int min_record, const std::uint8_t* kdb,
                               Description& out);

// The logical parameters and key descriptions for ix_make.
std::string logical_parameters(const Description& d);
std::string key_descriptions(const Description& d);

// Whether an open file has the program's description: the same maximum and
// minimum record size (the minimum as file_min_record gives it, or the file's
// own minimum when the program's records are fixed and the file's are too),
// the same number of keys, each with the same parts and duplicates flag.
bool same_description(const Description& d, const FCB& file);

// The concatenated bytes of key k of record.
std::vector<std::uint8_t> key_value(const Description& d, int k, const std::uint8_t* record);

}  // namespace tessel::cobol
