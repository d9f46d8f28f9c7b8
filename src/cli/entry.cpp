#include "cli/entry.h"

#include <csignal>
#include <initializer_list>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cctype>
#include <unistd.h>

#include "cli/config.h"
#include "commands/commands.h"
#include "commands/frontend.h"
#include "engine/format/engine.h"
#include "engine/format/engine_switches.h"
#include "support/file_size_signal.h"
#include "support/messages.h"
#include "support/util.h"

namespace tessel {

const char* program_path = "";

namespace {

constexpr const char* kRelease = "3.2.0";

// The abort text, fetched from the catalog before the handler is installed:
// the handler itself may only use write(2).
char abort_text[kMsgTextSize];
std::size_t abort_length = 0;

void on_interrupt(int sig) {
    if (sig != SIGINT && (interrupt_state == -1 || !termination_caught)) {
        // Not caught: the signal's own action, as if no handler were set.
        std::signal(sig, SIG_DFL);
        std::raise(sig);
        return;
    }
    if (interrupt_state == -1) {
        ssize_t ignored = ::write(2, abort_text, abort_length);
        (void)ignored;
        ::_exit(1);
    }
    interrupt_signal = sig;
    interrupt_state = 1;
}

struct Dispatch {
    char letter;
    Command command;
    const char* word;   // as the usage text writes it, for usage errors
    int usage_line;     // the catalog number of the command's usage line
};

// Selected by the second character of the command word ('c' also looks at
// the third: "-co..." is convert).
const Dispatch kCommands[] = {
    {'b', cmd_backup, "-backup", 1392},
    {'c', cmd_check, "-check", 336},    {'e', cmd_extract, "-extract", 341}, {'g', cmd_gen, "-gen", 339},
    {'i', cmd_info, "-info", 335},      {'l', cmd_load, "-load", 342},       {'r', cmd_rebuild, "-rebuild", 338},
    {'s', cmd_size, "-size", 340},      {'t', cmd_tree, "-tree", 345},       {'u', cmd_unload, "-unload", 343},
    {'v', run_version, "-version", 0},  {'z', cmd_zero, "-zero", 337},
};
const Dispatch kConvert = {'c', cmd_convert, "-convert", 344};

const Dispatch* select_dispatch(const char* word) {
    if (word == nullptr || word[0] != '-' || word[1] == '\0') return nullptr;
    char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(word[1])));
    if (letter == 'c' && std::tolower(static_cast<unsigned char>(word[2])) == 'o') return &kConvert;
    for (const Dispatch& d : kCommands) {
        if (d.letter == letter) return &d;
    }
    return nullptr;
}

}  // namespace

void install_interrupt_handler() {
    std::snprintf(abort_text, sizeof abort_text, "%s", msg(334, 0, "\n*** Aborted ***\n"));
    abort_length = std::strlen(abort_text);
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;  // stays installed for further interrupts
    sigaction(SIGINT, &action, nullptr);
    // SIGHUP and SIGTERM only where they would end the program (not under
    // nohup, which ignores SIGHUP).
    for (int sig : {SIGHUP, SIGTERM}) {
        struct sigaction current {};
        if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
            sigaction(sig, &action, nullptr);
        }
    }
}

void print_version() {
    msg_printf(stdout, 346, "QUORVANE file utility version %s\n", version_string(kRelease, ""));
}

void run_version(int, char**) { print_version(); }

Command select_command(const char* word) {
    const Dispatch* d = select_dispatch(word);
    return d != nullptr ? d->command : nullptr;
}

int tessu_main(int argc, char** argv) {
    load_messages(kMsgRingMax, "Q_MESSAGE", "/etc/qorvex.msg");
    program_path = argc > 0 && argv[0] != nullptr ? argv[0] : "";
    ix_force = 1;
    // The words every program answers: the usage text and the version, on
    // standard output, status 0.
    if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0 ||
                      std::strcmp(argv[1], "-help") == 0)) {
        print_usage(stdout);
        finish(0);
    }
    if (argc >= 2 && std::strcmp(argv[1], "--version") == 0) {
        print_version();
        finish(0);
    }
    if (argc < 2 || std::strlen(argv[1]) < 2 || argv[1][0] != '-') usage();
    read_configuration();
    install_interrupt_handler();
    ignore_file_size_signal();
    EngineSettings settings;
    settings.buffers = config_buffers;
    settings.max_files = config_max_files;
    settings.seg_size = ix_seg_size;
    settings.program_path = program_path;
    ix_init(settings);  // the result is ignored: open and make initialise on demand

    const Dispatch* d = select_dispatch(argv[1]);
    if (d == nullptr) usage();
    set_usage_command(d->word, d->usage_line);
    d->command(argc - 2, argv + 2);
    finish(exit_status);
}

}  // namespace tessel
