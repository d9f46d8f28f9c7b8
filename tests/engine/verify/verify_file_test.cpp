// verify_file, the verification behind check -f: sound files of every
// version and record form pass on every key; a table of damages per version
// is each found, and named by its key; and under random damage a file that
// passes reads whole by every key and satisfies the independent tree
// verifier of the tests.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/format/engine_switches.h"
#include "engine/indexed_file.h"
#include "engine/tree/node.h"
#include "engine/tree/verifier.h"
#include "harness/temp_dir.h"

namespace tessel {
namespace {

namespace fs = std::filesystem;

constexpr int kMax = 90;
constexpr int kKeys = 3;
constexpr const char* kKeyDescriptions = "1,0,31,0,1,1,18,31,1,0,9,50";

// Key 0 (unique): a long shared stem and a 6-digit id. Key 1 (duplicates):
// one of three long stems. Key 2 (unique): the id reversed behind a stem.
std::string make_record(unsigned id, int length) {
    std::string r(static_cast<std::size_t>(length), ' ');
    char buf[64];
    std::snprintf(buf, sizeof buf, "account-holder-reference-%06u", id);
    r.replace(0, 31, buf);
    static const char* cities[] = {"springfield-north-", "springfield-south-", "shelbyville-east--"};
    r.replace(31, 18, cities[id % 3]);
    std::snprintf(buf, sizeof buf, "zz-%06u", 999999 - id);
    r.replace(50, 9, buf);
    for (int i = 60; i < length; ++i) r[static_cast<std::size_t>(i)] = static_cast<char>('a' + (id + i) % 3);
    return r;
}

const std::uint8_t* bytes(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

struct Shape {
    const char* name;
    int version;
    const char* physical;   // blocks per node, prealloc, extension, compression, scramble
    const char* logical;
    bool bulk;              // filled by the bottom-up build
};

void PrintTo(const Shape& s, std::ostream* out) { *out << s.name; }

class VerifyFile : public ::testing::Test {
protected:
    testing_support::TempDir dir;
    std::string path = dir.file("V");
    unsigned long records = 0;

    void TearDown() override {
        ix_version = 4;
        ix_seg_size = 0;
        ix_force = 1;
    }

    // Writes `count` records (by the bottom-up build when asked), then
    // deletes every fifth and rewrites every ninth longer, so that the file
    // holds deleted and moved records.
    void fill(const Shape& s, int count) {
        ix_version = static_cast<std::int16_t>(s.version);
        ix_seg_size = s.version == 4 ? 74240 : 0;   // several data segments
        ASSERT_EQ(ix_make(path.c_str(), nullptr, s.physical, s.logical, kKeyDescriptions, nullptr), 1) << ix_errno;
        const bool variable = std::string(s.logical).find(",60,") != std::string::npos;
        FCB* f = ix_open(path.c_str(), s.bulk ? OM_IO | OM_EXCLUSIVE | OM_BULK : OM_IO);
        ASSERT_NE(f, nullptr);
        if (s.bulk) {
            ASSERT_EQ(bulk_begin(f, nullptr), 1) << ix_errno;
        }
        for (int i = 0; i < count; ++i) {
            const int length = variable ? 60 + (i * 7) % (kMax - 59) : kMax;
            const std::string r = make_record(static_cast<unsigned>(i * 7 % count), length);
            ASSERT_EQ(write_record(f, bytes(r), length), 1) << i << " " << ix_errno;
        }
        if (s.bulk) {
            ASSERT_EQ(bulk_finish(f, nullptr, nullptr), 1) << ix_errno;
            ASSERT_EQ(ix_close(f), 1);
            f = ix_open(path.c_str(), OM_IO);
            ASSERT_NE(f, nullptr);
        }
        for (int i = 0; i < count; i += 5)
            ASSERT_EQ(delete_record(f, bytes(make_record(static_cast<unsigned>(i), kMax))), 1) << i;
        for (int i = 2; i < count; i += 9) {
            if (i % 5 == 0) continue;
            ASSERT_EQ(rewrite_record(f, bytes(make_record(static_cast<unsigned>(i), kMax)), kMax), 1) << i;
        }
        records = f->hdr.record_count;
        ASSERT_EQ(ix_close(f), 1);
    }

    FCB* open_held() {
        ix_force = 0;
        FCB* f = ix_open(path.c_str(), OM_INPUT | OM_DENY_WRITE);
        ix_force = 1;
        return f;
    }

    static std::string describe(const VerifyReport& r) {
        std::string s;
        for (const VerifyFinding& v : r.findings)
            s += "fault " + std::to_string(v.fault) + " key " + std::to_string(v.key) + " code " +
                 std::to_string(v.code) + " at " + std::to_string(v.at.offset) + "/" + std::to_string(v.at.segment) +
                 " expected " + std::to_string(v.expected) + " found " + std::to_string(v.found) + "\n";
        return s;
    }

    // Reading by key, as a program does: exactly `expected` records, every
    // one read, then the end.
    static bool reads_whole(FCB* f, int key, unsigned long expected) {
        std::vector<std::uint8_t> buffer(kMax + 8, 0);
        if (!start_from(f, buffer.data(), key, 0)) return expected == 0 && ix_errno == IX_NOTFOUND;
        for (unsigned long n = 0; n < expected; ++n)
            if (read_next(f, buffer.data()) <= 0) return false;
        return read_next(f, buffer.data()) <= 0 && ix_errno == IX_NOTFOUND;
    }
};

// The calls of verify_file's progress hook: the records counted so far,
// each from the one before plus one.
struct Steps {
    std::uint64_t calls = 0, last = 0;
    bool by_one = true;
};

void count_step(void* context, std::uint64_t records) {
    Steps& s = *static_cast<Steps*>(context);
    s.by_one = s.by_one && records == s.last + 1;
    s.last = records;
    ++s.calls;
}

// ---- sound files ------------------------------------------------------------

class SoundFiles : public VerifyFile, public ::testing::WithParamInterface<Shape> {};

TEST_P(SoundFiles, PassOnEveryKeyAndAsAWhole) {
    fill(GetParam(), 701);
    FCB* f = open_held();
    ASSERT_NE(f, nullptr);
    VerifyReport report;
    ASSERT_EQ(verify_file(f, -1, &report), 1) << ix_errno;
    EXPECT_TRUE(report.findings.empty()) << describe(report);
    for (int key = 0; key < kKeys; ++key) {
        ASSERT_EQ(verify_file(f, key, &report), 1) << key;
        EXPECT_TRUE(report.findings.empty()) << "key " << key << "\n" << describe(report);
        EXPECT_TRUE(reads_whole(f, key, records)) << "key " << key;
    }
    // The progress hook counts the walks over every record as one: it ends
    // at the header's count, whatever the keys walked and the version.
    for (int key = -1; key < kKeys; ++key) {
        Steps steps;
        ASSERT_EQ(verify_file(f, key, &report, count_step, &steps), 1) << key;
        EXPECT_TRUE(report.findings.empty()) << "key " << key << "\n" << describe(report);
        EXPECT_TRUE(steps.by_one) << "key " << key;
        EXPECT_EQ(steps.calls, records) << "key " << key;
        EXPECT_EQ(steps.last, records) << "key " << key;
    }
    EXPECT_TRUE(testing_support::verify_index(*f).errors.empty()) << testing_support::verify_index(*f).summary();
    EXPECT_GT(f->hdr.deleted_count, 0u);
    EXPECT_EQ(verify_file(f, kKeys, &report), 0);
    EXPECT_EQ(ix_errno, IX_BADPARAM);
    EXPECT_EQ(ix_close(f), 1);

    // An open that lets writers in is not verified: a writer could change
    // the file between the walks.
    FCB* shared = ix_open(path.c_str(), OM_INPUT);
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(verify_file(shared, -1, &report), 0);
    EXPECT_EQ(ix_errno, IX_UNSUPPORTED);
    EXPECT_EQ(ix_close(shared), 1);
}

TEST_F(VerifyFile, EmptyFilesPass) {
    for (int version : {2, 3, 4}) {
        ix_version = static_cast<std::int16_t>(version);
        ASSERT_EQ(ix_make(path.c_str(), nullptr, "1,1,1,0,0", "90,90,3", kKeyDescriptions, nullptr), 1);
        FCB* f = open_held();
        ASSERT_NE(f, nullptr);
        VerifyReport report;
        ASSERT_EQ(verify_file(f, -1, &report), 1);
        EXPECT_TRUE(report.findings.empty()) << version << "\n" << describe(report);
        ix_close(f);
        ASSERT_EQ(ix_remove(path.c_str()), 1);
    }
}

// Version 4 records run up to the written space without a gap: when the
// last record ends one to three bytes short of the data end, no record header
// fits there, and that is where the records end, not a damaged header.
TEST_F(VerifyFile, RecordsEndingJustShortOfTheWrittenSpacePass) {
    for (std::uint32_t gap : {1u, 2u, 3u}) {
        SCOPED_TRACE("gap " + std::to_string(gap));
        ix_version = 4;
        ASSERT_EQ(ix_make(path.c_str(), nullptr, "1,1,1,0,0", "90,60,3", kKeyDescriptions, nullptr), 1);
        FCB* f = ix_open(path.c_str(), OM_IO);
        ASSERT_NE(f, nullptr);
        long header = -1;   // the record header's size, learnt from the first record
        unsigned id = 0;
        for (; id < 2000; ++id) {
            const std::uint32_t room = f->hdr.data_end.offset - f->hdr.append_pos.offset;
            if (id > 0 && f->hdr.data_end.segment == f->hdr.append_pos.segment && room == gap) break;
            // A record that closes the gap exactly when one can; else a short
            // one, which passes the data end and so makes the space grow.
            const long exact = static_cast<long>(room) - static_cast<long>(gap) - header;
            const int length = id > 0 && exact >= 60 && exact <= kMax ? static_cast<int>(exact)
                               : exact > 150 ? kMax : 60;
            const std::string r = make_record(id, length);
            ASSERT_EQ(write_record(f, bytes(r), length), 1) << ix_errno;
            if (id == 0) header = static_cast<long>(f->hdr.append_pos.offset - f->hdr.first_record_pos.offset) - length;
        }
        ASSERT_LT(id, 2000u) << "the gap was never reached";
        ASSERT_EQ(ix_close(f), 1);

        f = open_held();
        ASSERT_NE(f, nullptr);
        VerifyReport report;
        ASSERT_EQ(verify_file(f, -1, &report), 1) << ix_errno;
        EXPECT_TRUE(report.findings.empty()) << describe(report);
        EXPECT_TRUE(reads_whole(f, 0, id));
        ASSERT_EQ(ix_close(f), 1);
        ASSERT_EQ(ix_remove(path.c_str()), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, SoundFiles,
    ::testing::Values(Shape{"v2_fixed", 2, "1,1,4,0,0", "90,90,3", false},
                      Shape{"v2_variable_compressed", 2, "2,1,4,1,0", "90,60,3", false},
                      Shape{"v2_scrambled", 2, "1,1,4,0,1", "90,60,3", false},
                      Shape{"v3_fixed", 3, "1,1,4,0,0", "90,90,3", false},
                      Shape{"v3_variable_compressed", 3, "2,1,4,60,0", "90,60,3", false},
                      Shape{"v3_bulk", 3, "1,1,4,0,0", "90,90,3", true},
                      Shape{"v4_fixed", 4, "2,1,4,0,0", "90,90,3", false},
                      Shape{"v4_variable_compressed", 4, "1,1,4,60,0", "90,60,3", false},
                      Shape{"v4_scrambled", 4, "2,1,4,0,1", "90,60,3", false},
                      Shape{"v4_bulk", 4, "1,1,4,0,0", "90,60,3", true}),
    [](const ::testing::TestParamInfo<Shape>& info) { return std::string(info.param.name); });

// ---- a table of damages ------------------------------------------------------

// Bytes of a file to change: the data file or the index segment of `at`.
struct Patch {
    std::string file;
    std::size_t offset;
    std::vector<std::uint8_t> bytes;
};

struct Node {
    FileAddress at;
    std::vector<std::uint8_t> bytes;
    NodeFormat fmt;
    bool leaf = false;
    std::vector<int> entries;   // offsets of the entries, from the first entry byte
    const std::uint8_t* entry(std::size_t i) const { return bytes.data() + fmt.header + entries[i]; }
    std::size_t byte_of(std::size_t i) const { return fmt.header + static_cast<std::size_t>(entries[i]); }
};

// The file and header offsets a damage works with.
struct Damaged {
    FCB* f;
    std::string path;

    std::string index_file(FileAddress at) const {
        return f->version == 4 ? ix_segment_name(path.c_str(), SEG_INDEX, at.segment) : path;
    }
    NodeFormat format(int key) const {
        return node_format(f->version, f->version == 2 || f->keys[static_cast<std::size_t>(key)].duplicates, f->node_size);
    }
    Node node(FileAddress at, int key) const {
        Node n;
        n.at = at;
        n.fmt = format(key);
        n.bytes.assign(static_cast<std::size_t>(f->node_size), 0);
        EXPECT_EQ(index_device().read(*f, at, n.bytes.data(), f->node_size), 1);
        const int used = node_used(n.fmt, n.bytes.data());
        for (int o = 0; o < used; o += entry_length(n.fmt, n.bytes.data() + n.fmt.header + o)) n.entries.push_back(o);
        n.leaf = !decode_pointer(n.fmt, n.entry(0)).is_child();
        return n;
    }
    FileAddress root(int key) const {
        return f->version == 2 ? FileAddress{f->hdr.v2_root, 0} : f->keys[static_cast<std::size_t>(key)].root;
    }
    // Every node of the key's tree (version 2: of the single tree), depth
    // first, parents before children.
    std::vector<Node> nodes(int key) const {
        std::vector<Node> out;
        std::function<void(FileAddress)> walk = [&](FileAddress at) {
            out.push_back(node(at, key));
            const Node n = out.back();
            if (n.leaf) return;
            for (std::size_t i = 0; i < n.entries.size(); ++i) walk(decode_pointer(n.fmt, n.entry(i)).child());
        };
        walk(root(key));
        return out;
    }
    // The first leaf holding an entry of `key`, and that entry's index.
    std::pair<Node, std::size_t> leaf_of(int key) const {
        for (const Node& n : nodes(key)) {
            if (!n.leaf) continue;
            std::vector<std::uint8_t> run(256, 0);
            for (std::size_t i = 0; i < n.entries.size(); ++i) {
                const std::uint8_t* e = n.entry(i);
                std::memcpy(run.data() + 1 + entry_pre(n.fmt, e), e + n.fmt.width + 2,
                            static_cast<std::size_t>(entry_size_byte(n.fmt, e) - 1));
                if (run[1] == key && i + 1 < n.entries.size()) return {n, i};
            }
        }
        ADD_FAILURE() << "no leaf of key " << key;
        return {};
    }
    Patch node_patch(const Node& n, std::size_t offset, std::vector<std::uint8_t> b) const {
        return Patch{index_file(n.at), n.at.offset + offset, std::move(b)};
    }
    // A header field: version-4 offset, version-3 offset, version-2 offset;
    // 16 or 32 bits, big-endian except in version 2.
    Patch header_field(int v4, int v3, int v2, int width, std::uint32_t value) const {
        const int at = f->version == 4 ? v4 : f->version == 3 ? v3 : v2;
        std::vector<std::uint8_t> b(static_cast<std::size_t>(width / 8));
        for (std::size_t i = 0; i < b.size(); ++i) {
            const std::size_t shift = f->version == 2 ? 8 * i : 8 * (b.size() - 1 - i);
            b[i] = static_cast<std::uint8_t>(value >> shift);
        }
        return Patch{path, static_cast<std::size_t>(at), b};
    }
    // Where the bytes of record `id` begin in the data file (the record
    // whose data does not cross a node link), or npos.
    std::size_t record_bytes(unsigned id) const {
        const std::string data = testing_support::read_file(path);
        const std::string r = make_record(id, kMax).substr(0, 60);
        return data.find(r);
    }
    std::size_t some_record(unsigned* id) const {
        for (*id = 1; *id < 100; ++*id)
            if (*id % 5 != 0 && *id % 9 != 2 && record_bytes(*id) != std::string::npos) return record_bytes(*id);
        ADD_FAILURE() << "no record found whole in the data file";
        return 0;
    }
    int header_bytes() const { return f->version == 2 ? 9 : f->record_header_size; }
};

struct Damage {
    const char* name;
    std::function<std::vector<Patch>(const Damaged&)> make;
    int fault;
    int key;   // the key named; -1 the file; -2 any key of the tree (version 2: the whole index)
    bool alone;   // the only finding
};

const std::vector<Damage>& damages() {
    static const std::vector<Damage> table = {
        {"one byte of an alternate key's leaf entry",
         [](const Damaged& d) {
             const auto [n, i] = d.leaf_of(1);
             const std::uint8_t* e = n.entry(i);
             const std::size_t last = n.byte_of(i) + static_cast<std::size_t>(n.fmt.width + 2 + entry_size_byte(n.fmt, e) - 2);
             return std::vector<Patch>{d.node_patch(n, last, {static_cast<std::uint8_t>(n.bytes[last] ^ 0x04)})};
         },
         0, -2, false},
        {"a record's alternate key field",
         [](const Damaged& d) {
             unsigned id = 0;
             const std::size_t at = d.some_record(&id);
             return std::vector<Patch>{Patch{d.path, at + 55, {'#'}}};
         },
         VF_MISMATCH, 2, true},
        {"a record's sequence number",
         [](const Damaged& d) {
             unsigned id = 0;
             const std::size_t at = d.some_record(&id) - static_cast<std::size_t>(d.header_bytes()) + 4;
             const std::string data = testing_support::read_file(d.path);
             std::uint8_t low = static_cast<std::uint8_t>(data[d.f->version == 2 ? at : at + 3]);
             return std::vector<Patch>{Patch{d.path, d.f->version == 2 ? at : at + 3, {static_cast<std::uint8_t>(low ^ 1)}}};
         },
         VF_MISMATCH, 1, true},
        {"two record addresses of the primary key swapped",
         [](const Damaged& d) {
             const auto [n, i] = d.leaf_of(0);
             const int w = d.f->version == 4 ? 6 : 4;
             std::vector<std::uint8_t> a(n.entry(i), n.entry(i) + w), b(n.entry(i + 1), n.entry(i + 1) + w);
             return std::vector<Patch>{d.node_patch(n, n.byte_of(i), b), d.node_patch(n, n.byte_of(i + 1), a)};
         },
         VF_MISMATCH, 0, true},
        {"the high-key entry of the last leaf leads to a node",
         [](const Damaged& d) {
             const std::vector<Node> all = d.nodes(0);
             const Node* last = nullptr;
             for (const Node& n : all)
                 if (n.leaf) last = &n;
             std::vector<std::uint8_t> e(last->entry(last->entries.size() - 1),
                                         last->entry(last->entries.size() - 1) + last->fmt.width);
             encode_pointer(last->fmt, e.data(), pointer_to_child(d.root(0), 0));
             return std::vector<Patch>{d.node_patch(*last, last->byte_of(last->entries.size() - 1), e)};
         },
         VF_HIGH_KEY, 0, true},
        {"a separator that no longer equals its child's last key",
         [](const Damaged& d) {
             const Node root = d.node(d.root(0), 0);
             const std::size_t last = root.byte_of(0) +
                                      static_cast<std::size_t>(root.fmt.width + 2 + entry_size_byte(root.fmt, root.entry(0)) - 2);
             return std::vector<Patch>{d.node_patch(root, last, {static_cast<std::uint8_t>(root.bytes[last] - 1)})};
         },
         VF_SEPARATOR, 0, true},
        {"a node of a tree on the free chain too",
         [](const Damaged& d) {
             const auto [n, i] = d.leaf_of(0);
             std::vector<Patch> p;
             if (d.f->version == 4) {
                 std::vector<std::uint8_t> head(6);
                 put_address(head.data(), n.at);
                 p.push_back(Patch{d.path, 46, head});
             } else {
                 p.push_back(d.header_field(0, 36, 36, 32, n.at.offset));
             }
             p.push_back(d.header_field(82, 70, 132, 16, d.f->hdr.free_index_nodes + 1u));
             return p;
         },
         VF_FREE_CHAIN, -1, true},
        {"the record count one high",
         [](const Damaged& d) { return std::vector<Patch>{d.header_field(52, 40, 44, 32, d.f->hdr.record_count + 1)}; },
         VF_RECORD_COUNT, -1, true},
        {"the deleted count one low",
         [](const Damaged& d) { return std::vector<Patch>{d.header_field(56, 44, 48, 32, d.f->hdr.deleted_count - 1)}; },
         VF_DELETED_COUNT, -1, true},
        {"the index node count one high",
         [](const Damaged& d) { return std::vector<Patch>{d.header_field(80, 68, 130, 16, d.f->hdr.index_nodes + 1u)}; },
         VF_NODE_COUNT, -1, true},
        {"the index byte count one low",
         [](const Damaged& d) { return std::vector<Patch>{d.header_field(72, 60, 136, 32, d.f->hdr.index_bytes - 1)}; },
         VF_BYTE_COUNT, -1, true},
        {"the duplicate sequence counter behind the last record written",
         [](const Damaged& d) { return std::vector<Patch>{d.header_field(60, 48, 116, 32, d.f->hdr.dup_sequence - 1)}; },
         VF_SEQUENCE, -1, true},
        {"the deleted chain leads back to its head",
         [](const Damaged& d) {
             const FileAddress head = d.f->hdr.deleted_head;
             const int h = d.header_bytes();
             // Version 2 keeps the next deleted record in the header's
             // sequence field, the others at the start of the data area.
             if (d.f->version == 2) {
                 std::vector<std::uint8_t> next(4);
                 put_le32(next.data(), head.offset);
                 return std::vector<Patch>{Patch{d.path, head.offset + 4u, next}};
             }
             std::vector<std::uint8_t> next(d.f->version == 4 ? 6 : 4);
             if (d.f->version == 4) put_address(next.data(), head);
             else put_be32(next.data(), head.offset);
             return std::vector<Patch>{Patch{d.path, head.offset + static_cast<std::uint32_t>(h), next}};
         },
         VF_DELETED_CHAIN, -1, true},
    };
    return table;
}

class Damages : public VerifyFile, public ::testing::WithParamInterface<int> {};

TEST_P(Damages, EachIsFoundAndNamed) {
    const int version = GetParam();
    // Plain records in one-block nodes: two levels in every tree.
    fill(Shape{"", version, "1,1,4,0,0", "90,90,3", false}, 300);
    std::map<std::string, std::string> pristine;
    for (const auto& e : fs::directory_iterator(dir.path()))
        pristine[e.path().string()] = testing_support::read_file(e.path().string());
    for (const Damage& damage : damages()) {
        SCOPED_TRACE(damage.name);
        for (const auto& [name, content] : pristine) testing_support::write_file(name, content);
        FCB* f = ix_open(path.c_str(), OM_INPUT);
        ASSERT_NE(f, nullptr);
        ASSERT_TRUE(version == 2 || f->keys[0].height >= 2);
        const std::vector<Patch> patches = damage.make(Damaged{f, path});
        ix_close(f);
        for (const Patch& p : patches) {
            if (p.bytes.empty()) continue;
            std::string content = testing_support::read_file(p.file);
            ASSERT_LE(p.offset + p.bytes.size(), content.size());
            for (std::size_t i = 0; i < p.bytes.size(); ++i) content[p.offset + i] = static_cast<char>(p.bytes[i]);
            testing_support::write_file(p.file, content);
        }
        f = open_held();
        ASSERT_NE(f, nullptr) << ix_errno << "/" << ix_broken_code;
        VerifyReport report;
        ASSERT_EQ(verify_file(f, -1, &report), 1) << ix_errno;
        ASSERT_FALSE(report.findings.empty());
        const VerifyFinding& first = report.findings[0];
        if (damage.fault != 0) {
            EXPECT_EQ(first.fault, damage.fault) << describe(report);
        }
        // Version 2 keeps every key in one tree: its faults name no key.
        const bool one_tree = version == 2 && first.fault < VF_ENTRIES;
        if (damage.key == -2) {
            EXPECT_LE(first.fault, VF_MISMATCH) << describe(report);
            EXPECT_EQ(first.key, one_tree ? -1 : 1) << describe(report);
        } else {
            EXPECT_EQ(first.key, one_tree ? -1 : damage.key) << describe(report);
        }
        if (damage.alone) {
            EXPECT_EQ(report.findings.size(), 1u) << describe(report);
        }
        ix_close(f);
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, Damages, ::testing::Values(2, 3, 4),
                         [](const ::testing::TestParamInfo<int>& info) { return "v" + std::to_string(info.param); });

// ---- random damage -----------------------------------------------------------

// Damage anywhere past the first block of each file: whenever the file
// passes, reading it by every key gives every record, and the tree verifier
// of the tests finds nothing either (but bytes after a node's entries).
class RandomDamage : public VerifyFile, public ::testing::WithParamInterface<Shape> {};

TEST_P(RandomDamage, WhatPassesReadsWholeByEveryKey) {
    fill(GetParam(), 300);
    std::map<std::string, std::string> pristine;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        pristine[entry.path().string()] = testing_support::read_file(entry.path().string());
    std::vector<std::string> names;
    for (const auto& [name, content] : pristine)
        if (content.size() > 512) names.push_back(name);

    std::mt19937 rng(1234);
    int passed = 0, found = 0;
    for (int round = 0; round < 300; ++round) {
        for (const auto& [name, content] : pristine) testing_support::write_file(name, content);
        const std::string& victim = names[rng() % names.size()];
        std::string damaged = pristine[victim];
        const int changes = 1 + static_cast<int>(rng() % 3);
        for (int i = 0; i < changes; ++i) {
            const std::size_t at = 512 + rng() % (damaged.size() - 512);
            damaged[at] = static_cast<char>(rng() % 4 == 0 ? 0 : damaged[at] ^ static_cast<char>(1 + rng() % 255));
        }
        testing_support::write_file(victim, damaged);
        FCB* f = open_held();
        if (f == nullptr) continue;
        VerifyReport report;
        ASSERT_EQ(verify_file(f, -1, &report), 1) << round;
        if (report.findings.empty()) {
            ++passed;
            for (int key = 0; key < kKeys; ++key)
                EXPECT_TRUE(reads_whole(f, key, f->hdr.record_count)) << "round " << round << " key " << key;
            // Bytes after a node's entries are never read: damage there is
            // left alone.
            for (const std::string& e : testing_support::verify_index(*f).errors)
                EXPECT_NE(e.find("bytes after the entries are not zero"), std::string::npos)
                    << "round " << round << ": " << e;
        } else {
            ++found;
        }
        ix_close(f);
    }
    // Both outcomes occur: damage to unused bytes leaves the file sound.
    EXPECT_GT(passed, 10);
    EXPECT_GT(found, 50);
}

INSTANTIATE_TEST_SUITE_P(Shapes, RandomDamage,
                         ::testing::Values(Shape{"v2_fixed", 2, "1,1,4,0,0", "90,90,3", false},
                                           Shape{"v3_compressed", 3, "1,1,4,60,0", "90,60,3", false},
                                           Shape{"v4_fixed", 4, "2,1,4,0,0", "90,90,3", false},
                                           Shape{"v4_scrambled", 4, "1,1,4,0,1", "90,60,3", false}),
                         [](const ::testing::TestParamInfo<Shape>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessel
