#include "cobol/held_signals.h"

#include <signal.h>

namespace tessel::cobol {

namespace {

constexpr int kEnding[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
constexpr int kSlots = 32;   // above every signal of kEnding

// The program's own disposition of each signal, in force behind ours.
struct sigaction program_action[kSlots];
volatile sig_atomic_t held[kSlots];
volatile sig_atomic_t any_held = 0;
volatile sig_atomic_t statements = 0;   // statements in progress (nested: a close from a disposition)

// Runs the program's disposition of sig, from within the holding handler.
void pass_on(int sig, siginfo_t* info, void* context) {
    const struct sigaction& action = program_action[sig];
    if (action.sa_flags & SA_SIGINFO) {
        if (action.sa_flags & SA_RESETHAND) ::signal(sig, SIG_DFL);
        action.sa_sigaction(sig, info, context);
        return;
    }
    if (action.sa_handler == SIG_IGN) return;
    if (action.sa_handler == SIG_DFL) {
        // The default action takes the signal once this handler returns
        // (the signal is blocked until then).
        ::signal(sig, SIG_DFL);
        ::raise(sig);
        return;
    }
    if (action.sa_flags & SA_RESETHAND) ::signal(sig, SIG_DFL);
    action.sa_handler(sig);
}

void on_ending_signal(int sig, siginfo_t* info, void* context) {
    if (sig <= 0 || sig >= kSlots) return;
    if (statements > 0) {
        held[sig] = 1;
        any_held = 1;
        return;
    }
    pass_on(sig, info, context);
}

bool ours(const struct sigaction& a) {
    return (a.sa_flags & SA_SIGINFO) && a.sa_sigaction == on_ending_signal;
}

}  // namespace

void hold_ending_signals() {
    for (int sig : kEnding) {
        struct sigaction current {};
        if (::sigaction(sig, nullptr, &current) != 0 || ours(current)) continue;
        if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN) continue;
        // The signal cannot reach this handler now (ours is not installed
        // for it), so its program action may be changed.
        program_action[sig] = current;
        struct sigaction action {};
        action.sa_sigaction = on_ending_signal;
        action.sa_mask = current.sa_mask;
        // Restarted: an engine call waiting in a system call (a lock, a
        // read) goes on when a signal is held.
        action.sa_flags = SA_SIGINFO | SA_RESTART | (current.sa_flags & (SA_ONSTACK | SA_NODEFER));
        ::sigaction(sig, &action, nullptr);
    }
}

StatementInProgress::StatementInProgress() { statements = statements + 1; }

StatementInProgress::~StatementInProgress() {
    statements = statements - 1;
    if (statements > 0 || !any_held) return;
    any_held = 0;
    for (int sig : kEnding) {
        if (!held[sig]) continue;
        held[sig] = 0;
        ::raise(sig);   // through the holding handler, now passing it on
    }
}

}  // namespace tessel::cobol
