// Byte order of file fields, in one place.
//
// Versions 3 and 4 of the indexed file format, the message catalog and the
// spool volumes store integers most significant byte first; the version-2
// header is a little-endian record. File addresses are six bytes: a 32-bit
// offset followed by a 16-bit segment number (big-endian in versions 3/4).
// Nothing else in the program shifts and masks file bytes.
#pragma once

#include <cstdint>

namespace tessel {

inline std::uint16_t get_be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t get_be24(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
}
inline std::uint32_t get_be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
           (std::uint32_t{p[2]} << 8) | p[3];
}
inline void put_be16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
inline void put_be24(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 16);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v);
}
inline void put_be32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

inline std::uint16_t get_le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t get_le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) |
           (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}
inline void put_le16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put_le32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

// A file or record address: 32-bit byte offset within a segment and the
// segment number. (0, 0) means none.
struct FileAddress {
    std::uint32_t offset = 0;
    std::uint16_t segment = 0;
    bool none() const { return offset == 0 && segment == 0; }
    friend bool operator==(const FileAddress&, const FileAddress&) = default;
};

// Six-byte big-endian address: offset (4 bytes), then segment (2 bytes).
inline FileAddress get_address(const std::uint8_t* p) {
    return FileAddress{get_be32(p), get_be16(p + 4)};
}
inline void put_address(std::uint8_t* p, FileAddress a) {
    put_be32(p, a.offset);
    put_be16(p + 4, a.segment);
}

}  // namespace tessel
