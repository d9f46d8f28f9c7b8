// Fuzz target: the lines of gen's parameter list files. Every line is split
// and classified as gen does, and an entry that describes an indexed file is
// made under a fixed name in the scratch directory (the names in the input
// are never used as paths, nor collating files outside that directory).
#include <cstdint>
#include <string>
#include <string_view>

#include "commands/gen/gen.h"
#include "engine/indexed_file.h"
#include "fuzz_common.h"

namespace {

using namespace tessel;

constexpr const char* kName = "G.dat";

void check_made(int made) {
    if (!made) return;
    FCB* f = ix_open(kName, OM_INPUT);
    if (f == nullptr) __builtin_trap();
    char text[512];
    ix_info(f, -1, text);
    ix_close(f);
}

void make_entry(const ListEntry& entry) {
    if (entry.kind == EntryKind::numeric) {
        FullEntry full;
        bool safe = true;
        if (split_full_entry(entry.rest, full))
            safe = full.table_file.find('/') == std::string::npos;
        int made = safe ? make_from_entry(kName, entry.rest) : 0;
        check_made(made);
        if (!made) {
            bool bad = false;
            check_made(make_from_short_entry(kName, short_form_text(entry.rest), &bad));
        }
    } else if (entry.kind == EntryKind::old_form) {
        bool bad = false;
        check_made(make_from_old_entry(kName, entry.rest, &bad));
    }
    ix_remove(kName);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::setup();
    static bool table_written = false;
    if (!table_written) {
        static const char kTable[] = "| names\n\\032\na&A b&B c-z\n0-9\n";
        fuzz::write_file("names.col", reinterpret_cast<const std::uint8_t*>(kTable), sizeof kTable - 1);
        table_written = true;
    }
    std::string_view text(reinterpret_cast<const char*>(data), size);
    int lines = 0;
    while (!text.empty() && lines++ < 8) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        make_entry(parse_list_line(line));
    }
    return 0;
}
