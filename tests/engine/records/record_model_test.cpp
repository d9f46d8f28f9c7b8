// Records written in random key order through write_record, then read on
// every key forwards and backwards and started in every mode, compared with
// an in-memory model; the structural verifier runs after every batch. One
// run per file configuration.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/format/engine_switches.h"
#include "engine/indexed_file.h"
#include "engine/tree/node.h"
#include "engine/tree/verifier.h"
#include "harness/temp_dir.h"

namespace {

using tessel::FCB;
using tessel::KeyString;

// Runs the same operations on an indexed file and on a plain vector of records, and requires both
// to agree. A test sets the engine's global version and segment size, makes and opens a file, then
// applies writes, rewrites, deletes and starts to the file and, when they succeed, to the vector.
// The expected read order comes from sorting the vector with the engine's own key building and
// comparison, ties broken by the sequence number noted for the record. The structural check walks
// the trees and compares them with the vector, so the vector must be brought up to date before it
// runs.
constexpr int kRecord = 60;

// One row of the configuration table at the end of the file. The records field counts the writes
// of the first test but the operations of the other two, and collating matters to the first test
// alone.
struct FileConfig {
    const char* name;
    int version;
    int blocks_per_node;
    int compression;    // header byte: 0 none, 1 default factor
    int scramble;
    bool collating;
    std::int32_t seg_size;
    int records;
};

// GoogleTest finds this overload by argument lookup and prints the configuration's name in failure
// messages instead of its raw bytes.
void PrintTo(const FileConfig& c, std::ostream* os) { *os << c.name; }

// Record layout: id (8 digits) at 0, key-1 parts at 20 (3) and 8 (2), a
// one-byte key 2 at 30, the serial number at 40, spaces elsewhere.
struct ModelRecord {
    std::string bytes;
    // The value the header's dup_sequence counter had when the record was written, or when a
    // rewrite last changed a key with duplicates. It decides the order among equal keys.
    std::uint32_t sequence = 0;
    int serial = 0;
};

// The small alphabets force duplicates: key 1 can take 27 values from its first part and 12 from
// its second, so 324 together, and key 2 takes 4. The id and the serial must print as exactly 8
// and 6 characters, or the replaced text would change the record's length.
std::string make_record(std::mt19937& rng, std::uint32_t id, int serial) {
    std::string r(kRecord, ' ');
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08u", id);
    r.replace(0, 8, buf);
    static const char letters[] = "abcDEF";
    r[8] = letters[rng() % 6];
    r[9] = letters[rng() % 2];
    for (int i = 20; i < 23; ++i) r[static_cast<std::size_t>(i)] = letters[rng() % 3];
    r[30] = static_cast<char>('0' + rng() % 4);
    std::snprintf(buf, sizeof buf, "%06d", serial);
    r.replace(40, 6, buf);
    return r;
}

// The record has no terminating zero, so the six digits are copied out before the conversion;
// "000123" gives 123.
int serial_of(const std::uint8_t* record) {
    return std::atoi(std::string(reinterpret_cast<const char*>(record) + 40, 6).c_str());
}

class RecordModel : public ::testing::TestWithParam<FileConfig> {
protected:
    testing_support::TempDir dir;
    FCB* f = nullptr;
    // Kept in order of writing. The sorted views hold pointers into this vector, so they must be
    // rebuilt after a push or an erase.
    std::vector<ModelRecord> model;

    // GoogleTest calls this after a fatal failure too, and before the members are destroyed, so
    // the file is closed while its directory still exists. The pointer is null when a test stopped
    // before the open succeeded.
    void TearDown() override {
        if (f) tessel::ix_close(f);
    }

    // Takes the key layout from the open file, so f must be set. The key string is zeroed first,
    // which leaves no stray bytes behind the part that build_key fills.
    KeyString key_of(int key, const std::string& record) {
        KeyString k{};
        tessel::build_key(*f, key, reinterpret_cast<const std::uint8_t*>(record.data()), k.data());
        return k;
    }

    // A successful rewrite of m to r: a new value of a key with duplicates
    // gives the record the sequence number the rewrite took.
    void rewritten(ModelRecord& m, const std::string& r) {
        // Starts at key 1 because a rewrite finds its record by key 0, which therefore stays the
        // same.
        for (int key = 1; key < f->key_count; ++key) {
            KeyString x = key_of(key, m.bytes), y = key_of(key, r);
            if (f->keys[static_cast<std::size_t>(key)].duplicates != 0 &&
                tessel::compare_keys(x.data(), y.data()) != 0) {
                // The counter holds the next number to give out, so the one just taken is one
                // lower: a counter of 41 after the rewrite means the record got 40. This holds
                // only if the call follows the rewrite with no other write between them.
                m.sequence = f->hdr.dup_sequence - 1;
            }
        }
        // Replaced after the loop, since the comparison above needs the old keys.
        m.bytes = r;
    }

    // The model's records in the order of key `key`.
    std::vector<const ModelRecord*> ordered(int key) {
        std::vector<const ModelRecord*> v;
        for (const ModelRecord& m : model) v.push_back(&m);
        bool dups = f->keys[static_cast<std::size_t>(key)].duplicates != 0;
        // Equal keys of a key with duplicates sort by rising sequence number. For a unique key
        // equal entries compare as neither less, and the sequence is ignored.
        std::stable_sort(v.begin(), v.end(), [&](const ModelRecord* a, const ModelRecord* b) {
            KeyString x = key_of(key, a->bytes), y = key_of(key, b->bytes);
            int c = tessel::compare_keys(x.data(), y.data());
            if (c != 0) return c < 0;
            return dups && a->sequence < b->sequence;
        });
        return v;
    }

    // The ASSERT macros need a function that returns void, and a fatal failure here leaves this
    // function, not the calling test.
    void verify() {
        testing_support::TreeReport report = testing_support::verify_index(*f);
        ASSERT_TRUE(report.errors.empty()) << report.summary();
        for (std::size_t k = 0; k < report.keys.size(); ++k) {
            // Every key's tree must hold one entry for each model record, so a leftover entry of a
            // refused write or a delete shows up here as a wrong size.
            ASSERT_EQ(report.keys[k].size(), model.size()) << "key " << k;
        }
        EXPECT_EQ(f->hdr.record_count, model.size());
        // every live record is referenced once by each key's tree
        for (std::size_t k = 1; k < report.keys.size(); ++k) {
            std::vector<std::uint64_t> a, b;
            // Segment and offset are packed into one number with the segment in the high half, so
            // segment 1, offset 512 becomes 0x100000200 and two addresses are equal only if both
            // parts are.
            for (const auto& e : report.keys[0]) a.push_back((std::uint64_t{e.record.segment} << 32) | e.record.offset);
            for (const auto& e : report.keys[k]) b.push_back((std::uint64_t{e.record.segment} << 32) | e.record.offset);
            // The trees list the same records in different key orders, so both address lists are
            // sorted before they are compared.
            std::sort(a.begin(), a.end());
            std::sort(b.begin(), b.end());
            // No address may occur twice under key 0. The equality test that follows carries this
            // over to the other key.
            ASSERT_TRUE(std::adjacent_find(a.begin(), a.end()) == a.end());
            ASSERT_EQ(a, b) << "key " << k;
        }
    }
};

// Loads the file in shuffled id order with a few refused duplicates mixed in, then checks full
// scans in both directions and all five start modes on each of the three keys.
TEST_P(RecordModel, RandomWritesReadBackInEveryOrder) {
    const FileConfig c = GetParam();
    // Version and segment size are globals, not arguments of ix_make, so they have to be set
    // before the file is made.
    tessel::ix_version = static_cast<std::int16_t>(c.version);
    tessel::ix_seg_size = c.seg_size;
    const std::string name = dir.file("model.dat");
    std::string physical = std::to_string(c.blocks_per_node) + ",1,4," + std::to_string(c.compression) +
                           "," + std::to_string(c.scramble);
    // A key is given as its number of parts and its duplicates flag, then length and offset for
    // each part: "2,1,3,20,2,8" is two parts with duplicates, 3 bytes at 20 and 2 bytes at 8. For
    // version 2, key 1 has the first part alone.
    const char* keys = c.version == 2 ? "1,0,8,0,1,1,3,20,1,1,1,30" : "1,0,8,0,2,1,3,20,2,8,1,1,1,30";
    std::vector<std::uint8_t> table(256);
    for (int i = 0; i < 256; ++i) table[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    // Reverses the lower-case letters and leaves all other bytes as they are: 'a' maps to 'z', 'b'
    // to 'y'. A collated file must therefore differ from byte order on key 1, while the digits of
    // keys 0 and 2 are unaffected.
    for (int i = 'a'; i <= 'z'; ++i) table[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>('z' - (i - 'a'));
    ASSERT_EQ(tessel::ix_make(name.c_str(), nullptr, physical.c_str(), "60,60,3", keys,
                              c.collating ? table.data() : nullptr), 1) << tessel::ix_errno;
    f = tessel::ix_open(name.c_str(), tessel::OM_IO);
    ASSERT_NE(f, nullptr) << tessel::ix_errno << "/" << tessel::ix_broken_code;

    std::mt19937 rng(77);
    std::vector<std::uint32_t> ids(static_cast<std::size_t>(c.records));
    // Ids are 37 apart (5, 42, 79 and so on), so the id one above a stored one is known to be
    // absent; the start probes below rely on that.
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<std::uint32_t>(i * 37 + 5);
    std::shuffle(ids.begin(), ids.end(), rng);
    // Key-1 values and key-2 bytes written so far: a repeat is a duplicate.
    auto key_less = [](const KeyString& a, const KeyString& b) {
        return tessel::compare_keys(a.data(), b.data()) < 0;
    };
    // Uses the engine's comparison, so a repeat here means what the engine regards as an equal
    // key.
    std::set<KeyString, decltype(key_less)> written1(key_less);
    std::set<char> written2;
    for (int i = 0; i < c.records; ++i) {
        std::string r = make_record(rng, ids[static_cast<std::size_t>(i)], i);
        // Read before the write, because this is the number the new record will get.
        std::uint32_t sequence = f->hdr.dup_sequence;
        const bool seen1 = !written1.insert(key_of(1, r)).second;
        const bool seen2 = !written2.insert(r[30]).second;
        ASSERT_EQ(tessel::write_record(f, reinterpret_cast<const std::uint8_t*>(r.data()), kRecord), 1)
            << i << ": " << tessel::ix_errno << "/" << tessel::ix_broken_code;
        // A write that repeats a value of a key with duplicates succeeds, yet leaves a notice in
        // ix_errno; 0 is expected only when both values are new.
        EXPECT_EQ(tessel::ix_errno, (seen1 || seen2) ? tessel::IX_DUPNOTICE : 0) << i;
        model.push_back({r, sequence, i});
        // Happens at i = 50, 147, 244 and so on. The id at half the index has already been written
        // by then; for i = 50 it is ids[25].
        if (i % 97 == 50) {
            // the same id again: refused, and no trace left in the trees
            std::string again = make_record(rng, ids[static_cast<std::size_t>(i / 2)], 999999);
            const std::uint32_t deleted = f->hdr.deleted_count;
            ASSERT_EQ(tessel::write_record(f, reinterpret_cast<const std::uint8_t*>(again.data()), kRecord), 0);
            ASSERT_EQ(tessel::ix_errno, tessel::IX_DUPLICATE);
            EXPECT_EQ(f->hdr.deleted_count, deleted + 1);   // its space is on the deleted chain
            EXPECT_EQ(f->hdr.record_count, model.size());
        }
        if (i % 400 == 399) verify();
    }
    verify();
    // Applies to the configuration with small segments. Its record count must stay large enough
    // for both data and index to pass the first segment, or these checks fail.
    if (c.seg_size < tessel::kDefaultSegSize) {
        EXPECT_GT(f->hdr.high_data_segment, 0);
        EXPECT_GT(f->hdr.high_index_segment, 0);
    }

    std::uint8_t buf[kRecord + 8];
    for (int key = 0; key < 3; ++key) {
        std::vector<const ModelRecord*> order = ordered(key);
        std::vector<KeyString> order_keys;
        // Runs parallel to the sorted records: order_keys[i] is the key of order[i], so a position
        // found in one is valid in the other.
        for (const ModelRecord* m : order) order_keys.push_back(key_of(key, m->bytes));
        bool dups = f->keys[static_cast<std::size_t>(key)].duplicates != 0;
        // forwards from the first record
        ASSERT_EQ(tessel::start_key(f, reinterpret_cast<std::uint8_t*>(const_cast<char*>(order[0]->bytes.data())), key, 0, 0), 1);
        // The start only positions the file; the first read_next returns the record started on.
        // With duplicates, mode 0 lands on the one with the lowest sequence number.
        for (std::size_t i = 0; i < order.size(); ++i) {
            ASSERT_EQ(tessel::read_next(f, buf), kRecord) << "key " << key << " at " << i << ": " << tessel::ix_errno;
            ASSERT_EQ(serial_of(buf), order[i]->serial) << "key " << key << " at " << i;
            // The notice says that the next record in order has the same key. A group of three
            // equal keys gives notice, notice, 0.
            bool more = dups && i + 1 < order.size() &&
                        tessel::compare_keys(order_keys[i].data(), order_keys[i + 1].data()) == 0;
            ASSERT_EQ(tessel::ix_errno, more ? tessel::IX_DUPNOTICE : 0) << "key " << key << " at " << i;
        }
        // Running off the end leaves the position behind the last record, which is where the
        // backward scan below begins.
        EXPECT_EQ(tessel::read_next(f, buf), 0);
        EXPECT_EQ(tessel::ix_errno, tessel::IX_NOTFOUND);
        // backwards from after the last record
        for (std::size_t i = order.size(); i-- > 0;) {
            ASSERT_EQ(tessel::read_previous(f, buf), kRecord) << "key " << key << " at " << i;
            ASSERT_EQ(serial_of(buf), order[i]->serial) << "key " << key << " at " << i;
        }
        EXPECT_EQ(tessel::read_previous(f, buf), 0);
        EXPECT_EQ(tessel::ix_errno, tessel::IX_NOTFOUND);
        // The first read before the beginning reports not found; a second one finds no current
        // position at all and gives a different code.
        EXPECT_EQ(tessel::read_previous(f, buf), 0);
        EXPECT_EQ(tessel::ix_errno, tessel::IX_NOCURRENT);
        // before the first again: read_next starts over
        ASSERT_EQ(tessel::start_key(f, reinterpret_cast<std::uint8_t*>(const_cast<char*>(order[0]->bytes.data())), key, 0, 3), 0);
        EXPECT_EQ(tessel::ix_errno, tessel::IX_NOTFOUND);

        // every mode on every record's key, and on a value between keys
        for (std::size_t i = 0; i < order.size(); i += (key == 0 ? 1 : 7)) {
            for (int variant = 0; variant < 2; ++variant) {
                std::string probe = order[i]->bytes;
                // Only key 0 contains this byte, so for keys 1 and 2 both variants probe the same
                // key. A final '9' becomes ':', which sorts just above it: "0000007:" falls
                // between ids 79 and 80 and matches no record.
                if (variant == 1) probe[7] = static_cast<char>(probe[7] + 1);   // id + 1: not present
                KeyString pk = key_of(key, probe);
                for (int mode = 0; mode <= 4; ++mode) {
                    // expected: the first (modes 0-2) or last (3, 4) record satisfying the mode;
                    // the model is sorted on the key, so both are found by binary search
                    const auto low = std::lower_bound(order_keys.begin(), order_keys.end(), pk, key_less);
                    const auto high = std::upper_bound(order_keys.begin(), order_keys.end(), pk, key_less);
                    auto pick = order_keys.end();
                    // With keys 5, 42 and 79, a probe of 42 has low at 42 and high at 79, so modes
                    // 0 to 4 expect 42, 42, 79, 5, 42. A probe of 43 has both at 79 and expects
                    // none, 79, 79, 42, 42. The end iterator stands for no match.
                    if (mode == 0) pick = low != high ? low : order_keys.end();
                    else if (mode == 1) pick = low;
                    else if (mode == 2) pick = high;
                    else if (mode == 3) pick = low != order_keys.begin() ? low - 1 : order_keys.end();
                    else pick = high != order_keys.begin() ? high - 1 : order_keys.end();
                    const ModelRecord* want =
                        pick == order_keys.end() ? nullptr : order[static_cast<std::size_t>(pick - order_keys.begin())];
                    int r = tessel::start_key(f, reinterpret_cast<std::uint8_t*>(probe.data()), key, 0, mode);
                    if (!want) {
                        ASSERT_EQ(r, 0) << "key " << key << " mode " << mode << " at " << i;
                        ASSERT_EQ(tessel::ix_errno, tessel::IX_NOTFOUND);
                        continue;
                    }
                    ASSERT_EQ(r, 1) << "key " << key << " mode " << mode << " at " << i << ": " << tessel::ix_errno;
                    // After a start in any mode, the lower ones 3 and 4 included, read_next
                    // returns the record started on, not the one after it.
                    ASSERT_EQ(tessel::read_next(f, buf), kRecord);
                    ASSERT_EQ(serial_of(buf), want->serial) << "key " << key << " mode " << mode << " at " << i;
                }
            }
            // Keys 1 and 2 are probed at every seventh record and stop after position 203, which
            // bounds the run time.
            if (key > 0 && i > 200) break;
        }
    }
}

// Mixed writes, rewrites (same keys, changed keys, grown past their space,
// colliding), deletes, starts and reads against the model; at the end every
// record is deleted, which empties every tree, and the file is filled again
// from the freed nodes and the deleted space.
TEST_P(RecordModel, MixedOperationsThenEmptyAndRefill) {
    const FileConfig c = GetParam();
    tessel::ix_version = static_cast<std::int16_t>(c.version);
    tessel::ix_seg_size = c.seg_size;
    const std::string name = dir.file("mixed.dat");
    std::string physical = std::to_string(c.blocks_per_node) + ",1,4," + std::to_string(c.compression) +
                           "," + std::to_string(c.scramble);
    // key 0: id 8@0; key 1 (duplicates): 3@20 (+ 2@8); key 2 (unique): 6@50
    const char* keys = c.version == 2 ? "1,0,8,0,1,1,3,20,1,0,6,50" : "1,0,8,0,2,1,3,20,2,8,1,0,6,50";
    // No collating table is passed, whatever the configuration says, so this test runs in plain
    // byte order.
    ASSERT_EQ(tessel::ix_make(name.c_str(), nullptr, physical.c_str(), "60,60,3", keys, nullptr), 1);
    f = tessel::ix_open(name.c_str(), tessel::OM_IO);
    ASSERT_NE(f, nullptr);

    std::mt19937 rng(4242);
    const int ops = c.records;
    // Returns an index into the model or -1. The index is good only until the model next changes.
    auto find = [&](const std::string& id) {
        for (std::size_t i = 0; i < model.size(); ++i) {
            if (model[i].bytes.compare(0, 8, id) == 0) return static_cast<int>(i);
        }
        return -1;
    };
    // The excepted index is the record being rewritten, which may keep its own code without
    // colliding; -1 excepts none.
    auto code_taken = [&](const std::string& code, int except) {
        for (std::size_t i = 0; i < model.size(); ++i) {
            if (static_cast<int>(i) != except && model[i].bytes.compare(50, 6, code) == 0) return true;
        }
        return false;
    };
    // Fills the bytes of key 2, which make_record leaves blank. With 5000 possible codes and at
    // most 600 live ids, collisions on key 2 occur but stay a minority.
    auto fresh = [&](std::uint32_t id, int serial) {
        std::string r = make_record(rng, id, serial);
        char buf[8];
        std::snprintf(buf, sizeof buf, "%06u", static_cast<unsigned>(rng() % 5000));
        r.replace(50, 6, buf);
        return r;
    };
    int serial = 0;
    std::uint8_t buf[kRecord + 8];
    for (int i = 0; i < ops; ++i) {
        // Out of ten draws five write, three rewrite, one deletes and one starts, reads and
        // rewrites. With ids from a range of 600, all of these meet both present and absent
        // records.
        const unsigned op = rng() % 10;
        const std::uint32_t id = rng() % 600;
        char idtext[16];
        std::snprintf(idtext, sizeof idtext, "%08u", id);
        const int at = find(idtext);
        if (op < 5) {   // write
            std::string r = fresh(id, ++serial);
            // A write is refused if either unique key is taken: the id or the code.
            bool collides = at >= 0 || code_taken(r.substr(50, 6), -1);
            int ok = tessel::write_record(f, reinterpret_cast<const std::uint8_t*>(r.data()), kRecord);
            ASSERT_EQ(ok, collides ? 0 : 1) << i << ": " << tessel::ix_errno << "/" << tessel::ix_broken_code;
            if (ok) model.push_back({r, f->hdr.dup_sequence - 1, serial});
            else ASSERT_EQ(tessel::ix_errno, tessel::IX_DUPLICATE);
        } else if (op < 8) {   // rewrite
            std::string r = at >= 0 ? model[static_cast<std::size_t>(at)].bytes : fresh(id, 0);
            // Adding 100000 keeps the serial at six digits, so the record length does not change.
            r.replace(40, 6, std::to_string(100000 + ++serial));
            if (rng() % 2) r[20] = static_cast<char>('a' + rng() % 3);            // key 1 changes
            if (rng() % 3 == 0) r.replace(50, 6, fresh(id, 0).substr(50, 6));     // key 2 changes
            if (rng() % 3 == 0) {                                                  // less compressible
                // Random letters replace blanks in bytes no key covers. In a compressed file the
                // record then needs more room and may outgrow its old space, while its keys stay
                // as chosen above.
                for (int j = 10; j < 20; ++j) r[static_cast<std::size_t>(j)] = static_cast<char>('A' + rng() % 26);
            }
            int ok = tessel::rewrite_record(f, reinterpret_cast<const std::uint8_t*>(r.data()), kRecord);
            // An absent id is reported as not found even when the code also belongs to another
            // record, so this case has to be tested before the collision.
            if (at < 0) {
                ASSERT_EQ(ok, 0);
                ASSERT_EQ(tessel::ix_errno, tessel::IX_NOTFOUND);
            } else if (code_taken(r.substr(50, 6), at)) {
                ASSERT_EQ(ok, 0) << i;
                ASSERT_EQ(tessel::ix_errno, tessel::IX_DUPLICATE);
            } else {
                ASSERT_EQ(ok, 1) << i << ": " << tessel::ix_errno << "/" << tessel::ix_broken_code;
                rewritten(model[static_cast<std::size_t>(at)], r);
                model[static_cast<std::size_t>(at)].serial = 100000 + serial;
            }
        } else if (op < 9) {   // delete
            // Only the id matches the stored record; the other fields are new random values, which
            // shows that the delete goes by key 0.
            std::string r = fresh(id, 0);
            int ok = tessel::delete_record(f, reinterpret_cast<const std::uint8_t*>(r.data()));
            ASSERT_EQ(ok, at >= 0 ? 1 : 0) << i << ": " << tessel::ix_errno << "/" << tessel::ix_broken_code;
            if (at >= 0) model.erase(model.begin() + at);
            else ASSERT_EQ(tessel::ix_errno, tessel::IX_NOTFOUND);
        } else {               // start on the id, read it, rewrite what was read
            std::string probe = fresh(id, 0);
            // Mode 1 takes the first id at or above the probe, so the record read may have another
            // id and is looked up in the model again. A probe above the highest id finds nothing,
            // and the step is skipped.
            int ok = tessel::start_key(f, reinterpret_cast<std::uint8_t*>(probe.data()), 0, 0, 1);
            if (ok && tessel::read_next(f, buf) == kRecord) {
                std::string r(reinterpret_cast<char*>(buf), kRecord);
                int j = find(r.substr(0, 8));
                ASSERT_GE(j, 0);
                ASSERT_EQ(r, model[static_cast<std::size_t>(j)].bytes);
                r.replace(40, 6, std::to_string(100000 + ++serial));
                ASSERT_EQ(tessel::rewrite_record(f, reinterpret_cast<const std::uint8_t*>(r.data()), kRecord), 1);
                // Only the serial changed, so no key differs and the record keeps its sequence
                // number.
                rewritten(model[static_cast<std::size_t>(j)], r);
                model[static_cast<std::size_t>(j)].serial = 100000 + serial;
            }
        }
        if (i % 250 == 249) {
            verify();
            for (int key = 0; key < 3; ++key) {
                std::vector<const ModelRecord*> order = ordered(key);
                if (order.empty()) continue;
                std::string first = order[0]->bytes;
                ASSERT_EQ(tessel::start_key(f, reinterpret_cast<std::uint8_t*>(first.data()), key, 0, 0), 1);
                for (std::size_t j = 0; j < order.size(); ++j) {
                    ASSERT_EQ(tessel::read_next(f, buf), kRecord);
                    ASSERT_EQ(std::string(reinterpret_cast<char*>(buf), kRecord), order[j]->bytes) << "key " << key;
                }
            }
        }
    }
    verify();

    // Delete everything: every tree empty, every node on the free chain.
    while (!model.empty()) {
        ASSERT_EQ(tessel::delete_record(f, reinterpret_cast<const std::uint8_t*>(model.back().bytes.data())), 1)
            << tessel::ix_errno << "/" << tessel::ix_broken_code;
        model.pop_back();
    }
    verify();
    for (int k = 0; k < 3; ++k) {
        // Version 2 has no per-key check here; its single root in the header is tested below
        // instead.
        if (c.version == 2) break;
        EXPECT_TRUE(f->keys[static_cast<std::size_t>(k)].root.none());
        EXPECT_EQ(f->keys[static_cast<std::size_t>(k)].height, 0);
    }
    if (c.version == 2) {
        EXPECT_EQ(f->hdr.v2_root, 0u);
    }
    EXPECT_EQ(f->hdr.index_nodes, 0);
    EXPECT_EQ(f->hdr.index_bytes, 0u);
    const int freed = f->hdr.free_index_nodes;
    EXPECT_GT(freed, 3);
    // Noted before the refill, together with the counts of free nodes and deleted spaces, to prove
    // afterwards where the new records went.
    const tessel::FileAddress append = f->hdr.append_pos;
    const std::uint32_t deleted = f->hdr.deleted_count;

    // Fill again: freed nodes and deleted space are taken first.
    for (int i = 0; i < 300 && i < static_cast<int>(deleted); ++i) {
        std::string r = make_record(rng, static_cast<std::uint32_t>(i), i);
        // The codes 200000 to 200299 are distinct and six digits long, so no write can collide on
        // key 2.
        r.replace(50, 6, std::to_string(200000 + i));
        ASSERT_EQ(tessel::write_record(f, reinterpret_cast<const std::uint8_t*>(r.data()), kRecord), 1);
        model.push_back({r, f->hdr.dup_sequence - 1, i});
    }
    verify();
    EXPECT_LT(f->hdr.free_index_nodes, freed);
    // Without compression the records are all of one size and any deleted space fits, so the file
    // must not have grown. Compressed records vary in size, and the check is left out for them.
    if (c.compression == 0) {
        EXPECT_EQ(f->hdr.append_pos, append);
    }
}

// Operations of a long run: TESSU_MODEL_OPS raises the count (and
// TESSU_MODEL_SEED changes the seed) for runs longer than the suite's.
int model_ops(int suite_ops) {
    const char* text = std::getenv("TESSU_MODEL_OPS");
    // An unset, non-numeric, zero or negative value falls back to the suite's count.
    return text && std::atoi(text) > 0 ? std::atoi(text) : suite_ops;
}

unsigned model_seed(unsigned suite_seed) {
    const char* text = std::getenv("TESSU_MODEL_SEED");
    // Any value that is set counts, 0 included; text without a leading number also gives seed 0.
    return text ? static_cast<unsigned>(std::strtoul(text, nullptr, 10)) : suite_seed;
}

// Long keys that share long prefixes, so that entries store few bytes and
// the encoding of an entry changes with its neighbours, under writes,
// rewrites and deletes interleaved (deletes merge nodes, which leaves
// entries with pre 0 inside a node). Key 0 (unique): 32 constant bytes and
// the id; key 1 (duplicates): one of a few long stems and a short tail from
// two letters; key 2 (unique): a shared stem, a letter and a number.
TEST_P(RecordModel, LongSharedPrefixesUnderWritesAndDeletes) {
    const FileConfig c = GetParam();
    tessel::ix_version = static_cast<std::int16_t>(c.version);
    tessel::ix_seg_size = c.seg_size;
    const std::string name = dir.file("long.dat");
    std::string physical = std::to_string(c.blocks_per_node) + ",1,4," + std::to_string(c.compression) +
                           "," + std::to_string(c.scramble);
    // A key of more than 125 bytes needs 1024-byte nodes (and version 3 or 4).
    const int dup_length = c.blocks_per_node == 1 || c.version == 2 ? 120 : 130;
    // Key 0 takes 40 bytes, then come key 1, the 20-byte code and the 6-digit serial: 40 + 120 +
    // 20 + 6 = 186 bytes, or 196 with the longer key 1.
    const int record_length = 40 + dup_length + 20 + 6;
    const int code_at = 40 + dup_length;
    const int serial_at = code_at + 20;
    const std::string keys = "1,0,40,0,1,1," + std::to_string(dup_length) + ",40,1,0,20," + std::to_string(code_at);
    const std::string logical = std::to_string(record_length) + "," + std::to_string(record_length) + ",3";
    ASSERT_EQ(tessel::ix_make(name.c_str(), nullptr, physical.c_str(), logical.c_str(), keys.c_str(), nullptr), 1)
        << tessel::ix_errno;
    f = tessel::ix_open(name.c_str(), tessel::OM_IO);
    ASSERT_NE(f, nullptr);

    std::mt19937 rng(model_seed(9090));
    // All three stems share their first 40 bytes, and the first and third differ only in the last
    // 12, so neighbouring keys have long but unequal common prefixes.
    const std::string stems[] = {std::string(static_cast<std::size_t>(dup_length), 'S'),
                                 std::string(40, 'S') + std::string(static_cast<std::size_t>(dup_length) - 40, 'T'),
                                 std::string(static_cast<std::size_t>(dup_length) - 12, 'S') +
                                     std::string(12, 'U')};
    auto make = [&](std::uint32_t id, int serial) {
        std::string r(static_cast<std::size_t>(record_length), ' ');
        char buf[24];
        std::snprintf(buf, sizeof buf, "%08u", id);
        r.replace(0, 32, std::string(32, 'Q'));
        r.replace(32, 8, buf);
        std::string dup = stems[rng() % 3];
        // Overwrites the last one to six characters with 'a' or 'b'. For a length of 120 the loop
        // starts somewhere from 114 to 119.
        for (std::size_t i = dup.size() - 1 - rng() % 6; i < dup.size(); ++i) dup[i] = "ab"[rng() % 2];
        r.replace(40, dup.size(), dup);
        // The text is exactly 20 characters: 10 of stem, one letter and 9 digits. There are 1200
        // possible codes, few enough for collisions.
        std::snprintf(buf, sizeof buf, "CODE-CODE-%c%09u", "xyz"[rng() % 3], static_cast<unsigned>(rng() % 400));
        r.replace(static_cast<std::size_t>(code_at), 20, buf);
        // The remainder keeps the field at six digits when a long run counts past 999999.
        std::snprintf(buf, sizeof buf, "%06d", serial % 1000000);
        r.replace(static_cast<std::size_t>(serial_at), 6, buf);
        return r;
    };
    auto find = [&](std::uint32_t id) {
        char text[16];
        std::snprintf(text, sizeof text, "%08u", id);
        for (std::size_t i = 0; i < model.size(); ++i) {
            if (model[i].bytes.compare(32, 8, text) == 0) return static_cast<int>(i);
        }
        return -1;
    };
    auto code_taken = [&](const std::string& r, int except) {
        for (std::size_t i = 0; i < model.size(); ++i) {
            if (static_cast<int>(i) != except && model[i].bytes.compare(static_cast<std::size_t>(code_at), 20, r,
                                                                        static_cast<std::size_t>(code_at), 20) == 0) {
                return true;
            }
        }
        return false;
    };
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(record_length) + 8);
    const int ops = model_ops(c.records);
    int serial = 0;
    for (int i = 0; i < ops; ++i) {
        // Out of twenty draws nine write, six delete and five rewrite; a rewrite of an absent id
        // does nothing here.
        const unsigned op = rng() % 20;
        // ids cluster, so that deletes empty whole leaves and writes refill them
        const std::uint32_t id = (rng() % 300) * 2 + (op % 2);
        const int at = find(id);
        if (op < 9) {   // write
            std::string r = make(id, ++serial);
            const bool collides = at >= 0 || code_taken(r, -1);
            const std::uint32_t sequence = f->hdr.dup_sequence;
            int ok = tessel::write_record(f, reinterpret_cast<const std::uint8_t*>(r.data()), record_length);
            ASSERT_EQ(ok, collides ? 0 : 1) << i << ": " << tessel::ix_errno << "/" << tessel::ix_broken_code;
            if (ok) model.push_back({r, sequence, serial});
            else ASSERT_EQ(tessel::ix_errno, tessel::IX_DUPLICATE) << i;
        } else if (op < 15) {   // delete
            std::string r = make(id, 0);
            int ok = tessel::delete_record(f, reinterpret_cast<const std::uint8_t*>(r.data()));
            ASSERT_EQ(ok, at >= 0 ? 1 : 0) << i << ": " << tessel::ix_errno << "/" << tessel::ix_broken_code;
            if (at >= 0) model.erase(model.begin() + at);
            else ASSERT_EQ(tessel::ix_errno, tessel::IX_NOTFOUND) << i;
        } else if (at >= 0) {   // rewrite: new key-1 and key-2 values
            std::string r = make(id, ++serial);
            const bool collides = code_taken(r, at);
            int ok = tessel::rewrite_record(f, reinterpret_cast<const std::uint8_t*>(r.data()), record_length);
            ASSERT_EQ(ok, collides ? 0 : 1) << i << ": " << tessel::ix_errno << "/" << tessel::ix_broken_code;
            if (ok) {
                rewritten(model[static_cast<std::size_t>(at)], r);
            } else {
                ASSERT_EQ(tessel::ix_errno, tessel::IX_DUPLICATE) << i;
            }
        }
        // The last operation is checked as well, so a count that is not a multiple of 100 leaves
        // no unchecked rest.
        if (i % 100 == 99 || i + 1 == ops) {
            // Adds the operation number to any failure reported in this block, including those
            // from verify, whose own messages do not carry it.
            SCOPED_TRACE("after operation " + std::to_string(i));
            verify();
            for (int key = 0; key < 3; ++key) {
                std::vector<const ModelRecord*> order = ordered(key);
                if (order.empty()) continue;
                std::string first = order[0]->bytes;
                ASSERT_EQ(tessel::start_key(f, reinterpret_cast<std::uint8_t*>(first.data()), key, 0, 0), 1);
                for (std::size_t j = 0; j < order.size(); ++j) {
                    ASSERT_EQ(tessel::read_next(f, buf.data()), record_length) << "key " << key << " at " << j;
                    ASSERT_EQ(std::string(reinterpret_cast<char*>(buf.data()), static_cast<std::size_t>(record_length)),
                              order[j]->bytes) << "key " << key << " at " << j;
                }
                EXPECT_EQ(tessel::read_next(f, buf.data()), 0);
            }
        }
    }
}

// Runs each of the three tests on all seven configurations. The names become part of the test
// names, so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Files, RecordModel,
    ::testing::Values(FileConfig{"v4_512", 4, 1, 0, 0, false, tessel::kDefaultSegSize, 1500},
                      FileConfig{"v4_1024_compressed_scrambled", 4, 2, 1, 1, false, tessel::kDefaultSegSize, 1500},
                      FileConfig{"v4_small_segments_collated", 4, 1, 1, 0, true, 74240, 3000},
                      FileConfig{"v3_512_scrambled_collated", 3, 1, 0, 1, true, tessel::kDefaultSegSize, 1500},
                      FileConfig{"v3_1024_compressed", 3, 2, 1, 0, false, tessel::kDefaultSegSize, 1500},
                      FileConfig{"v2_512", 2, 1, 0, 0, false, tessel::kDefaultSegSize, 1500},
                      FileConfig{"v2_1024_compressed_scrambled", 2, 2, 1, 1, false, tessel::kDefaultSegSize, 1500}),
    [](const ::testing::TestParamInfo<FileConfig>& info) { return std::string(info.param.name); });

}  // namespace
