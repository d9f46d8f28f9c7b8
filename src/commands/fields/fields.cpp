/*
 * Finds the copybook that describes an indexed file and makes it ready for showing and reading
 * records. The path comes from an option group, or else from an environment variable or a .cpy
 * file beside the data. open_layout then parses it, settles on the record that fits the file's
 * record size and builds the RecordText for it. Wrong options and unusable copybooks end the run
 * through finish, so callers have no error value to test.
 */
#include "commands/fields/fields.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "commands/frontend.h"
#include "support/messages.h"

namespace tessel {

// For letter 'c', the arguments "-pc CUST.cpy data" return "CUST.cpy", add "p" to *others and set
// *first to 2. Letters are lower-cased and appended to what *others already holds, so a caller
// that scans twice has to clear it in between.
const char* layout_option(int count, char** args, char letter, std::string* others, int* first) {
    const char* copybook = nullptr;
    int i = 0;
    // A lone "-" among the last two arguments is a file name.
    auto is_option = [&](int at) { return args[at][0] == '-' && !(args[at][1] == '\0' && count - at <= 2); };
    for (; i < count && is_option(i); ++i) {
        bool takes = false;
        for (const char* p = args[i] + 1; *p != '\0'; ++p) {
            const char l = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
            if (l == letter) takes = true;
            else if (others) others->push_back(l);
        }
        // The value is taken once the whole group is read, so the letter may stand anywhere in it.
        // Stepping over the value keeps the loop from testing it as an option. When several groups
        // hold the letter, the last copybook counts.
        if (takes) {
            if (i + 1 >= count) {
                const char option[3] = {'-', letter, '\0'};
                msg_eprintf(348, "Missing value for '%s' option\n", option);
                finish(255);
            }
            copybook = args[++i];
        }
    }
    if (first) *first = i;
    return copybook;
}

void refuse_other_letters(const std::string& letters, const char* known, char letter) {
    if (letters.empty()) return;
    const std::string own(known);
    // Only the first letter decides which message is given.
    if (own.find(letters[0]) != std::string::npos) options_conflict(letters[0], letter);
    unknown_option(letters[0]);
}

namespace {

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

bool text_name(const std::string& name, bool* csv) {
    auto ends = [&](const char* tail) {
        const std::string t(tail);
        // The name must be longer than the ending, so a file called just ".csv" is not text. Case
        // matters: "A.CSV" is not text either.
        return name.size() > t.size() && name.compare(name.size() - t.size(), t.size(), t) == 0;
    };
    if (csv) *csv = ends(".csv");
    return ends(".csv") || ends(".jsonl") || ends(".ndjson");
}

std::string copybook_of(const std::string& file) {
    const std::size_t slash = file.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : file.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
    const std::size_t dot = base.rfind('.');
    // A dot in first place is part of the name, not the start of an extension: ".cust" stays
    // whole.
    if (dot != std::string::npos && dot > 0) base.resize(dot);
    // For "data/cust-a.dat" the base is "cust-a" and the variable CUST_A_LAYOUT. The base keeps
    // its case for the file looked for beside the data, "data/cust-a.cpy".
    std::string variable = base;
    for (char& c : variable)
        c = std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : '_';
    variable += "_LAYOUT";
    // The variable goes before the file beside the data, and its value is returned without a test
    // that such a file exists. An empty value counts as unset.
    if (const char* named = std::getenv(variable.c_str()); named != nullptr && named[0] != '\0') return named;
    const std::string beside = dir + base + ".cpy";
    return exists(beside) ? beside : "";
}

bool text_transfer(int count, char** args, int text) {
    // A name starting with "-", a lone "-" included, rules the transfer out. `text` has to be 0 or
    // 1, since 1 - text picks the other name.
    if (count != 2 || args[0][0] == '-' || args[1][0] == '-') return false;
    if (!text_name(args[text], nullptr)) return false;
    return !copybook_of(args[1 - text]).empty();
}

namespace {

std::string upper_name(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Climbs the parent links until it meets the record or runs out at a negative parent. The record
// counts as inside itself.
bool inside(const Layout& layout, int item, int record) {
    for (int p = item; p >= 0; p = layout.items[static_cast<std::size_t>(p)].parent)
        if (p == record) return true;
    return false;
}

}  // namespace

void open_layout(const std::string& named, std::size_t max_size, FileLayout& out) {
    std::string path = named, names;
    // PATH:NAME,... names the record and the redefinitions to show, unless
    // the whole is a file's name.
    const std::size_t colon = named.rfind(':');
    // The split needs a whole name that is no file and a front part that is one, so a path with a
    // colon in it still works unsplit.
    if (colon != std::string::npos && colon > 0 && !exists(named) && exists(named.substr(0, colon))) {
        path = named.substr(0, colon);
        names = named.substr(colon + 1);
    }
    LayoutError error;
    if (!read_copybook(path, out.layout, &error)) {
        msg_eprint(msg(1400, 0, "%1\n"), error.text.c_str());
        finish(255);
    }
    std::vector<std::string> wanted_items;
    std::string wanted;
    // With "CUST,ADDR-B", CUST matches a record and becomes `wanted`, while ADDR-B is kept as a
    // redefinition. Just the first record name is taken as the record; later names go to the
    // redefinitions, and empty ones are dropped. After the last name `at` passes the end and stops
    // the loop.
    for (std::size_t at = 0; at <= names.size() && !names.empty();) {
        std::size_t comma = names.find(',', at);
        if (comma == std::string::npos) comma = names.size();
        const std::string n = names.substr(at, comma - at);
        bool is_record = false;
        for (int r : out.layout.records)
            if (upper_name(out.layout.items[static_cast<std::size_t>(r)].name) == upper_name(n)) is_record = true;
        if (is_record && wanted.empty()) wanted = n;
        else if (!n.empty()) wanted_items.push_back(n);
        at = comma + 1;
    }
    out.record = pick_record(out.layout, max_size, wanted);
    // A layout of another size would put fields at offsets that do not fit the file's records, so
    // the run ends here.
    if (out.record >= 0 && out.layout.items[static_cast<std::size_t>(out.record)].size != max_size) {
        const std::string have = std::to_string(out.layout.items[static_cast<std::size_t>(out.record)].size);
        msg_eprint(msg(1401, 0, "%1: record %2 is %3 bytes, the file's records %4 bytes\n"), path.c_str(),
                   wanted.c_str(), have.c_str(), std::to_string(max_size).c_str());
        finish(255);
    }
    if (out.record < 0) {
        std::string sizes;
        for (int r : out.layout.records) {
            const LayoutItem& item = out.layout.items[static_cast<std::size_t>(r)];
            if (!sizes.empty()) sizes += ", ";
            sizes += (item.name.empty() ? std::string("(unnamed)") : item.name) + " " + std::to_string(item.size);
        }
        if (!wanted.empty())
            msg_eprint(msg(1402, 0, "%1: no record named %2 (records: %3)\n"), path.c_str(), wanted.c_str(),
                       sizes.c_str());
        else
            msg_eprint(msg(1403, 0, "%1: no record of %2 bytes, the file's record size (records: %3 bytes)\n"),
                       path.c_str(), std::to_string(max_size).c_str(), sizes.c_str());
        finish(255);
    }
    // The redefinitions to show in place of what they redefine.
    std::vector<int> shown;
    // A name has to belong to an item that redefines another and lies within the chosen record.
    // Case is ignored, and where the name occurs more than once the last match is taken.
    for (const std::string& n : wanted_items) {
        int found = -1;
        for (std::size_t i = 0; i < out.layout.items.size(); ++i) {
            const LayoutItem& item = out.layout.items[i];
            if (item.redefines >= 0 && upper_name(item.name) == upper_name(n) &&
                inside(out.layout, static_cast<int>(i), out.record))
                found = static_cast<int>(i);
        }
        if (found < 0) {
            msg_eprint(msg(1420, 0, "%1: no item %2 that redefines another in record %3\n"), path.c_str(), n.c_str(),
                       out.layout.items[static_cast<std::size_t>(out.record)].name.c_str());
            finish(255);
        }
        shown.push_back(found);
    }
    out.text = std::make_unique<RecordText>(out.layout, out.record, shown);
}

}  // namespace tessel
