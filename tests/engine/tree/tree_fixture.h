// A key tree in memory: an FCB of a given shape bound to the index state,
// with helpers that build key strings and insert them.
#pragma once

#include <string>
#include <vector>

#include "engine/storage/errors.h"
#include "engine/tree/memory_index.h"
#include "engine/tree/node.h"

namespace testing_support {

// The length byte counts the key number and the value but not itself: key 0 with "0042" gives 5,
// 0, then the four characters. A value over 254 bytes would wrap it.
inline tessel::KeyString key_string(int key, const std::string& value) {
    tessel::KeyString k{};
    k[0] = static_cast<std::uint8_t>(value.size() + 1);
    k[1] = static_cast<std::uint8_t>(key);
    for (std::size_t i = 0; i < value.size(); ++i) k[2 + i] = static_cast<std::uint8_t>(value[i]);
    return k;
}

inline std::string bytes(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Binds its FCB to global index state on construction and uninstalls the memory on destruction, so
// tests keep one instance alive at a time.
struct MemoryTree {
    MemoryIndex memory;
    tessel::FCB fcb;

    MemoryTree(int version, int node_size, const std::vector<KeySpec>& keys, int max_record = 100)
        : fcb(make_fcb(version, node_size, keys, max_record)) {
        memory.install();
        tessel::index_begin(fcb);
    }
    ~MemoryTree() { MemoryIndex::uninstall(); }

    int insert(int key, const std::string& value, std::uint32_t uniq, std::uint32_t record) {
        tessel::select_key(key);
        // Cleared so that both globals, read after the call, describe this insertion alone.
        tessel::ix_errno = 0;
        tessel::ix_index.equal_key = false;
        tessel::KeyString k = key_string(key, value);
        return tessel::insert_key(k.data(), uniq, tessel::FileAddress{record, 0},
                                  fcb.keys[static_cast<std::size_t>(key)].duplicates != 0);
    }

    // Node bytes as stored.
    std::vector<std::uint8_t> node(tessel::FileAddress at) {
        // The whole node must lie inside the segment, as the iterators are unchecked. The result
        // is a copy that later insertions leave unchanged.
        auto& seg = memory.segments[at.segment];
        return std::vector<std::uint8_t>(seg.begin() + at.offset,
                                         seg.begin() + at.offset + fcb.node_size);
    }
};

}  // namespace testing_support
