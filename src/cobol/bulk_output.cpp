#include "cobol/bulk_output.h"

#include <cstdlib>
#include <cstring>

namespace tessel::cobol {

namespace {

// The hash of the value of key of record, its parts taken where they lie.
std::uint64_t hash_of(const KeyDescription& key, const std::uint8_t* record) {
    std::uint64_t h = kHashSeed;
    for (const KeyPart& p : key.parts) {
        h = hash_more(h, record + p.offset, static_cast<std::size_t>(p.length));
    }
    return hash_end(h);
}

}  // namespace

std::size_t ValueWatch::budget_from_environment() {
    const char* text = std::getenv("TESSELFH_WATCH_BYTES");
    if (text == nullptr || *text < '0' || *text > '9') return kBudget;
    char* end = nullptr;
    const unsigned long long bytes = std::strtoull(text, &end, 10);
    return *end == '\0' ? static_cast<std::size_t>(bytes) : kBudget;
}

ValueWatch::ValueWatch(const Description& d, std::size_t budget) {
    const std::size_t share = d.keys.empty() ? 0 : budget / d.keys.size();
    for (const KeyDescription& key : d.keys) {
        Watched w;
        w.key = &key;
        if (key.duplicates) {
            w.table = values_.size();
            const auto length = static_cast<std::size_t>(key.length);
            values_.push_back(std::make_unique<ValueSet>(length, share));
            if (key.parts.size() > 1) w.joined.resize(static_cast<std::size_t>(key.length));
        } else {
            w.table = unique_.size();
            unique_.push_back(std::make_unique<FingerprintSet>(share));
        }
        watched_.push_back(std::move(w));
    }
}

ValueWatch::Outcome ValueWatch::check(const std::uint8_t* record) {
    // Every table's first slot is fetched before any is probed.
    for (Watched& w : watched_) {
        if (w.key->duplicates) {
            if (w.key->parts.size() == 1) {
                w.value = record + w.key->parts[0].offset;
            } else {
                std::size_t at = 0;
                for (const KeyPart& p : w.key->parts) {
                    std::memcpy(w.joined.data() + at, record + p.offset,
                                static_cast<std::size_t>(p.length));
                    at += static_cast<std::size_t>(p.length);
                }
                w.value = w.joined.data();
            }
            w.hash = hash_end(
                hash_more(kHashSeed, w.value, static_cast<std::size_t>(w.key->length)));
            values_[w.table]->prefetch(w.hash);
        } else {
            w.hash = hash_of(*w.key, record);
            unique_[w.table]->prefetch(w.hash);
        }
    }
    Outcome outcome = kNew;
    for (Watched& w : watched_) {
        if (w.key->duplicates) {
            // A full table still answers for the values it has.
            ValueSet& set = *values_[w.table];
            w.found = set.find(w.hash, w.value, &w.slot);
            if (w.found) {
                outcome = kDuplicateNotice;
            } else if (!set.has_room()) {
                return kUnsure;
            }
        } else {
            FingerprintSet& set = *unique_[w.table];
            if (!set.has_room() || set.find(w.hash, &w.slot)) return kUnsure;
        }
    }
    return outcome;
}

void ValueWatch::add() {
    for (Watched& w : watched_) {
        if (!w.key->duplicates) {
            unique_[w.table]->add_at(w.slot, w.hash);
        } else if (!w.found) {
            values_[w.table]->add_at(w.slot, w.hash, w.value);
        }
    }
}

}  // namespace tessel::cobol
