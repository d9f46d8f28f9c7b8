// info -c COPYBOOK (also -l): the keys of a file named by the fields they cover.
// check -c COPYBOOK: with -f, every field of every record read against its
// picture (digits of DISPLAY numbers, nibbles and sign of COMP-3, ranges of
// COMP items, OCCURS DEPENDING ON counts within their bounds): content
// altered where the file format has no checksum is found.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "commands/fields/fields.h"
#include "commands/frontend.h"
#include "commands/inspect/key_layout.h"
#include "engine/indexed_file.h"
#include "support/messages.h"
#include "support/util.h"

namespace tessel {

namespace {

constexpr std::size_t kInfoSize = 256;
// Limits the lines printed for one file, not the counting: 250 invalid values give 100 lines and a
// summary that says 250.
constexpr int kListedFindings = 100;

// Takes the first number of the text ix_info gives for index -1 as the record size. The result is
// 0 when the call fails or the text does not start with a number.
int max_record_size(FCB* fcb) {
    char text[kInfoSize] = {};
    int size = 0;
    if (!ix_info(fcb, -1, text) || std::sscanf(text, "%d", &size) != 1) return 0;
    return size;
}

// The names of the items covering bytes [offset, offset + size): an item
// that covers exactly that range (the highest such group), or the
// elementary items the range touches.
std::string covering(const FileLayout& fl, std::size_t offset, std::size_t size) {
    const Layout& l = fl.layout;
    // Items of the record in storage order, first occurrences, not redefining.
    std::vector<int> order;
    // A stack walks the tree without recursion. Children are pushed last to first, so they are
    // popped in storage order, each after its parent. Skipping an item that redefines another
    // leaves out everything below it too.
    std::vector<int> todo{fl.record};
    while (!todo.empty()) {
        const int i = todo.back();
        todo.pop_back();
        const LayoutItem& item = l.items[static_cast<std::size_t>(i)];
        if (item.redefines >= 0) continue;
        order.push_back(i);
        for (auto k = item.children.rbegin(); k != item.children.rend(); ++k) todo.push_back(*k);
    }
    // Parents come before their children in `order`, so the outermost group with exactly this
    // range wins. The record itself has no parent and is passed over: a key over the whole record
    // is named by its fields.
    for (int i : order) {
        const LayoutItem& item = l.items[static_cast<std::size_t>(i)];
        if (item.parent >= 0 && !item.filler() && item.offset == offset && item.size == size) return item.name;
    }
    std::string names;
    for (int i : order) {
        const LayoutItem& item = l.items[static_cast<std::size_t>(i)];
        if (!item.children.empty()) continue;
        // Both ranges exclude their end. For offset 10 and size 5, an item at 5 of 5 bytes ends at
        // 10 and is left out, while one at 12 of 6 bytes ends at 18, beyond 15, and is marked as a
        // part.
        if (item.offset + item.size <= offset || item.offset >= offset + size) continue;
        if (!names.empty()) names += ", ";
        names += item.filler() ? std::string("FILLER") : item.name;
        if (item.offset < offset || item.offset + item.size > offset + size) names += " (part)";
    }
    return names.empty() ? std::string("(no item)") : names;
}

// Every field of every record of one file. Returns false when the file
// could not be read through.
void check_file_fields(const char* name, const std::string& copybook) {
    FCB* fcb = ix_open(name, OM_INPUT);
    if (fcb == nullptr) return;   // the check above has said why
    FileLayout fl;
    open_layout(copybook, static_cast<std::size_t>(max_record_size(fcb)), fl);
    KeyLayout key;
    // The first key serves only to identify a record in the messages; without its layout the key
    // is printed empty.
    const bool has_key = read_key_layout(fcb, 0, key) != 0;
    std::vector<std::uint8_t> record(fl.text->record_size() + 1, 0);
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(max_record_size(fcb)) + 1, 0);
    std::vector<FieldFinding> findings;
    std::uint64_t number = 0, bad_records = 0, bad_values = 0;
    int n;
    // The loop ends on zero or a negative length, at the end of the file as well as on a failure;
    // ix_errno tells the two apart below.
    while ((n = read_next(fcb, buffer.data())) > 0) {
        ++number;
        findings.clear();
        fl.text->check(buffer.data(), static_cast<std::size_t>(n), findings);
        if (findings.empty()) continue;
        ++bad_records;
        for (const FieldFinding& f : findings) {
            // Counts before comparing, so values past the limit still reach the total.
            if (++bad_values > static_cast<std::uint64_t>(kListedFindings)) continue;
            const std::string k = has_key ? printable_key(buffer.data(), static_cast<std::size_t>(n), key) : "";
            const std::string what = f.why + " (bytes " + f.hex + ")";
            msg_eprint(msg(1415, 0, "%1: record #%2 (key %3): %4 at offset %5: %6\n"), name,
                       std::to_string(number).c_str(), k.c_str(), f.field.c_str(),
                       std::to_string(f.offset).c_str(), what.c_str());
        }
    }
    // Taken before ix_close, so that closing the file cannot affect the answer.
    const bool read_through = ix_errno == IX_NOTFOUND;
    ix_close(fcb);
    if (!read_through) {
        ix_report_error(name);
        raise_exit_status(3);
    }
    // Also reached after a read that broke off; the totals then cover the records read up to that
    // point.
    if (bad_values > 0) {
        msg_eprint(msg(1416, 0, "%1: %2 invalid values in %3 of %4 records (copybook %5)\n"), name,
                   std::to_string(bad_values).c_str(), std::to_string(bad_records).c_str(),
                   std::to_string(number).c_str(), copybook.c_str());
        raise_exit_status(3);
    }
}

}  // namespace

bool info_fields(int count, char** args) {
    std::string letters;
    int first = 0;
    char letter = 'c';
    const char* copybook = layout_option(count, args, letter, &letters, &first);
    // The first scan has put the letters it passed, "l" among them, into `letters`. Without the
    // clear, the second scan would leave that "l" there to be refused as a foreign letter.
    if (copybook == nullptr) {
        letter = 'l';
        letters.clear();
        copybook = layout_option(count, args, letter, &letters, &first);
    }
    if (copybook == nullptr) return false;
    refuse_other_letters(letters, "gjkptx", letter);
    if (count - first < 1) missing_names(Needs::file);
    for (int f = first; f < count; ++f) {
        const char* name = args[f];
        FCB* fcb = ix_open(name, OM_INPUT);
        // A file that does not open is reported and the next one is still shown, whereas a
        // copybook that does not fit ends the whole run in open_layout.
        if (fcb == nullptr) {
            ix_report_error(name);
            raise_exit_status(255);
            continue;
        }
        const int size = max_record_size(fcb);
        FileLayout fl;
        // The copybook is read anew for each file, because the record chosen depends on that
        // file's record size.
        open_layout(copybook, static_cast<std::size_t>(size), fl);
        const LayoutItem& rec = fl.layout.items[static_cast<std::size_t>(fl.record)];
        msg_print(stdout, msg(1417, 0, "%1: record %2 of %3 (%4 bytes)\n"), name,
                  rec.name.empty() ? "(unnamed)" : rec.name.c_str(), copybook, std::to_string(size).c_str());
        // Keys are numbered from 0, and the first number without a layout ends the list.
        for (int k = 0;; ++k) {
            KeyLayout key;
            if (!read_key_layout(fcb, k, key)) break;
            std::string parts;
            // Segments are joined by " + " and the fields within one segment by ", ", so "A + B,
            // C" is a key of two segments whose second covers B and C.
            for (int s = 0; s < key.segments; ++s) {
                if (s) parts += " + ";
                parts += covering(fl, static_cast<std::size_t>(key.offset[static_cast<std::size_t>(s)]),
                                  static_cast<std::size_t>(key.size[static_cast<std::size_t>(s)]));
            }
            msg_print(stdout, msg(1418, 0, "Key %1%2: %3\n"), std::to_string(k).c_str(),
                      key.duplicates ? " (duplicates)" : "", parts.c_str());
        }
        ix_close(fcb);
    }
    return true;
}

// Splits the arguments in two: the copybook stays here and the rest is rebuilt for cmd_check. It
// returns false before any check has run when no copybook is given, so the caller can go on with
// the arguments unchanged.
bool check_fields(int count, char** args) {
    // The arguments without -c and its copybook: the check of the file itself.
    std::vector<std::string> rest;
    std::string copybook;
    bool json = false, full = false;
    int first = 0;
    // Scans by itself rather than through layout_option, since -k takes a value too and that value
    // must be passed on. From "-fkc 1 CUST.cpy data" come "-fk" and "1" for cmd_check and CUST.cpy
    // as the copybook: the value of k is read before that of c, whatever their order in the group.
    for (; first < count && args[first][0] == '-'; ++first) {
        std::string group = "-";
        bool takes_k = false, takes_c = false;
        for (const char* p = args[first] + 1; *p; ++p) {
            const char l = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
            if (l == 'c') {
                takes_c = true;
                continue;
            }
            if (l == 'j') json = true;
            if (l == 'f') full = true;
            if (l == 'k') takes_k = true;
            group.push_back(*p);
        }
        // A group that held nothing but c is down to "-" and is dropped; passed on, it would look
        // like an argument of its own.
        if (group.size() > 1) rest.push_back(group);
        if (takes_k && first + 1 < count) rest.push_back(args[++first]);
        if (takes_c) {
            if (first + 1 >= count) {
                msg_eprintf(348, "Missing value for '%s' option\n", "-c");
                finish(255);
            }
            copybook = args[++first];
        }
    }
    if (copybook.empty()) return false;
    if (json) options_conflict('c', 'j');
    if (!full) {
        eputs(msg(1419, 0, "-c: the fields are checked with -f\n"));
        finish(255);
    }
    if (count - first < 1) missing_names(Needs::file);
    for (int f = first; f < count; ++f) rest.push_back(args[f]);
    // The pointers lead into the strings of `rest`, which must not change or grow until cmd_check
    // is back. The closing null is not part of the count passed.
    std::vector<char*> argv;
    for (std::string& s : rest) argv.push_back(s.data());
    argv.push_back(nullptr);
    // The file check goes first for all the files, as check_file_fields stays silent about one
    // that does not open and relies on this call to have reported it. Each file is then opened a
    // second time for its fields.
    cmd_check(static_cast<int>(rest.size()), argv.data());
    for (int f = first; f < count; ++f) check_file_fields(args[f], copybook);
    return true;
}

}  // namespace tessel
