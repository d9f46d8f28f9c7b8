// Fuzz target: the record recovery readers of rebuild, on an indexed file
// given as bytes (see write_indexed_file for the layout of the input).
//
// The data-record walk goes through every data segment as rebuild does
// (opening the next one on READ_NEXT_SEGMENT), and in version 4 must move
// forward with every record, broken or deleted one it returns; then the key reader reads by
// the first key forward and, from above the highest key, backward. Every
// result must be a known code or a length within the file's maximum record
// size, and neither reader may take more steps than the files have bytes.
#include <fcntl.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "commands/inspect/probe.h"
#include "commands/transfer/recovery_readers.h"
#include "engine/format/engine_switches.h"
#include "engine/indexed_file.h"
#include "fuzz_common.h"
#include "platform/os_file.h"

namespace {

using namespace tessel;

constexpr const char* kName = "F.dat";
constexpr const char* kIndex = "F.tix";
constexpr std::uint32_t kSegmentStart = 512;   // records of data segments 1.. start here

bool known_code(int result) {
    return result == READ_END || result == READ_BROKEN || result == READ_DELETED ||
           result == READ_FAILED || result == READ_NEXT_SEGMENT;
}

bool open_segment(ChainWalk& walk, int n) {
    if (walk.fd >= 0) os_close(walk.fd);
    walk.fd = -1;
    const int fd = os_open(ix_segment_name(kName, SEG_DATA, n), O_RDONLY);
    if (fd < 0) return false;
    chain_start(walk, fd);
    return true;
}

void walk_chain(int max_record, int min_record, int compression, int scrambling, long long limit) {
    ChainWalk walk;
    walk.version = hdr_summary.version;
    walk.header_size = hdr_summary.record_header_size;
    walk.node_size = hdr_summary.node_size;
    walk.max_record = max_record;
    walk.min_record = min_record;
    walk.key_end = min_record;
    walk.compresses = compression != 0;
    walk.scrambles = scrambling != 0;
    int segment = hdr_summary.version == 4 ? hdr_summary.first_record.segment : 0;
    if (!open_segment(walk, segment)) return;
    std::uint32_t position = hdr_summary.first_record.offset;
    // Exactly the room the reader is promised, so that a longer write shows.
    std::vector<std::uint8_t> record(static_cast<std::size_t>(max_record));
    long long steps = 0;
    for (;;) {
        if (++steps > limit) __builtin_trap();
        const std::uint32_t before = position;
        const int result = read_chain_record(walk, record.data(), position);
        if (result > max_record) __builtin_trap();
        // Version 4 moves forward only: no record twice.
        if (walk.version == 4 && result != READ_NEXT_SEGMENT && result != READ_END &&
            result != READ_FAILED && position <= before)
            __builtin_trap();
        if (result > 0 || result == READ_BROKEN || result == READ_DELETED) continue;
        if (!known_code(result)) __builtin_trap();
        if (result != READ_NEXT_SEGMENT) break;
        if (segment + 1 > hdr_summary.data_end.segment || !open_segment(walk, segment + 1)) break;
        ++segment;
        position = kSegmentStart;
    }
    if (walk.fd >= 0) os_close(walk.fd);
}

// Reads by key 0 in one direction until the end or a failure.
void read_by_key(FCB* f, std::vector<std::uint8_t>& record, bool forward, int max_record,
                 int min_record, long long limit) {
    long long steps = 0;
    for (;;) {
        if (++steps > limit) __builtin_trap();
        const int result = read_key_record(f, record.data(), forward, max_record, min_record);
        if (result > 0) {
            if (result > max_record || result < min_record) __builtin_trap();
            continue;
        }
        if (result == READ_BROKEN) continue;
        if (result != READ_END && result != READ_FAILED) __builtin_trap();
        return;
    }
}

bool file_values(FCB* f, int& max_record, int& min_record, int& keys, int& compression,
                 int& scrambling) {
    char text[512] = {};
    if (!ix_info(f, -1, text) || std::sscanf(text, "%d,%d,%d", &max_record, &min_record, &keys) != 3)
        return false;
    unsigned bpn = 0, prealloc = 0, extension = 0, c = 0, s = 0;
    if (!ix_info(f, -2, text)) return false;
    std::sscanf(text, "%u,%u,%u,%u,%u", &bpn, &prealloc, &extension, &c, &s);
    compression = static_cast<int>(c);
    scrambling = static_cast<int>(s);
    return max_record >= 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::setup();
    fuzz::write_indexed_file(data, size, kName, kIndex);
    const long long limit = fuzz::file_size(kName) + fuzz::file_size(kIndex) + 16;
    if (!probe_header(kName)) return 0;

    int max_record = 0, min_record = 0, keys = 0, compression = 0, scrambling = 0;
    // The walk needs no index, so the file is opened as rebuild opens it for it.
    ix_data_only = 1;
    FCB* f = ix_open(kName, OM_INPUT);
    ix_data_only = 0;
    if (f != nullptr) {
        if (file_values(f, max_record, min_record, keys, compression, scrambling))
            walk_chain(max_record, min_record, compression, scrambling, limit);
        ix_close(f);
    }

    f = ix_open(kName, OM_INPUT);
    if (f == nullptr) return 0;
    if (file_values(f, max_record, min_record, keys, compression, scrambling) && keys > 0) {
        std::vector<std::uint8_t> record(static_cast<std::size_t>(max_record), 0);
        if (start_key(f, record.data(), 0, 0, 1))
            read_by_key(f, record, true, max_record, min_record, limit);
        std::memset(record.data(), 0xFF, record.size());
        if (start_key(f, record.data(), 0, 0, 4))
            read_by_key(f, record, false, max_record, min_record, limit);
    }
    ix_close(f);
    return 0;
}
