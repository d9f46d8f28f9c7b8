// The JSON report of the commands that make, fill, copy or change files
// (load, unload, rebuild, convert, gen, zero, size) with -j: one object per
// file, on one line, once the command is done with that file. Its fields
// are described by schema/command-report.schema.json:
//
//   command          the command word without its dash ("load")
//   name             the file (for load and unload: the indexed file)
//   status           the exit status this file gave (0, 1, 2 or 255)
//   result           "done" (status 0) or "failed" (any other status)
//   records_read     records taken from the source, null when not counted
//   records_written  records stored in the destination
//   records_refused  records the destination refused
//   records_lost     records seen but neither stored nor kept elsewhere
//   seconds          the time taken for this file
//   files_made       files this run made that are there after it
//   files_kept       files left as they were that the run would have
//                    replaced, and copies kept beside them
//
// A command that ends early (finish) still writes the object of the file it
// was working on, with the status it ends with.
#pragma once

#include <cstdio>
#include <string>

namespace tessel {

// Turns the report on for `command`, written to `out`.
void command_json_enable(const char* command, std::FILE* out = stdout);
bool command_json_enabled();
// Sends the report to another stream (unload to standard output).
void command_json_stream(std::FILE* out);

// Starts the object of one file: the clock, and a status of its own (the
// exit status is raised again by it at the end).
void command_json_begin(const std::string& name);
bool command_json_open();
// Counts; a negative count is written as null.
void command_json_counts(long long read, long long written, long long refused, long long lost);
void command_json_made(const std::string& name);
void command_json_kept(const std::string& name);
// A further whole-number field (size: "size", "records", ...).
void command_json_number(const char* field, long long value);
// Writes the object with the status the file gave.
void command_json_end();

}  // namespace tessel
