// Files for the inspection command tests, made in the test process.
#pragma once

#include <string>
#include <vector>

namespace tessel::testing {

// Makes an indexed file of `version`; fails the test when make fails.
void make_file(const std::string& path, int version, const char* physical, const char* logical,
               const char* keys, const char* comment = nullptr);

}  // namespace tessel::testing

namespace tessel::testing {

// Opens `path` for input-output, writes each record (its own length) and
// closes it; fails the test when an operation fails.
void write_records(const std::string& path, const std::vector<std::string>& records);

}  // namespace tessel::testing
