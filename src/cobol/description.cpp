/*
 * Turns a program's key definition block into a Description and derives from it what the engine
 * needs. decode_description checks the counts and positions as it reads them, and the other
 * functions index parts and records without checking again, so they rely on a Description it
 * accepted. The two text builders describe a file to be made, while same_description compares the
 * Description with a file already open.
 */
#include "cobol/description.h"

#include "support/byte_order.h"

namespace tessel::cobol {

namespace {

constexpr int kHeadSize = 14;
constexpr int kKeyEntrySize = 16;
constexpr int kPartSize = 10;
constexpr std::uint8_t kFlagDuplicates = 0x40;
constexpr std::uint8_t kFlagSuppressed = 0x02;
constexpr int kMaxRecord = 32767;   // record sizes are 16-bit signed numbers
constexpr int kMaxKeyLength = 250;
constexpr int kMaxSegment = 250;

}  // namespace

int Description::file_min_record() const {
    // A minimum of 0 or less, or one not below the maximum, means fixed records. With maximum 100,
    // minimum 20 and a key part of 10 bytes at 30, the result is 40, so that even the shortest
    // record holds the whole key.
    int min = min_record > 0 && min_record < max_record ? min_record : max_record;
    for (const KeyDescription& k : keys) {
        for (const KeyPart& p : k.parts) {
            if (p.offset + p.length > min) min = p.offset + p.length;
        }
    }
    return min;
}

std::string decode_description(int max_record, int min_record, const std::uint8_t* kdb,
                               Description& out) {
    // Starts from an empty result; when an error text is returned, out may hold the keys decoded
    // so far.
    out = Description{};
    out.max_record = max_record;
    out.min_record = min_record;
    if (max_record < 1 || max_record > kMaxRecord) {
        return "a record of " + std::to_string(max_record) + " bytes (at most " +
               std::to_string(kMaxRecord) + ")";
    }
    if (kdb == nullptr) return "no key definition";
    const int block = get_be16(kdb);
    const int count = get_be16(kdb + 6);
    // The entries must fit in the block before one is read: 2 keys need 14 + 2 * 16 = 46 bytes.
    if (count < 1 || count > kMaxKeys || kHeadSize + count * kKeyEntrySize > block) {
        return std::to_string(count) + " keys (1 to " + std::to_string(kMaxKeys) + ")";
    }
    for (int k = 0; k < count; ++k) {
        const std::uint8_t* entry = kdb + kHeadSize + k * kKeyEntrySize;
        KeyDescription key;
        const int parts = get_be16(entry);
        const int first = get_be16(entry + 2);
        key.duplicates = (entry[4] & kFlagDuplicates) != 0;
        key.suppressed = (entry[4] & kFlagSuppressed) != 0;
        if (parts < 1 || parts > kMaxKeySegments || first + parts * kPartSize > block) {
            return "key " + std::to_string(k) + " of " + std::to_string(parts) +
                   " parts (1 to " + std::to_string(kMaxKeySegments) + ")";
        }
        for (int i = 0; i < parts; ++i) {
            const std::uint8_t* part = kdb + first + i * kPartSize;
            KeyPart p{static_cast<int>(get_be32(part + 2)), static_cast<int>(get_be32(part + 6))};
            if (p.length < 1 || p.length > kMaxSegment || p.offset < 0 ||
                p.offset + p.length > max_record) {
                return "key " + std::to_string(k) + " with a part of " +
                       std::to_string(p.length) + " bytes at " + std::to_string(p.offset);
            }
            key.length += p.length;
            key.parts.push_back(p);
        }
        // Each part can be within its limit while the key is not: parts of 130 and 125 bytes make
        // 255.
        if (key.length > kMaxKeyLength) {
            return "key " + std::to_string(k) + " of " + std::to_string(key.length) +
                   " bytes (at most " + std::to_string(kMaxKeyLength) + ")";
        }
        if (key.suppressed) return "key " + std::to_string(k) + " with SUPPRESS WHEN";
        out.keys.push_back(std::move(key));
    }
    if (out.keys[0].duplicates) return "a prime key with duplicates";
    return "";
}

std::string logical_parameters(const Description& d) {
    return std::to_string(d.max_record) + "," + std::to_string(d.file_min_record()) + "," +
           std::to_string(d.keys.size());
}

std::string key_descriptions(const Description& d) {
    std::string s;
    for (const KeyDescription& k : d.keys) {
        if (!s.empty()) s += ",";
        // Length goes before offset, the reverse of KeyPart. A unique key of 10 bytes at 0, then a
        // key with duplicates of 5 bytes at 10 and 3 at 20, give 1,0,10,0,2,1,5,10,3,20.
        s += std::to_string(k.parts.size()) + "," + (k.duplicates ? "1" : "0");
        for (const KeyPart& p : k.parts) {
            s += "," + std::to_string(p.length) + "," + std::to_string(p.offset);
        }
    }
    return s;
}

bool same_description(const Description& d, const FCB& file) {
    if (file.max_record != d.max_record) return false;
    const bool fixed = d.min_record <= 0 || d.min_record >= d.max_record;
    const bool file_fixed = file.min_record == file.max_record;
    if (fixed != file_fixed) return false;
    // With a program minimum of 20 that a key raises to 40, a file minimum of either 40 or 20 is
    // accepted.
    if (!fixed && file.min_record != d.file_min_record() && file.min_record != d.min_record) {
        return false;
    }
    if (file.key_count != static_cast<int>(d.keys.size())) return false;
    for (int k = 0; k < file.key_count; ++k) {
        const KeyEntry& e = file.keys[k];
        const KeyDescription& p = d.keys[k];
        // The part counts must agree before the loop below, which indexes the file's parts by the
        // program's count.
        if (e.segment_count != p.parts.size() || (e.duplicates != 0) != p.duplicates) return false;
        for (std::size_t i = 0; i < p.parts.size(); ++i) {
            if (e.seg_size[i] != p.parts[i].length || e.seg_offset[i] != p.parts[i].offset) {
                return false;
            }
        }
    }
    return true;
}

std::vector<std::uint8_t> key_value(const Description& d, int k, const std::uint8_t* record) {
    std::vector<std::uint8_t> v;
    // Parts are joined in key order, not record order, and the record must reach the end of the
    // furthest one.
    for (const KeyPart& p : d.keys[k].parts) v.insert(v.end(), record + p.offset, record + p.offset + p.length);
    return v;
}

}  // namespace tessel::cobol
