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

// A command entry point: it receives the arguments after the command word.
using Command = void (*)(int count, char** args);

// The command that a command word (the dash included) selects by its second
// character ('c' also by its third), or nullptr when it selects none. The
// version command, which takes no arguments, is selected as run_version.
Command select_command(const char* word);
void run_version(int count, char** args);

// Raises exit_status to code; it is never lowered.
void raise_exit_status(int code);

// Installs the interrupt handler: with interrupt_state -1 an interrupt writes
// message 334 and ends the process with status 1 at once; otherwise it sets
// interrupt_state to 1 for the command that polls it.
void install_interrupt_handler();

}  // namespace tessel
