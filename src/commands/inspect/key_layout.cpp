/*
 * Turns the fixed-column text of a key description into numbers, adding up the segment sizes and
 * finding where the key ends in the record.
 */
#include "commands/inspect/key_layout.h"

#include <algorithm>
#include <cstdlib>

#include "engine/indexed_file.h"

namespace tessel {

int read_key_layout(FCB* file, int key, KeyLayout& layout) {
    char text[256] = {};
    layout = KeyLayout{};
    if (!ix_info(file, key, text)) return 0;
    layout.segments = std::clamp(std::atoi(text), 0, kMaxKeySegments);
    layout.duplicates = text[3] == '1';
    // ",ZZZ,OOOOO" per segment from position 4.
    for (int j = 0; j < layout.segments; ++j) {
        // For j = 1 the group starts at 14, its size at 15 and its offset at 19.
        const char* field = text + 4 + 10 * j;
        layout.size[j] = std::atoi(field + 1);
        layout.offset[j] = std::atoi(field + 5);
        layout.length += layout.size[j];
        layout.end = std::max(layout.end, layout.offset[j] + layout.size[j]);
    }
    return 1;
}

}  // namespace tessel
