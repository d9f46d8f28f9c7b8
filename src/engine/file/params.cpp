// Parsing and checking of the parameter strings of file creation.
#include "engine/file/params.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/storage/errors.h"

namespace tessel {

namespace {

// Moves past the next `n` commas; the end of the text when there are fewer.
const char* skip_commas(const char* p, int n) {
    // The result points just past the n-th comma, so skipping 2 in "1,0,10,0" leaves "10,0". At
    // the end of the text it stays on the terminating zero, and the caller's next sscanf then
    // fails for want of numbers.
    while (n > 0 && *p) {
        if (*p == ',') --n;
        ++p;
    }
    return p;
}

constexpr int kMaxPrealloc = 65535;   // the header fields are 16 bits wide

}  // namespace

// All checks work on locals and d is written only after the last of them, so a failed call leaves
// the caller's description as it was. The keys string is read strictly left to right, with p at
// the start of the next unread number pair.
int parse_make_params(int version, const char* physical, const char* logical,
                      const char* keys, FileDescription& d) {
    unsigned bpn = 1, prealloc = 1, extension = 1, compression = 0, scrambling = 0;
    if (physical) {
        // Either the string is absent and the defaults stand, or all five numbers must be there; a
        // partly given list is an error.
        if (std::sscanf(physical, "%u,%u,%u,%u,%u", &bpn, &prealloc, &extension,
                        &compression, &scrambling) != 5)
            return ix_fail(IX_BADPARAM);
    }
    // The numbers are read as unsigned, so a negative one turns into a huge value and is caught by
    // these upper limits.
    if (compression > 100 || scrambling > 1) return ix_fail(IX_BADPARAM);
    if (prealloc > kMaxPrealloc || extension > kMaxPrealloc) return ix_fail(IX_BADPARAM);
    // Blocks per node is clamped, not refused: 0 becomes 1 and 7 becomes 2. check_header_block
    // accepts nothing but 1 or 2.
    if (bpn == 0) bpn = 1;
    if (bpn > 2) bpn = 2;
    if (prealloc == 0) prealloc = 1;
    if (extension == 0) extension = 1;

    short max_record = 0, min_record = 0, key_count = 0;
    int ignored = 0;
    // The fourth number may be missing, so three conversions are enough.
    if (!logical ||
        std::sscanf(logical, "%hd,%hd,%hd,%d", &max_record, &min_record, &key_count, &ignored) < 3)
        return ix_fail(IX_BADPARAM);
    if (key_count < 1 || key_count > kMaxKeys) return ix_fail(IX_BADPARAM);
    // This must come before the range check below, which would refuse a minimum of 0. "100,0,1"
    // ends up with both sizes at 100.
    if (min_record == 0) min_record = max_record;
    // A file must hold records of at least one byte, and no record may be
    // required to be longer than the longest one allowed.
    if (max_record < 1 || min_record < 1 || min_record > max_record) return ix_fail(IX_BADPARAM);

    const int seg_limit = version >= 4 ? v4::kMaxSegments : v3::kMaxSegments;
    std::vector<KeyEntry> table;
    int max_key_length = 0;
    // Highest record byte that a key segment reaches, counted as offset plus size over all keys.
    int max_end = 0;
    int duplicate_keys = 0;
    const char* p = keys ? keys : "";
    for (int k = 0; k < key_count; ++k) {
        int segments = 0;
        unsigned dups = 0;
        // With "1,0,10,0,2,1,8,10,4,20" and two keys, the first pass takes one segment of 10 bytes
        // at 0. The second takes segments of 8 at 10 and 4 at 20 with duplicates allowed, giving
        // length 12 and max_end 24.
        if (std::sscanf(p, "%d,%u", &segments, &dups) != 2) return ix_fail(IX_BADPARAM);
        if (segments < 1 || segments > seg_limit || dups > 1) return ix_fail(IX_BADPARAM);
        p = skip_commas(p, 2);
        KeyEntry key;
        key.segment_count = static_cast<std::uint8_t>(segments);
        key.duplicates = static_cast<std::uint8_t>(dups);
        int length = 0;
        for (int i = 0; i < segments; ++i) {
            int size = 0, offset = 0;
            if (std::sscanf(p, "%d,%d", &size, &offset) != 2) return ix_fail(IX_BADPARAM);
            // A segment of no bytes or before the record start cannot be
            // built from a record.
            if (size < 1 || size > kMaxSegmentSize || offset < 0 || offset > 65535)
                return ix_fail(IX_BADPARAM);
            p = skip_commas(p, 2);
            key.seg_size[i] = static_cast<std::uint8_t>(size);
            key.seg_offset[i] = static_cast<std::uint16_t>(offset);
            length += size;
            max_end = std::max(max_end, offset + size);
        }
        // The sum is tested as an int, before it is narrowed to the byte that the entry stores.
        if (length > kMaxKeyBytes) return ix_fail(IX_BADPARAM);
        key.length = static_cast<std::uint8_t>(length);
        max_key_length = std::max(max_key_length, length);
        if (dups) ++duplicate_keys;
        table.push_back(key);
    }
    // Keys must lie wholly inside the shortest permitted record, or a short record could not
    // supply its key. A max_end of 24 needs a minimum of at least 24.
    if (max_end > min_record) return ix_fail(IX_BADPARAM);

    // Long keys need nodes of two blocks, so this overrides the number asked for in the physical
    // string. Version 2 is refused instead.
    if (max_key_length > v2::kMaxKeyLength) {
        if (version <= 2) return ix_fail(IX_UNSUPPORTED);
        bpn = 2;
    }
    // The version 2 header has room for one size and one offset per key, so keys of several
    // segments cannot be stored.
    if (version == 2) {
        if (key_count > v2::kMaxKeys) return ix_fail(IX_UNSUPPORTED);
        for (const KeyEntry& key : table)
            if (key.segment_count > 1 || key.seg_size[0] > v2::kMaxKeyLength)
                return ix_fail(IX_UNSUPPORTED);
    }

    d.version = version;
    d.blocks_per_node = static_cast<int>(bpn);
    d.preallocation = static_cast<int>(prealloc);
    d.extension = static_cast<int>(extension);
    d.compression = static_cast<int>(compression);
    d.scrambled = static_cast<int>(scrambling);
    d.max_record = max_record;
    d.min_record = min_record;
    d.keys = std::move(table);
    d.max_key_length = max_key_length;
    d.duplicate_keys = duplicate_keys;
    // Version 2 has a fixed 9-byte record header. Later versions use 8 bytes as soon as one key
    // allows duplicates, else 4.
    d.record_header_size = version == 2 ? 9 : (duplicate_keys > 0 ? 8 : 4);
    return 1;
}

// For "data/cust.dat" the variable looked up is CUST_VERSION.
int version_for_file(const char* name, int current) {
    const char* base = name;
    for (const char* p = name; *p; ++p)
        if (*p == '/' || *p == '\\' || *p == ':') base = p + 1;
    std::string var(base);
    // Only the last extension goes: "a.b.dat" becomes A_B_VERSION.
    std::size_t dot = var.rfind('.');
    if (dot != std::string::npos) var.erase(dot);
    for (char& c : var) {
        unsigned char u = static_cast<unsigned char>(c);
        // Bytes of 128 and above become '_' even where the locale counts them as letters, so the
        // variable name stays plain ASCII.
        c = std::isalnum(u) && u < 128 ? static_cast<char>(std::toupper(u)) : '_';
    }
    var += "_VERSION";
    const char* value = std::getenv(var.c_str());
    if (!value) return current;
    // Text without a leading number converts to 0, which is out of range and so falls back to
    // current.
    long v = std::strtol(value, nullptr, 10);
    return v >= 2 && v <= 4 ? static_cast<int>(v) : current;
}

std::uint32_t new_segment_size(long configured, int node_size) {
    constexpr long kLargest = 2147482623;
    constexpr long kSmallest = 74240;
    // Not set (0 or less) is the largest size; a size set below one node
    // is below the smallest, not unset.
    if (configured <= 0) return static_cast<std::uint32_t>(kLargest);
    // Rounds down to whole nodes: 100000 with nodes of 1024 bytes gives 97 nodes, 99328. node_size
    // must not be 0. The two limits are applied afterwards and returned as they are.
    long size = configured / node_size * node_size;
    if (size > kLargest) size = kLargest;
    if (size < kSmallest) size = kSmallest;
    return static_cast<std::uint32_t>(size);
}

// "100,2,10,0,8,10,Y,Y" gives keys "1,0,10,0,1,1,8,10" and, as the last Y asks for variable
// length, logical "100,18,2". Ranges are not checked here; parse_make_params does that on the
// strings. After a failure keys may already hold part of its text, while the other three outputs
// are untouched.
int expand_short_description(const char* first, const char* description,
                             std::string& physical, std::string& logical,
                             std::string& keys, std::string& comment) {
    if (!description) return ix_fail(IX_BADPARAM);
    int max_record = 0, key_count = 0, size = 0, offset = 0;
    if (std::sscanf(description, "%d,%d,%d,%d", &max_record, &key_count, &size, &offset) != 4)
        return ix_fail(IX_BADPARAM);
    // The first key has one segment and no duplicates; the short form has no place to say
    // otherwise.
    keys = "1,0," + std::to_string(size) + "," + std::to_string(offset);
    // Sizes and offsets come as typed: their sums must not overflow.
    long long max_end = static_cast<long long>(offset) + size;
    const char* p = skip_commas(description, 4);
    for (int k = 1; k < key_count; ++k) {
        int asize = 0, aoffset = 0;
        char dup = 0;
        if (std::sscanf(p, "%d,%d,%c", &asize, &aoffset, &dup) != 3) return ix_fail(IX_BADPARAM);
        keys += ",1," + std::to_string(dup == 'Y' || dup == 'y' ? 1 : 0) + "," +
                std::to_string(asize) + "," + std::to_string(aoffset);
        max_end = std::max(max_end, static_cast<long long>(aoffset) + asize);
        p = skip_commas(p, 3);
    }
    // Up to three one-character flags, each with an optional comma after it: variable length,
    // compression, scrambling. Those missing at the end of the text stay off.
    bool flags[3] = {false, false, false};
    for (bool& flag : flags) {
        if (!*p) break;
        flag = *p == 'Y' || *p == 'y';
        ++p;
        if (*p == ',') ++p;
    }
    comment = p;
    // Variable-length records may be as short as the end of the furthest key; otherwise the
    // minimum equals the maximum.
    const long long min_record = flags[0] ? max_end : max_record;
    logical = std::to_string(max_record) + "," + std::to_string(min_record) + "," +
              std::to_string(key_count);
    physical = std::string(first ? first : "") + ",1," + (flags[1] ? "1" : "0") + "," +
               (flags[2] ? "1" : "0");
    return 1;
}

}  // namespace tessel
