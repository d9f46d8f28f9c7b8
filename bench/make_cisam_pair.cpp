// Writes N customer records of the benchmark layout twice: as a C-ISAM pair
// for tessu -convert and as a fixed-length sequential file for tessu -load,
// with the same records in the same order.
//
//   make_cisam_pair NAME N [SEED]
//
//   NAME.idx  dictionary and one key-description node (1024-byte nodes);
//             the index trees are not written: convert reads only these
//   NAME.dat  N live slots of 121 bytes (record, then the flag byte 0x0A)
//   NAME.seq  the same N records, 120 bytes each
//
// Record layout (120 bytes): id 10 digits at 0 (unique, in a scrambled
// order), name 30 at 10, city 20 at 40 (20 values), packed balance 6 at 60,
// dates 8 at 66 and 74, status 1 at 82, packed credit limit 5 at 83, binary
// order count 4 at 88, phone 12 at 92, segment 2 at 104, remarks 14 at 106.
// Keys: 0 id 10@0 unique; 1 city 20@40 duplicates; 2 name 30@10 + id 10@0.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string>
#include <vector>

#include "support/byte_order.h"

namespace {

constexpr int kRecordSize = 120;
constexpr int kNodeSize = 1024;

const char* const kCities[20] = {
    "ABERDEEN", "BRISTOL", "CARDIFF", "DOVER", "EXETER", "FALKIRK", "GLASGOW",
    "HEREFORD", "INVERNESS", "KENDAL", "LEEDS", "MANCHESTER", "NEWCASTLE", "OXFORD",
    "PERTH", "READING", "SALISBURY", "TRURO", "WORCESTER", "YORK"};
const char* const kLast[16] = {"ADAMS", "BAKER", "CLARK", "DAVIES", "EVANS", "FOSTER",
                               "GREEN", "HUGHES", "JONES", "KING", "LEWIS", "MORGAN",
                               "PARKER", "ROBERTS", "TAYLOR", "WALKER"};
const char* const kFirst[8] = {"ANNE", "BRIAN", "CAROL", "DAVID", "EMMA", "FRANK", "GRACE", "HENRY"};

std::uint32_t next_random(std::uint64_t& state) {
    state = state * 48271 % 2147483647;
    return static_cast<std::uint32_t>(state);
}

void put_text(std::uint8_t* record, int offset, int size, const std::string& text) {
    std::memset(record + offset, ' ', size);
    std::memcpy(record + offset, text.data(), std::min<std::size_t>(text.size(), size));
}

// Packed decimal in `size` bytes (2 * size - 1 digits), positive sign nibble.
void put_packed(std::uint8_t* record, int offset, int size, std::uint64_t value) {
    std::uint8_t* p = record + offset + size - 1;
    *p = static_cast<std::uint8_t>(((value % 10) << 4) | 0x0C);
    value /= 10;
    for (--p; p >= record + offset; --p) {
        *p = static_cast<std::uint8_t>((value / 10 % 10) << 4 | (value % 10));
        value /= 100;
    }
}

void make_record(std::uint8_t* record, std::uint64_t i, std::uint64_t& state) {
    // A permutation of 0 .. 10^10 - 1: the multiplier is prime to 10^10.
    const std::uint64_t id = (i * 7919571ULL + 1234567ULL) % 10000000000ULL;
    char text[64];
    std::snprintf(text, sizeof text, "%010llu", static_cast<unsigned long long>(id));
    put_text(record, 0, 10, text);
    std::snprintf(text, sizeof text, "%s, %s %c", kLast[next_random(state) % 16],
                  kFirst[next_random(state) % 8], 'A' + next_random(state) % 26);
    put_text(record, 10, 30, text);
    put_text(record, 40, 20, kCities[next_random(state) % 20]);
    put_packed(record, 60, 6, next_random(state) % 100000000);
    std::snprintf(text, sizeof text, "20%02u%02u%02u", next_random(state) % 25,
                  1 + next_random(state) % 12, 1 + next_random(state) % 28);
    put_text(record, 66, 8, text);
    put_text(record, 74, 8, text);
    put_text(record, 82, 1, std::string(1, "AIC"[next_random(state) % 3]));
    put_packed(record, 83, 5, next_random(state) % 1000000);
    tessel::put_be32(record + 88, next_random(state) % 5000);
    std::snprintf(text, sizeof text, "%03u-%03u-%04u", next_random(state) % 1000,
                  next_random(state) % 1000, next_random(state) % 10000);
    put_text(record, 92, 12, text);
    put_text(record, 104, 2, std::string("RTWHGVED").substr(2 * (next_random(state) % 4), 2));
    put_text(record, 106, 14, "");
}

// One key description: length, five unused bytes, then the parts
// (length with the duplicates bit on the first, offset, type 0).
std::vector<std::uint8_t> key_description(bool duplicates,
                                          std::vector<std::pair<int, int>> parts) {
    std::vector<std::uint8_t> d(7 + 5 * parts.size(), 0);
    tessel::put_be16(d.data(), static_cast<std::uint16_t>(d.size()));
    for (std::size_t i = 0; i < parts.size(); ++i) {
        std::uint8_t* p = d.data() + 7 + 5 * i;
        tessel::put_be16(p, static_cast<std::uint16_t>(parts[i].first |
                                                       (i == 0 && duplicates ? 0x8000 : 0)));
        tessel::put_be16(p + 2, static_cast<std::uint16_t>(parts[i].second));
    }
    return d;
}

bool write_index(const std::string& path) {
    std::vector<std::uint8_t> index(2 * kNodeSize, 0);
    index[0] = 0xFE;
    index[1] = 0x53;
    tessel::put_be16(&index[6], kNodeSize - 1);
    tessel::put_be16(&index[8], 3);
    tessel::put_be16(&index[13], kRecordSize);
    tessel::put_be32(&index[15], 2);
    std::uint8_t* node = &index[kNodeSize];
    std::size_t at = 6;
    for (const auto& d : {key_description(false, {{10, 0}}), key_description(true, {{20, 40}}),
                          key_description(false, {{30, 10}, {10, 0}})}) {
        std::memcpy(node + at, d.data(), d.size());
        at += d.size();
    }
    tessel::put_be16(node, static_cast<std::uint16_t>(at));
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = std::fwrite(index.data(), 1, index.size(), f) == index.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: make_cisam_pair NAME N [SEED]\n");
        return 2;
    }
    const std::string name = argv[1];
    const std::uint64_t count = std::strtoull(argv[2], nullptr, 10);
    std::uint64_t state = argc > 3 ? std::strtoull(argv[3], nullptr, 10) % 2147483646 + 1 : 42;

    if (!write_index(name + ".idx")) {
        std::perror((name + ".idx").c_str());
        return 1;
    }
    std::FILE* data = std::fopen((name + ".dat").c_str(), "wb");
    std::FILE* seq = std::fopen((name + ".seq").c_str(), "wb");
    if (data == nullptr || seq == nullptr) {
        std::perror(name.c_str());
        return 1;
    }
    std::uint8_t slot[kRecordSize + 1];
    slot[kRecordSize] = '\n';
    bool ok = true;
    for (std::uint64_t i = 0; i < count && ok; ++i) {
        make_record(slot, i, state);
        ok = std::fwrite(slot, 1, sizeof slot, data) == sizeof slot &&
             std::fwrite(slot, 1, kRecordSize, seq) == kRecordSize;
    }
    ok = (std::fclose(data) == 0) & (std::fclose(seq) == 0) && ok;
    if (!ok) {
        std::perror(name.c_str());
        return 1;
    }
    return 0;
}
