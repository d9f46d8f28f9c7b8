/*
 * Decides for each record of a bulk load whether its key values are new, before there are trees to
 * ask. The constructor picks the keys worth watching and gives each a table. check then hashes a
 * record's values and looks them up, and add stores them under the hashes and slots that check
 * left in watched_. So the calls go in pairs, check before add on the same record, and add is left
 * out after kUnsure.
 */
#include "cobol/bulk_output.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <numeric>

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

// The bytes of the record that key's value is made of, as a mask over
// record bytes 0..end-1.
std::vector<bool> bytes_of(const KeyDescription& key, std::size_t end) {
    std::vector<bool> mask(end, false);
    for (const KeyPart& p : key.parts) {
        // Bytes shared by two overlapping parts are marked once, so counting the mask gives
        // distinct bytes, not the key length.
        std::fill(mask.begin() + p.offset, mask.begin() + p.offset + p.length, true);
    }
    return mask;
}

// Whether every byte of inner is a byte of outer.
bool covers(const std::vector<bool>& outer, const std::vector<bool>& inner) {
    for (std::size_t i = 0; i < inner.size(); ++i) {
        if (inner[i] && !outer[i]) return false;
    }
    return true;
}

}  // namespace

std::vector<bool> ValueWatch::keys_to_watch(const Description& d) {
    std::size_t end = 0;
    for (const KeyDescription& key : d.keys) {
        for (const KeyPart& p : key.parts) {
            end = std::max(end, static_cast<std::size_t>(p.offset) + static_cast<std::size_t>(p.length));
        }
    }
    std::vector<std::vector<bool>> masks;
    for (const KeyDescription& key : d.keys) masks.push_back(bytes_of(key, end));
    // Shorter keys first: a key can only be covered by one no longer than
    // itself, and of two keys made of the same bytes the first is watched.
    std::vector<std::size_t> order(d.keys.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return std::count(masks[a].begin(), masks[a].end(), true) <
               std::count(masks[b].begin(), masks[b].end(), true);
    });
    std::vector<bool> watched(d.keys.size(), false);
    std::vector<std::size_t> unique_watched;
    for (std::size_t k : order) {
        bool covered = false;
        // With a unique key on bytes 0..5 and another key on bytes 0..25, the first sorts ahead (6
        // against 26) and covers the second, which gets no table.
        for (std::size_t u : unique_watched) covered = covered || covers(masks[k], masks[u]);
        if (covered) continue;
        watched[k] = true;
        // A key with duplicates may repeat a value without stopping the watch, so it proves
        // nothing about longer keys.
        if (!d.keys[k].duplicates) unique_watched.push_back(k);
    }
    return watched;
}

std::size_t ValueWatch::budget_from_environment() {
    const char* text = std::getenv("TESSELFH_WATCH_BYTES");
    // strtoull itself would take leading blanks and a sign; asking for a digit first refuses them.
    // Text left over after the digits, as in 12k, also gives kBudget.
    if (text == nullptr || *text < '0' || *text > '9') return kBudget;
    char* end = nullptr;
    const unsigned long long bytes = std::strtoull(text, &end, 10);
    return *end == '\0' ? static_cast<std::size_t>(bytes) : kBudget;
}

ValueWatch::ValueWatch(const Description& d, std::size_t budget) {
    const std::vector<bool> watch = keys_to_watch(d);
    const auto tables = static_cast<std::size_t>(std::count(watch.begin(), watch.end(), true));
    // Three tables of the 16 MiB budget get 5592405 bytes each; with no table the division is
    // skipped.
    const std::size_t share = tables == 0 ? 0 : budget / tables;
    for (std::size_t k = 0; k < d.keys.size(); ++k) {
        if (!watch[k]) continue;
        const KeyDescription& key = d.keys[k];
        Watched w;
        // Points into d.keys, so the Description must outlive this object and its keys must stay
        // where they are.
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
                // A one-part value is used where it lies in the record; add reads it again through
                // this pointer.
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
            // A value already held needs no slot, so only a new one has to pass the room test.
            if (w.found) {
                outcome = kDuplicateNotice;
            } else if (!set.has_room()) {
                return kUnsure;
            }
        } else {
            FingerprintSet& set = *unique_[w.table];
            // Room is tested first, since a new fingerprint could not be stored in a full table.
            // Returning here overrides a duplicate notice from an earlier key.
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
            // The slot is the one check found free, so no other add may come between the two
            // calls.
            values_[w.table]->add_at(w.slot, w.hash, w.value);
        }
    }
}

}  // namespace tessel::cobol
