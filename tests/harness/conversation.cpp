/*
 * Forks a child that runs a given function with its standard input and standard error on pipes,
 * then plays a list of expected texts and answers against it. One deadline, set after the fork,
 * covers the whole exchange and the wait for the child's end. The error text gathers in one
 * string, which the step searches and the final drain share. A failed step still passes through
 * kill, drain and waitpid, so the child is reaped before the result is returned.
 */
#include "harness/conversation.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace testing_support {

namespace {

using Clock = std::chrono::steady_clock;

// Reads what the child wrote until `until` says enough or the deadline
// passes. Returns false at the deadline; sets fd to -1 at end of file.
bool read_until(int& fd, std::string& err, Clock::time_point deadline,
                const std::function<bool()>& until) {
    // The condition is tested before end of file, so text that arrived in the last chunk still
    // counts.
    while (!until()) {
        if (fd < 0) return true;
        // The cast drops fractions: 0.7 ms left becomes 0 and counts as expired. A negative value
        // must not reach poll, which would then wait without limit.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        char chunk[4096];
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            ::close(fd);
            fd = -1;
        } else {
            err.append(chunk, static_cast<std::size_t>(got));
        }
    }
    return true;
}

}  // namespace

Conversation converse(const std::function<int()>& body, const std::vector<Step>& steps,
                      int timeout_seconds) {
    int in_pipe[2], err_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    // Output still buffered here would be copied by fork and written a second time by the child's
    // own flush.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::dup2(in_pipe[0], 0);
        ::dup2(err_pipe[1], 2);
        const int rc = body();
        std::fflush(nullptr);
        ::_exit(rc);
    }
    ::close(in_pipe[0]);
    ::close(err_pipe[1]);
    ::signal(SIGPIPE, SIG_IGN);

    Conversation result;
    int err_fd = err_pipe[0];
    int in_fd = in_pipe[1];
    const auto deadline = Clock::now() + std::chrono::seconds(timeout_seconds);
    std::size_t seen = 0;   // the next step's text is looked for from here on
    for (std::size_t i = 0; i < steps.size() && result.failure.empty(); ++i) {
        const Step& step = steps[i];
        std::size_t at = std::string::npos;
        const bool in_time = read_until(err_fd, result.err, deadline, [&] {
            at = result.err.find(step.wait_for, seen);
            return at != std::string::npos;
        });
        if (at == std::string::npos) {
            result.failure = "step " + std::to_string(i + 1) + ": \"" + step.wait_for + "\" " +
                             (in_time ? "never came (the child ended)" : "did not come in time");
            break;
        }
        // If the text "Name?" is found at 4, seen becomes 9, so a later step waiting for the same
        // text needs a second prompt.
        seen = at + step.wait_for.size();
        if (step.act) step.act();
        const std::string line = step.answer + "\n";
        if (::write(in_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            result.failure = "step " + std::to_string(i + 1) + ": the answer could not be typed";
    }
    ::close(in_fd);
    if (!result.failure.empty()) ::kill(pid, SIGKILL);
    // This condition is never true, so the call reads on to end of file or the deadline, and false
    // can only mean the deadline.
    if (!read_until(err_fd, result.err, deadline, [] { return false; })) {
        ::kill(pid, SIGKILL);
        if (result.failure.empty()) result.failure = "the child did not end in time";
    }
    if (err_fd >= 0) ::close(err_fd);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by SIGKILL (9) gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

}  // namespace testing_support
