// The tables in which a load by OPEN OUTPUT watches the values of its keys
// (bulk_output.h). Each is given its size in bytes when it is made and never
// grows: its slots are one anonymous mapping of that size, of which only the
// pages that entries reach take memory, so a small load costs a few pages
// and a large one at most the size given. The mapping goes back to the
// system with the table. A table that is full says so, and the watch gives
// up.
//
//   FingerprintSet  one key without duplicates: 32 bits of each value's
//                   64-bit hash, open addressing with linear probing. The
//                   low 32 bits of the hash choose the first slot, the high
//                   32 bits are stored (0 marks an empty slot, so a high
//                   half of 0 is stored as 1). A fingerprint found means the
//                   value may have been added before; two different values
//                   meet only when their high halves are equal and their
//                   probes cross, about once in 2^32 probes.
//   ValueSet        one key with duplicates: its distinct values, exactly.
//                   The values lie one after the other in a store (every
//                   value of a key has the key's length); each slot holds the
//                   high 32 bits of the value's hash and the value's number
//                   plus one (0 = empty).
//
// A table takes entries up to three quarters of its slots.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

namespace tessel::cobol {

// 64-bit hash of n bytes, eight at a time: each word is folded into the
// state by a 64x64->128-bit multiplication whose halves are xored.
inline std::uint64_t fold_multiply(std::uint64_t a, std::uint64_t b) {
    const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

constexpr std::uint64_t kHashSeed = 0x243f6a8885a308d3ULL;

inline std::uint64_t hash_more(std::uint64_t h, const std::uint8_t* p, std::size_t n) {
    constexpr std::uint64_t kWord = 0x9e3779b97f4a7c15ULL;
    while (n >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        h = fold_multiply(h ^ w, kWord);
        p += 8;
        n -= 8;
    }
    if (n != 0) {
        std::uint64_t w = 0;
        std::memcpy(&w, p, n);
        h = fold_multiply(h ^ w ^ (static_cast<std::uint64_t>(n) << 59), kWord);
    }
    return h;
}

inline std::uint64_t hash_end(std::uint64_t h) {
    return fold_multiply(h ^ 0xa0761d6478bd642fULL, 0xe7037ed1a0b428dbULL);
}

// Zero-filled anonymous memory; empty when bytes is 0 or the system refused
// it.
class Mapping {
public:
    Mapping() = default;
    explicit Mapping(std::size_t bytes) {
        if (bytes == 0) return;
        void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return;
        data_ = p;
        bytes_ = bytes;
    }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    Mapping(Mapping&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
    Mapping& operator=(Mapping&& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(bytes_, other.bytes_);
        return *this;
    }
    ~Mapping() {
        if (data_ != nullptr) munmap(data_, bytes_);
    }
    void* data() const { return data_; }
    std::size_t bytes() const { return bytes_; }

private:
    void* data_ = nullptr;
    std::size_t bytes_ = 0;
};

// The slot where the probe for h starts in a table of `slots` slots: the low
// 32 bits of h scaled to the table.
inline std::size_t first_slot(std::uint64_t h, std::size_t slots) {
    return static_cast<std::size_t>(((h & 0xffffffffULL) * slots) >> 32);
}

inline std::uint32_t high_half(std::uint64_t h) {
    const auto fp = static_cast<std::uint32_t>(h >> 32);
    return fp == 0 ? 1 : fp;
}

class FingerprintSet {
public:
    // A table in at most `bytes` bytes (none below 4 slots).
    explicit FingerprintSet(std::size_t bytes) {
        std::size_t slots = bytes / sizeof(std::uint32_t);
        if (slots > 0xffffffffULL) slots = 0xffffffffULL;
        if (slots < 4) return;
        map_ = Mapping(slots * sizeof(std::uint32_t));
        if (map_.data() == nullptr) return;
        slots_ = static_cast<std::uint32_t*>(map_.data());
        size_ = slots;
        limit_ = slots / 4 * 3;
    }

    // Whether one more value fits.
    bool has_room() const { return used_ < limit_; }
    // Whether the fingerprint of h is there (the value may have been added
    // before); when it is not, *slot is where add_at puts it (if the table
    // has room).
    bool find(std::uint64_t h, std::size_t* slot) const {
        if (size_ == 0) return false;
        const std::uint32_t fp = high_half(h);
        std::size_t i = first_slot(h, size_);
        for (;;) {
            const std::uint32_t s = slots_[i];
            if (s == fp) return true;
            if (s == 0) {
                *slot = i;
                return false;
            }
            if (++i == size_) i = 0;
        }
    }
    // Adds h at the slot that find gave.
    void add_at(std::size_t slot, std::uint64_t h) {
        slots_[slot] = high_half(h);
        ++used_;
    }
    void prefetch(std::uint64_t h) const {
        if (size_ != 0) __builtin_prefetch(slots_ + first_slot(h, size_));
    }
    std::size_t size() const { return used_; }
    std::size_t capacity() const { return limit_; }
    std::size_t slots() const { return size_; }
    std::size_t bytes() const { return map_.bytes(); }

private:
    Mapping map_;
    std::uint32_t* slots_ = nullptr;
    std::size_t size_ = 0;
    std::size_t used_ = 0;
    std::size_t limit_ = 0;
};

class ValueSet {
public:
    // A set of values of `length` bytes in at most `bytes` bytes: v values
    // take v * length bytes and 4 / 3 v + 1 slots of 8 bytes.
    ValueSet(std::size_t length, std::size_t bytes) : length_(length) {
        std::size_t values = length == 0 || bytes <= 8 ? 0 : (bytes - 8) * 3 / (3 * length + 32);
        if (values > 0xfffffffeULL) values = 0xfffffffeULL;
        if (values == 0) return;
        const std::size_t slots = values / 3 * 4 + values % 3 + 1;
        const std::size_t slot_bytes = slots * sizeof(std::uint64_t);
        map_ = Mapping(slot_bytes + values * length);
        if (map_.data() == nullptr) return;
        slots_ = static_cast<std::uint64_t*>(map_.data());
        store_ = static_cast<std::uint8_t*>(map_.data()) + slot_bytes;
        size_ = slots;
        limit_ = values;
    }

    bool has_room() const { return used_ < limit_; }
    // Whether value (length bytes, hashed to h) is there; when it is not,
    // *slot is where add_at puts it (if the table has room).
    bool find(std::uint64_t h, const std::uint8_t* value, std::size_t* slot) const {
        if (size_ == 0) return false;
        const std::uint64_t tag = static_cast<std::uint64_t>(high_half(h)) << 32;
        std::size_t i = first_slot(h, size_);
        for (;;) {
            const std::uint64_t s = slots_[i];
            if (s == 0) {
                *slot = i;
                return false;
            }
            if ((s & 0xffffffff00000000ULL) == tag &&
                std::memcmp(store_ + ((s & 0xffffffffULL) - 1) * length_, value, length_) == 0) {
                return true;
            }
            if (++i == size_) i = 0;
        }
    }
    void add_at(std::size_t slot, std::uint64_t h, const std::uint8_t* value) {
        std::memcpy(store_ + used_ * length_, value, length_);
        ++used_;
        slots_[slot] = (static_cast<std::uint64_t>(high_half(h)) << 32) | used_;
    }
    void prefetch(std::uint64_t h) const {
        if (size_ != 0) __builtin_prefetch(slots_ + first_slot(h, size_));
    }
    std::size_t size() const { return used_; }
    std::size_t capacity() const { return limit_; }
    std::size_t slots() const { return size_; }
    std::size_t bytes() const { return map_.bytes(); }

private:
    std::size_t length_;
    Mapping map_;
    std::uint64_t* slots_ = nullptr;
    std::uint8_t* store_ = nullptr;
    std::size_t size_ = 0;
    std::size_t used_ = 0;
    std::size_t limit_ = 0;
};

}  // namespace tessel::cobol
