// Builds message catalog files for tests, byte by byte:
//
//   0  magic 51 54 01 6D    4  version 01 05
//   6 * (N + 1)  entry of message N: offset (4, big-endian), count (2)
//   strings: stored text (escapes as in the file) ended by a zero byte
//
// Numbers from 1 to the highest one added get an entry; those not added are
// marked missing (offset FF FF FF FF).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

class CatalogWriter {
public:
    // Message number with its strings in stored form (escapes not decoded);
    // count is the entry's string count (-1: the number of strings).
    CatalogWriter& add(int number, std::vector<std::string> stored, int count = -1);
    // An entry with the given raw offset and count; nothing is stored.
    CatalogWriter& entry(int number, std::uint32_t offset, std::uint16_t count);
    // Raw bytes appended after the strings (for strings without a zero byte).
    CatalogWriter& tail(std::string bytes);
    CatalogWriter& magic(std::uint32_t value);
    CatalogWriter& version(std::uint16_t value);

    std::string bytes() const;
    void write(const std::string& path) const;

private:
    struct Message {
        int number;
        std::vector<std::string> stored;
        int count;
        bool raw;
        std::uint32_t offset;
    };
    std::vector<Message> messages_;
    std::string tail_;
    std::uint32_t magic_ = 0x5154016D;
    std::uint16_t version_ = 0x0105;
};

// The stored form of text: line feed, tab and double quote as \n, \t, \",
// control bytes as \0ab.
std::string catalog_escape(const std::string& text);

}  // namespace testing_support
