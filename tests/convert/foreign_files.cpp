/*
 * Builds byte images of RM/COBOL-85 and Micro Focus indexed files in memory and reads indexed
 * files back through the tessel engine so tests can compare the results. Both builders start from
 * filler bytes and then write chosen fields over them, mostly big-endian. RmFile computes its
 * layout from its settings whenever bytes() or record_offset() is called. MfFile::build() instead
 * stores its results in members, so it has to run before data, index, record_offsets, key_info or
 * first_tree are used, and again after the inputs change. read_converted() gathers what the engine
 * reports into plain strings.
 */
#include "foreign_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <stdexcept>

#include "engine/indexed_file.h"

namespace foreign_files {

// The high bit is set in each result, so filler is never zero or ASCII; positions 0 and 1 give
// 0x8B and 0xA8. The pattern depends only on the position, which keeps images identical from run
// to run.
char filler(std::size_t i) { return static_cast<char>(0x80 | ((i * 29 + 11) & 0x7F)); }

std::string filled(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = filler(i);
    return s;
}

// Stores the high byte first, so 0x1234 becomes 12 34. The string must already reach at + 1,
// because nothing here grows it.
void put16(std::string& s, std::size_t at, unsigned v) {
    s[at] = static_cast<char>(v >> 8 & 0xFF);
    s[at + 1] = static_cast<char>(v & 0xFF);
}

void put32(std::string& s, std::size_t at, std::uint32_t v) {
    put16(s, at, v >> 16);
    put16(s, at + 2, v & 0xFFFF);
}

void put_le16(std::string& s, std::size_t at, unsigned v) {
    s[at] = static_cast<char>(v & 0xFF);
    s[at + 1] = static_cast<char>(v >> 8 & 0xFF);
}

// --- RM/COBOL-85 ----------------------------------------------------------------

namespace {

constexpr std::size_t kRmDescriptor = 36;

// Where each key descriptor lies: (block, position).
std::vector<std::pair<int, std::size_t>> descriptor_places(const RmFile& f) {
    // Block 0 has room for descriptors only from byte 256, while later blocks start them at byte
    // 6. A descriptor is not split across blocks: with block_length 512, seven fit in block 0 (the
    // last ends at 508) and the eighth goes to block 1, position 6.
    std::vector<std::pair<int, std::size_t>> places;
    int block = 0;
    std::size_t position = 256;
    for (std::size_t k = 0; k < f.keys.size(); ++k) {
        if (position + kRmDescriptor > static_cast<std::size_t>(f.block_length)) {
            ++block;
            position = 6;
        }
        places.emplace_back(block, position);
        position += kRmDescriptor;
    }
    return places;
}

std::size_t duplicate_keys(const RmFile& f) {
    return static_cast<std::size_t>(
        std::count_if(f.keys.begin(), f.keys.end(), [](const RmKey& k) { return k.duplicates; }));
}

}  // namespace

int RmFile::first_data_block() const {
    const auto places = descriptor_places(*this);
    // Data starts in the block after the last descriptor, or in block 1 when there are no keys.
    return places.empty() ? 1 : places.back().first + 1;
}

// Returns where the record's prefix starts, not its stored bytes. This arithmetic must stay in
// step with the layout loop in bytes(): with one duplicate key, a 10-byte stored record takes 2 +
// 4 + 2 + 10 = 18 bytes.
std::size_t RmFile::record_offset(std::size_t b, std::size_t r) const {
    std::size_t at = static_cast<std::size_t>(first_data_block() + static_cast<int>(b)) *
                         static_cast<std::size_t>(block_spacing) + 8;
    for (std::size_t i = 0; i < r; ++i) at += 2 + 4 * duplicate_keys(*this) + 2 + blocks[b].stored[i].size();
    return at;
}

std::string RmFile::bytes() const {
    const int first = first_data_block();
    const std::size_t total = static_cast<std::size_t>(first) + blocks.size();
    const std::size_t spacing = static_cast<std::size_t>(block_spacing);
    std::string f = filled(total * spacing);
    long records = 0;
    // Only blocks of type 6 or 7 add to the total; records in other block types are still written
    // out below.
    for (const RmBlock& b : blocks)
        if (b.type == 6 || b.type == 7) records += static_cast<long>(b.stored.size());

    put16(f, 0, 1);
    f.replace(6, 4, "RMKF");
    put16(f, 18, static_cast<unsigned>(record_size));
    // Only this one bit may change. The filler here is 0xCF, which already has 0x02 set, so
    // without the mask an uncompressed file would be marked compressed.
    f[20] = static_cast<char>((f[20] & ~0x02) | (compressed ? 0x02 : 0));
    f[21] = first_fill;
    f[22] = second_fill;
    f[25] = static_cast<char>(keys.size());
    put16(f, 26, static_cast<unsigned>(block_length));
    put16(f, 28, static_cast<unsigned>(block_spacing));
    f[33] = static_cast<char>(f[33] & ~0x10);
    put32(f, 42, static_cast<std::uint32_t>(total));
    // A record_count of zero or more overrides the real total, letting a test store a count that
    // disagrees with the blocks; a negative value means use the total.
    put32(f, 50, static_cast<std::uint32_t>(record_count >= 0 ? record_count : records));
    f[105] = 0;
    f[107] = 2;
    put16(f, 110, 0);

    const auto places = descriptor_places(*this);
    for (std::size_t k = 0; k < keys.size(); ++k) {
        const std::size_t at = static_cast<std::size_t>(places[k].first) * spacing + places[k].second;
        put16(f, at, static_cast<unsigned>(keys[k].offset));
        put16(f, at + 2, static_cast<unsigned>(keys[k].size));
        f[at + 4] = keys[k].duplicates ? '\x5A' : '\0';
    }

    // These bytes ahead of each record's length are skipped below and keep their filler.
    const std::size_t prefix = 2 + 4 * duplicate_keys(*this);
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        const std::size_t base = (static_cast<std::size_t>(first) + b) * spacing;
        put16(f, base, static_cast<unsigned>(blocks[b].type));
        std::size_t position = 8;
        for (const std::string& stored : blocks[b].stored) {
            put16(f, base + position + prefix, static_cast<unsigned>(stored.size()));
            f.replace(base + position + prefix + 2, stored.size(), stored);
            position += prefix + 2 + stored.size();
        }
        // Blocks lie block_spacing apart, but their contents must fit in block_length, so the gap
        // between the two stays filler.
        if (position > static_cast<std::size_t>(block_length)) throw std::logic_error("block overflow");
        // The end of the used space counts the 8-byte block header, so an empty block stores 8.
        put16(f, base + 6, static_cast<unsigned>(position));
    }
    return f;
}

// --- Micro Focus -----------------------------------------------------------------

namespace {

struct Entry {
    std::string key;
    unsigned counter;
    std::uint32_t target;
};

// The key needs at least one segment. substr throws if the offset lies past the record's end and
// returns a shorter value if the record ends inside the segment.
std::string key_value(const MfKey& key, const std::string& record) {
    return record.substr(static_cast<std::size_t>(key.segments[0].offset),
                         static_cast<std::size_t>(key.segments[0].length));
}

}  // namespace

void MfFile::build() {
    const std::size_t node = static_cast<std::size_t>(node_size);

    // Data file: a few filler bytes, then each record behind its 2-byte
    // header (filler in the top 4 bits), 3 filler bytes between records.
    data = filled(7);
    record_offsets.clear();
    for (const std::string& r : records) {
        record_offsets.push_back(static_cast<std::uint32_t>(data.size()));
        std::string header(2, '\0');
        // The length has to stay below 4096 to leave the top 4 bits alone; a 100-byte record gives
        // 0xB064.
        put16(header, 0, 0xB000 | static_cast<unsigned>(r.size()));
        data += header + r + filled(3);
    }

    index = filled(512);
    index[0] = '\x31';
    index[41] = compressed ? '\x77' : '\0';
    put16(index, 56, static_cast<unsigned>(max_record_size));
    put16(index, 60, static_cast<unsigned>(record_size));
    put16(index, 140, static_cast<unsigned>(keys.size()));
    put16(index, 174, static_cast<unsigned>(node_size));
    // All key blocks are reserved before any tree node is appended, so their offsets are known and
    // contiguous. With node_size 256 and two keys they lie at 512 and 768, and the first tree
    // starts at 1024.
    key_info.clear();
    for (std::size_t k = 0; k < keys.size(); ++k) {
        key_info.push_back(static_cast<std::uint32_t>(index.size()));
        index += filled(node);
    }
    put32(index, 148, keys.empty() ? 0 : key_info[0]);

    for (std::size_t k = 0; k < keys.size(); ++k) {
        const MfKey& key = keys[k];
        // Leaf entries in key order; equal values count up from 0.
        std::vector<std::size_t> order(records.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        // Stability keeps records with equal keys in their original order, which the counters then
        // follow: keys B, A, B, A give record order 1, 3, 0, 2 and counters 0, 1, 0, 1.
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return key_value(key, records[a]) < key_value(key, records[b]);
        });
        std::vector<Entry> level_entries;
        for (std::size_t i = 0; i < order.size(); ++i) {
            const std::string value = key_value(key, records[order[i]]);
            const unsigned counter =
                i > 0 && level_entries.back().key == value ? level_entries.back().counter + 1 : 0;
            level_entries.push_back({value, counter, record_offsets[order[i]]});
        }
        std::vector<std::vector<std::uint32_t>> levels;
        int level = 0;
        // Each pass writes one level, leaves first, and turns its nodes into the entries of the
        // next until one node is left as root. Ten records with leaf_entries 3 and fanout 2 give
        // 4, 2 and 1 nodes. Both settings must be positive, and fanout at least 2 once there are
        // several leaves, or the loop would not end.
        do {
            const std::size_t per = static_cast<std::size_t>(level == 0 ? leaf_entries : fanout);
            std::vector<Entry> parents;
            levels.emplace_back();
            // The minimum of 1 makes an empty file still get a root: a leaf without entries, whose
            // used length is 2.
            for (std::size_t first = 0; first < std::max<std::size_t>(level_entries.size(), 1);
                 first += per) {
                const std::size_t at = index.size();
                std::string n = filled(node);
                std::size_t position = 2;
                const std::size_t end = std::min(first + per, level_entries.size());
                for (std::size_t i = first; i < end; ++i) {
                    const Entry& e = level_entries[i];
                    n.replace(position, e.key.size(), e.key);
                    position += e.key.size();
                    if (key.duplicates) {
                        put16(n, position, e.counter);
                        position += 2;
                    }
                    // In a leaf the target is a record's offset in data; in higher levels it is a
                    // child node's offset in index.
                    put32(n, position, e.target);
                    position += 4;
                }
                // The node's last byte is reserved for the level, so entries may end at node - 1
                // at the latest.
                if (position >= node) throw std::logic_error("node overflow");
                // The used length includes these 2 bytes: two entries with 5-byte keys and no
                // counters give 2 + 2 * 9 = 20, stored as 0x8014.
                put16(n, 0, 0x8000 | static_cast<unsigned>(position));
                n[node - 1] = static_cast<char>(0x80 | level);
                index += n;
                levels.back().push_back(static_cast<std::uint32_t>(at));
                // A parent entry carries the last, and so highest, key of its child.
                parents.push_back({level_entries.empty() ? std::string() : level_entries[end - 1].key,
                                   0, static_cast<std::uint32_t>(at)});
            }
            level_entries = parents;
            ++level;
        } while (level_entries.size() > 1);
        // Keeps the node offsets of the first key's tree, leaves at the front and root at the
        // back.
        if (k == 0) first_tree = levels;

        std::string& info = index;
        const std::size_t at = key_info[k];
        // Key blocks form a linked list, ended by 0 in the last one.
        put32(info, at + 2, k + 1 < keys.size() ? key_info[k + 1] : 0);
        const std::size_t d = at + 6;
        put16(info, d, static_cast<unsigned>(7 + 5 * key.segments.size()));
        // The loop above stops with a single node on the top level, so this is the root.
        put32(info, d + 2, levels.back().front());
        info[d + 6] = static_cast<char>(key.flags);
        for (std::size_t s = 0; s < key.segments.size(); ++s) {
            const std::size_t p = d + 7 + 5 * s;
            // The duplicates flag shares the first segment's length field as its high bit: length
            // 5 with duplicates is stored as 0x8005.
            put16(info, p, static_cast<unsigned>(key.segments[s].length) |
                               (s == 0 && key.duplicates ? 0x8000 : 0));
            // Unlike the fields around it, the segment offset is stored low byte first.
            put_le16(info, p + 2, static_cast<unsigned>(key.segments[s].offset));
        }
    }
}

}  // namespace foreign_files

namespace foreign_files {

Converted read_converted(const std::string& path) {
    Converted c;
    tessel::FCB* f = tessel::ix_open(path.c_str(), tessel::OM_INPUT);
    // EXPECT_NE records the failure but carries on, hence the separate null check, which returns
    // an empty Converted.
    EXPECT_NE(f, nullptr) << path << " ix_errno " << tessel::ix_errno;
    if (f == nullptr) return c;
    char text[512] = {};
    int max = 0, min = 0, keys = 0;
    tessel::ix_info(f, -1, text);
    c.sizes = text;
    // The zero initial values matter: if the text does not parse, keys stays 0 and the key loop is
    // skipped.
    std::sscanf(text, "%d,%d,%d", &max, &min, &keys);
    for (int k = 0; k < keys; ++k) {
        tessel::ix_info(f, k, text);
        c.keys.push_back(text);
    }
    tessel::ix_info(f, -2, text);
    c.physical = text;
    tessel::ix_info(f, -3, text);
    c.comment = text;
    std::vector<std::uint8_t> record(static_cast<std::size_t>(max));
    while (int n = tessel::read_next(f, record.data()))
        c.records.emplace_back(reinterpret_cast<char*>(record.data()), static_cast<std::size_t>(n));
    // read_next returning 0 ends the loop, and the error code confirms that the records ran out
    // rather than the read failing for another reason.
    EXPECT_EQ(tessel::ix_errno, tessel::IX_NOTFOUND);
    tessel::ix_close(f);
    return c;
}

std::string mask_temp_names(const std::string& text) {
    // Matches a whole word of T plus exactly six letters or digits, so T12aBz9 becomes T******. An
    // ordinary seven-letter word such as Trailer is masked as well.
    static const std::regex temp("\\bT[A-Za-z0-9]{6}\\b");
    return std::regex_replace(text, temp, "T******");
}

}  // namespace foreign_files
