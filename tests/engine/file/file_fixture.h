// Helpers for engine tests on real files: making files, reading and patching
// their bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "harness/temp_dir.h"

namespace tessel::testing {

using Bytes = std::vector<std::uint8_t>;

Bytes file_bytes(const std::string& path);
void write_bytes(const std::string& path, const Bytes& bytes);
// Overwrites bytes at offset (the file grows when needed).
void patch(const std::string& path, std::size_t offset, const Bytes& bytes);
void append(const std::string& path, const Bytes& bytes);
Bytes slice(const Bytes& b, std::size_t offset, std::size_t n);
bool exists(const std::string& path);

}  // namespace tessel::testing
