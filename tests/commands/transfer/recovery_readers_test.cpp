// The record recovery readers on sound and damaged files of every version.
#include "commands/transfer/recovery_readers.h"

#include <gtest/gtest.h>
#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "commands/inspect/probe.h"
#include "engine/file/file_fixture.h"
#include "engine/format/engine_switches.h"
#include "engine/indexed_file.h"
#include "platform/os_file.h"

namespace {

using tessel::testing::Bytes;
using tessel::testing::file_bytes;
using tessel::testing::patch;
using testing_support::TempDir;

constexpr int kMax = 128;
constexpr int kMin = 10;

// Record k: its 6-digit key, then spaces and a letter up to a length that
// varies with k.
std::string record_of(int k) {
    char key[8];
    std::snprintf(key, sizeof key, "%06d", k);
    std::string r = key;
    r.resize(static_cast<std::size_t>(kMin + (k * 37) % (kMax - kMin + 1)), ' ');
    r.back() = static_cast<char>('a' + k % 26);
    return r;
}

struct Walked {
    std::vector<std::string> records;
    std::vector<std::uint32_t> starts, ends;   // where each record lies
    int deleted = 0;
    int broken = 0;
    int last = 99;   // the result that ended the walk: 0 or -4
};

struct Readers : ::testing::Test {
    TempDir dir;
    std::string path = dir.file("cust");

    // Makes a file of `version` with records 0..count-1, then deletes those
    // in `deleted`.
    void make(int version, const char* physical, int count, std::vector<int> deleted = {},
              int max = kMax) {
        tessel::ix_version = static_cast<std::int16_t>(version);
        tessel::ix_seg_size = 74240;
        char logical[32];
        std::snprintf(logical, sizeof logical, "%d,%d,1", max, kMin);
        ASSERT_EQ(tessel::ix_make(path.c_str(), nullptr, physical, logical, "1,0,6,0", nullptr), 1);
        tessel::FCB* f = tessel::ix_open(path.c_str(), tessel::OM_IO | tessel::OM_EXCLUSIVE);
        ASSERT_NE(f, nullptr);
        for (int k = 0; k < count; ++k) {
            std::string r = record_of(k);
            ASSERT_EQ(tessel::write_record(f, reinterpret_cast<const std::uint8_t*>(r.data()),
                                           static_cast<int>(r.size())), 1);
        }
        for (int k : deleted) {
            std::string r = record_of(k);
            ASSERT_EQ(tessel::delete_record(f, reinterpret_cast<const std::uint8_t*>(r.data())), 1);
        }
        ASSERT_EQ(tessel::ix_close(f), 1);
    }

    // Walks the data records as the rebuild command does, segment by segment.
    Walked walk(int max = kMax) {
        Walked out;
        EXPECT_EQ(tessel::probe_header(path.c_str()), 1);
        tessel::FCB* f = tessel::ix_open(path.c_str(), tessel::OM_INPUT);
        EXPECT_NE(f, nullptr);
        char physical[256] = {};
        tessel::ix_info(f, -2, physical);
        tessel::ix_close(f);
        unsigned bpn, pre, ext, compression = 0, scrambling = 0;
        std::sscanf(physical, "%u,%u,%u,%u,%u", &bpn, &pre, &ext, &compression, &scrambling);
        const auto& s = tessel::hdr_summary;
        tessel::ChainWalk w;
        w.version = s.version;
        w.header_size = s.record_header_size;
        w.node_size = s.node_size;
        w.max_record = max;
        w.min_record = kMin;
        w.key_end = 6;
        w.compresses = compression != 0;
        w.scrambles = scrambling != 0;
        int segment = 0;
        tessel::chain_start(w, tessel::os_open(path.c_str(), O_RDONLY));
        std::uint32_t position = s.first_record.offset;
        std::vector<std::uint8_t> record(static_cast<std::size_t>(max));
        for (int guard = 0; guard < 100000; ++guard) {
            const int r = tessel::read_chain_record(w, record.data(), position);
            if (r > 0) {
                out.records.emplace_back(reinterpret_cast<char*>(record.data()), static_cast<std::size_t>(r));
                out.starts.push_back(w.record_at);
                out.ends.push_back(position);
            } else if (r == tessel::READ_DELETED) {
                ++out.deleted;
            } else if (r == tessel::READ_BROKEN) {
                ++out.broken;
            } else if (r == tessel::READ_NEXT_SEGMENT && segment < s.data_end.segment) {
                tessel::os_close(w.fd);
                ++segment;
                tessel::chain_start(w, tessel::os_open(tessel::ix_segment_name(path.c_str(), tessel::SEG_DATA, segment), O_RDONLY));
                position = 512;
            } else {
                out.last = r == tessel::READ_NEXT_SEGMENT ? 0 : r;
                break;
            }
        }
        tessel::os_close(w.fd);
        return out;
    }

    void fs_remove_file() {
        std::filesystem::remove_all(dir.path());
        std::filesystem::create_directory(dir.path());
    }

    // Offset in the data file of the header of the record with key k (an
    // uncompressed, unscrambled record lying in one node).
    std::size_t header_of(int k, int header_size) {
        const Bytes b = file_bytes(path);
        // The key followed by spaces is in the record, never in an index entry.
        const std::string key = record_of(k).substr(0, 6) + "    ";
        const std::string all(b.begin(), b.end());
        const std::size_t at = all.find(key, 512);
        if (at == std::string::npos) ADD_FAILURE() << "record " << k << " not found";
        return at == std::string::npos ? 0 : at - static_cast<std::size_t>(header_size);
    }
};

std::vector<std::string> records_except(int count, std::vector<int> gone) {
    std::vector<std::string> want;
    for (int k = 0; k < count; ++k)
        if (std::find(gone.begin(), gone.end(), k) == gone.end()) want.push_back(record_of(k));
    return want;
}

TEST_F(Readers, walk_returns_every_live_record_in_every_version_and_form) {
    struct Case {
        int version;
        const char* physical;
        const char* form;
    } cases[] = {
        {2, "1,0,1,0,0", "plain"},      {3, "1,0,1,0,0", "plain"},     {4, "1,0,1,0,0", "plain"},
        {2, "1,0,1,1,0", "compressed"}, {3, "2,0,1,1,0", "compressed"}, {4, "1,0,1,1,0", "compressed"},
        {3, "1,0,1,0,1", "scrambled"},  {4, "2,0,1,1,1", "both"},
    };
    const std::vector<int> gone = {3, 250, 599};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.version) + " " + c.form);
        make(c.version, c.physical, 600, gone);
        Walked w = walk();
        EXPECT_EQ(w.last, 0);
        EXPECT_EQ(w.deleted, 3);
        EXPECT_EQ(w.broken, 0);
        EXPECT_EQ(w.records, records_except(600, gone));
    }
}

TEST_F(Readers, version_4_walk_goes_on_in_the_next_data_segment) {
    make(4, "1,0,1,0,0", 2000);
    Walked w = walk();
    EXPECT_GE(tessel::hdr_summary.data_end.segment, 1);
    EXPECT_EQ(w.records, records_except(2000, {}));
}

TEST_F(Readers, empty_file_ends_at_once) {
    for (int version : {2, 3, 4}) {
        make(version, nullptr, 0);
        Walked w = walk();
        EXPECT_EQ(w.last, 0);
        EXPECT_TRUE(w.records.empty());
    }
}

TEST_F(Readers, records_larger_than_the_window_are_read_whole) {
    const int big = 9000;
    tessel::ix_version = 4;
    ASSERT_EQ(tessel::ix_make(path.c_str(), nullptr, nullptr, "9000,10,1", "1,0,6,0", nullptr), 1);
    tessel::FCB* f = tessel::ix_open(path.c_str(), tessel::OM_IO);
    std::vector<std::string> want;
    for (int k = 0; k < 3; ++k) {
        std::string r = record_of(k);
        r.resize(big);
        for (int i = 6; i < big; ++i) r[i] = static_cast<char>('A' + (i * 7 + k) % 26);
        want.push_back(r);
        ASSERT_EQ(tessel::write_record(f, reinterpret_cast<const std::uint8_t*>(r.data()), big), 1);
    }
    tessel::ix_close(f);
    EXPECT_EQ(walk(big).records, want);
}

// Damage, each in the header of record 5 of a plain file: the record is
// passed over (one broken record), the walk goes on with record 6 and no
// other record is lost.
TEST_F(Readers, damaged_record_headers) {
    struct Case {
        const char* name;
        int version;
        Bytes size_bytes;   // bytes 0-3 of the header: allocated, stored
        bool keep_allocated;
    } cases[] = {
        // No record can begin here: the walk looks for the next one.
        {"allocated above maximum", 4, {0x7F, 0xFF, 0x00, 0x20}, false},
        {"allocated above maximum", 3, {0x00, 0x81, 0x00, 0x20}, false},
        {"allocated zero, stored not", 4, {0x00, 0x00, 0x00, 0x20}, false},
        // The allocated size leads to a place where no record begins.
        {"stored above maximum", 4, {0x00, 0x7A, 0x00, 0x81}, false},
        // The allocated size is right: the record is skipped by it.
        {"stored below minimum", 4, {0x00, 0x7A, 0x00, 0x05}, true},
        {"stored above allocated", 4, {0x00, 0x7A, 0x00, 0x7F}, true},
        {"stored below minimum", 3, {0x00, 0x7A, 0x00, 0x05}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " v" + std::to_string(c.version));
        make(c.version, "1,0,1,0,0", 12);
        const std::size_t at = header_of(5, 4);
        Bytes patchbytes = c.size_bytes;
        const Bytes old = tessel::testing::slice(file_bytes(path), at, 2);
        if (c.keep_allocated) {
            patchbytes[0] = old[0];
            patchbytes[1] = old[1];
        }
        patch(path, at, patchbytes);
        Walked w = walk();
        EXPECT_EQ(w.last, 0);
        EXPECT_EQ(w.broken, 1);
        EXPECT_EQ(w.records, records_except(12, {5}));
    }
}

// The allocated size of record 5 grown by 20, its stored length left: the
// record would be read whole, but its allocated size leads into record 6,
// where no record begins, and record 6 begins within it: record 5 is passed
// over as damaged, record 6 and the rest come back.
TEST_F(Readers, grown_allocated_size_is_doubted) {
    for (int version : {3, 4}) {
        SCOPED_TRACE(version);
        make(version, "1,0,1,0,0", 12);
        const std::size_t at = header_of(5, 4);
        const Bytes old = tessel::testing::slice(file_bytes(path), at, 2);
        const unsigned grown = (old[0] << 8 | old[1]) + 20;
        ASSERT_LE(grown, static_cast<unsigned>(kMax));
        patch(path, at, {static_cast<std::uint8_t>(grown >> 8), static_cast<std::uint8_t>(grown)});
        Walked w = walk();
        EXPECT_EQ(w.last, 0);
        EXPECT_EQ(w.broken, 1);
        EXPECT_EQ(w.records, records_except(12, {5}));
    }
}

// 700 random bytes in the middle of the data of a version-4 file, plain,
// compressed or scrambled: every record none of whose bytes were hit comes
// back, none twice, and of those the damage hit at most the one whose
// header lies before the damage comes back (with the bytes it now holds).
TEST_F(Readers, overwritten_bytes_lose_only_the_records_they_hit) {
    for (const char* physical : {"1,0,1,0,0", "1,0,1,1,0", "1,0,1,0,1"}) {
        SCOPED_TRACE(physical);
        make(4, physical, 300);
        const Walked sound = walk();
        ASSERT_EQ(sound.records.size(), 300u);
        const std::size_t from = file_bytes(path).size() / 2, to = from + 700;
        std::vector<std::string> intact;
        for (std::size_t i = 0; i < sound.records.size(); ++i)
            if (sound.ends[i] <= from || sound.starts[i] >= to) intact.push_back(sound.records[i]);
        Bytes damage(to - from);
        std::mt19937 random(7);
        for (auto& b : damage) b = static_cast<std::uint8_t>(random());
        patch(path, from, damage);
        Walked w = walk();
        EXPECT_EQ(w.last, 0);
        EXPECT_GE(w.broken, 1);
        std::vector<std::string> kept;
        int altered = 0;
        for (const auto& r : w.records) {
            if (std::find(intact.begin(), intact.end(), r) != intact.end()) kept.push_back(r);
            else ++altered;
        }
        EXPECT_EQ(kept, intact);
        EXPECT_LE(altered, 1);
        fs_remove_file();
    }
}

TEST_F(Readers, version_3_link_into_its_own_link_area_ends_without_a_hang) {
    make(3, "1,0,1,0,0", 40);
    Bytes b = file_bytes(path);
    // The data node holding record 5: its link now leads to its own link area.
    const std::size_t at = header_of(5, 4);
    const std::size_t node = at - at % 512;
    const std::uint32_t self = static_cast<std::uint32_t>(node + 508 - 1);
    patch(path, node + 508, {static_cast<std::uint8_t>(self >> 24), static_cast<std::uint8_t>(self >> 16),
                             static_cast<std::uint8_t>(self >> 8), static_cast<std::uint8_t>(self)});
    Walked w = walk();
    EXPECT_TRUE(w.last == 0 || w.last == -4);
    EXPECT_LT(w.records.size(), 40u);
}

TEST_F(Readers, data_node_chain_that_loops_back_is_a_broken_chain) {
    for (int version : {2, 3}) {
        SCOPED_TRACE("v" + std::to_string(version));
        const int count = 60;
        make(version, "1,0,1,0,0", count);
        const std::size_t h = version == 2 ? 9 : 4;
        const Bytes b = file_bytes(path);
        const std::string all(b.begin(), b.end());
        // Headers of the records that lie whole in one node (the key and
        // four spaces found unbroken).
        std::vector<std::size_t> headers;
        for (int k = 0; k < count; ++k) {
            const std::size_t at = all.find(record_of(k).substr(0, 6) + "    ", 512);
            headers.push_back(at == std::string::npos ? 0 : at - h);
        }
        auto node_of = [](std::size_t at) { return at - at % 512; };
        // The last record starting in a late node: the bytes of it that
        // continue past that node's link.
        const std::size_t late = node_of(headers[50]);
        std::size_t last = 0;
        for (std::size_t at : headers)
            if (node_of(at) == late) last = std::max(last, at);
        const std::size_t allocated = version == 2 ? b[last] | b[last + 1] << 8 : b[last] << 8 | b[last + 1];
        const std::size_t in_node = late + 508 - last;
        const std::size_t rest = h + allocated > in_node ? h + allocated - in_node : 0;
        // An early record with room before it in its node for those bytes.
        std::size_t target = 0;
        for (std::size_t at : headers)
            if (at != 0 && at - node_of(at) >= rest + 8 && node_of(at) < late) {
                target = at;
                break;
            }
        ASSERT_NE(target, 0u);
        // The late node's link now leads back so that the record it cuts
        // ends right before the early record: the chain runs round for ever.
        const std::uint32_t next = static_cast<std::uint32_t>(target - rest - (version == 3 ? 1 : 0));
        const std::uint8_t n0 = static_cast<std::uint8_t>(next), n1 = static_cast<std::uint8_t>(next >> 8),
                           n2 = static_cast<std::uint8_t>(next >> 16), n3 = static_cast<std::uint8_t>(next >> 24);
        patch(path, late + 508, version == 2 ? Bytes{n0, n1, n2, n3} : Bytes{n3, n2, n1, n0});
        Walked w = walk();
        EXPECT_EQ(w.last, -4);
        EXPECT_LT(w.records.size(), 200u);
    }
}

TEST_F(Readers, key_reader_steps_over_an_unreadable_record) {
    make(4, "1,0,1,0,0", 10);
    // Record 4 still indexed but its stored length says deleted.
    patch(path, header_of(4, 4) + 2, {0x00, 0x00});
    tessel::FCB* f = tessel::ix_open(path.c_str(), tessel::OM_INPUT);
    ASSERT_NE(f, nullptr);
    std::vector<std::uint8_t> record(kMax);
    ASSERT_EQ(tessel::start_key(f, record.data(), 0, 0, 1), 1);
    std::vector<int> results;
    for (int r = 1; r != 0 && results.size() < 20;) {
        r = tessel::read_key_record(f, record.data(), true, kMax, kMin);
        results.push_back(r > 0 ? 1 : r);
    }
    EXPECT_EQ(results, (std::vector<int>{1, 1, 1, 1, -2, 1, 1, 1, 1, 1, 0}));
    tessel::ix_close(f);
}

TEST_F(Readers, key_reader_counts_a_length_outside_the_limits_as_broken) {
    make(4, "1,0,1,0,0", 3);
    tessel::FCB* f = tessel::ix_open(path.c_str(), tessel::OM_INPUT);
    std::vector<std::uint8_t> record(kMax);
    ASSERT_EQ(tessel::start_key(f, record.data(), 0, 0, 1), 1);
    // Limits narrower than the file's: record 0 (10 bytes) is below 11.
    EXPECT_EQ(tessel::read_key_record(f, record.data(), true, kMax, 11), -2);
    EXPECT_GT(tessel::read_key_record(f, record.data(), true, kMax, 11), 0);
    tessel::ix_close(f);
}

}  // namespace
