// The interactive session of the gen command: asks for the description of one
// file after another, makes each file in the current directory, and appends a
// parameter list line for every file made to an optional session file, so
// that list mode can make the same files again.
//
// Number questions go to standard output, yes/no questions to standard error.
// q (confirmed) at any question of a file abandons that file only.
#include <cstdint>
#include <cstdio>
#include <string>

#include "commands/frontend.h"
#include "commands/gen/gen.h"
#include "commands/options.h"
#include "engine/format/engine_switches.h"
#include "engine/indexed_file.h"
#include "support/messages.h"
#include "support/util.h"

namespace tessel {

namespace {

constexpr std::size_t kCommentMax = 159;    // full dialogue
constexpr std::size_t kCommentMaxV2 = 31;   // version-2 dialogue
constexpr std::size_t kAnswerMax = 4095;    // any other typed text

std::string session_name;  // for reporting a failed write

// Writes a prompt that is not a number question to standard output and reads
// the answer line. End of input ends the run like any other question.
std::string ask_text(const char* prompt, std::size_t max_chars) {
    std::fputs(prompt, stdout);
    std::fflush(stdout);
    std::string line;
    if (!read_line(stdin, line, max_chars)) {
        eputs(msg(749, 0, "EOF found on standard input.  Processing terminated.\n"));
        finish(255);
    }
    return line;
}

std::string cut_at_white(const std::string& text) {
    return text.substr(0, text.find_first_of(" \t\r\n\v\f"));
}

void append_session_line(std::FILE* session, const std::string& line) {
    if (session == nullptr) return;
    std::fputs(line.c_str(), session);
    if (std::fflush(session) != 0 || std::ferror(session)) {
        print_errno(session_name.c_str());
        std::clearerr(session);
    }
}

// Asks for the name of the next file. False abandons the file: an empty
// answer or one that begins with white space (silently), a file that already
// opens (message 381), a name taken by something that does not open as an
// indexed file (the open's error and message 852), or a version-4 name whose
// index segment name is taken (message 853).
bool ask_new_file_name(std::string& name) {
    std::string answer = ask_text(msg(380, 0, "\nEnter filename: "), kAnswerMax);
    name = cut_at_white(answer);
    if (name.empty()) return false;
    switch (probe_name(name)) {
    case NameState::free:
        std::fflush(stdout);
        return segment_names_free(name);
    case NameState::indexed:
        msg_printf(stdout, 381, "%s: File already exists\n", name.c_str());
        return false;
    case NameState::occupied:
        std::fflush(stdout);
        report_kept(name);
        return false;
    }
    return false;
}

// Number answers: -1 means the user quit.
bool ask_blocking(std::int32_t& bpn, std::int32_t& prealloc) {
    if ((bpn = ask_number(msg(382, 0, "Enter the blocking factor [1]: "))) < 0) return false;
    if (bpn == 0 || bpn > 2) bpn = 1;
    if ((prealloc = ask_number(msg(383, 0, "Enter the # of blocks to pre-allocate [1]: "))) < 0)
        return false;
    if (prealloc == 0) prealloc = 1;
    return true;
}

// Asks until the answer is not 0; false when the user quit.
bool ask_nonzero(const char* prompt, std::int32_t& value) {
    do {
        if ((value = ask_number(prompt)) < 0) return false;
    } while (value == 0);
    return true;
}

std::string yes_no_letter(int answer) { return answer == 1 ? "Y" : "N"; }

}  // namespace

void gen_session() {
    std::FILE* session = nullptr;
    if (ask_yes_no(msg(413, 0, "Save this session [Y]? "), 0, 1) == 1) {
        session_name = cut_at_white(ask_text(msg(414, 0, "Enter session filename: "), kAnswerMax));
        if (!session_name.empty()) {
            session = std::fopen(session_name.c_str(), "ab");
            if (session == nullptr) {
                print_errno(session_name.c_str());
                return;
            }
        }
    }
    do {
        if (ix_version == 2)
            ask_file_description_v2(session);
        else
            ask_file_description(session);
    } while (ask_yes_no(msg(412, 0, "\nGenerate another file? "), 0, -1) == 1);
    if (session != nullptr) std::fclose(session);
}

void ask_file_description(std::FILE* session) {
    std::string name;
    if (!ask_new_file_name(name)) return;

    // Physical parameters: blocks per node, preallocation, extension,
    // compression, scrambling.
    std::int32_t bpn, prealloc, extension, compression;
    if (!ask_blocking(bpn, prealloc)) return;
    if ((extension = ask_number(msg(398, 0, "Enter the # of blocks for extension [0]: "))) < 0)
        return;
    if ((compression = ask_number(msg(399, 0, "Enter the compression factor (0-100) [0]: "))) < 0)
        return;
    if (compression > 100) compression = 100;
    int scramble = ask_yes_no(msg(392, 0, "Enable record encryption [N]? "), 1, 0);
    if (scramble < 0) return;
    std::string physical = std::to_string(bpn) + "," + std::to_string(prealloc) + "," +
                           std::to_string(extension) + "," + std::to_string(compression) + "," +
                           std::to_string(scramble);

    // Logical parameters: maximum and minimum record size, number of keys.
    std::int32_t maximum = ask_number(msg(401, 0, "Enter the maximum record size (1-32767): "));
    if (maximum <= 0) return;  // quit, or 0 abandons the file
    if (maximum > 32767) maximum = 32767;
    char prompt[kMsgTextSize];
    std::snprintf(prompt, sizeof prompt, msg_fmt(402, "Enter the minimum record size (1-%d) [%d]: "),
                  maximum, maximum);
    std::int32_t minimum = ask_number(prompt);
    if (minimum < 0) return;
    if (minimum == 0 || minimum > maximum) minimum = maximum;
    std::int32_t key_count = ask_number(msg(385, 0, "Enter the # of keys [1]: "));
    if (key_count < 0) return;
    if (key_count == 0) key_count = 1;
    std::string logical = std::to_string(maximum) + "," + std::to_string(minimum) + "," +
                          std::to_string(key_count);

    // Key descriptions: segments, duplicates, then size and offset of each
    // segment, for every key in order.
    int segment_limit = ix_version >= 4 ? 16 : 6;
    char segments_prompt[kMsgTextSize];
    std::snprintf(segments_prompt, sizeof segments_prompt,
                  msg_fmt(406, "Enter number of segments (1-%d): "), segment_limit);
    std::string keys;
    for (std::int32_t k = 0; k < key_count; ++k) {
        if (k == 0)
            std::fputs(msg(404, 0, "\n-- Primary key --\n"), stdout);
        else
            msg_printf(stdout, 405, "\n-- Alternate key %d --\n", static_cast<int>(k));
        std::int32_t segments;
        do {
            if ((segments = ask_number(segments_prompt)) < 0) return;
        } while (segments < 1 || segments > segment_limit);
        int duplicates = 0;
        if (k > 0 && (duplicates = ask_yes_no(msg(390, 0, "Duplicates allowed [N]? "), 1, 0)) < 0)
            return;
        if (k > 0) keys += ",";
        keys += std::to_string(segments) + "," + std::to_string(duplicates);
        for (std::int32_t s = 0; s < segments; ++s) {
            std::int32_t size, offset;
            if (!ask_nonzero(msg(408, 0, "Enter segment size: "), size)) return;
            if ((offset = ask_number(msg(409, 0, "Enter segment offset: "))) < 0) return;
            keys += "," + std::to_string(size) + "," + std::to_string(offset);
        }
    }

    std::string table_file =
        cut_at_white(ask_text(msg(410, 0, "Enter translation table filename: "), kAnswerMax));
    std::optional<CollatingTable> table = read_collating_file(table_file);
    std::string comment = ask_text(msg(393, 0, "Enter file comment (30 char max): "), kCommentMax);

    if (make_new_indexed_file(name, [&](const char* path) {
            return ix_make(path, comment.c_str(), physical.c_str(), logical.c_str(), keys.c_str(),
                           table ? table->data() : nullptr);
        }))
        append_session_line(session,
                            full_session_line(name, physical, logical, keys, table_file, comment));
    else
        ix_report_error(name.c_str());
}

void ask_file_description_v2(std::FILE* session) {
    std::string name;
    if (!ask_new_file_name(name)) return;

    std::int32_t bpn, prealloc;
    if (!ask_blocking(bpn, prealloc)) return;
    std::string first = std::to_string(bpn) + "," + std::to_string(prealloc);

    // Short description: record size, keys, primary key size and offset,
    // size, offset and Y/N for each alternate key, the variable-length,
    // compression and scrambling flags, then the comment.
    std::int32_t record_size;
    if (!ask_nonzero(msg(384, 0, "Enter the record size: "), record_size)) return;
    std::int32_t key_count = ask_number(msg(385, 0, "Enter the # of keys [1]: "));
    if (key_count < 0) return;
    if (key_count == 0) key_count = 1;
    std::string description = std::to_string(record_size) + "," + std::to_string(key_count);
    for (std::int32_t k = 0; k < key_count; ++k) {
        if (k == 0)
            std::fputs(msg(386, 0, "-- Primary key --\n"), stdout);
        else
            msg_printf(stdout, 387, "-- Alternate key %d --\n", static_cast<int>(k));
        std::int32_t size, offset;
        if (!ask_nonzero(msg(388, 0, "Enter key size: "), size)) return;
        if ((offset = ask_number(msg(389, 0, "Enter key offset: "))) < 0) return;
        description += "," + std::to_string(size) + "," + std::to_string(offset);
        if (k > 0) {
            int duplicates = ask_yes_no(msg(390, 0, "Duplicates allowed [N]? "), 1, 0);
            if (duplicates < 0) return;
            description += "," + yes_no_letter(duplicates);
        }
    }
    description += ",N";  // fixed-length records
    int compress = ask_yes_no(msg(391, 0, "Enable record compression [N]? "), 1, 0);
    if (compress < 0) return;
    int scramble = ask_yes_no(msg(392, 0, "Enable record encryption [N]? "), 1, 0);
    if (scramble < 0) return;
    description += "," + yes_no_letter(compress) + "," + yes_no_letter(scramble);
    std::string comment = ask_text(msg(393, 0, "Enter file comment (30 char max): "), kCommentMaxV2);
    if (!comment.empty()) description += "," + comment;

    if (make_new_indexed_file(
            name, [&](const char* path) { return ix_make_short(path, first.c_str(), description.c_str()); }))
        append_session_line(session, v2_session_line(name, first, description));
    else
        ix_report_error(name.c_str());
}

}  // namespace tessel
