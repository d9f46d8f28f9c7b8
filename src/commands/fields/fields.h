// Records shown and read by fields: the commands' use of a copybook's
// record layout (-c COPYBOOK for unload, load and check; -l COPYBOOK for
// info, whose -c is the collating table).
//
// A copybook is named as PATH, or PATH:NAME to take the 01 named NAME in
// place of the first whose size is the file's record size.
#pragma once

#include <memory>
#include <string>

#include "layout/copybook.h"
#include "layout/record_text.h"

namespace tessel {

// The option groups at the front of args: the copybook named after the
// group holding `letter` (nullptr when no group holds it). The other letters
// are left in *others. *first is the index of the first file name.
// A group holding the letter with no argument after it is a usage error.
const char* layout_option(int count, char** args, char letter, std::string* others, int* first);

// The copybook of an indexed file when no -c names one: the file named by
// the variable <NAME>_LAYOUT (NAME: the file's base name without its last
// extension, upper-cased, every character but a letter or digit as _), or
// the file beside it named like it with the extension .cpy (CUST -> CUST.cpy,
// cust.dat -> cust.cpy). "" when there is none.
std::string copybook_of(const std::string& file);

// Whether a load or unload without options moves text: exactly two names,
// the text one (index text_name) ending in .csv, .jsonl or .ndjson, and a
// copybook found for the indexed file (the other name).
bool text_transfer(int count, char** args, int text_name);

// Whether a name ends in .csv, .jsonl or .ndjson (csv: set for .csv).
bool text_name(const std::string& name, bool* csv);

// The letters given beside the copybook's: one of the command's own
// (`known`) is a usage error of the two together, any other an unknown
// option.
void refuse_other_letters(const std::string& letters, const char* known, char letter);

// A record layout ready for a file.
struct FileLayout {
    Layout layout;
    int record = -1;
    std::unique_ptr<RecordText> text;
};

// Reads the copybook `named` and picks the record that fits a file of
// max_size-byte records. A copybook that cannot be read, or that has no
// record of that size, is reported (file name, line, column and what was
// expected; or both sizes) and the run ends with status 255.
void open_layout(const std::string& named, std::size_t max_size, FileLayout& out);

// The hooks of the commands: each runs the whole command when the copybook
// option is given.
// unload and load take the copybook found for the file when none is named.
void cmd_unload_fields(int count, char** args);
void cmd_load_fields(int count, char** args);
bool info_fields(int count, char** args);    // false when -l is not given
bool check_fields(int count, char** args);   // false when -c is not given

}  // namespace tessel
