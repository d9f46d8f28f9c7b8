#include "cli/config.h"

#include <cctype>
#include <cstdint>

#include "engine/format/engine_switches.h"
#include "support/util.h"

namespace tessel {

std::int16_t config_buffers = -1;
std::int16_t config_max_files = kDefaultMaxFiles;

namespace {

// The leading decimal number of text (blanks and a sign allowed before the
// digits; no digits gives 0), held within lowest..highest instead of
// overflowing.
long long leading_number(const char* text, long long lowest, long long highest) {
    const char* p = text;
    while (*p == ' ' || *p == '\t') ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    long long value = 0;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
        if (value < 100000000000LL) value = value * 10 + (*p - '0');
        ++p;
    }
    if (negative) value = -value;
    if (value < lowest) return lowest;
    if (value > highest) return highest;
    return value;
}

}  // namespace

void read_configuration() {
    if (const char* v = get_config("T_BUFFERS")) {
        // A negative count means the engine's default, as when not set.
        long long n = leading_number(v, -1, kMaxBuffers);
        config_buffers = static_cast<std::int16_t>(n);
    }
    if (const char* v = get_config("T_SEG_SIZE")) {
        ix_seg_size = static_cast<std::int32_t>(leading_number(v, INT32_MIN, INT32_MAX));
    }
    if (const char* v = get_config("MAX_FILES")) {
        // No lower bound but the empty table.
        config_max_files = static_cast<std::int16_t>(leading_number(v, 0, INT16_MAX));
    }
}

}  // namespace tessel
