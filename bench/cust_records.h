// The customer records of the benchmark, shared by the programs that write
// them in foreign formats: 120 bytes, id 10 digits at 0 (unique, in a
// scrambled order), name 30 at 10, city 20 at 40 (20 values), packed balance
// 6 at 60, dates 8 at 66 and 74, status 1 at 82, packed credit limit 5 at
// 83, binary order count 4 at 88, phone 12 at 92, segment 2 at 104, remarks
// 14 at 106. Record i with the same random state is the record i of
// make_cisam_pair.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "support/byte_order.h"

namespace cust {

constexpr int kRecordSize = 120;

inline const char* const kCities[20] = {
    "ABERDEEN", "BRISTOL", "CARDIFF", "DOVER", "EXETER", "FALKIRK", "GLASGOW",
    "HEREFORD", "INVERNESS", "KENDAL", "LEEDS", "MANCHESTER", "NEWCASTLE", "OXFORD",
    "PERTH", "READING", "SALISBURY", "TRURO", "WORCESTER", "YORK"};
inline const char* const kLast[16] = {"ADAMS", "BAKER", "CLARK", "DAVIES", "EVANS", "FOSTER",
                               "GREEN", "HUGHES", "JONES", "KING", "LEWIS", "MORGAN",
                               "PARKER", "ROBERTS", "TAYLOR", "WALKER"};
inline const char* const kFirst[8] = {"ANNE", "BRIAN", "CAROL", "DAVID", "EMMA", "FRANK", "GRACE", "HENRY"};

inline std::uint32_t next_random(std::uint64_t& state) {
    state = state * 48271 % 2147483647;
    return static_cast<std::uint32_t>(state);
}

inline void put_text(std::uint8_t* record, int offset, int size, const std::string& text) {
    std::memset(record + offset, ' ', size);
    std::memcpy(record + offset, text.data(), std::min<std::size_t>(text.size(), size));
}

// Packed decimal in `size` bytes (2 * size - 1 digits), positive sign nibble.
inline void put_packed(std::uint8_t* record, int offset, int size, std::uint64_t value) {
    std::uint8_t* p = record + offset + size - 1;
    *p = static_cast<std::uint8_t>(((value % 10) << 4) | 0x0C);
    value /= 10;
    for (--p; p >= record + offset; --p) {
        *p = static_cast<std::uint8_t>((value / 10 % 10) << 4 | (value % 10));
        value /= 100;
    }
}

inline void make_record(std::uint8_t* record, std::uint64_t i, std::uint64_t& state) {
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

}  // namespace cust
