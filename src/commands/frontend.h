// The front end's services for commands: process-wide exit status and
// interrupt state, the single exit path and the usage text. The entry point
// and command dispatch that sit above the commands are in cli/entry.h.
#pragma once

namespace tessel {

extern int exit_status;
extern volatile int interrupt_state;   // -1 not caught, 0 caught/none pending, 1 pending

[[noreturn]] void finish(int code);
[[noreturn]] void usage();
[[noreturn]] void out_of_memory();

// Raises exit_status to code; it is never lowered.
void raise_exit_status(int code);

}  // namespace tessel
