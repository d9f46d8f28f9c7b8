// Fuzz target: collating sequence files. The input is the file's text; the
// table it builds must order the keys of a file made with it: records
// written under distinct translated keys come back in ascending order of
// their translated keys, each exactly once.
#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "commands/gen/gen.h"
#include "engine/indexed_file.h"
#include "fuzz_common.h"

namespace {

using namespace tessel;

constexpr const char* kName = "C.dat";
constexpr int kRecord = 4;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::setup();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const CollatingTable table = build_collating_table(text);
    if (!ix_make(kName, nullptr, "1,1,1,0,0", "4,4,1", "1,0,4,0", table.data())) __builtin_trap();
    FCB* f = ix_open(kName, OM_IO);
    if (f == nullptr) __builtin_trap();
    // Records made of the input's first bytes; their keys translated through
    // the table decide which of them are duplicates.
    int written = 0;
    for (std::size_t i = 0; i + kRecord <= size && i < 64 * kRecord; i += kRecord) {
        if (write_record(f, data + i, kRecord))
            ++written;
        else if (ix_errno != IX_DUPLICATE)
            __builtin_trap();
    }
    std::uint8_t record[kRecord] = {};
    std::array<std::uint8_t, kRecord> previous{};
    int read = 0;
    while (read_next(f, record) > 0) {
        std::array<std::uint8_t, kRecord> key;
        for (int k = 0; k < kRecord; ++k) key[static_cast<std::size_t>(k)] = table[record[k]];
        if (read > 0 && !(previous < key)) __builtin_trap();
        previous = key;
        if (++read > written) __builtin_trap();
    }
    if (read != written || ix_errno != IX_NOTFOUND) __builtin_trap();
    ix_close(f);
    return 0;
}
