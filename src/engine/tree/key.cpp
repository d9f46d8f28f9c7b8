// Key strings: building them from records and comparing them.
#include <algorithm>
#include <cstring>

#include "engine/tree/node.h"

namespace tessel {

// The string is out[0] = length, out[1] = key number, then the segment bytes. n is the next write
// index, so n - 1 is the length so far: segments of 4 and 3 bytes move n from 2 to 6 to 9, and
// out[0] becomes 8.
int build_key(const FCB& fcb, int key, const std::uint8_t* record, std::uint8_t* out) {
    const KeyEntry& k = fcb.keys[static_cast<std::size_t>(key)];
    int n = 2;
    out[1] = static_cast<std::uint8_t>(key);
    for (int s = 0; s < k.segment_count && s < kMaxKeySegments; ++s) {
        const std::uint8_t* from = record + k.seg_offset[static_cast<std::size_t>(s)];
        int size = k.seg_size[static_cast<std::size_t>(s)];
        // An overlong key is cut, not refused; once the limit is reached, later segments add zero
        // bytes.
        if (n - 1 + size > kMaxKeyString) size = kMaxKeyString - (n - 1);
        if (fcb.has_collating) {
            for (int i = 0; i < size; ++i) out[n + i] = fcb.collating[from[i]];
        } else {
            std::memcpy(out + n, from, static_cast<std::size_t>(size));
        }
        n += size;
    }
    out[0] = static_cast<std::uint8_t>(n - 1);
    return n - 1;
}

int compare_keys(const std::uint8_t* a, const std::uint8_t* b) {
    return compare_key_bodies(a + 1, a[0], b + 1, b[0], 0, nullptr);
}

// Counting starts at the key number, leaving out the length byte.
int shared_prefix(const std::uint8_t* a, const std::uint8_t* b) {
    int n = std::min(a[0], b[0]);
    int i = 0;
    while (i < n && a[1 + i] == b[1 + i]) ++i;
    return i;
}

}  // namespace tessel
