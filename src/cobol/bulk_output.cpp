#include "cobol/bulk_output.h"

namespace tessel::cobol {

namespace {

// The value of key k of record, hashed: FNV-1a over the parts, then a
// final mix.
std::uint64_t hash_of(const KeyDescription& key, const std::uint8_t* record) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (const KeyPart& p : key.parts) {
        for (int i = 0; i < p.length; ++i) {
            h ^= record[p.offset + i];
            h *= 0x100000001b3ULL;
        }
    }
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return h == 0 ? 1 : h;
}

}  // namespace

ValueWatch::ValueWatch(const Description& d)
    : description_(d), hashes_(d.keys.size()), used_(d.keys.size(), 0), values_(d.keys.size()),
      pending_hash_(d.keys.size(), 0), pending_value_(d.keys.size()) {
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

ValueWatch::Outcome ValueWatch::check(const std::uint8_t* record) {
    Outcome outcome = kNew;
    for (std::size_t k = 0; k < description_.keys.size(); ++k) {
        const KeyDescription& key = description_.keys[k];
        if (key.duplicates) {
            std::string& value = pending_value_[k];
            value.clear();
            for (const KeyPart& p : key.parts) {
                value.append(reinterpret_cast<const char*>(record) + p.offset,
                             static_cast<std::size_t>(p.length));
            }
            if (values_[k].count(value) != 0) {
                outcome = kDuplicateNotice;
            } else if (values_[k].size() >= kMaxDistinct) {
                return kUnsure;
            }
        } else {
            pending_hash_[k] = hash_of(key, record);
            if (has_hash(static_cast<int>(k), pending_hash_[k])) return kUnsure;
        }
    }
    return outcome;
}

void ValueWatch::add() {
    for (std::size_t k = 0; k < description_.keys.size(); ++k) {
        if (description_.keys[k].duplicates) {
            values_[k].insert(pending_value_[k]);
        } else {
            add_hash(static_cast<int>(k), pending_hash_[k]);
        }
    }
}

}  // namespace tessel::cobol
