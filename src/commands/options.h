// Option values, interactive questions and file names from standard input.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace tessel {

constexpr std::size_t kNameLineMax = 99;       // characters of a file-name line
constexpr std::size_t kSizeNameLineMax = 79;   // the size command's limit
constexpr std::size_t kAnswerLineMax = 99;     // characters of an answer line

// The number in args[position], which must begin with a decimal digit and lie
// within lowest..highest. Otherwise writes message 348 (no argument), 349
// (out of range, a signed number included) or 968 (no number) naming
// option_name and ends the run with status 255.
std::int32_t option_value(char** args, int count, int position, const char* option_name,
                          std::int32_t lowest, std::int32_t highest);

// While it lives, the handled signals among SIGINT, SIGTERM and SIGHUP
// interrupt a blocking read (of a terminal or a pipe) instead of letting it
// go on (their handler is installed with SA_RESTART).
class InterruptibleReads {
public:
    InterruptibleReads();
    ~InterruptibleReads();
    InterruptibleReads(const InterruptibleReads&) = delete;
    InterruptibleReads& operator=(const InterruptibleReads&) = delete;

private:
    static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
    static constexpr std::size_t kCount = sizeof kSignals / sizeof kSignals[0];
    struct sigaction saved_[kCount] {};
    bool changed_[kCount] = {};
};

// Asks a yes/no question (prompt to standard error, may be nullptr).
// Returns 1 yes, 0 no, -1 quit (only when quit_allowed). default_answer is
// 1, 0, or -1 for none. End of input ends the run with message 749, 255.
int ask_yes_no(const char* prompt, int quit_allowed, int default_answer);

// ask_yes_no (no quit, no default) for a command that holds interrupts
// (interrupt_state 0): an interrupt, SIGTERM or SIGHUP that comes while it
// waits for the answer, or came before, ends the wait and gives -2
// (interrupt_state is then 1).
int ask_yes_no_interruptible(const char* prompt);

// Work that a question meeting the end of input does before the run ends
// (after message 749; status 255): a command's own cleanup, such as
// removing a copy that nobody will now answer for. nullptr clears it.
void set_end_of_input_cleanup(void (*cleanup)(void*), void* context);

// Asks for a number (prompt to standard output). Returns the number typed
// (0 when the answer does not begin with a digit) or -1 when the user quit.
// End of input ends the run with message 749, status 255.
std::int32_t ask_number(const char* prompt);

// Reads one line from stream without its line end, keeping at most max_chars
// characters; the rest of an over-long line is read and dropped. Returns
// false at end of input (nothing read).
bool read_line(std::FILE* stream, std::string& line, std::size_t max_chars);

// The file names of a list command: the arguments when there are any,
// otherwise one name per line of standard input (an empty line included)
// until end of input, each cut to max_chars characters.
// For the commands that take no options (size, zero): an argument that
// begins with '-' and names no file is taken for an option, which they do
// not know (a usage error; a file named so is still a name).
void refuse_options(int count, char** args);

class FileList {
public:
    FileList(int count, char** args, std::size_t max_chars = kNameLineMax);
    // The next name, or nullptr when there are no more. The pointer stays
    // valid until the next call.
    const char* next();

private:
    int count_;
    char** args_;
    int position_ = 0;
    std::size_t max_chars_;
    std::string line_;
};

// Commands that take no other option: the leading arguments "-j" (or
// "-J") turn on the JSON report of `command`; returns how many there were.
int take_json_option(int count, char** args, const char* command);

}  // namespace tessel
