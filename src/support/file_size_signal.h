// A write past the process's file-size limit (ulimit -f) raises SIGXFSZ,
// whose default action ends the process on the spot: files half written,
// still counted in use, copies left behind, no word said. Ignored, the
// write fails with EFBIG instead, which the engine reports as it reports a
// full device ("File too large"), so that the caller cleans up and says so.
#pragma once

namespace tessel {

// Sets SIGXFSZ to be ignored when its action is still the default; a
// handler or disposition the program set itself is left alone.
void ignore_file_size_signal();

}  // namespace tessel
