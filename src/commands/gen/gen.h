// The gen command: creates empty files from a parameter list file, or from
// answers to an interactive session that can be saved as such a list.
//
// Parameter list file: one entry per line, "name,rest". Trailing white space
// is dropped; empty lines and lines that begin with '#' are skipped. What
// `rest` holds decides what is made, tested in this order:
//   1. the line ends in ",R" or ",S"          an empty relative/sequential file
//   2. first field of rest is digits only     "phys;logical;keys[;table[;comment]]"
//   3. (when 2 fails)                         "bpn,prealloc,short description"
//   4. first field holds a non-digit          "comment,old description"
//
// Collating sequence file: characters in collating order; see collating.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <functional>
#include <string>
#include <string_view>

namespace tessel {

// --- parameter list lines (list_entry.cpp) ------------------------------------

enum class EntryKind {
    skip,     // empty or '#' line
    bad,      // no comma after the name (or no name at all)
    plain,    // ",R" or ",S": an empty relative or sequential file
    numeric,  // full form, falling back to the short form
    old_form, // comment and old description
};

struct ListEntry {
    EntryKind kind = EntryKind::skip;
    std::string name;
    std::string rest;  // everything after the comma that follows the name
};

// Splits one line (with or without its line end) into name and rest and
// classifies it.
ListEntry parse_list_line(std::string_view line);

// The five semicolon fields of the full form. comment is empty when absent.
struct FullEntry {
    std::string physical;
    std::string logical;
    std::string keys;
    std::string table_file;
    std::string comment;
    bool has_comment = false;
};

// Cuts rest at its semicolons; false when fewer than two semicolons end the
// physical and logical fields.
bool split_full_entry(std::string_view rest, FullEntry& out);

// What the short form sees after the full form failed: rest up to its first
// semicolon (all of it when it has none).
std::string_view short_form_text(std::string_view rest);

// Splits the short form at its second comma; false when it has fewer than two.
bool split_short_entry(std::string_view rest, std::string& first, std::string& description);

// Splits the old form at its first comma; false when it has none.
bool split_old_entry(std::string_view rest, std::string& comment, std::string& description);

// --- collating sequence files (collating.cpp) ---------------------------------

using CollatingTable = std::array<std::uint8_t, 256>;

// Builds the table from a collating sequence file's characters, fed one at a
// time in file order.
class CollatingBuilder {
public:
    void feed(unsigned char c);
    CollatingTable finish();

private:
    void deliver(int c);
    void place(int c);

    CollatingTable weight_{};
    std::array<bool, 256> placed_{};
    int next_weight_ = 0;
    int previous_ = 0;
    bool in_comment_ = false;
    int escape_digits_ = -1;  // -1: not in a '\' escape; else digits read so far
    int escape_value_ = 0;
    bool range_pending_ = false;
};

CollatingTable build_collating_table(std::string_view text);
// The text of a collating sequence file that gives exactly `table` (every
// byte by its decimal code, one weight to a line; a byte that shares the
// weight of the one before after '&'), or none when no such file can give
// it (weights that skip a value, or a '&' or '-' byte that no neighbour
// lets a range reach).
std::optional<std::string> collating_file_text(const CollatingTable& table);

// Reads a collating sequence file (gen.cpp). None for an empty name; none after
// print_errno(name) when the file cannot be opened.
std::optional<CollatingTable> read_collating_file(const std::string& name);

// --- the command (gen.cpp) -----------------------------------------------------

// Creates an empty relative or sequential file unless one of that name exists;
// a file that cannot be created ends the run with status 255. Returns
// whether it made the file.
bool create_plain_file(const std::string& name);

// The three indexed forms of a list entry; 1 created, 0 failed (ix_errno set,
// or message 377 already written when *bad_entry is set).
// Makes the indexed file `name` by make(path) under a temporary name beside
// it, then gives it its name by the crash-safe replacement. Returns 1, or 0
// after removing the temporary file, ix_errno telling make's failure (1 with
// errno when the replacement failed, after its report).
int make_new_indexed_file(const std::string& name, const std::function<int(const char* path)>& make);

int make_from_entry(const std::string& name, const std::string& rest);
int make_from_short_entry(const std::string& name, std::string_view rest, bool* bad_entry);
int make_from_old_entry(const std::string& name, std::string_view rest, bool* bad_entry);

// What a name stands for before a file is made under it: an indexed file that
// opens, nothing at all, or something that exists but does not open as an
// indexed file (damaged, locked, another kind of file). ix_errno keeps the
// open's error in the last case; such a file is never replaced.
enum class NameState { free, indexed, occupied };
NameState probe_name(const std::string& name);

// Reports an occupied name: the open's error, then that the file is kept.
void report_kept(const std::string& name);

// False, after saying so, when a segment file that making `name` would
// create besides its data file (index segment 0 of a version-4 file) exists.
bool segment_names_free(const std::string& name);

// --- the interactive session (session.cpp) -------------------------------------

void gen_session();
void ask_file_description(std::FILE* session);
void ask_file_description_v2(std::FILE* session);

// Session lines, in the parameter list format.
std::string full_session_line(std::string_view name, std::string_view physical,
                              std::string_view logical, std::string_view keys,
                              std::string_view table_file, std::string_view comment);
std::string v2_session_line(std::string_view name, std::string_view first,
                            std::string_view description);

}  // namespace tessel
