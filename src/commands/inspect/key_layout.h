// A key's segment layout as the information query describes it: "SS,D"
// followed by ",ZZZ,OOOOO" (size, offset) for each segment.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/storage/fcb.h"

namespace tessel {

struct KeyLayout {
    int segments = 0;
    bool duplicates = false;
    std::array<int, kMaxKeySegments> size{};
    std::array<int, kMaxKeySegments> offset{};
    int length = 0;   // sum of the segment sizes
    int end = 0;      // one past the highest byte of the record the key covers
};

// Reads the description of key `key` of an open file. Returns 1, or 0 with
// ix_errno from ix_info (2 when the file has no such key).
int read_key_layout(FCB* file, int key, KeyLayout& layout);

// The value of key `layout` in a record of `room` bytes, in double quotes,
// as the commands list a record: printable ASCII as it is, a quote or
// backslash after a backslash, any other byte as \xNN; past 60 bytes "...".
std::string printable_key(const std::uint8_t* record, std::size_t room, const KeyLayout& layout);

}  // namespace tessel
