// OPEN OUTPUT fills a new file that nobody else can see: its key entries are
// collected and its trees built from sorted keys at CLOSE (the engine's bulk
// build), instead of one insertion per key and WRITE. The program must still
// get its status at each WRITE, so the values of every key are watched here:
//
//   1. A key without duplicates: a fingerprint of each value written
//      (value_tables.h). A value whose fingerprint was seen may be a
//      duplicate: the trees are built at once and the WRITE (and every later
//      one) inserts its keys, so the engine says exactly whether it is one
//      (22).
//   2. A key with duplicates: the distinct values written, so that a WRITE
//      of a value already there gives 02.
//
// A key made of all the bytes of a watched key without duplicates (and
// maybe more) needs no table: while that key's value is new, so is its own.
// The usual "name + id" key beside a unique id is such a key.
//
// The tables of the watched keys share a fixed budget of bytes, an equal
// part for each, so the watch's memory does not grow with the number of
// records. When a table is full, the trees are built and later WRITEs
// insert, as for a possible duplicate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "cobol/description.h"
#include "cobol/value_tables.h"

namespace tessel::cobol {

class ValueWatch {
public:
    // The budget of all tables. A load's memory is the process's own (about
    // 7 MB), the engine's pages of the file (at most 16 MiB while the bulk
    // build collects), the bulk build's arena (12 MiB) and the watch:
    // 16 MiB of tables keep the sum below 64 MiB and hold the fingerprints
    // of 1048575 records of a file with three watched keys without
    // duplicates (1572864 with one unique key and one with duplicates).
    static constexpr std::size_t kBudget = 16u << 20;
    // kBudget, or the number of bytes that TESSELFH_WATCH_BYTES gives.
    static std::size_t budget_from_environment();

    ValueWatch(const Description& d, std::size_t budget);

    // Which keys of d get a table: all but those made of the bytes of a
    // watched key without duplicates (and more).
    static std::vector<bool> keys_to_watch(const Description& d);

    // What a WRITE of record would meet: kNew (no key value seen before),
    // kDuplicateNotice (a key with duplicates gets a value it had: 02), or
    // kUnsure (the trees must be built before this WRITE).
    enum Outcome { kNew, kDuplicateNotice, kUnsure };
    Outcome check(const std::uint8_t* record);
    // Records the values of the record that check saw last (and did not
    // answer kUnsure), once written; the record must still be in place.
    void add();

private:
    struct Watched {
        const KeyDescription* key;
        std::size_t table;               // in unique_ or values_
        std::uint64_t hash = 0;          // of the value check saw last
        std::size_t slot = 0;            // where it goes; found: already there
        bool found = false;
        const std::uint8_t* value = nullptr;   // keys with duplicates
        std::vector<std::uint8_t> joined;      // a value of several parts
    };
    std::vector<Watched> watched_;
    std::vector<std::unique_ptr<FingerprintSet>> unique_;
    std::vector<std::unique_ptr<ValueSet>> values_;
};

}  // namespace tessel::cobol
