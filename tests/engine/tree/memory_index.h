// An index device that keeps nodes in memory, and open-file records built
// without a file, so that node and tree code can be tested on its own.
#pragma once

#include <map>
#include <vector>

#include "engine/tree/node.h"

namespace testing_support {

struct MemoryIndex {
    // Segment number -> bytes of that index segment.
    std::map<int, std::vector<std::uint8_t>> segments;
    std::vector<std::uint8_t> header_area = std::vector<std::uint8_t>(4096, 0);
    std::uint32_t segment_size = 0;   // 0 = unlimited (versions 2 and 3)
    tessel::FileAddress next_free{512, 0};
    int fail_reads_after = -1;        // >= 0: reads fail once this many have been made
    int reads = 0;

    void install();                   // becomes the device of every index operation
    static void uninstall();
};

struct KeySpec {
    std::vector<std::pair<int, int>> segments;   // (offset, size)
    bool duplicates = false;
};

// An FCB for a file of the given shape, with empty trees.
tessel::FCB make_fcb(int version, int node_size, const std::vector<KeySpec>& keys,
                     int max_record);

}  // namespace testing_support
