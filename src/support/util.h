// Small shared routines: unsigned byte comparison, backward copy, path base
// names, the version text, decimal digit-string counters, configuration
// variables and writing to standard error.
#pragma once

#include <cstddef>

namespace tessel {

// Compares n bytes as unsigned values: 0 when equal, -1 when a's first
// differing byte is smaller, 1 when larger. n == 0 gives 0.
int mem_compare(const void* a, const void* b, std::size_t n);

// Copies n bytes from the last byte to the first, so that moving data to a
// higher address within one buffer is safe.
void copy_backward(void* destination, const void* source, std::size_t n);

// The part of path after its last '/', '\\' or ':'; the whole path when it
// has none; nullptr for nullptr. Points into path.
const char* base_name(const char* path);

// "release" or "release suffix" (suffix not empty). Kept in one static
// buffer that the next call overwrites.
const char* version_string(const char* release, const char* suffix);

// Adds the width ASCII digits of source to the width ASCII digits of
// destination in place; a carry out of the leftmost digit is lost.
// Characters that are not digits count as 0.
void add_decimal(char* destination, const char* source, int width);

// The value of the environment variable name, or nullptr when it is not set.
const char* get_config(const char* name);

// printf-style output to standard error. Never pass a catalog text as the
// format: use msg_fmt (support/messages.h) to pick a safe one.
void eprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes text unchanged to standard error, without adding a line end.
void eputs(const char* text);

}  // namespace tessel
