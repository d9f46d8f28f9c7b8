// Fuzz target: the copybook reader. The input is a copybook's text; a
// layout it accepts must hold together: every item lies inside its record,
// and a record of spaces (then of zero bytes) decodes to CSV and JSON and
// checks without a read outside the record, and its defaults encode.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "layout/copybook.h"
#include "layout/record_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::setup();
    const std::string text(reinterpret_cast<const char*>(data), size);
    tessel::Layout layout;
    tessel::LayoutError error;
    if (!tessel::parse_copybook("fuzz.cpy", text, layout, &error)) {
        if (error.text.empty()) __builtin_trap();
        return 0;
    }
    for (int r : layout.records) {
        const tessel::LayoutItem& rec = layout.items[static_cast<std::size_t>(r)];
        // Every item below the record lies inside it (first occurrences).
        std::vector<int> todo(rec.children.begin(), rec.children.end());
        while (!todo.empty()) {
            const tessel::LayoutItem& item = layout.items[static_cast<std::size_t>(todo.back())];
            todo.pop_back();
            if (item.redefines < 0 && item.offset + item.size > rec.size) __builtin_trap();
            todo.insert(todo.end(), item.children.begin(), item.children.end());
        }
        tessel::RecordText rt(layout, r);
        for (std::uint8_t fill : {std::uint8_t(' '), std::uint8_t(0)}) {
            std::vector<std::uint8_t> record(rt.record_size(), fill);
            std::vector<tessel::FieldFinding> findings;
            std::string out;
            rt.csv_row(record.data(), record.size(), out, findings);
            rt.json_row(record.data(), record.size(), out, findings);
            rt.check(record.data(), record.size() / 2, findings);
        }
        std::vector<std::uint8_t> encoded(rt.record_size() + 1);
        std::vector<std::string> values(rt.column_names().size());
        std::vector<bool> given(values.size(), false);
        std::string column, why;
        const std::size_t n = rt.encode_csv(values, given, encoded.data(), &column, &why);
        if (n > rt.record_size()) __builtin_trap();
    }
    return 0;
}
