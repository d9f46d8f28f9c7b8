// Files for the inspection command tests, made in the test process.
#pragma once

#include <string>

namespace tessel::testing {

// Makes an indexed file of `version`; fails the test when make fails.
void make_file(const std::string& path, int version, const char* physical, const char* logical,
               const char* keys, const char* comment = nullptr);

}  // namespace tessel::testing
