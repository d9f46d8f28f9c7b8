// Key trees in memory: descent, step back, insertion with splits, compared
// with a sorted model and checked by the structural verifier.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>

#include "engine/tree/tree_fixture.h"
#include "engine/tree/verifier.h"

namespace {

using namespace testing_support;
using tessel::FileAddress;
using tessel::KeyString;

struct ModelEntry {
    std::string value;
    std::uint32_t uniq;
    std::uint32_t record;
};

bool model_less(const ModelEntry& a, const ModelEntry& b) {
    KeyString x = key_string(0, a.value), y = key_string(0, b.value);
    int c = tessel::compare_keys(x.data(), y.data());
    return c != 0 ? c < 0 : a.uniq < b.uniq;
}

// Walks the tree backwards from the high key with step_back and forwards by
// descending for (key, uniq + 1); both must list the model's records.
void expect_walks_match(int key, int key_length, const std::vector<ModelEntry>& model) {
    tessel::select_key(key);
    KeyString top = key_string(key, std::string(static_cast<std::size_t>(key_length), '\xff'));
    tessel::SearchResult r;
    ASSERT_GE(tessel::descend(top.data(), tessel::kUniqLast, r), 3);
    std::vector<std::uint32_t> backwards;
    while (tessel::step_back(r) == 1) {
        if (tessel::ix_index.found[1] != key) break;
        backwards.push_back(tessel::entry_pointer(r.offset).record().offset);
        ASSERT_LE(backwards.size(), model.size());
    }
    std::vector<std::uint32_t> expected;
    for (const ModelEntry& e : model) expected.push_back(e.record);
    std::reverse(backwards.begin(), backwards.end());
    EXPECT_EQ(backwards, expected);

    std::vector<std::uint32_t> forwards;
    KeyString k = key_string(key, std::string(static_cast<std::size_t>(key_length), '\0'));
    std::uint32_t uniq = 0;
    for (;;) {
        int res = tessel::descend(k.data(), uniq, r);
        ASSERT_GE(res, 3) << tessel::ix_errno << "/" << tessel::ix_broken_code;
        if (tessel::ix_index.found[1] != key || tessel::is_high_key(tessel::ix_index.found.data())) break;
        tessel::EntryPointer p = tessel::entry_pointer(r.offset);
        forwards.push_back(p.record().offset);
        k = tessel::ix_index.found;
        uniq = tessel::ix_index.found_uniq + 1;
        ASSERT_LE(forwards.size(), model.size());
    }
    EXPECT_EQ(forwards, expected);
}

// Ascending inserts split the rightmost leaf right before the high key: the
// left node keeps every entry, the right node starts with the new key.
TEST(TreeInsert, AscendingSplitLeavesFullLeftNodes) {
    for (int version : {2, 3, 4}) {
        MemoryTree t(version, 512, {KeySpec{{{0, 8}}, false}});
        char buf[16];
        for (int i = 0; i < 1000; ++i) {
            std::snprintf(buf, sizeof buf, "%08d", i * 7);
            ASSERT_EQ(t.insert(0, buf, 0, 100 + static_cast<std::uint32_t>(i)), 1) << i;
        }
        TreeReport report = verify_index(t.fcb);
        ASSERT_TRUE(report.errors.empty()) << report.summary();
        ASSERT_EQ(report.keys[0].size(), 1000u);
        // every leaf but the rightmost would overflow with one more entry
        const tessel::NodeFormat f = tessel::node_format(version, false, 512);
        std::vector<FileAddress> leaves;
        KeyString k = key_string(0, "");
        tessel::SearchResult r;
        tessel::descend(k.data(), 0, r);
        int full = 0;
        for (const LeafEntry& e : report.keys[0]) (void)e;
        // Walk the leaves through the verifier's order: find each leaf's last entry.
        std::uint32_t uniq = 0;
        FileAddress leaf{};
        int leaf_used = 0;
        for (;;) {
            ASSERT_GE(tessel::descend(k.data(), uniq, r), 3);
            if (r.node != leaf) {
                if (!leaf.none()) {
                    // previous leaf finished: next key needs more than what is free
                    int need = f.width + 2 + 9;   // a fresh key string, worst case pre 0
                    int free_bytes = 512 - f.header - leaf_used;
                    EXPECT_LT(free_bytes, need + f.width + 3) << "leaf " << leaf.offset;
                    ++full;
                }
                leaf = r.node;
                leaf_used = tessel::ix_index.node.used;
            }
            if (tessel::is_high_key(tessel::ix_index.found.data())) break;
            k = tessel::ix_index.found;
            uniq = 1;
        }
        EXPECT_GT(full, 10);
    }
}

TEST(TreeInsert, SplitPositionOfAscendingInsert) {
    MemoryTree t(3, 512, {KeySpec{{{0, 4}}, false}});
    // v3, no duplicates: the first entry of a node takes 4 + 2 + 5 = 11
    // bytes, later ones 4 + 2 + 2 = 8 (they share 3 bytes).
    char buf[16];
    int count = 0;
    for (;; ++count) {
        std::snprintf(buf, sizeof buf, "%04d", count);
        ASSERT_EQ(t.insert(0, buf, 0, 100 + static_cast<std::uint32_t>(count)), 1);
        if (t.fcb.hdr.index_nodes > 1) break;
    }
    // The root leaf was full with `count` keys and the high key; now: a new
    // root, the old keys in the new left leaf, the new key alone in the right.
    EXPECT_EQ(t.fcb.hdr.index_nodes, 3);
    EXPECT_EQ(t.fcb.keys[0].height, 2);
    EXPECT_EQ(t.fcb.hdr.key_table_changes, 2u);
    auto right = t.node(FileAddress{512, 0});
    EXPECT_EQ(tessel::get_be16(right.data() + 1), 11 + 7);    // the new key (pre 0) and the high key
    EXPECT_EQ(right[3 + 4 + 1], 0);                              // pre 0
    EXPECT_EQ(std::string(reinterpret_cast<char*>(right.data()) + 3 + 6 + 1, 4), std::string(buf));
    auto left = t.node(FileAddress{1024, 0});
    int left_used = tessel::get_be16(left.data() + 1);
    EXPECT_LT(509 - left_used - 7, 8);   // no room was left for another entry and the high key
    TreeReport report0 = verify_index(t.fcb);
    ASSERT_EQ(report0.keys[0].size(), static_cast<std::size_t>(count + 1));
    // the left leaf holds exactly the keys written before the split
    tessel::select_key(0);
    tessel::SearchResult r;
    KeyString last = key_string(0, report0.keys[0][static_cast<std::size_t>(count - 1)].key.size() ? std::string(report0.keys[0][static_cast<std::size_t>(count - 1)].key.begin() + 1, report0.keys[0][static_cast<std::size_t>(count - 1)].key.end()) : "");
    ASSERT_EQ(tessel::descend(last.data(), 0, r), 5);
    EXPECT_EQ(r.node, (FileAddress{1024, 0}));
    EXPECT_EQ(r.offset + 4 + 1 + tessel::ix_index.node.entries(tessel::ix_index.fmt)[r.offset + 4], left_used);
    TreeReport report = verify_index(t.fcb);
    EXPECT_TRUE(report.errors.empty()) << report.summary();
}

struct Config {
    int version;
    int node_size;
    bool dups;
    std::uint32_t segment_size;
    int key_length;
};

// "v4_512_dups_seg74240_key60": the name of a configuration in test output.
std::string config_name(const Config& c) {
    std::string name = "v" + std::to_string(c.version) + "_" + std::to_string(c.node_size);
    if (c.dups) name += "_dups";
    if (c.segment_size) name += "_seg" + std::to_string(c.segment_size);
    return name + "_key" + std::to_string(c.key_length);
}

void PrintTo(const Config& c, std::ostream* os) { *os << config_name(c); }

class TreeModel : public ::testing::TestWithParam<Config> {};

TEST_P(TreeModel, RandomInsertsMatchSortedModel) {
    const Config c = GetParam();
    MemoryTree t(c.version, c.node_size,
                 {KeySpec{{{0, c.key_length}}, c.dups}, KeySpec{{{c.key_length, 6}}, true}},
                 c.key_length + 6);
    t.memory.segment_size = c.segment_size;
    std::mt19937 rng(1234u + static_cast<unsigned>(c.version * 10 + c.node_size + c.dups));
    // A small alphabet with spaces and low bytes gives long shared prefixes,
    // duplicates and keys equal through trailing spaces.
    const std::string alphabet = "AAB \x1f\x21zz";
    std::vector<ModelEntry> model0, model1;
    // Key strings already inserted in key 0, ordered as the tree orders them.
    auto key_less = [](const KeyString& a, const KeyString& b) {
        return tessel::compare_keys(a.data(), b.data()) < 0;
    };
    std::set<KeyString, decltype(key_less)> seen0(key_less);
    std::uint32_t seq = 1;
    for (int i = 0; i < 2500; ++i) {
        std::string v0(static_cast<std::size_t>(c.key_length), 'x'), v1(6, 'y');
        int prefix = static_cast<int>(rng() % static_cast<unsigned>(c.key_length));
        for (int j = prefix; j < c.key_length; ++j) v0[static_cast<std::size_t>(j)] = alphabet[rng() % alphabet.size()];
        for (char& ch : v1) ch = alphabet[rng() % 3];
        std::uint32_t record = 1000 + static_cast<std::uint32_t>(i) * 16;
        std::uint32_t u0 = c.dups ? seq : 0;
        KeyString k0 = key_string(0, v0);
        bool exists = seen0.count(k0) != 0;
        int r = t.insert(0, v0, u0, record);
        if (!c.dups && exists) {
            ASSERT_EQ(r, 0);
            ASSERT_EQ(tessel::ix_errno, tessel::IX_DUPLICATE);
            continue;
        }
        ASSERT_EQ(r, 1) << tessel::ix_errno << "/" << tessel::ix_broken_code << " at " << i;
        EXPECT_EQ(tessel::ix_index.equal_key, exists);
        model0.push_back({v0, u0, record});
        seen0.insert(k0);
        ASSERT_EQ(t.insert(1, v1, seq, record), 1);
        model1.push_back({v1, seq, record});
        ++seq;
        if (i % 500 == 499) {
            TreeReport report = verify_index(t.fcb);
            ASSERT_TRUE(report.errors.empty()) << report.summary();
        }
    }
    std::stable_sort(model0.begin(), model0.end(), model_less);
    std::stable_sort(model1.begin(), model1.end(), model_less);
    TreeReport report = verify_index(t.fcb);
    ASSERT_TRUE(report.errors.empty()) << report.summary();
    ASSERT_EQ(report.keys[0].size(), model0.size());
    for (std::size_t i = 0; i < model0.size(); ++i) {
        ASSERT_EQ(report.keys[0][i].record.offset, model0[i].record) << i;
    }
    expect_walks_match(0, c.key_length, model0);
    expect_walks_match(1, 6, model1);
    if (c.segment_size) {
        EXPECT_GT(t.memory.segments.size(), 2u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Configurations, TreeModel,
    ::testing::Values(Config{2, 512, false, 0, 12}, Config{2, 1024, true, 0, 30},
                      Config{3, 512, false, 0, 12}, Config{3, 1024, true, 0, 40},
                      Config{4, 512, true, 0, 20}, Config{4, 1024, false, 0, 12},
                      Config{4, 512, false, 74240, 60}, Config{4, 512, true, 0, 200}),
    [](const ::testing::TestParamInfo<Config>& info) { return config_name(info.param); });

}  // namespace

namespace {

using namespace testing_support;

// Entries removed in random order: nodes merge, separators follow, the root
// shrinks, and at the end the tree is empty with every node on the free chain.
TEST(TreeRemove, RandomDeletesKeepTheTreeSound) {
    struct Shape {
        int version, key_length, count;
    };
    for (Shape shape : {Shape{2, 10, 3000}, Shape{3, 10, 3000}, Shape{4, 10, 3000}, Shape{4, 200, 600}}) {
        const int version = shape.version;
        MemoryTree t(version, 512, {KeySpec{{{0, shape.key_length}}, true}}, shape.key_length);
        std::mt19937 rng(5u + static_cast<unsigned>(version));
        std::vector<std::pair<std::string, std::uint32_t>> live;
        char buf[16];
        for (std::uint32_t i = 0; i < static_cast<std::uint32_t>(shape.count); ++i) {
            std::snprintf(buf, sizeof buf, "%04u%06u", static_cast<unsigned>(rng() % 500), i % 7);
            std::string value(buf);
            value.resize(static_cast<std::size_t>(shape.key_length), 'z');
            if (shape.key_length > 10) value[100] = static_cast<char>('a' + rng() % 3);
            ASSERT_EQ(t.insert(0, value, i + 1, 1000 + i * 16), 1);
            live.emplace_back(value, i + 1);
        }
        std::shuffle(live.begin(), live.end(), rng);
        const int nodes = t.fcb.hdr.index_nodes;
        for (std::size_t i = 0; i < live.size(); ++i) {
            tessel::select_key(0);
            tessel::KeyString k = key_string(0, live[i].first);
            ASSERT_EQ(tessel::delete_key(k.data(), live[i].second), 1)
                << i << ": " << tessel::ix_errno << "/" << tessel::ix_broken_code;
            if (i % 300 == 0 || live.size() - i < 40) {
                TreeReport report = verify_index(t.fcb);
                ASSERT_TRUE(report.errors.empty()) << "after " << i << "\n" << report.summary();
                ASSERT_EQ(report.keys[0].size(), live.size() - i - 1);
            }
        }
        EXPECT_TRUE(t.fcb.keys[0].root.none() && t.fcb.hdr.v2_root == 0);
        EXPECT_EQ(version == 2 ? t.fcb.hdr.v2_height : t.fcb.keys[0].height, 0);
        EXPECT_EQ(t.fcb.hdr.index_nodes, 0);
        EXPECT_EQ(t.fcb.hdr.free_index_nodes, nodes);
        EXPECT_EQ(t.fcb.hdr.index_bytes, 0u);
        // an entry that is not there is broken code 6
        tessel::KeyString k = key_string(0, std::string(static_cast<std::size_t>(shape.key_length), '0'));
        ASSERT_EQ(t.insert(0, std::string(static_cast<std::size_t>(shape.key_length), '1'), 1, 1000), 1);
        EXPECT_EQ(tessel::delete_key(k.data(), 1), 0);
        EXPECT_EQ(tessel::ix_broken_code, 6);
    }
}

// Deleting the largest key of a leaf changes the parent entry to the new
// largest key.
TEST(TreeRemove, DeletingLastKeyOfLeafUpdatesParentEntry) {
    MemoryTree t(4, 512, {KeySpec{{{0, 8}}, false}});
    char buf[16];
    int n = 0;
    while (t.fcb.keys[0].height < 2) {
        std::snprintf(buf, sizeof buf, "%08d", n * 10);
        ASSERT_EQ(t.insert(0, buf, 0, 1000 + static_cast<std::uint32_t>(n) * 16), 1);
        ++n;
    }
    // the left leaf ends with key n-2; remove it
    std::snprintf(buf, sizeof buf, "%08d", (n - 2) * 10);
    tessel::KeyString k = key_string(0, buf);
    ASSERT_EQ(tessel::delete_key(k.data(), 0), 1);
    TreeReport report = verify_index(t.fcb);
    ASSERT_TRUE(report.errors.empty()) << report.summary();
    // the root's first entry now holds key n-3
    auto root = t.node(t.fcb.keys[0].root);
    std::snprintf(buf, sizeof buf, "%08d", (n - 3) * 10);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(root.data()) + 3 + 6 + 2 + 1, 8), buf);
}

}  // namespace
