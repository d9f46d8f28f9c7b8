// Record scrambling: a position-dependent byte shift over the stored bytes of
// a record. The step constant is fixed for every file and record:
// kScrambleStep = 0x9E3779B9 (only its low byte, 0xB9, affects the result;
// being odd, it walks through all 256 shift values before repeating).
#include <cstddef>
#include <cstdint>

#include "engine/index/compress.h"

namespace tessel {

void scramble(std::uint8_t* bytes, std::size_t length, std::uint32_t seed) {
    std::uint32_t shift = seed;
    for (std::size_t i = 0; i < length; ++i, shift += kScrambleStep)
        bytes[i] = static_cast<std::uint8_t>(bytes[i] + (shift & 0xFF));
}

void unscramble(std::uint8_t* bytes, std::size_t length, std::uint32_t seed) {
    std::uint32_t shift = seed;
    for (std::size_t i = 0; i < length; ++i, shift += kScrambleStep)
        bytes[i] = static_cast<std::uint8_t>(bytes[i] - (shift & 0xFF));
}

}  // namespace tessel
