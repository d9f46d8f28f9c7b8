// The extract command: copies a run of records of one file to standard
// output, from a key value the user types, in the order of that key.
//
//   tessu -extract [-x] file
//
// The dialogue and the file's description go to standard error, so that
// standard output carries nothing but the records, each followed by "\n".
// -x goes on after a record that cannot be read. Files with scrambled
// records are refused (status 255, as unload). End of input at any question ends the run (255).
#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "commands/commands.h"
#include "commands/frontend.h"
#include "commands/inspect/key_layout.h"
#include "commands/options.h"
#include "engine/indexed_file.h"
#include "engine/tree/position.h"
#include "support/memory.h"
#include "support/messages.h"
#include "support/util.h"

namespace tessel {

namespace {

constexpr std::size_t kKeyValueMax = 250;   // the largest key length

[[noreturn]] void end_of_input() {
    eputs(msg(749, 0, "EOF found on standard input.  Processing terminated.\n"));
    finish(255);
}

// One answer line from standard input; end of input ends the run.
std::string answer(std::size_t max_chars) {
    std::fflush(stderr);
    std::string line;
    if (!read_line(stdin, line, max_chars)) end_of_input();
    return line;
}

// The decimal number at the start of an answer (after blanks, with an
// optional sign). Returns false when the answer holds no number.
bool parse_number(const std::string& text, long* value) {
    const char* p = text.c_str();
    while (*p == ' ' || *p == '\t') ++p;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    long n = 0;
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
        if (n < LONG_MAX / 10) n = n * 10 + (*p - '0');
    }
    *value = negative ? -n : n;
    return true;
}

// Asks which key to read on until the answer names a key of the file.
int ask_key(FCB* file, KeyLayout& layout) {
    for (;;) {
        msg_eprintf(429, "read on which key: ");
        long key = 0;
        const bool number = parse_number(answer(kAnswerLineMax), &key);
        // The file-wide items -1 to -10 are no keys, but no error either.
        if (number && key >= -10 && key < 0) continue;
        if (number && key >= 0 && key < kMaxKeys && read_key_layout(file, static_cast<int>(key), layout))
            return static_cast<int>(key);
        msg_eprintf(430, "That key does not exist\n");
    }
}

// Cuts the typed value into the key's segments, each piece at its segment's
// offset of the zero-filled record buffer. What is not typed stays zero.
void lay_key_value(const std::string& value, const KeyLayout& layout, std::uint8_t* record) {
    std::size_t from = 0;
    for (int j = 0; j < layout.segments && from < value.size(); ++j) {
        const std::size_t n = std::min(value.size() - from, static_cast<std::size_t>(layout.size[j]));
        std::memcpy(record + layout.offset[j], value.data() + from, n);
        from += n;
    }
}

}  // namespace

void cmd_extract(int count, char** args) {
    if (count == 0) missing_names(Needs::file);
    bool skip_unreadable = false;
    int first = 0;
    for (; first < count && args[first][0] == '-'; ++first) {
        for (const char* p = args[first] + 1; *p; ++p) {
            if (*p != 'x' && *p != 'X') unknown_option(*p);
            skip_unreadable = true;
        }
    }
    if (count - first == 0) missing_names(Needs::file);
    if (count - first > 1) too_many_names();
    const char* name = args[first];

    FCB* file = ix_open(name, OM_INPUT);
    if (file == nullptr) {
        ix_report_error(name);
        finish(255);
    }
    // Records go to standard output: appended to a file of the indexed file
    // itself they would overwrite or lengthen it.
    if (ix_is_segment_file(name, "/dev/stdout")) {
        msg_eprintf(851, "Error: standard output is a file of the indexed file %s\n", name);
        ix_close(file);
        finish(255);
    }
    char text[256] = {};
    int bpn = 0, prealloc = 0, extension = 0, compression = 0, scrambled = 0;
    if (ix_info(file, -2, text))
        std::sscanf(text, "%d,%d,%d,%d,%d", &bpn, &prealloc, &extension, &compression, &scrambled);
    if (scrambled != 0) {
        msg_eprintf(424, "%s encrypted, extract not allowed\n", name);
        ix_close(file);
        finish(255);
    }
    int max_record = 0, min_record = 0, key_count = 0;
    if (ix_info(file, -1, text)) std::sscanf(text, "%d,%d,%d", &max_record, &min_record, &key_count);
    char comment[256] = {};
    if (!ix_info(file, -3, comment)) comment[0] = '\0';
    long record_count = 0;
    if (ix_info(file, -4, text)) record_count = std::strtol(text, nullptr, 10);

    std::fprintf(stderr, "\n%s  %s\n", name, comment);
    msg_eprintf(425, "\n# of records      = %10ld\n", record_count);
    msg_eprintf(426, "record size       = %10d\n", max_record);
    msg_eprintf(427, "# of keys         = %10d\n", key_count);

    KeyLayout layout;
    int key = 0;
    if (key_count == 1) {
        if (!read_key_layout(file, 0, layout)) {
            msg_eprintf(428, "Error reading primary key info\n");
            ix_close(file);
            finish(255);
        }
    } else {
        key = ask_key(file, layout);
    }

    msg_eprintf(431, "key value: ");
    const std::string value = answer(kKeyValueMax);
    // The buffer holds the search key as well as the records read.
    std::size_t size = static_cast<std::size_t>(max_record > 0 ? max_record : 1);
    if (static_cast<std::size_t>(layout.end) > size) size = static_cast<std::size_t>(layout.end);
    auto* record = static_cast<std::uint8_t*>(mem_alloc(size));
    if (record == nullptr) out_of_memory();
    lay_key_value(value, layout, record);

    msg_eprintf(432, "# of records: ");
    long wanted = 0;
    if (!parse_number(answer(kAnswerLineMax), &wanted) || wanted < 0) wanted = 0;

    // The typed bytes of the key, then the lowest key string: the zero bytes
    // after them would be passed through the file's collating table.
    const std::size_t typed = std::min(value.size(), static_cast<std::size_t>(layout.length));
    if (!start_from(file, record, key, static_cast<int>(typed))) {
        ix_report_error(name);
        finish(255);
    }
    // Once the key has run out, every further read is "Record not found" as
    // well: the engine is not asked again (it would answer that no record
    // is current).
    bool key_ended = false;
    for (long i = 0; i < wanted; ++i) {
        int length = 0;
        if (key_ended) {
            ix_errno = IX_NOTFOUND;
        } else {
            ix_skip_unreadable = 1;
            length = read_next(file, record);
            ix_skip_unreadable = 0;
            key_ended = length <= 0 && ix_errno == IX_NOTFOUND;
        }
        if (length > 0) {
            std::fwrite(record, 1, static_cast<std::size_t>(length), stdout);
            std::fputc('\n', stdout);
            continue;
        }
        std::fflush(stdout);
        ix_report_error(name);
        if (!skip_unreadable) {
            mem_free(record);
            finish(255);
        }
    }
    std::fflush(stdout);
    mem_free(record);
    ix_close(file);
}

}  // namespace tessel
