// The front end's services for commands: process-wide exit status and
// interrupt state, the single exit path and the usage text. The entry point
// and command dispatch that sit above the commands are in cli/entry.h.
#pragma once

#include <cstdio>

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
// The whole usage text on standard error, status 255: for a command word
// that names no command.
[[noreturn]] void usage();
// The usage text on `stream` (standard output for --help).
void print_usage(std::FILE* stream);

// The command being run, for its usage errors: its word as the usage text
// writes it ("-unload") and the catalog number of its usage line (335 to
// 345). Set by the entry point before the command runs.
void set_usage_command(const char* word, int usage_line);

// Usage errors of the command being run: the error on standard error,
// with the program's name and the command's word, then the command's own
// usage line ("usage: tessu -unload [-(b|t)jv] [-c copybook] source-file dest-file");
// status 255.
//   unknown_option    "tessu: -unload: unknown option -z"
//   options_conflict  "tessu: -load: -b and -t cannot be used together"
//   missing_names     "tessu: -load needs a source and a destination"
//                     (what: the texts of kNeeds... in frontend.cpp)
//   too_many_names    "tessu: -tree: too many file names"
[[noreturn]] void unknown_option(char letter, char sign = '-');
[[noreturn]] void options_conflict(char first, char second);
enum class Needs { source_and_destination, file, list_and_directory };
[[noreturn]] void missing_names(Needs what);
[[noreturn]] void too_many_names();
[[noreturn]] void out_of_memory();
// The exit path of a command that stopped for interrupt_signal once its
// files are closed: for an interrupt the abort message and status 1; for
// SIGHUP and SIGTERM the program ends by that signal, as it would have at
// once.
[[noreturn]] void finish_interrupted();
// Ends the catching that a command began with termination_caught = 1 and
// interrupt_state = 0, and tells whether an interrupt came meanwhile. The
// signals are held while the state is read and reset, so that none is lost
// between the two: one that comes after finds the state not caught and takes
// its own action at once. When one came, the state stays as it is (a
// further signal is only noted) until the caller, its files settled, calls
// finish_interrupted.
bool stop_catching_interrupts();

// Raises exit_status to code; it is never lowered.
void raise_exit_status(int code);

}  // namespace tessel
