// Fuzz target: the parameter strings of file creation. A file that make
// accepts must open, describe itself, and keep a record written into it.
//
// Input: byte 0 picks the version (low two bits: 2, 3, 4, 4) and, with bit
// 2, a collating table; the rest is cut at line feeds into the physical
// parameters, the logical parameters, the key descriptions and the comment.
// The same fields also feed the short and the oldest descriptions.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/format/engine_switches.h"
#include "engine/indexed_file.h"
#include "fuzz_common.h"

namespace {

using namespace tessel;

constexpr const char* kName = "P.dat";
constexpr std::size_t kBufferSize = 70000;

void use_made_file() {
    FCB* f = ix_open(kName, OM_IO);
    if (f == nullptr) __builtin_trap();
    char text[512] = {};
    int max_record = 0, min_record = 0, keys = 0;
    if (!ix_info(f, -1, text) || std::sscanf(text, "%d,%d,%d", &max_record, &min_record, &keys) != 3)
        __builtin_trap();
    for (int item = -10; item < keys; ++item) ix_info(f, item, text);
    std::vector<std::uint8_t> record(kBufferSize, 0x41);
    if (max_record > 0 && !write_record(f, record.data(), max_record)) {
        // A file that cannot take a single record of its own maximum size
        // was described wrongly; only a full device may refuse it.
        if (ix_errno != IX_DISKFULL && ix_errno != IX_IO) __builtin_trap();
    }
    std::vector<std::uint8_t> back(kBufferSize, 0);
    if (max_record > 0 && ix_errno == 0) {
        // Found by its own key (with a collating table, zero bytes need not
        // be the lowest key value).
        std::memcpy(back.data(), record.data(), kBufferSize);
        if (!start_key(f, back.data(), 0, 0, 0)) __builtin_trap();
        std::memset(back.data(), 0, kBufferSize);
        if (read_next(f, back.data()) != max_record) __builtin_trap();
        if (std::memcmp(back.data(), record.data(), static_cast<std::size_t>(max_record)) != 0)
            __builtin_trap();
    }
    ix_close(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::setup();
    if (size < 1) return 0;
    static const std::int16_t kVersions[4] = {2, 3, 4, 4};
    ix_version = kVersions[data[0] & 3];
    std::array<std::uint8_t, 256> table;
    for (int i = 0; i < 256; ++i) table[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(255 - i);
    const std::uint8_t* collating = (data[0] & 4) ? table.data() : nullptr;

    std::vector<std::string> fields(4);
    std::size_t field = 0;
    for (std::size_t i = 1; i < size; ++i) {
        if (data[i] == '\n' && field + 1 < fields.size()) {
            ++field;
            continue;
        }
        fields[field].push_back(static_cast<char>(data[i]));
    }
    if (ix_make(kName, fields[3].c_str(), fields[0].c_str(), fields[1].c_str(), fields[2].c_str(),
                collating))
        use_made_file();
    if (ix_make_short(kName, fields[0].c_str(), fields[1].c_str())) use_made_file();
    if (ix_make_short_old(kName, fields[0].c_str(), fields[1].c_str())) use_made_file();
    ix_remove(kName);
    ix_version = 4;
    return 0;
}
