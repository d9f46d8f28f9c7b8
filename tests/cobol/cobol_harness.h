// Compiles the COBOL programs of tests/cobol/programs with tessel-cobc and
// runs them. Where GnuCOBOL's cobc is not installed (or the handler was not
// built), the tests that need it are skipped with a message saying so.
#pragma once

#include <map>
#include <string>

#include "harness/run_tessu.h"
#include "harness/temp_dir.h"

namespace testing_support {

// Empty when the programs can be compiled here, else the reason why not.
std::string cobol_unavailable();

// Compiles programs/<name>.cob into dir/<name> with tessel-cobc (plain cobc
// when plain is set: GnuCOBOL's own indexed files). Returns the program's
// path, or "" after a failed compile (with cobc's messages in *errors).
std::string compile_cobol(const TempDir& dir, const std::string& name, std::string* errors,
                          bool plain = false);

// Compiles the COBOL source file at source (a program a test wrote) into
// dir/<program> with tessel-cobc, as compile_cobol does.
std::string compile_cobol_source(const TempDir& dir, const std::string& source,
                                 const std::string& program, std::string* errors);

// Runs a compiled program with args in dir, the environment extra added.
RunResult run_cobol(const TempDir& dir, const std::string& program,
                    const std::vector<std::string>& args = {},
                    const std::map<std::string, std::string>& extra = {});

// Starts a compiled program in dir without waiting for it; its standard
// output and error go to the file output; it takes SIGHUP, SIGINT, SIGQUIT
// and SIGTERM as a program started from a terminal does. Returns the process id.
int start_cobol(const TempDir& dir, const std::string& program,
                const std::vector<std::string>& args, const std::string& output);
// Waits for a started program; its exit status, 128 + signal when killed.
int wait_cobol(int pid);
// Waits up to seconds for the file path to exist.
bool wait_for_file(const std::string& path, int seconds);

}  // namespace testing_support

// Skips the test when the COBOL programs cannot be compiled here.
#define REQUIRE_COBOL()                                                   \
    do {                                                                  \
        const std::string why_not = testing_support::cobol_unavailable(); \
        if (!why_not.empty()) GTEST_SKIP() << why_not;                    \
    } while (0)
