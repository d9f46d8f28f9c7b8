// Runs the real tessu binary as a child process and captures what it does.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace testing_support {

struct RunResult {
    std::string out;   // standard output
    std::string err;   // standard error
    int status = -1;   // exit status; 128 + signal when killed by a signal
};

struct RunOptions {
    std::string cwd;                              // working directory ("" = a fresh temp dir)
    std::map<std::string, std::string> env;       // added to a minimal environment
    std::string input;                            // standard input
    bool close_stdin = true;                      // EOF after input
    int timeout_seconds = 60;
    int uid = -1;                                 // >= 0: run as this user and group (needs root)
};

// Runs `tessu args...`. The child's environment holds PATH, HOME and
// Q_MESSAGE=/nonexistent (no catalog) unless options.env overrides them.
RunResult run_tessu(const std::vector<std::string>& args, const RunOptions& options = {});

// Runs any program the same way: argv[0] is its path (no PATH search; use
// /usr/bin/env to search the child's PATH).
RunResult run_program(const std::vector<std::string>& argv, const RunOptions& options = {});

// Starts `tessu args...` in cwd without waiting for it, with its standard
// output and error going to the files out and err, standard input empty,
// Q_MESSAGE=/nonexistent/catalog.msg and SIGHUP, SIGINT and SIGTERM in their
// default state (as from a terminal, also when the tests run as a job in
// the background). Returns the process id; wait_tessu waits for it and gives
// its exit status, 128 + signal when a signal ended it.
// With input set, standard input is a pipe instead, and *input its write
// end (the caller closes it): the run can be made to wait for an answer.
int start_tessu(const std::vector<std::string>& args, const std::string& cwd, const std::string& out,
                const std::string& err, int* input = nullptr);
int wait_tessu(int pid);

// Path of the built tessu binary.
std::string tessu_binary();

}  // namespace testing_support
