// The steps that every unload takes, whatever form it writes the records in
// (sequential records, or fields through a copybook): what the header says
// of the records, the check of the count at the end, and the end of a run
// whose destination could not be written whole.
#pragma once

#include <cstdint>

#include "engine/indexed_file.h"

namespace tessel {

// Whether the file's records are scrambled (the fifth number of item -2).
bool unload_scrambled(FCB* fcb, bool& yes);

// The header's record count (item -4) as the last operation found it.
bool unload_record_count(FCB* fcb, unsigned long& count);

// The largest record size (item -1).
bool unload_max_record_size(FCB* fcb, int& size);

// After the records were read to the end: an index damaged so that the
// key's order ends early also reads as the end, so more than 2 records fewer
// than the header counts, before and after the reading (others may add or
// delete meanwhile), is reported ("expected N records, found M") and raises
// the exit status to 255.
void unload_check_count(FCB* fcb, const char* source, unsigned long counted_at_start, std::uint64_t found);

// Ends an unload whose destination could not be written whole (a full
// device, the file-size limit): the error and its reason, and a regular file
// cut short is removed (not a link or a device named for it), so that no
// partial copy passes for the records. Standard output is never removed.
[[noreturn]] void unload_output_failed(const char* dest, int reason, bool to_stdout);

}  // namespace tessel
