// The default rebuild walk on files whose damage hides records from the
// chain of data nodes, or sits right beside intact records: blocks put back
// from an older copy, a bulk load killed before its first blocks and header
// reached the disk, zeroed ranges, damaged record headers on both sides of
// an intact record, a file cut in the middle of a data node. The model: a
// record comes back exactly when its header and stored bytes (in versions 2
// and 3 with the links and type bytes it is read across) are in the damaged
// file as they were written; each such record once, nothing else.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "commands/inspect/probe.h"
#include "commands/transfer/recovery_readers.h"
#include "engine/file/file_fixture.h"
#include "engine/format/engine_switches.h"
#include "engine/format/header.h"
#include "engine/indexed_file.h"
#include "harness/run_tessu.h"
#include "harness/temp_dir.h"
#include "platform/os_file.h"
#include "support/byte_order.h"

namespace {

namespace fs = std::filesystem;
using tessel::testing::Bytes;
using tessel::testing::file_bytes;
using tessel::testing::write_bytes;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::TempDir;

constexpr int kMax = 128;
constexpr int kMin = 10;

// Record k: its 6-digit key (key 0), a 4-byte group with duplicates (key
// 1), then letters and spaces up to a length that varies with k; every
// third record ends in a run of spaces (it shrinks when compressed).
std::string record_of(int k) {
    char key[16];
    std::snprintf(key, sizeof key, "%06dG%03d", k, k % 7);
    std::string r = key;
    const std::size_t length = static_cast<std::size_t>(kMin + (k * 37) % (kMax - kMin + 1));
    for (std::size_t i = r.size(); i < length; ++i)
        r += i % 5 == 0 || (k % 3 == 0 && i > 20) ? ' ' : static_cast<char>('a' + (k + i) % 26);
    return r.substr(0, length);
}

// A live record of a sound file: where it lies and every byte position
// (in its data segment file) that reading its header and stored bytes
// touches, links and type bytes of the nodes it crosses included.
struct Placed {
    int segment = 0;
    std::uint32_t start = 0;
    std::string bytes;
    std::vector<std::uint32_t> span;
};

// The file positions of n bytes from `at` along the chain of data nodes
// (versions 2 and 3), or contiguous (version 4).
std::vector<std::uint32_t> along(const Bytes& b, int version, std::uint32_t node, std::uint32_t at, std::size_t n) {
    std::vector<std::uint32_t> out;
    std::size_t taken = 0;   // bytes of the record (links and type bytes not counted)
    while (taken < n) {
        if (version == 4 || at % node < node - 4) {
            out.push_back(at++);
            ++taken;
            continue;
        }
        const std::uint32_t link_at = at - at % node + node - 4;
        for (std::uint32_t i = 0; i < 4; ++i) out.push_back(link_at + i);
        const std::uint32_t next = version == 3 ? tessel::get_be32(&b[link_at]) : tessel::get_le32(&b[link_at]);
        at = next;
        if (version == 3) out.push_back(at++);
    }
    return out;
}

struct Damage {
    std::string what;
    int version;
    std::function<void()> apply;
};

struct RebuildWalk : ::testing::Test {
    TempDir dir;
    std::string name = dir.file("cust.dat");
    std::string older = dir.file("older.dat");

    // Makes `file` with records 0..count-1 (by a bulk load when `bulk`),
    // then deletes those in `deleted`.
    void make(const std::string& file, int version, const char* physical, int count, bool bulk = false,
              std::vector<int> deleted = {}, std::int32_t segment_size = 74240) {
        tessel::ix_version = static_cast<std::int16_t>(version);
        tessel::ix_seg_size = segment_size;
        char logical[32];
        std::snprintf(logical, sizeof logical, "%d,%d,2", kMax, kMin);
        ASSERT_EQ(tessel::ix_make(file.c_str(), "customers", physical, logical, "1,0,6,0,1,1,4,6", nullptr), 1);
        tessel::FCB* f = tessel::ix_open(file.c_str(), tessel::OM_IO | tessel::OM_EXCLUSIVE | tessel::OM_BULK);
        ASSERT_NE(f, nullptr);
        if (bulk) {
            ASSERT_EQ(tessel::bulk_begin(f, nullptr), 1);
        }
        for (int k = 0; k < count; ++k) {
            const std::string r = record_of(k);
            ASSERT_EQ(tessel::write_record(f, reinterpret_cast<const std::uint8_t*>(r.data()),
                                           static_cast<int>(r.size())), 1);
        }
        if (bulk) {
            ASSERT_EQ(tessel::bulk_finish(f, nullptr, nullptr), 1);
        }
        for (int k : deleted) {
            const std::string r = record_of(k);
            ASSERT_EQ(tessel::delete_record(f, reinterpret_cast<const std::uint8_t*>(r.data())), 1);
        }
        ASSERT_EQ(tessel::ix_close(f), 1);
    }

    // Adds records from..to-1 to `file` by ordinary writes.
    void add(const std::string& file, int from, int to) {
        tessel::FCB* f = tessel::ix_open(file.c_str(), tessel::OM_IO);
        ASSERT_NE(f, nullptr);
        for (int k = from; k < to; ++k) {
            const std::string r = record_of(k);
            ASSERT_EQ(tessel::write_record(f, reinterpret_cast<const std::uint8_t*>(r.data()),
                                           static_cast<int>(r.size())), 1);
        }
        ASSERT_EQ(tessel::ix_close(f), 1);
    }

    // Every live record of the sound `file` with its place and span.
    std::vector<Placed> placed(const std::string& file) {
        std::vector<Placed> out;
        EXPECT_EQ(tessel::probe_header(file.c_str()), 1);
        const auto s = tessel::hdr_summary;
        tessel::FCB* f = tessel::ix_open(file.c_str(), tessel::OM_INPUT);
        EXPECT_NE(f, nullptr);
        tessel::ChainWalk w;
        w.version = s.version;
        w.header_size = s.record_header_size;
        w.node_size = s.node_size;
        w.max_record = kMax;
        w.min_record = kMin;
        w.compresses = f->compression != 0;
        w.scrambles = f->scrambled != 0;
        tessel::ix_close(f);
        std::vector<std::uint8_t> record(kMax);
        for (int segment = 0; segment <= s.data_end.segment; ++segment) {
            const std::string path = tessel::ix_segment_name(file.c_str(), tessel::SEG_DATA, segment);
            const Bytes b = file_bytes(path);
            tessel::chain_start(w, tessel::os_open(path.c_str(), O_RDONLY));
            std::uint32_t position = segment == 0 ? s.first_record.offset : 512;
            for (int r; (r = tessel::read_chain_record(w, record.data(), position)) != tessel::READ_END &&
                        r != tessel::READ_NEXT_SEGMENT;) {
                if (r == tessel::READ_DELETED) continue;
                EXPECT_GT(r, 0) << "the sound file holds no damage";
                if (r <= 0) break;
                Placed p{segment, w.record_at, std::string(record.begin(), record.begin() + r), {}};
                // The header's stored length, read along the chain.
                const auto head = along(b, s.version, s.node_size, p.start, s.record_header_size);
                Bytes header;
                for (std::size_t i = 0; i < head.size(); ++i) {
                    const std::uint32_t node = s.node_size;
                    const bool in_link = s.version != 4 && head[i] % node >= node - 4;
                    const bool type_byte = s.version == 3 && i > 0 && head[i] % node == 0;
                    if (!in_link && !type_byte) header.push_back(b[head[i]]);
                }
                const std::uint32_t length = s.version == 2 ? tessel::get_le16(&header[2])
                                                            : (tessel::get_be16(&header[2]) & 0x7FFF);
                p.span = along(b, s.version, s.node_size, p.start,
                               static_cast<std::size_t>(s.record_header_size) + length);
                out.push_back(std::move(p));
            }
            tessel::os_close(w.fd);
        }
        return out;
    }

    RunResult run(std::vector<std::string> args) {
        RunOptions o;
        o.cwd = dir.path().string();
        o.env = {{"T_SEG_SIZE", "74240"}};
        return run_tessu(args, o);
    }

    // Every record of `file`, read by key 0, sorted.
    std::vector<std::string> records(const std::string& file) {
        std::vector<std::string> all;
        tessel::FCB* f = tessel::ix_open(file.c_str(), tessel::OM_INPUT);
        if (f == nullptr) return {"unreadable"};
        std::vector<std::uint8_t> record(kMax, 0);
        if (tessel::start_from(f, record.data(), 0, 0))
            for (int n; (n = tessel::read_next(f, record.data())) > 0;)
                all.emplace_back(record.begin(), record.begin() + n);
        tessel::ix_close(f);
        std::sort(all.begin(), all.end());
        return all;
    }

    // The bytes of every data segment file of `file`.
    static std::vector<Bytes> segments_of(const std::string& file) {
        std::vector<Bytes> out;
        for (int n = 0;; ++n) {
            const std::string path = tessel::ix_segment_name(file.c_str(), tessel::SEG_DATA, n);
            if (!fs::exists(path)) return out;
            out.push_back(file_bytes(path));
        }
    }

    // A sound file as it was before the damage: its bytes and its records.
    struct Source {
        std::vector<Bytes> segments;
        std::vector<Placed> records;
    };
    Source source(const std::string& file) { return {segments_of(file), placed(file)}; }

    // The records of `sources` whose every byte is in the damaged file as in
    // their source; a record at the same place with the same bytes in two
    // sources counts once.
    std::vector<std::string> intact(const std::vector<const Source*>& sources) {
        const std::vector<Bytes> now = segments_of(name);
        std::set<std::tuple<int, std::uint32_t, std::string>> seen;
        std::vector<std::string> out;
        for (const Source* s : sources) {
            for (const Placed& p : s->records) {
                const auto seg = static_cast<std::size_t>(p.segment);
                if (seg >= now.size()) continue;
                bool same = true;
                for (std::uint32_t at : p.span)
                    same = same && at < now[seg].size() && now[seg][at] == s->segments[seg][at];
                if (same && seen.insert({p.segment, p.start, p.bytes}).second) out.push_back(p.bytes);
            }
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    // Starts `tessu -load -t source name` in a child; its pid.
    pid_t spawn_load(const std::string& source) {
        const std::vector<std::string> args = {testing_support::tessu_binary(), "-load", "-t", source, name};
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            std::vector<char*> a;
            for (const auto& s : args) a.push_back(const_cast<char*>(s.c_str()));
            a.push_back(nullptr);
            char path[] = "PATH=/usr/bin:/bin";
            char catalog[] = "Q_MESSAGE=/nonexistent";
            char* e[] = {path, catalog, nullptr};
            ::execve(a[0], a.data(), e);
            ::_exit(127);
        }
        return pid;
    }

    void fresh() {
        fs::remove_all(dir.path());
        fs::create_directory(dir.path());
    }
};

// What `got` lacks of `want` and holds beyond it (both sorted), by key:
// "" when they are the same.
std::string difference(const std::vector<std::string>& got, const std::vector<std::string>& want) {
    std::vector<std::string> missing, extra;
    std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::back_inserter(missing));
    std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(extra));
    if (missing.empty() && extra.empty()) return "";
    std::string out = std::to_string(got.size()) + " records back of " + std::to_string(want.size()) + "; " +
                      std::to_string(missing.size()) + " missing:";
    for (std::size_t i = 0; i < missing.size() && i < 8; ++i) out += " " + missing[i].substr(0, 6);
    out += "; " + std::to_string(extra.size()) + " extra:";
    for (std::size_t i = 0; i < extra.size() && i < 8; ++i) out += " " + extra[i].substr(0, 6);
    return out;
}

void zero(const std::string& path, std::size_t at, std::size_t n) {
    Bytes b = file_bytes(path);
    std::fill(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(std::min(b.size(), at + n)), 0);
    write_bytes(path, b);
}

// Blocks of `from` put in place of the same blocks of `to`.
void put_back(const std::string& from, const std::string& to, std::size_t at, std::size_t n) {
    const Bytes old = file_bytes(from);
    Bytes b = file_bytes(to);
    std::copy(old.begin() + static_cast<long>(at), old.begin() + static_cast<long>(std::min(old.size(), at + n)),
              b.begin() + static_cast<long>(at));
    write_bytes(to, b);
}

std::uint32_t node_of(const std::string& file) {
    EXPECT_EQ(tessel::probe_header(file.c_str()), 1);
    return tessel::hdr_summary.node_size;
}

// Versions 2 and 3: the nodes of the file that hold no record bytes (index
// and free nodes), from the records placed.
std::set<std::uint32_t> data_nodes(const std::vector<Placed>& records, std::uint32_t node) {
    std::set<std::uint32_t> nodes;
    for (const Placed& p : records)
        for (std::uint32_t at : p.span) nodes.insert(at / node);
    return nodes;
}

}  // namespace

// Damage that leaves records out of the chain of data nodes, or beside
// damaged records: every intact record comes back once, nothing else does.
TEST_F(RebuildWalk, every_intact_record_comes_back_once) {
    std::vector<Placed> sound;
    // In the middle of the data node that holds the middle record, or
    // within the allocated slack of a record whose stored bytes lie before
    // the cut (the first from the middle on that has slack).
    auto cut_in_node = [&](bool in_slack) {
        const std::uint32_t node = node_of(name);
        const int h = tessel::hdr_summary.record_header_size;
        for (std::size_t i = sound.size() / 2; i + 1 < sound.size(); ++i) {
            const Placed& p = sound[i];
            const std::uint32_t end = p.span.back() + 1;
            const bool one_node = p.span.back() - p.start == p.span.size() - 1;
            if (!in_slack) {
                fs::resize_file(name, p.start - p.start % node + node / 2);
                return;
            }
            if (one_node && end + 4 < sound[i + 1].start && end % node + 8 < node && p.start + h < end) {
                fs::resize_file(name, end + 2);
                return;
            }
        }
        FAIL() << "no record with slack";
    };
    // Versions 2 and 3: every index node zeroed, so that the index cannot
    // supply a record the walk misses.
    auto zero_index_nodes = [&]() {
        Bytes b = file_bytes(name);
        const std::uint32_t node = node_of(name);
        const std::set<std::uint32_t> data = data_nodes(sound, node);
        for (std::uint32_t n = 1; n < b.size() / node; ++n)
            if (data.count(n) == 0) std::fill(b.begin() + n * node, b.begin() + (n + 1) * node, 0);
        write_bytes(name, b);
    };
    // The node that the slack of a record runs into zeroed (its type byte
    // and link target gone), the index too: the record's stored bytes lie
    // before the link.
    auto slack_node_zeroed = [&]() {
        zero_index_nodes();
        const std::uint32_t node = node_of(name);
        for (std::size_t i = sound.size() / 2; i + 1 < sound.size(); ++i) {
            const Placed& p = sound[i];
            const bool one_node = p.span.back() - p.start == p.span.size() - 1 &&
                                  p.span.back() % node < node - 4;
            const std::uint32_t next_node = sound[i + 1].start / node;
            if (one_node && next_node != p.start / node && next_node != p.start / node + 1 &&
                sound[i + 1].start % node > 8) {
                zero(name, next_node * node, node);
                return;
            }
        }
        FAIL() << "no record whose slack crosses a link";
    };
    // Version 2, the index gone: a record that crosses into another node
    // has its header and the link it crosses destroyed, and its tail at the
    // start of that node made to look like the mark of a free node (4, then
    // three zero bytes): the node is reached only outside the chain.
    auto looks_free = [&]() {
        zero_index_nodes();
        const std::uint32_t node = node_of(name);
        for (std::size_t i = sound.size() / 2; i < sound.size(); ++i) {
            const Placed& p = sound[i];
            std::uint32_t into = 0;
            for (std::size_t j = 1; j < p.span.size(); ++j)
                if (p.span[j] % node == 0 && p.span[j] != p.span[j - 1] + 1) into = p.span[j];
            if (into == 0 || p.span.back() - into < 4 || p.span[1] != p.start + 1) continue;
            tessel::testing::patch(name, p.start, {0xEE, 0xEE});
            tessel::testing::patch(name, p.start - p.start % node + node - 4, {0x77, 0x77, 0x77, 0x77});
            tessel::testing::patch(name, into, {4, 0, 0, 0});
            return;
        }
        FAIL() << "no record that crosses into another node";
    };
    // The headers of the records on both sides of an intact one made
    // impossible; versions 2 and 3 also lose every index node, so that the
    // index cannot supply the record either.
    auto headers_around = [&](int version) {
        Bytes b = file_bytes(name);
        // Three records from the middle on whose first header bytes lie
        // before a link.
        std::size_t middle = sound.size() / 2;
        const std::uint32_t node = node_of(name);
        auto first_bytes_plain = [&](std::size_t i) {
            return version == 4 || (sound[i].span[0] % node + 2 <= node - 4);
        };
        while (!first_bytes_plain(middle - 1) || !first_bytes_plain(middle + 1)) ++middle;
        for (std::size_t i : {middle - 1, middle + 1})
            for (int j = 0; j < 2; ++j) b[sound[i].span[static_cast<std::size_t>(j)]] = 0xEE;
        write_bytes(name, b);
        if (version != 4) zero_index_nodes();
    };
    const std::vector<Damage> cases = {
        // A bulk load into an empty file killed: the first blocks of data
        // were still in memory, the header is the empty file's.
        {"bulk load killed, v2", 2, [&] {
             zero(name, 512, 4 * 512);
             put_back(older, name, 0, 512);
         }},
        {"bulk load killed, v3", 3, [&] {
             zero(name, 512, 4 * 512);
             put_back(older, name, 0, 512);
         }},
        {"first 3 blocks put back from an older copy, v2", 2, [&] { put_back(older, name, 0, 3 * 512); }},
        {"first 3 blocks put back from an older copy, v3", 3, [&] { put_back(older, name, 0, 3 * 512); }},
        {"header block put back from the empty file, v2", 2, [&] { put_back(older, name, 0, 512); }},
        {"header block put back from the empty file, v3", 3, [&] { put_back(older, name, 0, 512); }},
        {"header block put back from the empty file, v4", 4, [&] { put_back(older, name, 0, 512); }},
        {"first 3 blocks put back from an older copy, v4", 4, [&] { put_back(older, name, 0, 3 * 512); }},
        {"64 KiB zeroed at byte 512, v2", 2, [&] { zero(name, 512, 65536); }},
        {"64 KiB zeroed at byte 512, v3", 3, [&] { zero(name, 512, 65536); }},
        {"cut in the middle of a data node, v2", 2, [&] { cut_in_node(false); }},
        {"cut in the middle of a data node, v3", 3, [&] { cut_in_node(false); }},
        {"cut in the slack of a record, v3", 3, [&] { cut_in_node(true); }},
        {"cut in the slack of a record, v4", 4, [&] { cut_in_node(true); }},
        {"the node a record's slack runs into zeroed, index gone, v3", 3, [&] { slack_node_zeroed(); }},
        {"a node outside the chain that begins like a free node, index gone, v2", 2, [&] { looks_free(); }},
        {"headers on both sides of a record damaged, index gone, v2", 2, [&] { headers_around(2); }},
        {"headers on both sides of a record damaged, index gone, v3", 3, [&] { headers_around(3); }},
        {"headers on both sides of a record damaged, v4", 4, [&] { headers_around(4); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const bool bulk = c.what.find("bulk") != std::string::npos;
        const bool older_copy = c.what.find("older copy") != std::string::npos;
        const char* physical = c.what.find("slack") != std::string::npos ? "1,0,1,1,0" : "1,0,1,0,0";
        const int count = c.what.find("64 KiB") != std::string::npos || c.what.find("runs into") != std::string::npos
                              ? 2000 : 400;
        make(older, c.version, physical, older_copy ? 8 : 0);
        if (older_copy) {
            fs::copy_file(older, name);
            const std::string index = tessel::ix_segment_name(older.c_str(), tessel::SEG_INDEX, 0);
            if (fs::exists(index)) fs::copy_file(index, tessel::ix_segment_name(name.c_str(), tessel::SEG_INDEX, 0));
            add(name, 8, 400);
        } else {
            make(name, c.version, physical, count, bulk, {3, 200});
        }
        const Source now = source(name), before = source(older);
        sound = now.records;
        c.apply();
        const std::vector<std::string> expected = intact({&now, &before});
        EXPECT_GT(expected.size(), 20u);
        // None of these files is sound; the check must say so before the
        // rebuild replaces it.
        RunResult check = run({"-check", "-f", name});
        EXPECT_EQ(check.status, 3) << check.out << check.err;
        RunResult r = run({"-rebuild", "-a", "-a", name});
        EXPECT_LE(r.status, 2) << r.err;
        EXPECT_EQ(difference(records(name), expected), "") << r.err;
        // A record returned twice (by the walk and again outside the chain
        // or at the index's addresses) would be refused by key 0.
        EXPECT_EQ(r.err.find("Output record"), std::string::npos) << r.err;
        fresh();
    }
}

// Version 4, the data file put back from before 1,000 records were added
// while the index is current: the records of the old data come back once,
// and the records the index lists that the data no longer holds are
// reported as lost.
TEST_F(RebuildWalk, the_index_lists_records_the_data_does_not_hold) {
    make(older, 4, "1,0,1,0,0", 300, false, {}, 1 << 24);
    fs::copy_file(older, name);
    fs::copy_file(tessel::ix_segment_name(older.c_str(), tessel::SEG_INDEX, 0),
                  tessel::ix_segment_name(name.c_str(), tessel::SEG_INDEX, 0));
    add(name, 300, 1300);
    const Source before = source(older);
    ASSERT_FALSE(fs::exists(tessel::ix_segment_name(name.c_str(), tessel::SEG_DATA, 1)));
    fs::copy_file(older, name, fs::copy_options::overwrite_existing);
    EXPECT_EQ(run({"-check", "-f", name}).status, 3);
    RunResult r = run({"-rebuild", "-a", "-a", name});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("300 records recovered, 0 deleted records removed\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Warning: 1000 records the index lists are not in the data!\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(difference(records(name), intact({&before})), "") << r.err;
    EXPECT_EQ(r.err.find("Output record"), std::string::npos) << r.err;
}

// A bulk load into an empty file killed with SIGKILL while its records go
// to the disk: the header still counts none. Every record whose bytes
// reached the file comes back (the same load run to its end places each
// record where the killed one did, which gives the model), once.
TEST_F(RebuildWalk, bulk_load_killed_midway_every_record_on_disk_comes_back) {
    std::string text;
    for (int k = 0; k < 60000; ++k) {
        std::string r = record_of(k);
        r.back() = 'x';   // no trailing spaces, which a text load would keep anyway
        text += r + "\n";
    }
    const std::string source = dir.file("source.txt");
    {
        FILE* f = std::fopen(source.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    for (int version : {2, 3, 4}) {
        SCOPED_TRACE(version);
        const std::string whole = dir.file("whole.dat");
        make(whole, version, "1,0,1,0,0", 0, false, {}, 1 << 30);
        ASSERT_EQ(run({"-load", "-t", source, whole}).status, 0);
        const Source sound = this->source(whole);
        const std::uint64_t full = fs::file_size(whole);
        bool killed_midway = false;
        for (int attempt = 0; attempt < 20 && !killed_midway; ++attempt) {
            for (int n = 0; n < 4; ++n) fs::remove(tessel::ix_segment_name(name.c_str(), tessel::SEG_INDEX, n));
            fs::remove(name);
            make(name, version, "1,0,1,0,0", 0, false, {}, 1 << 30);
            // Killed once the file holds between a tenth and a half of the data.
            const std::uint64_t at = full / 10 + full * static_cast<std::uint64_t>(attempt % 5) / 12;
            const pid_t pid = spawn_load(source);
            ASSERT_GT(pid, 0);
            int status = 0;
            for (;;) {
                if (::waitpid(pid, &status, WNOHANG) == pid) break;
                if (fs::file_size(name) >= at) {
                    ::kill(pid, SIGKILL);
                    ::waitpid(pid, &status, 0);
                    break;
                }
                ::usleep(100);
            }
            ASSERT_EQ(tessel::probe_header(name.c_str()), 1);
            killed_midway = WIFSIGNALED(status) && tessel::hdr_summary.record_count == 0 &&
                            fs::file_size(name) < full;
        }
        ASSERT_TRUE(killed_midway) << "the load was never killed while its records went to the disk";
        const std::vector<std::string> expected = intact({&sound});
        EXPECT_GT(expected.size(), 1000u);
        RunResult r = run({"-rebuild", "-a", "-a", name});
        EXPECT_LE(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("Renaming temporary file...\n"), std::string::npos) << r.err;
        EXPECT_EQ(difference(records(name), expected), "") << r.err;
        EXPECT_EQ(r.err.find("Output record"), std::string::npos) << r.err;
        fresh();
        {
            FILE* f = std::fopen(source.c_str(), "w");
            ASSERT_NE(f, nullptr);
            std::fwrite(text.data(), 1, text.size(), f);
            std::fclose(f);
        }
    }
}
