/*
 * Checks option words and values, and reads answers and file names from standard input. Lines come
 * through read_line, while ask_number reads its characters itself. When an answer is wanted but
 * the input has ended, end_of_input runs the registered cleanup and finishes with 255.
 * take_json_option must come before refuse_options, and the caller must drop the words it took, or
 * a leading -j would be refused as an unknown option.
 */
#include "commands/options.h"

#include <csignal>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>

#include <unistd.h>

#include "commands/command_json.h"
#include "commands/frontend.h"
#include "support/messages.h"
#include "support/util.h"

namespace tessel {

std::int32_t option_value(char** args, int count, int position, const char* option_name,
                          std::int32_t lowest, std::int32_t highest) {
    if (position < 0 || position >= count) {
        msg_eprintf(348, "Missing value for '%s' option\n", option_name);
        finish(255);
    }
    const char* text = args[position];
    if (!std::isdigit(static_cast<unsigned char>(text[0]))) {
        // A signed number is outside every range (all start at 0 or more);
        // anything else is no number at all.
        const bool signed_number = (text[0] == '-' || text[0] == '+') &&
                                   std::isdigit(static_cast<unsigned char>(text[1]));
        if (signed_number) {
            msg_eprint(msg(349, 0, "'%1' value must be between %2 and %3\n"), option_name,
                       std::to_string(lowest).c_str(), std::to_string(highest).c_str());
        } else {
            msg_eprint(msg(968, 0, "'%1' value must be a number, not '%2'\n"), option_name, text);
        }
        finish(255);
    }
    // Leading digits only; a value too long for 32 bits is out of range.
    long long value = 0;
    for (const char* p = args[position]; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
        // Stops growing once past INT32_MAX, so a long run of digits cannot overflow: 99999999999
        // stays at 9999999999 and fails the range test below.
        if (value <= INT32_MAX) value = value * 10 + (*p - '0');
    }
    if (value < lowest || value > highest) {
        std::string low = std::to_string(lowest);
        std::string high = std::to_string(highest);
        msg_eprint(msg(349, 0, "'%1' value must be between %2 and %3\n"), option_name, low.c_str(),
                   high.c_str());
        finish(255);
    }
    return static_cast<std::int32_t>(value);
}

bool read_line(std::FILE* stream, std::string& line, std::size_t max_chars) {
    line.clear();
    int c = std::getc(stream);
    // Only an end of input before the first character counts as no line; a last line without a
    // newline is still delivered.
    if (c == EOF) return false;
    while (c != EOF && c != '\n') {
        // Characters past max_chars are read and dropped, so the next call starts on the next line
        // and not in the rest of this one.
        if (line.size() < max_chars) line.push_back(static_cast<char>(c));
        c = std::getc(stream);
    }
    // A line ended by CR LF is taken without its CR.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

InterruptibleReads::InterruptibleReads() {
    for (std::size_t i = 0; i < kCount; ++i) {
        struct sigaction& old = saved_[i];
        // Picks only signals that have a plain handler installed with SA_RESTART. Default and
        // ignored signals are left alone, as there is no handler whose return could interrupt a
        // read.
        changed_[i] = sigaction(kSignals[i], nullptr, &old) == 0 && (old.sa_flags & SA_SIGINFO) == 0 &&
                      old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN &&
                      (old.sa_flags & SA_RESTART) != 0;
        if (!changed_[i]) continue;
        struct sigaction now = old;
        // Without SA_RESTART a blocked read fails with EINTR after the handler returns, and getc
        // then reports EOF instead of waiting on.
        now.sa_flags &= ~SA_RESTART;
        changed_[i] = sigaction(kSignals[i], &now, nullptr) == 0;
    }
}

InterruptibleReads::~InterruptibleReads() {
    // Restores only what the constructor changed, so the handlers restart reads again once the
    // object goes out of scope.
    for (std::size_t i = 0; i < kCount; ++i)
        if (changed_[i]) sigaction(kSignals[i], &saved_[i], nullptr);
}

namespace {

void (*g_end_cleanup)(void*) = nullptr;
void* g_end_context = nullptr;

[[noreturn]] void end_of_input() {
    eputs(msg(749, 0, "EOF found on standard input.  Processing terminated.\n"));
    if (void (*cleanup)(void*) = g_end_cleanup) {
        // Cleared before the call, so a cleanup that itself asks a question and meets the end of
        // input does not run again.
        g_end_cleanup = nullptr;
        cleanup(g_end_context);
    }
    finish(255);
}

std::string read_answer() {
    std::fflush(stdout);
    std::string line;
    if (!read_line(stdin, line, kAnswerLineMax)) end_of_input();
    return line;
}

// read_answer, or false when an interrupt (interrupt_state 1) came before
// or during the read.
bool read_answer_unless_interrupted(std::string& line) {
    std::fflush(stdout);
    // An interrupt already noted must be caught here, since its signal is past and would not break
    // the read that follows.
    if (interrupt_state == 1) return false;
    InterruptibleReads reads;
    if (read_line(stdin, line, kAnswerLineMax)) return true;
    if (interrupt_state == 1) {
        // The interrupted read leaves the stream's error flag set; clearing it lets later
        // questions read from stdin again.
        std::clearerr(stdin);
        return false;
    }
    end_of_input();
}

}  // namespace

void set_end_of_input_cleanup(void (*cleanup)(void*), void* context) {
    g_end_cleanup = cleanup;
    g_end_context = context;
}

// Returns 1 for yes, 0 for no and -2 for an interrupt. Only the first character that is not white
// space counts, so "  yes" is a yes; an empty line brings the reminder and another read.
int ask_yes_no_interruptible(const char* prompt) {
    if (prompt != nullptr) eputs(prompt);
    for (;;) {
        std::string line;
        if (!read_answer_unless_interrupted(line)) return -2;
        std::size_t i = 0;
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        const char c = i < line.size() ? line[i] : '\0';
        if (c == 'Y' || c == 'y') return 1;
        if (c == 'N' || c == 'n') return 0;
        eputs(msg(351, 0, "Please respond with 'Y' or 'N': "));
    }
}

int ask_yes_no(const char* prompt, int quit_allowed, int default_answer) {
    if (prompt != nullptr) eputs(prompt);
    for (;;) {
        std::string line = read_answer();
        std::size_t i = 0;
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        char c = i < line.size() ? line[i] : '\0';
        if (c == '\0') {
            // With a default other than 0 or 1, such as -1, an empty line is no answer and the
            // question is repeated.
            if (default_answer == 0 || default_answer == 1) return default_answer;
        } else if (c == 'Y' || c == 'y') {
            return 1;
        } else if (c == 'N' || c == 'n') {
            return 0;
        } else if ((c == 'Q' || c == 'q') && quit_allowed) {
            // The inner question allows no quitting and has no default, so the recursion goes one
            // level deep and needs a plain yes or no.
            if (ask_yes_no(msg(350, 0, "Really quit? "), 0, -1) == 1) return -1;
            continue;  // back to the first question, without its prompt
        }
        eputs(msg(351, 0, "Please respond with 'Y' or 'N': "));
    }
}

std::int32_t ask_number(const char* prompt) {
    for (;;) {
        if (prompt != nullptr) std::fputs(prompt, stdout);
        std::fflush(stdout);
        int c = std::getchar();
        if (c == EOF) end_of_input();
        std::int32_t value = 0;
        while (c >= '0' && c <= '9') {
            int digit = c - '0';
            // Saturates instead of overflowing: after 214748364 a 7 still gives 2147483647, while
            // an 8 fails the test and gives INT32_MAX as well.
            value = value > (INT32_MAX - digit) / 10 ? INT32_MAX : value * 10 + digit;
            c = std::getchar();
        }
        int ended_by = c;
        while (c != '\n' && c != EOF) c = std::getchar();
        // A quit letter counts only when no digits above zero came before it: "q" asks, "5q"
        // returns 5. An empty line returns 0, and -1 is returned only for a confirmed quit.
        if ((ended_by == 'q' || ended_by == 'Q') && value == 0) {
            if (ask_yes_no(msg(350, 0, "Really quit? "), 0, -1) == 1) return -1;
            continue;
        }
        return value;
    }
}

int take_json_option(int count, char** args, const char* command) {
    // Counts repeated leading switches too, so the caller can skip them all; a -j after the first
    // other word is not taken.
    int taken = 0;
    while (taken < count && (std::strcmp(args[taken], "-j") == 0 || std::strcmp(args[taken], "-J") == 0)) ++taken;
    if (taken > 0) command_json_enable(command);
    return taken;
}

void refuse_options(int count, char** args) {
    for (int i = 0; i < count; ++i) {
        const char* word = args[i];
        // A lone "-" passes, and so does a word with a dash that names an existing file, so such
        // files can still be listed.
        if (word[0] != '-' || word[1] == '\0' || ::access(word, F_OK) == 0) continue;
        unknown_option(word[1]);
    }
}

FileList::FileList(int count, char** args, std::size_t max_chars)
    : count_(count), args_(args), max_chars_(max_chars) {}

const char* FileList::next() {
    // Standard input is read only when no names were given. A blank line comes back as an empty
    // string and does not end the list. A name read from input lives in line_ and is overwritten
    // by the next call, so a caller that keeps it must copy it.
    if (count_ > 0) return position_ < count_ ? args_[position_++] : nullptr;
    if (!read_line(stdin, line_, max_chars_)) return nullptr;
    return line_.c_str();
}

}  // namespace tessel
