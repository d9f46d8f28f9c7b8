/*
 * Whole files pass through memory as byte vectors: patch and append read the complete file, change
 * the copy and write all of it back.
 */
#include "engine/file/file_fixture.h"

#include <filesystem>
#include <fstream>

namespace tessel::testing {

Bytes file_bytes(const std::string& path) {
    std::string s = testing_support::read_file(path);
    return Bytes(s.begin(), s.end());
}

void write_bytes(const std::string& path, const Bytes& bytes) {
    testing_support::write_file(path, std::string(bytes.begin(), bytes.end()));
}

void patch(const std::string& path, std::size_t offset, const Bytes& bytes) {
    Bytes all = file_bytes(path);
    // The gap up to offset is filled with zeros: patching 2 bytes at 577 of a 512-byte file gives
    // 579 bytes.
    if (all.size() < offset + bytes.size()) all.resize(offset + bytes.size(), 0);
    std::copy(bytes.begin(), bytes.end(), all.begin() + static_cast<long>(offset));
    write_bytes(path, all);
}

void append(const std::string& path, const Bytes& bytes) {
    Bytes all = file_bytes(path);
    all.insert(all.end(), bytes.begin(), bytes.end());
    write_bytes(path, all);
}

Bytes slice(const Bytes& b, std::size_t offset, std::size_t n) {
    if (offset >= b.size()) return {};
    // The check above keeps this subtraction from wrapping; a slice that runs past the end comes
    // back shorter.
    n = std::min(n, b.size() - offset);
    return Bytes(b.begin() + static_cast<long>(offset), b.begin() + static_cast<long>(offset + n));
}

bool exists(const std::string& path) { return std::filesystem::exists(path); }

}  // namespace tessel::testing
