// Exit status, interrupt state, the single exit path and the usage text.
#include "commands/frontend.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "engine/format/engine.h"
#include "support/messages.h"
#include "support/util.h"

namespace tessel {

int exit_status = 0;
volatile int interrupt_state = -1;
volatile int termination_caught = 0;
volatile int interrupt_signal = 0;

namespace {

struct UsageLine {
    int number;
    const char* text;
};

const UsageLine kUsage[] = {
    {335, "tessu -info    [-kpx] [files]\n"},
    {336, "      -check   [-af] [files]\n"},
    {337, "      -zero    [files]\n"},
    {338, "      -rebuild [-acdlorst234] [-bfgkm #] [+ce] [files]\n"},
    {339, "      -gen     [-234] filelist directory\n"},
    {340, "      -size    [files]\n"},
    {341, "      -extract [-x] file\n"},
    {342, "      -load    [-(b|d|t)lnrv] source-file dest-file\n"},
    {343, "      -unload  [-(b|t)v] source-file dest-file\n"},
    {344, "      -convert [-acdo234] [-f #] [+c] [files]\n"},
    {345, "      -tree    file\n"},
};

}  // namespace

void raise_exit_status(int code) {
    if (code > exit_status) exit_status = code;
}

void finish(int code) {
    ix_shutdown();
    close_messages();
    std::exit(code);
}

void finish_interrupted() {
    const int sig = interrupt_signal;
    interrupt_state = -1;
    termination_caught = 0;
    if (sig == SIGHUP || sig == SIGTERM) {
        ix_shutdown();
        close_messages();
        std::fflush(nullptr);
        std::signal(sig, SIG_DFL);
        std::raise(sig);
        std::_Exit(128 + sig);
    }
    eputs(msg(334, 0, "\n*** Aborted ***\n"));
    finish(1);
}

void usage() {
    for (const UsageLine& line : kUsage) eputs(msg(line.number, 0, line.text));
    eputs("      -version\n");
    finish(255);
}

void out_of_memory() {
    eputs(msg(175, 0, "*** Out of Memory! ***\n"));
    finish(255);
}

}  // namespace tessel
