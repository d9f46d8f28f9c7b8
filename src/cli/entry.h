// Program entry: the program path, command dispatch, the version text and the
// interrupt handler. The exit status, exit path and usage text that commands
// use are in commands/frontend.h.
#pragma once

namespace tessel {

extern const char* program_path;

// Runs the program; never returns normally (ends through finish).
int tessu_main(int argc, char** argv);

void print_version();

// A command entry point: it receives the arguments after the command word.
using Command = void (*)(int count, char** args);

// The command that a command word (the dash included) selects by its second
// character ('c' also by its third), or nullptr when it selects none. The
// version command, which takes no arguments, is selected as run_version.
Command select_command(const char* word);
void run_version(int count, char** args);

// Installs the interrupt handler: with interrupt_state -1 an interrupt writes
// message 334 and ends the process with status 1 at once; otherwise it sets
// interrupt_state to 1 for the command that polls it. SIGHUP and SIGTERM
// go to the same handler, which sets interrupt_state only while a command
// has termination_caught set; otherwise they end the process as without it.
void install_interrupt_handler();

}  // namespace tessel
