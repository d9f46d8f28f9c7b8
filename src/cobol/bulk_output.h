// OPEN OUTPUT fills a new file that nobody else can see: its key entries are
// collected and its trees built from sorted keys at CLOSE (the engine's bulk
// build), instead of one insertion per key and WRITE. The program must still
// get its status at each WRITE, so the values of every key are watched here:
//
//   1. A key without duplicates: a 64-bit hash of each value written. A
//      value whose hash was seen may be a duplicate: the trees are built at
//      once and the WRITE (and every later one) inserts its keys, so the
//      engine says exactly whether it is one (22).
//   2. A key with duplicates: the distinct values written, so that a WRITE
//      of a value already there gives 02. Past kMaxDistinct values the trees
//      are built and later WRITEs insert.
#pragma once

#include <cstdint>
#include <unordered_set>
#include <string>
#include <vector>

#include "cobol/description.h"

namespace tessel::cobol {

class ValueWatch {
public:
    static constexpr std::size_t kMaxDistinct = 100000;

    explicit ValueWatch(const Description& d);

    // What a WRITE of record would meet: kNew (no key value seen before),
    // kDuplicateNotice (a key with duplicates gets a value it had: 02), or
    // kUnsure (the trees must be built before this WRITE).
    enum Outcome { kNew, kDuplicateNotice, kUnsure };
    Outcome check(const std::uint8_t* record);
    // Records the values of the record that check saw last, once written.
    void add();

    // Open addressing over 64-bit hashes (0 = empty slot), in memory mapped
    // with large pages where the system gives them: the probes of a load
    // land anywhere in the table.
    class HashTable {
    public:
        HashTable() = default;
        HashTable(const HashTable&) = delete;
        HashTable& operator=(const HashTable&) = delete;
        HashTable(HashTable&& other) noexcept;
        ~HashTable();
        bool contains(std::uint64_t h) const;
        void insert(std::uint64_t h);
        void prefetch(std::uint64_t h) const;

    private:
        void grow();
        std::uint64_t* slots_ = nullptr;
        std::size_t size_ = 0;     // a power of two
        std::size_t used_ = 0;
    };

private:
    const Description& description_;
    // Per key without duplicates.
    std::vector<HashTable> hashes_;
    // Per key with duplicates: the distinct values.
    std::vector<std::unordered_set<std::string>> values_;
    // The values of the record that check saw last: hashes of keys without
    // duplicates, the values of keys with duplicates.
    std::vector<std::uint64_t> pending_hash_;
    std::vector<std::string> pending_value_;
};

}  // namespace tessel::cobol
