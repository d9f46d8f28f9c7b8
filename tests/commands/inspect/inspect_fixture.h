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

namespace tessel::testing {

// Makes the bundled example's files in `dir` with `tessu -gen` from the
// example's parameter list (CUSTOMER has the example's collating table:
// letters, then digits, then every other byte, the zero byte included), and
// writes the given 120-byte records into CUSTOMER: an 8-byte number at 0,
// a 30-byte name at 8.
void make_example_customers(const std::string& dir, const std::vector<std::string>& records);

// A CUSTOMER record: the number and the name, padded with spaces.
std::string customer(const std::string& number, const std::string& name);

}  // namespace tessel::testing
