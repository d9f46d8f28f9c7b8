// Structural verifier for the index trees of an open file (tests only).
// Walks every tree through the index device and checks the invariants listed
// in engine/tree/node.h: order, prefix compression, parent entries equal
// to their child's last key, high-key entries, uniform leaf depth and tree
// height, zero bytes after the entries, key strings of their key's length,
// no record referenced twice by one key, and the header's node, byte and
// free-chain counts.
#pragma once

#include <string>
#include <vector>

#include "engine/tree/node.h"

namespace testing_support {

struct LeafEntry {
    std::vector<std::uint8_t> key;   // key string body: key number, then value
    std::uint32_t uniq = 0;
    tessel::FileAddress record;
};

struct TreeReport {
    std::vector<std::string> errors;
    std::vector<std::vector<LeafEntry>> keys;   // leaf entries of each key, in tree order
    int nodes = 0;
    std::uint64_t bytes = 0;
    int free_nodes = 0;
    std::string summary() const;                // the errors, one per line
};

TreeReport verify_index(tessel::FCB& fcb);

}  // namespace testing_support
