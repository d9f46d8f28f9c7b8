/*
 * Finds out whether COBOL programs can be compiled here, compiles them, and runs the results as
 * child processes. Both compile functions go through one helper that returns the program's path,
 * which the caller then hands to a run or start function. A plain run blocks until the program
 * ends or its time limit passes. A started program runs beside the test, which must pass the
 * returned process id to the wait function to collect its exit status.
 */
#include "cobol/cobol_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace testing_support {

namespace {

const std::string kPrograms = std::string(TESSU_SOURCE_DIR) + "/tests/cobol/programs";

bool on_path(const char* program) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    // The <= lets the last entry be tried, and start passes the size after it. For "/usr/bin:/bin"
    // (13 characters) start is 0, then 9, then 14, which ends the loop.
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

std::string cobol_unavailable() {
#ifdef TESSEL_COBOL_SANITIZED
    return "the sanitizer build does not build the COBOL file handler (a COBOL program cannot "
           "load a library built with AddressSanitizer): make test runs the COBOL programs";
#endif
    if (!on_path("cobc")) {
        return "GnuCOBOL's cobc is not installed: the COBOL programs are not compiled and run "
               "(scripts/setup.sh installs gnucobol3 and libcob4-dev)";
    }
    // TESSEL_COBC is fixed at build time, so a cobc installed after configuring passes the PATH
    // check above and is caught here.
    if (std::string(TESSEL_COBC).empty()) {
        return "the build found no cobc or libcob when it was configured: the file handler "
               "was not built (run cmake again after installing gnucobol3 and libcob4-dev)";
    }
    return "";
}

namespace {

// Compiles source into out (tessel-cobc, or plain cobc).
std::string compile_to(const TempDir& dir, const std::string& source, const std::string& out,
                       std::string* errors, bool plain) {
    // In the plain case env looks cobc up on the PATH set below, which has the same fallback as
    // on_path.
    std::vector<std::string> argv = {plain ? "/usr/bin/env" : TESSEL_COBC};
    if (plain) argv.push_back("cobc");
    for (const char* a : {"-x", "-free", "-I"}) argv.push_back(a);
    argv.push_back(kPrograms);
    argv.push_back("-o");
    argv.push_back(out);
    argv.push_back(source);
    RunOptions o;
    o.cwd = dir.path().string();
    o.env["PATH"] = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin";
    o.timeout_seconds = 240;
    RunResult r = run_program(argv, o);
    if (r.status != 0) {
        if (errors != nullptr) *errors = r.out + r.err;
        return "";
    }
    return out;
}

}  // namespace

std::string compile_cobol(const TempDir& dir, const std::string& name, std::string* errors,
                          bool plain) {
    return compile_to(dir, kPrograms + "/" + name + ".cob", dir.file(name), errors, plain);
}

std::string compile_cobol_source(const TempDir& dir, const std::string& source,
                                 const std::string& program, std::string* errors) {
    return compile_to(dir, source, dir.file(program), errors, false);
}

RunResult run_cobol(const TempDir& dir, const std::string& program,
                    const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& extra) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions o;
    o.cwd = dir.path().string();
    o.env = extra;
    o.timeout_seconds = 120;
    return run_program(argv, o);
}

int start_cobol(const TempDir& dir, const std::string& program,
                const std::vector<std::string>& args, const std::string& output) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    // These pointers point into the strings of argv, so argv must stay unchanged until execv; the
    // closing null ends the list.
    std::vector<char*> raw;
    for (std::string& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    const std::string cwd = dir.path().string();
    pid_t pid = fork();
    if (pid == 0) {
        // Opened before chdir, so a relative output path counts from the test's directory, while a
        // relative program path counts from dir.
        int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || chdir(cwd.c_str()) != 0) _exit(127);
        // Both streams share one file offset, so output and error text follow each other instead
        // of overwriting.
        dup2(fd, 1);
        dup2(fd, 2);
        // The program gets the signals that a test sends it, also when the
        // tests run where a shell ignores them (a job in the background).
        for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) signal(sig, SIG_DFL);
        execv(raw[0], raw.data());
        // Reached only when execv fails; _exit keeps the child from running the test process's
        // exit handlers or flushing its copied buffers.
        _exit(127);
    }
    return pid;
}

int wait_cobol(int pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) < 0) return -1;
    // A program ended by SIGKILL (9) gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

// Looks every 50 ms for existence only: the file may still be empty or half written when this
// returns true.
bool wait_for_file(const std::string& path, int seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (std::filesystem::exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

}  // namespace testing_support
