// Search of one index node: a walk over the packed entries that rebuilds key
// strings as it goes and skips entries by the prefix shortcut.
#include <cstring>

#include "engine/storage/errors.h"
#include "engine/tree/node.h"

namespace tessel {

namespace {

void keep_found(const std::uint8_t* body, int length) {
    ix_index.found[0] = static_cast<std::uint8_t>(length);
    std::memcpy(ix_index.found.data() + 1, body, static_cast<std::size_t>(length));
}

}  // namespace

int search_node(const std::uint8_t* key, std::uint32_t uniq, FileAddress at,
                SearchResult& result) {
    if (!read_node(at)) return 0;
    const NodeFormat& f = ix_index.fmt;
    const std::uint8_t* entries = ix_index.node.entries(f);
    const int used = ix_index.node.used;
    const std::uint8_t* body = key + 1;
    const int body_len = key[0];

    std::uint8_t running[kKeyBuffer] = {};
    std::uint8_t* run = running;                     // running key body
    int run_len = 0;
    bool below = false;   // the last compared entry was lower than the search key
    int matched = 0;      // ... after this many equal leading bytes
    bool last_equal = false;   // the last compared entry was equal to it
    int prev = -1;
    int offset = 0;
    result.node = at;
    while (offset < used) {
        if (int code = check_entry(f, entries, used, offset)) return ix_broken(code);
        const std::uint8_t* e = entries + offset;
        int size = e[f.width];
        int pre = e[f.width + 1];
        // An entry below the search key that shares more than `matched`
        // bytes with its predecessor is below it too, and is skipped without
        // rebuilding its key: the bytes it would write lie past `matched`,
        // and the next entry that is compared starts at or before `matched`,
        // so the running key stays right for it.
        if (!(below && pre > matched)) {
            int m = 0;
            int c = 0;
            if (!(last_equal && size == 1 && pre == run_len)) {
                std::memcpy(run + pre, e + f.width + 2, static_cast<std::size_t>(size - 1));
                run_len = pre + size - 1;
                // Everything before byte `pre` equals the search key (space
                // padded), so the comparison starts there.
                c = compare_key_bodies(body, body_len, run, run_len, pre, &m);
            }   // else the same key string as the entry before, which was equal
            last_equal = c == 0;
            if (c < 0) {
                keep_found(run, run_len);
                ix_index.found_uniq = decode_pointer(f, e).uniq;
                result.offset = offset;
                result.prev = prev;
                return 3;
            }
            if (c == 0) {
                ix_index.equal_key = true;
                std::uint32_t u = decode_pointer(f, e).uniq;
                if (uniq <= u) {
                    keep_found(run, run_len);
                    ix_index.found_uniq = u;
                    result.offset = offset;
                    result.prev = prev;
                    return uniq == u ? 5 : 4;
                }
                below = false;
            } else {
                below = true;
                matched = m;
            }
        }
        prev = offset;
        offset += f.width + 1 + size;
    }
    result.offset = used;
    result.prev = prev;
    return 2;
}

}  // namespace tessel
