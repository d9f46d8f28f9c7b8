// The signals that end a program wait while a statement runs and then reach
// the disposition the program had: each case runs in a child process that
// sets a disposition, sends itself signals inside a statement and reports
// through a pipe what ran when.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cobol/held_signals.h"

namespace {

using tessel::cobol::hold_ending_signals;
using tessel::cobol::StatementInProgress;

int report = -1;   // the pipe to the test

void say(const char* what) {
    ssize_t ignored = ::write(report, what, 1);
    (void)ignored;
}

void exiting_handler(int sig) {
    say(sig == SIGTERM ? "T" : "?");
    _exit(7);
}

void returning_handler(int sig) { say(sig == SIGHUP ? "H" : sig == SIGTERM ? "T" : "?"); }

void info_handler(int sig, siginfo_t* info, void*) {
    say(sig == SIGTERM && info != nullptr && info->si_signo == SIGTERM ? "I" : "?");
    _exit(8);
}

// A disposition that closes the files, as GnuCOBOL's does: a statement of
// its own inside it.
void closing_handler(int) {
    {
        StatementInProgress close;
        say("c");
    }
    _exit(9);
}

void set(int sig, void (*handler)(int)) {
    struct sigaction a {};
    a.sa_handler = handler;
    sigemptyset(&a.sa_mask);
    sigaction(sig, &a, nullptr);
}

struct Case {
    const char* name;
    void (*setup)();
    std::vector<int> sent;   // inside the statement
    std::string said;        // "s" when the statement ended, "e" at the end
    int status;              // exit status, 128 + signal when killed
};

// Runs one case in a child; what it said and how it ended.
std::pair<std::string, int> run_case(const Case& c) {
    int fds[2];
    if (pipe(fds) != 0) return {"pipe", -1};
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        report = fds[1];
        for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) signal(sig, SIG_DFL);
        c.setup();
        hold_ending_signals();
        {
            StatementInProgress statement;
            for (int sig : c.sent) kill(getpid(), sig);
            usleep(20000);   // the signals have arrived
            say("s");
        }
        say("e");
        _exit(0);
    }
    close(fds[1]);
    std::string said;
    char ch;
    while (read(fds[0], &ch, 1) == 1) said += ch;
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return {said, WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status)};
}

}  // namespace

TEST(HeldSignals, ASignalWaitsForTheStatementThenReachesTheProgramsDisposition) {
    const Case cases[] = {
        {"default action", [] {}, {SIGTERM}, "s", 128 + SIGTERM},
        {"default action of SIGINT", [] {}, {SIGINT}, "s", 128 + SIGINT},
        {"handler that exits", [] { set(SIGTERM, exiting_handler); }, {SIGTERM}, "sT", 7},
        {"handler with siginfo",
         [] {
             struct sigaction a {};
             a.sa_sigaction = info_handler;
             a.sa_flags = SA_SIGINFO;
             sigaction(SIGTERM, &a, nullptr);
         },
         {SIGTERM}, "sI", 8},
        {"handler that closes the files", [] { set(SIGHUP, closing_handler); }, {SIGHUP}, "sc", 9},
        {"two signals, handlers that return",
         [] {
             set(SIGHUP, returning_handler);
             set(SIGTERM, returning_handler);
         },
         {SIGTERM, SIGHUP}, "sHTe", 0},
        {"ignored", [] { signal(SIGTERM, SIG_IGN); }, {SIGTERM}, "se", 0},
        {"no signal", [] {}, {}, "se", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [said, status] = run_case(c);
        EXPECT_EQ(said, c.said);
        EXPECT_EQ(status, c.status);
    }
}

// A disposition the program sets after the first OPEN is taken over at the
// next one.
TEST(HeldSignals, ADispositionSetLaterIsTakenOverAtTheNextOpen) {
    const Case later = {"set after the first open",
                        [] {
                            hold_ending_signals();
                            set(SIGTERM, exiting_handler);
                        },
                        {SIGTERM}, "sT", 7};
    const auto [said, status] = run_case(later);
    EXPECT_EQ(said, later.said);
    EXPECT_EQ(status, later.status);
}
