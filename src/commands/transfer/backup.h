// The copy of one moment of an indexed file that the backup command makes,
// for other commands (check beside running programs).
#pragma once

namespace tessel {

// Copies the indexed file `source` as it was at one moment into the new
// indexed file `copy` (which must not exist), as `tessu -backup source copy`
// does but without its line of report, in a child process. Returns 1 when
// the copy is complete; 0 after the reasons were written on standard error.
int snapshot_copy(const char* source, const char* copy);

}  // namespace tessel
