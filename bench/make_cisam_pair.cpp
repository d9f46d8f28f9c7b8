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
// Record layout: cust_records.h.
// Keys: 0 id 10@0 unique; 1 city 20@40 duplicates; 2 name 30@10 + id 10@0.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string>
#include <vector>

#include "cust_records.h"
#include "support/byte_order.h"

namespace {

using cust::kRecordSize;
using cust::make_record;
constexpr int kNodeSize = 1024;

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
