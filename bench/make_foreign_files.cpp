// Writes N customer records of the benchmark layout (the records of
// make_cisam_pair with the same SEED, in the same order) as the two other
// foreign formats tessu -convert reads, together with the sequential file
// and the empty indexed files that a load of the same records needs:
//
//   make_foreign_files NAME N [SEED]
//
//   NAME.rm            RM/COBOL-85 file: 4096-byte blocks, records not
//                      compressed; keys 0 id 10@0, 1 city 20@40 duplicates,
//                      2 name 30@10 duplicates (one segment per key)
//   NAME.mf, .mf.idx   Micro Focus data and index files: 1024-byte index
//                      records; keys 0 id 10@0, 1 city 20@40 duplicates,
//                      2 name 30@10 + id 10@0; only the tree of key 0 is
//                      written (the other keys' roots are empty leaves)
//   NAME.seq           the same N records, 120 bytes each
//   NAME_rm_load       empty indexed files made as convert makes the
//   NAME_mf_load       converted ones, for tessu -load NAME.seq ...
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "cust_records.h"
#include "engine/indexed_file.h"
#include "support/byte_order.h"

namespace {

constexpr int kRecordSize = cust::kRecordSize;
constexpr std::size_t kBlock = 4096;
constexpr std::size_t kNode = 1024;

struct Output {
    std::FILE* f = nullptr;
    bool ok = true;
    void write(const void* p, std::size_t n) { ok = ok && std::fwrite(p, 1, n, f) == n; }
};

// RM/COBOL-85: block 0 header and key descriptors, then data blocks.
bool write_rm(const std::string& path, const std::vector<std::uint8_t>& records, std::uint64_t count) {
    constexpr std::size_t kDupKeys = 2;
    constexpr std::size_t kStored = 2 + 4 * kDupKeys + 2 + kRecordSize;
    const std::size_t per_block = (kBlock - 8) / kStored;
    const std::uint64_t data_blocks = (count + per_block - 1) / per_block;
    Output out{std::fopen(path.c_str(), "wb")};
    if (out.f == nullptr) return false;

    std::vector<std::uint8_t> block(kBlock, 0);
    tessel::put_be16(&block[0], 1);
    std::memcpy(&block[6], "RMKF", 4);
    tessel::put_be16(&block[18], kRecordSize);
    block[21] = ' ';
    block[22] = '0';
    block[25] = 3;
    tessel::put_be16(&block[26], kBlock);
    tessel::put_be16(&block[28], kBlock);
    tessel::put_be32(&block[42], static_cast<std::uint32_t>(1 + data_blocks));
    tessel::put_be32(&block[50], static_cast<std::uint32_t>(count));
    const int keys[3][3] = {{0, 10, 0}, {40, 20, 1}, {10, 30, 1}};
    for (int k = 0; k < 3; ++k) {
        std::uint8_t* d = &block[256 + 36 * k];
        tessel::put_be16(d, static_cast<std::uint16_t>(keys[k][0]));
        tessel::put_be16(d + 2, static_cast<std::uint16_t>(keys[k][1]));
        d[4] = static_cast<std::uint8_t>(keys[k][2]);
    }
    out.write(block.data(), block.size());

    for (std::uint64_t first = 0; first < count; first += per_block) {
        std::fill(block.begin(), block.end(), 0);
        tessel::put_be16(&block[0], 6);
        std::size_t at = 8;
        for (std::uint64_t i = first; i < std::min<std::uint64_t>(first + per_block, count); ++i) {
            at += 2 + 4 * kDupKeys;
            tessel::put_be16(&block[at], kRecordSize);
            std::memcpy(&block[at + 2], &records[i * kRecordSize], kRecordSize);
            at += 2 + kRecordSize;
        }
        tessel::put_be16(&block[6], static_cast<std::uint16_t>(at));
        out.write(block.data(), block.size());
    }
    return (std::fclose(out.f) == 0) && out.ok;
}

// Micro Focus: the data file in generation order, and an index whose key 0
// tree has leaves in id order.
bool write_mf(const std::string& path, const std::vector<std::uint8_t>& records, std::uint64_t count) {
    Output data{std::fopen(path.c_str(), "wb")};
    if (data.f == nullptr) return false;
    std::vector<std::pair<std::string, std::uint32_t>> entries;
    entries.reserve(count);
    std::uint32_t offset = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint8_t header[2];
        tessel::put_be16(header, kRecordSize);
        data.write(header, 2);
        data.write(&records[i * kRecordSize], kRecordSize);
        entries.emplace_back(std::string(reinterpret_cast<const char*>(&records[i * kRecordSize]), 10),
                             offset);
        offset += 2 + kRecordSize;
    }
    if ((std::fclose(data.f) != 0) || !data.ok) return false;
    std::sort(entries.begin(), entries.end());

    // Index: header, three key-information records, an empty leaf, the tree.
    std::vector<std::uint8_t> index(512 + 4 * kNode, 0);
    index[0] = 0x30;
    tessel::put_be16(&index[56], kRecordSize);
    tessel::put_be16(&index[60], kRecordSize);
    tessel::put_be16(&index[140], 3);
    tessel::put_be32(&index[148], 512);
    tessel::put_be16(&index[174], kNode);
    const std::uint32_t empty_leaf = 512 + 3 * kNode;
    tessel::put_be16(&index[empty_leaf], 2);

    constexpr std::size_t kEntry = 10 + 4;
    const std::size_t per_node = (kNode - 3) / kEntry;
    int level = 0;
    while (true) {
        std::vector<std::pair<std::string, std::uint32_t>> parents;
        for (std::size_t first = 0; first < std::max<std::size_t>(entries.size(), 1); first += per_node) {
            const std::size_t at = index.size();
            index.resize(at + kNode, 0);
            std::size_t p = 2;
            const std::size_t end = std::min(first + per_node, entries.size());
            for (std::size_t i = first; i < end; ++i) {
                std::memcpy(&index[at + p], entries[i].first.data(), 10);
                tessel::put_be32(&index[at + p + 10], entries[i].second);
                p += kEntry;
            }
            tessel::put_be16(&index[at], static_cast<std::uint16_t>(p));
            index[at + kNode - 1] = static_cast<std::uint8_t>(level);
            parents.emplace_back(end > 0 ? entries[end - 1].first : std::string(10, ' '),
                                 static_cast<std::uint32_t>(at));
        }
        entries = std::move(parents);
        ++level;
        if (entries.size() == 1) break;
    }
    const std::uint32_t root = entries[0].second;

    const std::vector<std::vector<std::pair<int, int>>> keys = {
        {{10, 0}}, {{20, 40}}, {{30, 10}, {10, 0}}};
    for (std::size_t k = 0; k < keys.size(); ++k) {
        std::uint8_t* info = &index[512 + k * kNode];
        tessel::put_be32(info + 2, k + 1 < keys.size() ? static_cast<std::uint32_t>(512 + (k + 1) * kNode) : 0);
        tessel::put_be16(info + 6, static_cast<std::uint16_t>(7 + 5 * keys[k].size()));
        tessel::put_be32(info + 8, k == 0 ? root : empty_leaf);
        for (std::size_t s = 0; s < keys[k].size(); ++s) {
            std::uint8_t* segment = info + 13 + 5 * s;
            tessel::put_be16(segment, static_cast<std::uint16_t>(keys[k][s].first | (s == 0 && k == 1 ? 0x8000 : 0)));
            tessel::put_le16(segment + 2, static_cast<std::uint16_t>(keys[k][s].second));
        }
    }
    Output idx{std::fopen((path + ".idx").c_str(), "wb")};
    if (idx.f == nullptr) return false;
    idx.write(index.data(), index.size());
    return (std::fclose(idx.f) == 0) && idx.ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: make_foreign_files NAME N [SEED]\n");
        return 2;
    }
    const std::string name = argv[1];
    const std::uint64_t count = std::strtoull(argv[2], nullptr, 10);
    std::uint64_t state = argc > 3 ? std::strtoull(argv[3], nullptr, 10) % 2147483646 + 1 : 42;

    std::vector<std::uint8_t> records(count * kRecordSize);
    for (std::uint64_t i = 0; i < count; ++i) cust::make_record(&records[i * kRecordSize], i, state);

    Output seq{std::fopen((name + ".seq").c_str(), "wb")};
    if (seq.f == nullptr) {
        std::perror((name + ".seq").c_str());
        return 1;
    }
    seq.write(records.data(), records.size());
    if ((std::fclose(seq.f) != 0) || !seq.ok || !write_rm(name + ".rm", records, count) ||
        !write_mf(name + ".mf", records, count)) {
        std::perror(name.c_str());
        return 1;
    }
    // The files convert makes: one block per node, no compression.
    if (!tessel::ix_make((name + "_rm_load").c_str(), "load", "0,0,0,0,0", "120,120,3",
                         "1,0,10,0,1,1,20,40,1,1,30,10", nullptr) ||
        !tessel::ix_make((name + "_mf_load").c_str(), "load", "0,0,0,0,0", "120,120,3",
                         "1,0,10,0,1,1,20,40,2,0,30,10,10,0", nullptr)) {
        tessel::ix_report_error(name.c_str());
        return 1;
    }
    return 0;
}
