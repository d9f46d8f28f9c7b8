/*
 * Runs programs as child processes, either to completion with their output collected or in the
 * background with their output sent to files. run_tessu puts the binary's path before the
 * arguments and leaves the rest to run_program, which feeds standard input and drains both output
 * pipes in one poll loop until they end or the deadline passes. start_tessu returns as soon as it
 * has forked, and its pid goes to wait_tessu for the exit status. Both ways report death by a
 * signal as 128 plus the signal number.
 */
#include "harness/run_tessu.h"

#include <fcntl.h>
#include <poll.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <stdexcept>

#include "harness/temp_dir.h"

namespace testing_support {

std::string tessu_binary() { return TESSU_BINARY; }

RunResult run_tessu(const std::vector<std::string>& args, const RunOptions& options) {
    std::vector<std::string> argv = {tessu_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, options);
}

// The child inherits the caller's environment except for Q_MESSAGE, unlike run_program's, which
// gets a fresh one. With input null it reads /dev/null; otherwise the caller receives the pipe's
// write end and must close it before the child can see end of input.
int start_tessu(const std::vector<std::string>& args, const std::string& cwd, const std::string& out,
                const std::string& err, int* input) {
    std::vector<std::string> argv_strings = {tessu_binary()};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    int in_pipe[2] = {-1, -1};
    if (input != nullptr && pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid == 0) {
        const int in = input != nullptr ? in_pipe[0] : open("/dev/null", O_RDONLY);
        // Opened before the chdir, so relative output paths count from the caller's directory, not
        // from cwd.
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || o < 0 || e < 0 || chdir(cwd.c_str()) != 0) _exit(126);
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        // Ignored signals stay ignored across exec; the reset lets a test end the child with them.
        for (int sig : {SIGHUP, SIGINT, SIGTERM}) signal(sig, SIG_DFL);
        setenv("Q_MESSAGE", "/nonexistent/catalog.msg", 1);
        std::vector<char*> argv;
        for (auto& a : argv_strings) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // _exit skips the exit handlers and stdio buffers copied from the parent, which would
        // otherwise run or be flushed twice.
        _exit(127);
    }
    if (input != nullptr) {
        close(in_pipe[0]);
        *input = in_pipe[1];
    }
    return pid;
}

// Gives -1 when waitpid fails, as for a pid already waited for. A child ended by SIGTERM (15)
// gives 143.
int wait_tessu(int pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// No PATH search takes place: the first argument must be a path, and a relative one is resolved
// after the change to cwd.
RunResult run_program(const std::vector<std::string>& program_argv, const RunOptions& options) {
    std::vector<std::string> argv_strings = program_argv;   // execve wants char*
    std::unique_ptr<TempDir> scratch;
    std::string cwd = options.cwd;
    if (cwd.empty()) {
        // Held until the function returns, so the directory outlives the child.
        scratch = std::make_unique<TempDir>();
        cwd = scratch->path().string();
    }

    std::map<std::string, std::string> env = {
        {"PATH", "/usr/bin:/bin"}, {"HOME", cwd}, {"Q_MESSAGE", "/nonexistent/catalog.msg"}};
    // Applied last, so a test can replace any of the defaults, PATH and HOME included.
    for (const auto& [k, v] : options.env) env[k] = v;
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);

    int in_pipe[2], out_pipe[2], err_pipe[2];
    // Close-on-exec drops the child's spare pipe ends; dup2's copies on 0 to 2 stay open. A
    // leftover write end of its own input would keep the child from ever seeing end of file.
    if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC))
        throw std::runtime_error("pipe failed");

    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        if (chdir(cwd.c_str()) != 0) _exit(126);
        // Groups go first: after setuid the process may no longer have the right to change them.
        if (options.uid >= 0 && (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(options.uid)) != 0 ||
                                 setuid(static_cast<uid_t>(options.uid)) != 0))
            _exit(126);
        std::vector<char*> argv, envp;
        for (auto& s : argv_strings) argv.push_back(s.data());
        argv.push_back(nullptr);
        for (auto& s : env_strings) envp.push_back(s.data());
        envp.push_back(nullptr);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(in_pipe[0]);
    // While the parent held these write ends, its reads would never reach end of file.
    close(out_pipe[1]);
    close(err_pipe[1]);
    // Writing to a child that has stopped reading then fails with EPIPE instead of killing the
    // test process.
    signal(SIGPIPE, SIG_IGN);

    RunResult result;
    std::size_t written = 0;
    int in_fd = in_pipe[1];
    if (options.input.empty() && options.close_stdin) {
        close(in_fd);
        in_fd = -1;
    }
    int out_fd = out_pipe[0], err_fd = err_pipe[0];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
    // Ends on end of file of both outputs, not on the child's exit, so a descendant that keeps
    // them open prolongs the loop up to the deadline.
    while (out_fd >= 0 || err_fd >= 0) {
        pollfd fds[3];
        int n = 0;
        if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
        if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
        if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        deadline - std::chrono::steady_clock::now())
                                        .count());
        if (left <= 0) {
            // The wait below then reports 137, 128 plus SIGKILL's 9, and the output read so far is
            // kept.
            kill(pid, SIGKILL);
            break;
        }
        if (poll(fds, n, left) < 0 && errno != EINTR) break;
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents) continue;
            if (fds[i].fd == in_fd) {
                ssize_t w = write(in_fd, options.input.data() + written, options.input.size() - written);
                if (w > 0) written += static_cast<std::size_t>(w);
                if (w < 0 || written == options.input.size()) {
                    // Without close_stdin the descriptor is only dropped from the poll set and
                    // stays open, so the child sees no end of input.
                    if (options.close_stdin || w < 0) close(in_fd);
                    in_fd = -1;
                }
                continue;
            }
            char buf[65536];
            // A hang-up also lands here: what is left in the pipe is read first, then 0 closes
            // this side.
            ssize_t r = read(fds[i].fd, buf, sizeof buf);
            std::string& sink = fds[i].fd == out_fd ? result.out : result.err;
            if (r > 0) {
                sink.append(buf, static_cast<std::size_t>(r));
            } else {
                close(fds[i].fd);
                (fds[i].fd == out_fd ? out_fd : err_fd) = -1;
            }
        }
    }
    if (in_fd >= 0) close(in_fd);
    if (out_fd >= 0) close(out_fd);
    if (err_fd >= 0) close(err_fd);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
    else if (WIFSIGNALED(wstatus)) result.status = 128 + WTERMSIG(wstatus);
    return result;
}

}  // namespace testing_support
