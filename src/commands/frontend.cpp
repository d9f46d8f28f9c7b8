// Exit status, interrupt state, the single exit path and the usage text.
#include "commands/frontend.h"

#include "commands/command_json.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>

#include "engine/format/engine.h"
#include "support/messages.h"
#include "support/util.h"

namespace tessel {

// Gathers the worst status met while a command goes on working. finish ends the program with the
// code it is given, not with this variable, so a caller that wants the gathered status has to pass
// it.
int exit_status = 0;
// Volatile, so that a loop polling it between records reads it afresh each time.
volatile int interrupt_state = -1;
volatile int termination_caught = 0;
volatile int interrupt_signal = 0;

namespace {

// A catalog number with the text handed to msg beside it.
struct UsageLine {
    int number;
    const char* text;
};

// The order here is the order printed. Lookups go by number, so 1392 can stand among the others.
// command_usage_line relies on the form of the texts: leading blanks or "tessu ", then the command
// word, then blanks up to the arguments.
const UsageLine kUsage[] = {
    {335, "tessu -info    [-gjkptx] [-c copybook] [files]\n"},
    {336, "      -check   [-afhj] [-k key] [-c copybook] [files]\n"},
    {337, "      -zero    [-j] [files]\n"},
    {338, "      -rebuild [-acdjlorst234] [-bfgkm #] [-w file] [+ce] [files]\n"},
    {339, "      -gen     [-234j] filelist directory\n"},
    {340, "      -size    [-j] [files]\n"},
    {341, "      -extract [-x] file\n"},
    {342, "      -load    [-(b|d|t)jlnrv] [-w file] [-c copybook] source-file dest-file\n"},
    {343, "      -unload  [-(b|t)jv] [-c copybook] source-file dest-file\n"},
    {1392, "      -backup  [-o] [-s kb] source-file dest-file\n"},
    {344, "      -convert [-acdjo234] [-f #] [+c] [files]\n"},
    {345, "      -tree    file\n"},
};

}  // namespace

// Raising to 3, then 255, then 3 again leaves 255, so a later mild result cannot hide an earlier
// failure.
void raise_exit_status(int code) {
    if (code > exit_status) exit_status = code;
}

// The order matters: the JSON object is ended first so that its output is covered by the check of
// standard output, and the message catalog is closed last because that check may still have to
// print an error. The program leaves through std::exit, which does not run the destructors of
// local objects, so callers close their files beforehand.
void finish(int code) {
    // The JSON object of the file a command was working on, with the
    // status the command ends with.
    if (command_json_open()) {
        raise_exit_status(code);
        command_json_end();
    }
    // What the command wrote to standard output must have reached it: a
    // full device, or the file-size limit (whose signal is ignored), would
    // otherwise leave the output cut short under a success status.
    errno = 0;
    // ferror catches a write that failed earlier, which a successful flush now would not show. In
    // that case errno may still be 0, and only the general message is printed.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        const int reason = errno;
        msg_eprintf(423, "%s: write error\n", "standard output");
        if (reason != 0) {
            errno = reason;
            print_errno("standard output");
        }
        // A code that already tells of a failure is kept.
        if (code == 0) code = 255;
    }
    ix_shutdown();
    close_messages();
    std::exit(code);
}

bool stop_catching_interrupts() {
    sigset_t held, before;
    sigemptyset(&held);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&held, sig);
    sigprocmask(SIG_BLOCK, &held, &before);
    const bool came = interrupt_state == 1;
    if (!came) {
        interrupt_state = -1;
        termination_caught = 0;
    }
    // Puts back the caller's mask instead of unblocking the three signals, so one that was blocked
    // before stays blocked. A signal held meanwhile is delivered here, after the state has been
    // settled.
    sigprocmask(SIG_SETMASK, &before, nullptr);
    return came;
}

void finish_interrupted() {
    // Copied before the catching ends, as a later signal could change it.
    const int sig = interrupt_signal;
    interrupt_state = -1;
    termination_caught = 0;
    if (command_json_open()) {
        raise_exit_status(1);
        command_json_end();
    }
    if (sig == SIGHUP || sig == SIGTERM) {
        ix_shutdown();
        close_messages();
        // Ending by a signal skips the flush that a normal exit does, so all output streams are
        // flushed by hand.
        std::fflush(nullptr);
        // With the default action restored, raise ends the process and the parent sees the signal
        // as the cause.
        std::signal(sig, SIG_DFL);
        std::raise(sig);
        // Reached only if the signal did not end the process, for instance because it is blocked;
        // SIGTERM (15) then gives status 143.
        std::_Exit(128 + sig);
    }
    eputs(msg(334, 0, "\n*** Aborted ***\n"));
    finish(1);
}

namespace {

// Only the pointer is kept, so the word must live as long as the program may report usage errors.
// Line number 0 matches no entry of kUsage, and the usage line is then left out.
const char* g_command_word = nullptr;
int g_usage_line = 0;

// The command's usage line, as "tessu -unload [-(b|t)jv] [-c copybook] source-file
// dest-file": the catalog's line without its indentation, the program's
// name (the first line has it already) or the blanks that align the table.
std::string command_usage_line() {
    for (const UsageLine& line : kUsage) {
        if (line.number != g_usage_line) continue;
        std::string text = msg(line.number, 0, line.text);
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        std::size_t at = text.find_first_not_of(' ');
        if (at == std::string::npos) return "";
        text.erase(0, at);
        if (text.rfind("tessu ", 0) == 0) text.erase(0, 6);
        const std::size_t word_end = text.find(' ');
        if (word_end != std::string::npos) {
            const std::size_t rest = text.find_first_not_of(' ', word_end);
            // Shrinks the run of blanks after the word to one: in "-tree    file" the word ends at
            // 5 and the arguments begin at 9, so 3 characters are erased from position 6.
            text.erase(word_end + 1, rest == std::string::npos ? std::string::npos : rest - word_end - 1);
        }
        return "tessu " + text;
    }
    return "";
}

[[noreturn]] void end_usage_error() {
    const std::string line = command_usage_line();
    if (!line.empty()) msg_eprint(msg(946, 0, "usage: %1\n"), line.c_str());
    finish(255);
}

const char* command_word() { return g_command_word != nullptr ? g_command_word : ""; }

}  // namespace

void print_usage(std::FILE* stream) {
    for (const UsageLine& line : kUsage) std::fputs(msg(line.number, 0, line.text), stream);
    // This line has no catalog number and is printed as it stands, so command_usage_line cannot
    // find it.
    std::fputs("      -version\n", stream);
    std::fflush(stream);
}

void usage() {
    print_usage(stderr);
    finish(255);
}

void set_usage_command(const char* word, int usage_line) {
    g_command_word = word;
    g_usage_line = usage_line;
}

void unknown_option(char letter, char sign) {
    // The message takes strings, so sign and letter are joined into one: '+' and 'e' become "+e".
    const char text[3] = {sign, letter, '\0'};
    msg_eprint(msg(940, 0, "tessu: %1: unknown option %2\n"), command_word(), text);
    end_usage_error();
}

void options_conflict(char first, char second) {
    const char a[2] = {first, '\0'}, b[2] = {second, '\0'};
    msg_eprint(msg(945, 0, "tessu: %1: -%2 and -%3 cannot be used together\n"), command_word(), a, b);
    end_usage_error();
}

void missing_names(Needs what) {
    switch (what) {
    case Needs::source_and_destination:
        msg_eprint(msg(941, 0, "tessu: %1 needs a source and a destination\n"), command_word());
        break;
    case Needs::file: msg_eprint(msg(943, 0, "tessu: %1 needs a file name\n"), command_word()); break;
    case Needs::list_and_directory:
        msg_eprint(msg(944, 0, "tessu: %1 needs a list file and a directory\n"), command_word());
        break;
    }
    end_usage_error();
}

void too_many_names() {
    msg_eprint(msg(942, 0, "tessu: %1: too many file names\n"), command_word());
    end_usage_error();
}

void out_of_memory() {
    eputs(msg(175, 0, "*** Out of Memory! ***\n"));
    finish(255);
}

}  // namespace tessel
