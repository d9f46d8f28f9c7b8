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

// Path of the built tessu binary.
std::string tessu_binary();

}  // namespace testing_support
