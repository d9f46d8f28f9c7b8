/*
 * Turns the engine's text description of a key into numbers, then uses them to pick the key's
 * bytes out of a record and quote them for display. printable_key needs a layout filled by
 * read_key_layout, whose segment count bounds the walk over the sizes and offsets.
 */
#include "commands/inspect/key_layout.h"

#include <algorithm>
#include <cstdio>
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
        // Each segment takes ten characters, so "02,1,004,00000,008,00010" gives sizes 4 and 8 at
        // offsets 0 and 10, a length of 12 and an end of 18.
        const char* field = text + 4 + 10 * j;
        layout.size[j] = std::atoi(field + 1);
        layout.offset[j] = std::atoi(field + 5);
        layout.length += layout.size[j];
        layout.end = std::max(layout.end, layout.offset[j] + layout.size[j]);
    }
    return 1;
}

namespace {

constexpr std::size_t kKeyShown = 60;   // key bytes shown before "..."

}  // namespace

std::string printable_key(const std::uint8_t* record, std::size_t room, const KeyLayout& layout) {
    std::string out = "\"";
    std::size_t shown = 0;
    for (int s = 0; s < layout.segments; ++s) {
        for (int i = 0; i < layout.size[static_cast<std::size_t>(s)]; ++i) {
            const std::size_t at = static_cast<std::size_t>(layout.offset[static_cast<std::size_t>(s)] + i);
            // Key bytes past the end of a short record count as 0 and show as \x00.
            const std::uint8_t byte = at < room ? record[at] : 0;
            // Counts key bytes, not output characters: 60 print whole, a 61st brings the dots.
            if (shown++ == kKeyShown) {
                out += "...";
                return out + "\"";
            }
            if (byte == '"' || byte == '\\') {
                out += '\\';
                out += static_cast<char>(byte);
            } else if (byte >= 32 && byte < 127) {
                out += static_cast<char>(byte);
            } else {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02X", byte);
                out += hex;
            }
        }
    }
    return out + "\"";
}

}  // namespace tessel
