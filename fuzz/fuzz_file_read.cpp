// Fuzz target: an indexed file given as bytes (see write_indexed_file for the
// layout of the input), read by every reading path: the header probe, info,
// size, check at each level, a whole read in the order of each key, the tree
// listing, and a start followed by reading backwards.
//
// A read that returns more records than the file has bytes is going round in
// circles; that is reported as a fault like a crash. So is a file that the
// verification of check -f passes but whose whole read by any key then fails
// or counts otherwise.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "commands/commands.h"
#include "commands/inspect/probe.h"
#include "engine/format/engine_switches.h"
#include "engine/indexed_file.h"
#include "fuzz_common.h"

namespace {

using namespace tessel;

constexpr const char* kName = "F.dat";
constexpr const char* kIndex = "F.tix";

void run(void (*command)(int, char**), std::vector<const char*> args) {
    args.push_back(kName);
    command(static_cast<int>(args.size()), const_cast<char**>(args.data()));
}

// Room for the largest record and for key segments anywhere in a record.
constexpr std::size_t kBufferSize = 70000;

void read_all(FCB* f, int keys, long long limit) {
    std::vector<std::uint8_t> buffer(kBufferSize, 0);
    for (int key = 0; key < keys && key < 4; ++key) {
        std::memset(buffer.data(), 0, buffer.size());
        if (!start_key(f, buffer.data(), key, 0, 1)) continue;
        long long n = 0;
        while (read_next(f, buffer.data()) > 0)
            if (++n > limit) __builtin_trap();
    }
    // From above the highest key downwards.
    std::memset(buffer.data(), 0xFF, buffer.size());
    if (start_key(f, buffer.data(), 0, 0, 3)) {
        long long n = 0;
        while (read_previous(f, buffer.data()) > 0)
            if (++n > limit) __builtin_trap();
    }
}

// Whatever the verification passes, reading by every key must confirm:
// exactly the records the header counts, each readable, then the end.
void verify_against_reads(int keys) {
    ix_force = 0;
    FCB* f = ix_open(kName, OM_INPUT | OM_DENY_WRITE);
    ix_force = 1;
    if (f == nullptr) return;
    VerifyReport report;
    if (verify_file(f, -1, &report) != 1 || !report.findings.empty()) {
        ix_close(f);
        return;
    }
    std::vector<std::uint8_t> buffer(kBufferSize, 0);
    const unsigned long expected = f->hdr.record_count;
    for (int key = 0; key < keys; ++key) {
        std::memset(buffer.data(), 0, buffer.size());
        if (!start_from(f, buffer.data(), key, 0)) {
            if (expected != 0 || ix_errno != IX_NOTFOUND) __builtin_trap();
            continue;
        }
        for (unsigned long n = 0; n < expected; ++n)
            if (read_next(f, buffer.data()) <= 0) __builtin_trap();
        if (read_next(f, buffer.data()) > 0 || ix_errno != IX_NOTFOUND) __builtin_trap();
    }
    ix_close(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::setup();
    fuzz::write_indexed_file(data, size, kName, kIndex);
    const long long limit = fuzz::file_size(kName) + fuzz::file_size(kIndex) + 16;

    if (!probe_header(kName)) return 0;
    run(cmd_info, {"-kx"});
    run(cmd_size, {});
    run(cmd_check, {});
    run(cmd_check, {"-a"});
    run(cmd_check, {"-f"});
    run(cmd_check, {"-f", "-k", "1"});

    FCB* f = ix_open(kName, OM_INPUT);
    if (f == nullptr) return 0;
    char text[512] = {};
    int max_record = 0, min_record = 0, keys = 0;
    if (ix_info(f, -1, text)) std::sscanf(text, "%d,%d,%d", &max_record, &min_record, &keys);
    (void)max_record;
    (void)min_record;
    for (int item = -10; item < keys && item < 8; ++item) ix_info(f, item, text);
    read_all(f, keys, limit);
    print_tree(f);
    ix_close(f);
    verify_against_reads(keys);
    return 0;
}
