// Writers of RM/COBOL-85 and Micro Focus indexed files for the reader tests,
// built byte by byte from the layouts in src/convert/rm85_reader.h and
// src/convert/mf_reader.h. Every byte a reader must not look at holds a
// non-zero filler that changes with the position, so a reader that takes
// an unused byte for a field or a zero is caught.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace foreign_files {

// The filler byte at position i: never 0, never a space.
char filler(std::size_t i);
std::string filled(std::size_t n);

void put16(std::string& s, std::size_t at, unsigned v);
void put32(std::string& s, std::size_t at, std::uint32_t v);
void put_le16(std::string& s, std::size_t at, unsigned v);

// --- RM/COBOL-85 ----------------------------------------------------------------

struct RmKey {
    int offset;
    int size;
    bool duplicates = false;
};

struct RmBlock {
    int type = 6;                       // 6 or 7 hold records; others are skipped
    std::vector<std::string> stored;    // the stored bytes of each record
};

struct RmFile {
    int record_size = 16;
    bool compressed = false;
    char first_fill = ' ';
    char second_fill = '0';
    int block_length = 512;
    int block_spacing = 520;            // 8 filler bytes between blocks
    std::vector<RmKey> keys;
    std::vector<RmBlock> blocks;        // after block 0 and any key-descriptor blocks
    long record_count = -1;             // header count; -1: the records stored

    // Block number of blocks[0]: after the blocks the key descriptors fill.
    int first_data_block() const;
    // Byte offset of record r of blocks[b] (its 2 leading bytes).
    std::size_t record_offset(std::size_t b, std::size_t r) const;
    std::string bytes() const;
};

// --- Micro Focus -----------------------------------------------------------------

struct MfSegment {
    int length;
    int offset;
};

struct MfKey {
    std::vector<MfSegment> segments;
    bool duplicates = false;
    int flags = 0;
};

struct MfFile {
    int record_size = 8;                // the minimum record size
    int max_record_size = 8;
    bool compressed = false;
    int node_size = 128;                // index record length
    int leaf_entries = 4;               // entries per node of the trees built
    int fanout = 4;
    std::vector<MfKey> keys;
    std::vector<std::string> records;   // in the order they lie in the data file

    // Filled by build():
    std::string index;
    std::string data;
    std::vector<std::uint32_t> record_offsets;            // per record, in the data file
    std::vector<std::vector<std::uint32_t>> first_tree;   // node offsets of key 0, leaves first
    std::vector<std::uint32_t> key_info;                  // offsets of the key-information records

    void build();
};

}  // namespace foreign_files

namespace foreign_files {

// What a converted file holds, read through the engine.
struct Converted {
    std::string sizes;                  // ix_info -1: maximum, minimum, keys
    std::vector<std::string> keys;      // ix_info of every key
    std::string physical;               // ix_info -2
    std::string comment;
    std::vector<std::string> records;   // in primary-key order, each its own length
};
Converted read_converted(const std::string& path);

// The standard error of a run with every temporary name (T and six letters
// or digits) replaced by "T******".
std::string mask_temp_names(const std::string& text);

}  // namespace foreign_files
