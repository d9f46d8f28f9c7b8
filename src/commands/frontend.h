// The front end's services for commands: process-wide exit status and
// interrupt state, the single exit path and the usage text. The entry point
// and command dispatch that sit above the commands are in cli/entry.h.
#pragma once

namespace tessel {

extern int exit_status;
extern volatile int interrupt_state;   // -1 not caught, 0 caught/none pending, 1 pending
// Set by a command that writes into a file in place (load): while it
// catches interrupts it catches SIGHUP and SIGTERM the same way, so that it
// can stop between two records and close the file whole. Otherwise those
// signals end the program as they always did.
extern volatile int termination_caught;
// The signal that made interrupt_state 1 (SIGINT for Ctrl-C).
extern volatile int interrupt_signal;

[[noreturn]] void finish(int code);
[[noreturn]] void usage();
[[noreturn]] void out_of_memory();
// The exit path of a command that stopped for interrupt_signal once its
// files are closed: for an interrupt the abort message and status 1; for
// SIGHUP and SIGTERM the program ends by that signal, as it would have at
// once.
[[noreturn]] void finish_interrupted();

// Raises exit_status to code; it is never lowered.
void raise_exit_status(int code);

}  // namespace tessel
