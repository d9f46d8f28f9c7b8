// Texts of what the check of a key description against the index and the
// records found (engine/verify/description_check.h): check -f and rebuild
// report them alike, on standard error.
#pragma once

namespace tessel {

// Writes the line of one finding: "<name>: key 1 allows no duplicates by
// its description; ...".
void report_description_finding(const char* name, int key, int fault, int described, int found, int segment);

// The records on disk are of other sizes than the description's.
void report_record_sizes(const char* name, int low, int high, int min_record, int max_record);

}  // namespace tessel
