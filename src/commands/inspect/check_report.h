// check -j: the check of one file with its report lines caught, written as
// one JSON object on one line of standard output (for monitoring scripts):
//
//   {"name":"ORDERS","version":4,"records":2250,"user_count":0,
//    "level":"records","status":3,"result":"broken","broken_code":4,
//    "findings":["ORDERS: File broken (code 4)"]}
//
// status is the exit status this file alone gives (0 sound, 1 locked by
// another process, 2 user count not 0, 3 broken or not readable); result
// says the same in words, or "not checked" for a name that is no indexed
// file (which the check passes over in silence; a data file whose header is
// lost while its index segment is there is "broken"). findings are the lines
// the check wrote, on either stream, in the order of each stream.
#pragma once

#include <string>

namespace tessel {

using CheckOne = void (*)(const char* name, int level, int key);

// The digest of check -h for the file check_json runs: set by the check,
// written as "records_sha256" and cleared by check_json.
extern std::string check_records_sha256;

void check_json(const char* name, int level, int key, CheckOne check);

}  // namespace tessel
