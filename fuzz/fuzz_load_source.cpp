// Fuzz target: the sequential sources of load. Byte 0 picks the format (low
// two bits: fixed, 4-byte prefix, 2-byte prefix, text), byte 1 the maximum
// record size of the destination (1 to 256); the rest is the source. Every
// record read goes into a fresh indexed file as load stores it (a duplicate
// replaces the stored record), and the file must then hold what was stored.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "commands/transfer/sequential.h"
#include "engine/indexed_file.h"
#include "fuzz_common.h"

namespace {

using namespace tessel;

constexpr const char* kName = "L.dat";
constexpr int kKeySize = 2;

void on_truncate(unsigned long, void*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::setup();
    if (size < 2) return 0;
    static const SeqFormat kFormats[4] = {SeqFormat::fixed, SeqFormat::prefix4, SeqFormat::prefix2,
                                          SeqFormat::text};
    const SeqFormat format = kFormats[data[0] & 3];
    const int record_size = data[1] + 1;
    const int key_size = record_size < kKeySize ? record_size : kKeySize;
    const std::string logical = std::to_string(record_size) + "," + std::to_string(key_size) + ",1";
    const std::string keys = "1,0," + std::to_string(key_size) + ",0";
    if (!ix_make(kName, nullptr, "1,1,1,0,0", logical.c_str(), keys.c_str(), nullptr)) __builtin_trap();

    std::vector<std::uint8_t> source(data + 2, data + size);
    std::FILE* in = source.empty() ? std::fopen("/dev/null", "rb")
                                   : ::fmemopen(source.data(), source.size(), "rb");
    if (in == nullptr) __builtin_trap();
    SeqReader reader(in, format, static_cast<std::size_t>(record_size));
    reader.on_truncate(on_truncate, nullptr);

    FCB* f = ix_open(kName, OM_IO | OM_EXCLUSIVE | OM_BULK);
    if (f == nullptr) __builtin_trap();
    std::map<std::string, std::string> expected;
    for (;;) {
        SeqRead got = reader.next();
        if (got != SeqRead::record) break;
        if (reader.length() > static_cast<std::size_t>(record_size)) __builtin_trap();
        const auto* p = reader.data();
        const int n = static_cast<int>(reader.length());
        // Records shorter than the key are refused by the engine.
        if (n < key_size) continue;
        bool ok = write_record(f, p, n);
        if (!ok && ix_errno == IX_DUPLICATE) ok = rewrite_record(f, p, n);
        if (!ok) {
            if (ix_errno == IX_BADPARAM) continue;
            __builtin_trap();
        }
        expected[std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(key_size))] =
            std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
    }
    std::fclose(in);
    std::vector<std::uint8_t> record(static_cast<std::size_t>(record_size) + 1, 0);
    auto it = expected.begin();
    int n;
    while ((n = read_next(f, record.data())) > 0) {
        if (it == expected.end()) __builtin_trap();
        if (std::string(reinterpret_cast<const char*>(record.data()), static_cast<std::size_t>(n)) !=
            it->second)
            __builtin_trap();
        ++it;
    }
    if (it != expected.end()) __builtin_trap();
    if (!ix_close(f)) __builtin_trap();
    return 0;
}
