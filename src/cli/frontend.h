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

}  // namespace tessel
