// Program entry, process-wide exit status and interrupt state, the single
// exit path and the usage text.
#pragma once

namespace tessel {

extern int exit_status;
extern volatile int interrupt_state;   // -1 not caught, 0 caught/none pending, 1 pending
extern const char* program_path;

// Runs the program; never returns normally (ends through finish).
int tessu_main(int argc, char** argv);

[[noreturn]] void finish(int code);
[[noreturn]] void usage();
[[noreturn]] void out_of_memory();
void print_version();

// Raises exit_status to code; it is never lowered.
void raise_exit_status(int code);

// Installs the interrupt handler: with interrupt_state -1 an interrupt writes
// message 334 and ends the process with status 1 at once; otherwise it sets
// interrupt_state to 1 for the command that polls it.
void install_interrupt_handler();

}  // namespace tessel
