#include "cobol/bulk_output.h"

namespace tessel::cobol {

namespace {

std::uint64_t hash_of(const std::vector<std::uint8_t>& v) {
    std::uint64_t h = 0xcbf29ce484222325ULL;   // FNV-1a, then a final mix
    for (std::uint8_t b : v) {
        h ^= b;
        h *= 0x100000001b3ULL;
    }
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return h == 0 ? 1 : h;
}

}  // namespace

ValueWatch::ValueWatch(const Description& d)
    : description_(d), hashes_(d.keys.size()), used_(d.keys.size(), 0), values_(d.keys.size()) {
    for (std::size_t k = 0; k < d.keys.size(); ++k) {
        if (!d.keys[k].duplicates) hashes_[k].assign(1024, 0);
    }
}

bool ValueWatch::has_hash(int k, std::uint64_t h) const {
    const auto& table = hashes_[k];
    std::size_t mask = table.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
        if (table[i] == 0) return false;
        if (table[i] == h) return true;
    }
}

void ValueWatch::add_hash(int k, std::uint64_t h) {
    auto& table = hashes_[k];
    if ((used_[k] + 1) * 2 > table.size()) {
        std::vector<std::uint64_t> old(table.size() * 2, 0);
        old.swap(table);
        used_[k] = 0;
        for (std::uint64_t x : old) {
            if (x != 0) add_hash(k, x);
        }
    }
    std::size_t mask = table.size() - 1;
    std::size_t i = h & mask;
    while (table[i] != 0) {
        if (table[i] == h) return;
        i = (i + 1) & mask;
    }
    table[i] = h;
    ++used_[k];
}

ValueWatch::Outcome ValueWatch::check(const std::uint8_t* record) const {
    Outcome outcome = kNew;
    for (std::size_t k = 0; k < description_.keys.size(); ++k) {
        const auto value = key_value(description_, static_cast<int>(k), record);
        if (description_.keys[k].duplicates) {
            const std::string s(value.begin(), value.end());
            if (values_[k].count(s) != 0) {
                outcome = kDuplicateNotice;
            } else if (values_[k].size() >= kMaxDistinct) {
                return kUnsure;
            }
        } else if (has_hash(static_cast<int>(k), hash_of(value))) {
            return kUnsure;
        }
    }
    return outcome;
}

void ValueWatch::add(const std::uint8_t* record) {
    for (std::size_t k = 0; k < description_.keys.size(); ++k) {
        const auto value = key_value(description_, static_cast<int>(k), record);
        if (description_.keys[k].duplicates) {
            values_[k].emplace(value.begin(), value.end());
        } else {
            add_hash(static_cast<int>(k), hash_of(value));
        }
    }
}

}  // namespace tessel::cobol
