// Fuzz target: writes, rewrites and deletes into a damaged file. The engine
// must refuse or report a broken file; it must never corrupt memory or hang.
//
// Input:
//   OFFSET 0  SIZE 1  number N of operation bytes; bit 7 of byte 1 selects
//                     the exclusive bulk update open
//          1       N  operations, two bytes each: operation (low 2 bits:
//                     write, rewrite, delete, read next; the rest picks the
//                     record length) and the byte the record is filled with
//        1+N    rest  the file, as for the read target
// Afterwards the file is read again in full with every damage check on.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "engine/format/engine_switches.h"
#include "engine/indexed_file.h"
#include "fuzz_common.h"

namespace {

using namespace tessel;

constexpr const char* kName = "W.dat";
constexpr const char* kIndex = "W.tix";
constexpr std::size_t kBufferSize = 70000;

void read_back(long long limit) {
    ix_force = 0;
    FCB* f = ix_open(kName, OM_INPUT);
    ix_force = 1;
    if (f == nullptr) return;
    std::vector<std::uint8_t> buffer(kBufferSize, 0);
    long long n = 0;
    while (read_next(f, buffer.data()) > 0)
        if (++n > limit) __builtin_trap();
    ix_close(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::setup();
    if (size < 1) return 0;
    std::size_t op_bytes = data[0];
    if (op_bytes > size - 1) op_bytes = size - 1;
    const std::uint8_t* ops = data + 1;
    fuzz::write_indexed_file(data + 1 + op_bytes, size - 1 - op_bytes, kName, kIndex);

    const bool bulk = op_bytes > 0 && (ops[0] & 0x80) != 0;
    FCB* f = ix_open(kName, bulk ? (OM_IO | OM_EXCLUSIVE | OM_BULK) : OM_IO);
    if (f == nullptr) return 0;
    char text[512] = {};
    int max_record = 0, min_record = 0, keys = 0;
    if (!ix_info(f, -1, text) || std::sscanf(text, "%d,%d,%d", &max_record, &min_record, &keys) != 3 ||
        max_record < 1) {
        ix_close(f);
        return 0;
    }
    std::vector<std::uint8_t> record(kBufferSize, 0);
    for (std::size_t i = 0; i + 1 < op_bytes; i += 2) {
        const int op = ops[i] & 3;
        // Lengths from below the minimum to the maximum record size.
        const int span = max_record - min_record + 2;
        int length = min_record - 1 + (ops[i] >> 2) % (span > 0 ? span : 1);
        if (length < 1) length = 1;
        if (length > max_record) length = max_record;
        std::memset(record.data(), ops[i + 1], kBufferSize);
        record[static_cast<std::size_t>(length) - 1] = static_cast<std::uint8_t>(i);
        switch (op) {
        case 0: write_record(f, record.data(), length); break;
        case 1: rewrite_record(f, record.data(), length); break;
        case 2: delete_record(f, record.data()); break;
        default: read_next(f, record.data()); break;
        }
    }
    ix_close(f);
    read_back(fuzz::file_size(kName) + fuzz::file_size(kIndex) + 16);
    return 0;
}
