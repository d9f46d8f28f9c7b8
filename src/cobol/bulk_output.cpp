#include "cobol/bulk_output.h"

#include <sys/mman.h>

#include <new>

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

ValueWatch::HashTable::HashTable(HashTable&& other) noexcept
    : slots_(other.slots_), size_(other.size_), used_(other.used_) {
    other.slots_ = nullptr;
    other.size_ = other.used_ = 0;
}

ValueWatch::HashTable::~HashTable() {
    if (slots_ != nullptr) munmap(slots_, size_ * sizeof(std::uint64_t));
}

bool ValueWatch::HashTable::contains(std::uint64_t h) const {
    if (size_ == 0) return false;
    const std::size_t mask = size_ - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
        if (slots_[i] == 0) return false;
        if (slots_[i] == h) return true;
    }
}

void ValueWatch::HashTable::prefetch(std::uint64_t h) const {
    if (size_ != 0) __builtin_prefetch(slots_ + (h & (size_ - 1)));
}

void ValueWatch::HashTable::grow() {
    const std::size_t size = size_ == 0 ? 4096 : size_ * 2;
    const std::size_t bytes = size * sizeof(std::uint64_t);
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    madvise(p, bytes, MADV_HUGEPAGE);   // a hint; zero-filled pages either way
    std::uint64_t* old = slots_;
    const std::size_t old_size = size_;
    slots_ = static_cast<std::uint64_t*>(p);
    size_ = size;
    used_ = 0;
    for (std::size_t i = 0; i < old_size; ++i) {
        if (old[i] != 0) insert(old[i]);
    }
    if (old != nullptr) munmap(old, old_size * sizeof(std::uint64_t));
}

void ValueWatch::HashTable::insert(std::uint64_t h) {
    if ((used_ + 1) * 2 > size_) grow();
    const std::size_t mask = size_ - 1;
    std::size_t i = h & mask;
    while (slots_[i] != 0) {
        if (slots_[i] == h) return;
        i = (i + 1) & mask;
    }
    slots_[i] = h;
    ++used_;
}

ValueWatch::ValueWatch(const Description& d)
    : description_(d), hashes_(d.keys.size()), values_(d.keys.size()),
      pending_hash_(d.keys.size(), 0), pending_value_(d.keys.size()) {}

ValueWatch::Outcome ValueWatch::check(const std::uint8_t* record) {
    // The slots of the keys without duplicates are fetched while the values
    // of the keys with duplicates are looked up.
    for (std::size_t k = 0; k < description_.keys.size(); ++k) {
        if (!description_.keys[k].duplicates) {
            pending_hash_[k] = hash_of(description_.keys[k], record);
            hashes_[k].prefetch(pending_hash_[k]);
        }
    }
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
        }
    }
    for (std::size_t k = 0; k < description_.keys.size(); ++k) {
        if (!description_.keys[k].duplicates && hashes_[k].contains(pending_hash_[k])) return kUnsure;
    }
    return outcome;
}

void ValueWatch::add() {
    for (std::size_t k = 0; k < description_.keys.size(); ++k) {
        if (description_.keys[k].duplicates) {
            values_[k].insert(pending_value_[k]);
        } else {
            hashes_[k].insert(pending_hash_[k]);
        }
    }
}

}  // namespace tessel::cobol
