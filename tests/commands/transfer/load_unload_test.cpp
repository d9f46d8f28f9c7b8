// The load and unload commands, run as the real program against files made
// by the engine in this process.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/format/engine_switches.h"
#include "engine/indexed_file.h"
#include "harness/run_tessu.h"
#include "harness/temp_dir.h"

namespace {

using testing_support::read_file;
using testing_support::run_tessu;
using testing_support::RunOptions;
using testing_support::TempDir;
using testing_support::write_file;

// Records of at most 8 bytes, at least 4, keyed by their first 4 bytes.
void make_file(const std::string& path, const char* logical = "8,4,1",
               const char* physical = nullptr) {
    ASSERT_EQ(tessel::ix_make(path.c_str(), nullptr, physical, logical, "1,0,4,0", nullptr), 1)
        << "ix_errno " << tessel::ix_errno;
}

std::string host32(std::uint32_t v) {
    char b[4];
    std::memcpy(b, &v, 4);
    return std::string(b, 4);
}
std::string be16(std::uint16_t v) {
    return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
}

struct Transfer : ::testing::Test {
    TempDir dir;
    std::string src = dir.file("src.seq");
    std::string idx = dir.file("cust");
    std::string out = dir.file("out.seq");

    testing_support::RunResult run(std::vector<std::string> args) {
        RunOptions o;
        o.cwd = dir.path().string();
        return run_tessu(args, o);
    }
    // Unloads idx with `letters` and returns the sequential file's bytes.
    std::string unload(std::vector<std::string> letters = {}) {
        std::vector<std::string> args = {"-unload"};
        args.insert(args.end(), letters.begin(), letters.end());
        args.insert(args.end(), {idx, out});
        auto r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "Record size = 8\nUnloading " + idx + "...\n");
        const std::string count = std::to_string(records_of(letters, read_file(out)));
        EXPECT_EQ(r.err, "unload: " + count + " records read from " + idx + ", " + count + " written to " + out + "\n");
        return read_file(out);
    }
    // The records in an unloaded file of 8-byte records.
    static std::size_t records_of(const std::vector<std::string>& letters, const std::string& bytes) {
        std::string all;
        for (const auto& l : letters) all += l;
        for (char& c : all) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (all.find('t') != std::string::npos) {
            std::size_t n = 0;
            for (char c : bytes) n += c == '\n';
            return n;
        }
        if (all.find('v') == std::string::npos) return bytes.size() / 8;
        const std::size_t width = all.find('b') != std::string::npos ? 2 : 4;
        std::size_t n = 0;
        for (std::size_t at = 0; at + width <= bytes.size(); ++n) {
            std::uint32_t length = 0;
            if (width == 4)
                std::memcpy(&length, bytes.data() + at, 4);
            else
                length = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at]) << 8 |
                                                    static_cast<unsigned char>(bytes[at + 1]));
            at += width + length;
        }
        return n;
    }
};

// The closing line of a load.
std::string load_counts(const std::string& src, int read, const std::string& dest, int written, int refused,
                        const std::string& reasons = "") {
    return "load: " + std::to_string(read) + " records read from " + src + ", " + std::to_string(written) +
           " written to " + dest + ", " + std::to_string(refused) + " refused" + reasons + "\n";
}

TEST_F(Transfer, RoundTripInEveryFormatGivesKeyOrder) {
    // Records out of key order, holding bytes no image format may treat as
    // special; each source ends inside a record or prefix, which is dropped.
    const std::string a("aaaa\r\n\0z", 8), b("bbbb\x0a"), c("cccc");
    const std::string pad_b = b + std::string(3, '\0'), pad_c = c + std::string(4, '\0');
    struct Case {
        std::vector<std::string> letters;
        std::string source;
        std::string want;   // what unload with the same letters writes
        int records;        // whole records in the source
    } cases[] = {
        {{}, a + pad_c + pad_b + "xx", a + pad_b + pad_c, 3},
        {{"-b"}, a + pad_c + pad_b, a + pad_b + pad_c, 3},
        {{"-v"}, host32(8) + a + host32(4) + c + host32(5) + b + host32(3),
         host32(8) + a + host32(5) + b + host32(4) + c, 3},
        {{"-b", "-V"}, be16(8) + a + be16(4) + c + be16(5) + b + be16(6) + "zz",
         be16(8) + a + be16(5) + b + be16(4) + c, 3},
        {{"-tv"}, "cccc\r\nbbbb5\naaaa\rxy\nunfin", "aaaa\rxy\nbbbb5\ncccc\n", 3},
    };
    for (const auto& tc : cases) {
        std::string letters;
        for (const auto& l : tc.letters) letters += l;
        SCOPED_TRACE("letters " + letters);
        make_file(idx);
        write_file(src, tc.source);
        std::vector<std::string> args = {"-load"};
        args.insert(args.end(), tc.letters.begin(), tc.letters.end());
        args.insert(args.end(), {src, idx});
        auto r = run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "Record size = 8\nLoading " + idx + "...\n");
        // The image source cut inside a record is named before the load.
        const std::string warning = tc.source.size() == 26 ? "Warning: " + src +
            " does not look like fixed-length records of 8 bytes: its size, 26 bytes, is not a multiple of 8\n" : "";
        EXPECT_EQ(r.err, warning + load_counts(src, tc.records, idx, tc.records, 0));
        EXPECT_EQ(unload(tc.letters), tc.want);
    }
}

TEST_F(Transfer, TextLinesAreCutEmptyLinesFilledAndShortLinesRefused) {
    make_file(idx);
    write_file(src, "bbbbbbbbXY\n\ncccc\nddd\neeee\n");
    auto r = run({"-load", "-t", src, idx});
    // Line 1 is cut to 8 bytes; the empty line 2 is a record of 8 zero bytes;
    // line 4 is below the minimum size and stops the load.
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "Record #1 is being truncated\nRecord #4 (key \"ddd\\x00\"): " + idx +
                         ": Invalid function parameter\nload: stopped at record #4 of " + src + "\n" +
                         load_counts(src, 4, idx, 3, 1, " (Invalid function parameter: 1), 1 truncated"));
    EXPECT_EQ(unload({"-v"}), host32(8) + std::string(8, '\0') + host32(8) + "bbbbbbbb" +
                                host32(4) + "cccc");
}

// Long lines are listed as refused records are: the first 20 by number,
// then a count of the rest, and the line of counts says how many were cut.
TEST_F(Transfer, TruncatedLinesAreListedToAScreenfulThenCounted) {
    make_file(idx);
    std::string text, listed;
    for (int i = 1; i <= 25; ++i) {
        char line[32];
        std::snprintf(line, sizeof line, "k%03d-too-long\n", i);
        text += line;
        listed += "Record #" + std::to_string(i) + " is being truncated\n";
        if (i == 20) break;
    }
    for (int i = 21; i <= 25; ++i) text += "k0" + std::to_string(i) + "-too-long\n";
    text += "k001\nshort\n";   // a duplicate key, and a line that fits
    write_file(src, text);
    auto r = run({"-load", "-t", src, idx});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, listed + "Record #26 (key \"k001\"): " + idx + ": Duplicate key\n" +
                         "5 more truncated records not listed\n" +
                         load_counts(src, 27, idx, 26, 1, " (Duplicate key: 1), 25 truncated"));
}

// unload -t lists the records that load -t would not read back as they are
// (a line feed inside, a carriage return at the end), counts the rest and
// ends with status 2; every record is still written.
TEST_F(Transfer, TextUnloadOfRecordsThatWouldNotLoadBackFails) {
    make_file(idx);
    std::string prefixed, want_text, want_err;
    for (int i = 1; i <= 23; ++i) {
        char key[8];
        std::snprintf(key, sizeof key, "%04d", i);
        const std::string record = std::string(key) + "a\nb";
        prefixed += host32(static_cast<std::uint32_t>(record.size())) + record;
        want_text += record + "\n";
        if (i <= 20) want_err += "Record #" + std::to_string(i) + " (key \"" + key + "\"): holds a line feed\n";
    }
    prefixed += host32(5) + "0024\r" + host32(4) + "0025";
    want_text += "0024\r\n0025\n";
    write_file(src, prefixed);
    ASSERT_EQ(run({"-load", "-v", src, idx}).status, 0);
    auto r = run({"-unload", "-t", idx, out});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "Record size = 8\nUnloading " + idx + "...\n");
    EXPECT_EQ(r.err, want_err + "4 more such records not listed\n"
                     "unload: 24 records will not load back from text lines (-load -t) as they are; unload with "
                     "-v to keep them\n"
                     "unload: 25 records read from " + idx + ", 25 written to " + out + "\n");
    EXPECT_EQ(read_file(out), want_text);
    // The same file unloads cleanly in a form that keeps every byte, and a
    // text unload of plain lines says nothing more than before.
    EXPECT_EQ(run({"-unload", "-v", idx, out}).status, 0);
    const std::string plain = dir.file("plain");
    make_file(plain);
    write_file(src, "p001\np002\n");
    ASSERT_EQ(run({"-load", "-t", src, plain}).status, 0);
    auto p = run({"-unload", "-t", plain, out});
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.err, "unload: 2 records read from " + plain + ", 2 written to " + out + "\n");
}

TEST_F(Transfer, DuplicatesAreReportedAndSkipped) {
    make_file(idx);
    write_file(src, "k001one\nk002two\nk001uno\n");
    auto r = run({"-load", "-t", src, idx});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Record #3 (key \"k001\"): " + idx + ": Duplicate key\n" +
                         load_counts(src, 3, idx, 2, 1, " (Duplicate key: 1)"));
    EXPECT_EQ(unload({"-t"}), "k001one\nk002two\n");
}

// The records of an indexed file of 14-byte records in the order of `key`.
std::string records_by_key(const std::string& name, int key) {
    tessel::FCB* f = tessel::ix_open(name.c_str(), tessel::OM_INPUT);
    EXPECT_NE(f, nullptr);
    if (f == nullptr) return "";
    std::string all;
    std::uint8_t record[14] = {};
    if (tessel::start_from(f, record, key, 0)) {
        while (tessel::read_next(f, record) == 14) all.append(reinterpret_cast<char*>(record), 14);
    }
    tessel::ix_close(f);
    return all;
}

// Into an empty file held exclusively the trees are built from the sorted
// keys; with -l the same records go in by one insert each. In every format
// version both files give the same records on every key and a clean check;
// without refused records the same info, with them the same reports.
TEST_F(Transfer, LoadIntoAnEmptyFileBuildsWhatInsertsBuild) {
    // 14-byte records: key 0 id (4 at 0), key 1 with duplicates (2 at 4),
    // key 2 unique (4 at 6). With repeats, every 50th id and every 70th
    // key-2 value are taken already.
    auto source = [](bool repeats) {
        std::string s;
        for (int i = 0; i < 3000; ++i) {
            const int id = (i * 7919) % 3000;
            char r[16];
            std::snprintf(r, sizeof r, "%04d%02d%04dxyzw", repeats && i % 50 == 49 ? (id + 1) % 3000 : id, id % 13,
                          repeats && i % 70 == 69 ? 5 : (id * 31 + 7) % 3000);
            s.append(r, 14);
        }
        return s;
    };
    for (int version : {2, 3, 4}) {
        for (bool repeats : {false, true}) {
            SCOPED_TRACE("version " + std::to_string(version) + (repeats ? " with repeats" : ""));
            write_file(src, source(repeats));
            tessel::ix_version = static_cast<std::int16_t>(version);
            const std::string built = dir.file("built");
            const std::string inserted = dir.file("inserted");
            for (const std::string& name : {built, inserted})
                ASSERT_EQ(tessel::ix_make(name.c_str(), nullptr, "1,1,1,0,0", "14,14,3", "1,0,4,0,1,1,2,4,1,0,4,6",
                                          nullptr), 1);
            auto b = run({"-load", src, built});
            auto i = run({"-load", "-l", src, inserted});
            EXPECT_EQ(b.status, 0);
            EXPECT_EQ(i.status, 0);
            // The same reports: duplicate keys only.
            std::string reports = i.err;
            for (std::size_t at = 0; (at = reports.find(inserted, at)) != std::string::npos; at += built.size())
                reports.replace(at, inserted.size(), built);
            EXPECT_EQ(i.err.find("Duplicate key") == std::string::npos, !repeats);
            EXPECT_EQ(b.err, reports);
            ASSERT_EQ(run({"-unload", built, out}).status, 0);
            const std::string unloaded = read_file(out);
            ASSERT_EQ(run({"-unload", inserted, out}).status, 0);
            EXPECT_EQ(unloaded, read_file(out));
            EXPECT_EQ(records_by_key(built, 1), records_by_key(inserted, 1));
            EXPECT_EQ(records_by_key(built, 2), records_by_key(inserted, 2));
            if (!repeats) {
                // The same info but for the names and the file sizes: the
                // built index nodes are fuller than those of random inserts.
                auto info = [&](const std::string& name) {
                    std::string text = run({"-info", name}).out, kept;
                    for (std::size_t at = 0; at < text.size();) {
                        std::size_t end = text.find('\n', at);
                        end = end == std::string::npos ? text.size() : end + 1;
                        const std::string line = text.substr(at, end - at);
                        if (line.find("file size") == std::string::npos) kept += line.substr(0, line.find(name)) + "\n";
                        at = end;
                    }
                    return kept;
                };
                EXPECT_EQ(info(built), info(inserted));
                EXPECT_NE(info(built).find("user count:                   0"), std::string::npos);
            }
            for (const std::string& name : {built, inserted}) {
                for (const char* key : {"0", "1", "2"}) {
                    auto check = run({"-check", "-f", "-k", key, name});
                    EXPECT_EQ(check.status, 0) << check.out << check.err;
                    EXPECT_EQ(check.out + check.err, "");
                }
            }
        }
    }
    tessel::ix_version = 4;
}

TEST_F(Transfer, RReplacesStoredRecordsWhoseKeyIsPresent) {
    make_file(idx);
    write_file(src, "k001one\nk002two\n");
    ASSERT_EQ(run({"-load", "-t", src, idx}).status, 0);
    write_file(src, "k002zwei\nk003drei\nk001uno\n");
    auto r = run({"-load", "-rt", src, idx});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, load_counts(src, 3, idx, 3, 0));
    EXPECT_EQ(unload({"-t"}), "k001uno\nk002zwei\nk003drei\n");
}

TEST_F(Transfer, RFailedRewriteIsReportedAndSkipped) {
    // A second key without duplicates: the rewrite of k001 collides with
    // k002's alternate key value and is refused; the load goes on.
    ASSERT_EQ(tessel::ix_make(idx.c_str(), nullptr, nullptr, "8,6,2", "1,0,4,0,1,0,2,4", nullptr), 1)
        << "ix_errno " << tessel::ix_errno;
    write_file(src, "k001aa\nk002bb\n");
    ASSERT_EQ(run({"-load", "-t", src, idx}).status, 0);
    write_file(src, "k001bb\nk003cc\n");
    auto r = run({"-load", "-r", "-t", src, idx});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Record #1 (key \"k001\"): Rewrite failed: " + idx + ": Duplicate key\n" +
                         load_counts(src, 2, idx, 1, 1, " (Duplicate key: 1)"));
    EXPECT_EQ(unload({"-t"}), "k001aa\nk002bb\nk003cc\n");
}

TEST_F(Transfer, ZeroImagesAreSkippedWithD) {
    make_file(idx, "8,0,1");
    write_file(src, std::string(8, '\0') + "k001abcd" + std::string(7, '\0') + "x" + "k002abcd");
    auto r = run({"-load", "-d", src, idx});
    EXPECT_EQ(r.status, 0) << r.err;
    // The image with a nonzero last byte still counts as a record (key of zeros).
    EXPECT_EQ(unload(), std::string(7, '\0') + "x" + "k001abcd" + "k002abcd");
}

// Everything ix_info tells about a file, but its record count.
std::vector<std::string> description(const std::string& path) {
    std::vector<std::string> d;
    tessel::FCB* f = tessel::ix_open(path.c_str(), tessel::OM_INPUT);
    EXPECT_NE(f, nullptr) << "ix_errno " << tessel::ix_errno;
    if (f == nullptr) return d;
    char buf[256];
    for (int item : {-10, -1, -2, -3, 0, 1}) {
        std::memset(buf, 0, sizeof buf);
        EXPECT_EQ(tessel::ix_info(f, item, buf), 1) << item;
        d.emplace_back(buf);
    }
    std::memset(buf, 0, sizeof buf);
    EXPECT_EQ(tessel::ix_info(f, -5, buf), 1);
    d.emplace_back(buf, 256);
    tessel::ix_close(f);
    return d;
}

TEST_F(Transfer, NEmptiesTheDestinationAndKeepsItsDescription) {
    // A version-3 file with 1024-byte nodes, compression, a comment, a
    // collating table and a second key with duplicates.
    std::uint8_t table[256];
    for (int i = 0; i < 256; ++i) table[i] = static_cast<std::uint8_t>(255 - i);
    tessel::ix_version = 3;
    ASSERT_EQ(tessel::ix_make(idx.c_str(), "kept comment", "2,3,1,1,0", "8,6,2", "1,0,4,0,1,1,2,4",
                              table),
              1);
    auto before = description(idx);
    write_file(src, "k009old\n");
    ASSERT_EQ(run({"-load", "-t", src, idx}).status, 0);
    write_file(src, "k001new\n");
    auto r = run({"-load", "-tn", src, idx});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(description(idx), before);
    EXPECT_EQ(unload({"-t"}), "k001new\n");
}

TEST_F(Transfer, LengthPrefixAboveTheRecordSizeStopsTheLoad) {
    make_file(idx);
    write_file(src, be16(4) + "k001" + be16(9) + "k002abcde" + be16(4) + "k003");
    auto r = run({"-load", "-bv", src, idx});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "Record #2: " + idx + ": Invalid function parameter\nload: stopped at record #2 of " + src +
                         "\n" + load_counts(src, 2, idx, 1, 1, " (Invalid function parameter: 1)"));
    EXPECT_EQ(unload({"-t"}), "k001\n");
}

TEST_F(Transfer, BadCommandLinesGiveTheUsageLine) {
    const std::string load = "usage: tessu -load [-(b|d|t)jlnrv] [-w file] [-c copybook] source-file dest-file\n";
    const std::string unload = "usage: tessu -unload [-(b|t)jv] [-c copybook] source-file dest-file\n";
    const struct {
        std::vector<std::string> args;
        std::string err;
    } lines[] = {
        {{"-load", "-bd", "s", "d"}, "tessu: -load: -b and -d cannot be used together\n" + load},
        {{"-load", "-bt", "s", "d"}, "tessu: -load: -b and -t cannot be used together\n" + load},
        {{"-load", "-dt", "s", "d"}, "tessu: -load: -d and -t cannot be used together\n" + load},
        {{"-load", "-dv", "s", "d"}, "tessu: -load: -d and -v cannot be used together\n" + load},
        {{"-load", "-x", "s", "d"}, "tessu: -load: unknown option -x\n" + load},
        {{"-load", "s"}, "tessu: -load needs a source and a destination\n" + load},
        {{"-load", "s", "d", "e"}, "tessu: -load: too many file names\n" + load},
        {{"-unload", "-bt", "s", "d"}, "tessu: -unload: -b and -t cannot be used together\n" + unload},
        {{"-unload", "-d", "s", "d"}, "tessu: -unload: unknown option -d\n" + unload},
        {{"-unload", "s"}, "tessu: -unload needs a source and a destination\n" + unload},
    };
    for (const auto& c : lines) {
        auto r = run(c.args);
        EXPECT_EQ(r.status, 255) << c.args[1];
        EXPECT_EQ(r.err, c.err) << c.args[1];
        EXPECT_EQ(r.out, "") << c.args[1];
    }
}

TEST_F(Transfer, SourceProblemsEndTheLoadBeforeTheDestinationIsTouched) {
    make_file(idx);
    std::string other = dir.file("other");
    make_file(other);
    auto r = run({"-load", other, idx});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "Error: input file is Tessel format\n");
    r = run({"-load", "-n", dir.file("missing"), idx});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, dir.file("missing") + ": No such file or directory\n");
    write_file(src, "k001\n");
    r = run({"-load", "-t", src, dir.file("nofile")});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err, "");
}

// A file the command would create, truncate or rewrite while it works on an
// indexed file must not be a file of that indexed file: refused before
// anything is created.
TEST_F(Transfer, FilesOfTheIndexedFileItselfAreRefused) {
    tessel::ix_version = 4;
    make_file(idx);
    write_file(src, "k001\nk002\n");
    ASSERT_EQ(run({"-load", "-t", src, idx}).status, 0);
    const std::string tix = idx + ".tix", alias = dir.file("alias");
    ASSERT_EQ(::symlink(idx.c_str(), alias.c_str()), 0);
    const std::string data = read_file(idx), index = read_file(tix);
    struct Case {
        std::vector<std::string> args;
        std::string named;   // the file refused
    } cases[] = {
        {{"-unload", idx, idx}, idx},
        {{"-unload", "-t", idx, tix}, tix},
        {{"-unload", idx, alias}, alias},
        {{"-load", tix, idx}, tix},
        {{"-load", "-n", tix, idx}, tix},
    };
    for (const Case& c : cases) {
        auto r = run(c.args);
        EXPECT_EQ(r.status, 255) << c.named;
        EXPECT_EQ(r.out, "") << c.named;
        EXPECT_EQ(r.err, "Error: " + c.named + " is a file of the indexed file " + idx + "\n");
        EXPECT_EQ(read_file(idx), data) << c.named;
        EXPECT_EQ(read_file(tix), index) << c.named;
    }
    EXPECT_EQ(unload({"-t"}), "k001\nk002\n");
}

TEST_F(Transfer, UnloadOfEmptyFileWritesEmptyOutput) {
    make_file(idx);
    write_file(out, "old contents");
    EXPECT_EQ(unload(), "");
}

TEST_F(Transfer, ScrambledFileIsNotUnloaded) {
    make_file(idx, "8,4,1", "1,1,1,0,1");
    auto r = run({"-unload", idx, out});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, idx + " encrypted, unload not allowed\n");
    struct stat st;
    EXPECT_NE(stat(out.c_str(), &st), 0);
}

TEST_F(Transfer, UnreadableRecordEndsTheUnloadWithAFailure) {
    make_file(idx, "8,0,1");
    write_file(src, "k001aaaak002bbbbk003cccc");
    ASSERT_EQ(run({"-load", src, idx}).status, 0);
    // Give the second record a stored length far beyond its allocated size.
    std::string data = read_file(idx);
    std::size_t at = data.find("k002bbbb");
    ASSERT_NE(at, std::string::npos);
    data[at - 2] = '\x7f';
    data[at - 1] = '\x7f';
    write_file(idx, data);
    auto r = run({"-unload", idx, out});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err.rfind(idx + ": File broken (code ", 0), 0u) << r.err;
    EXPECT_EQ(read_file(out), "k001aaaa");
}

// Damage in the key-0 leaf that makes the key's order end early reads as
// the end of the file; more than 2 records fewer than the header counts is
// a failure, with the records found in the destination. A header that
// counts 1 or 2 records too many (a writer stopped between its record and
// its header) passes, as in rebuild.
TEST_F(Transfer, UnloadShortOfTheHeadersCountFails) {
    // The one leaf of five 4-byte keys, after the index segment's header
    // block: kind, used count, then entries of a 6-byte record address, the
    // size, the pre count and the stored key bytes:
    //   515: ff ff fe 00 00 00 | 06 | 00 | 00 'k' '0' '0' '1'
    //   528: ff ff fd f6 00 00 | 02 | 04 | '2'
    //   537: ff ff fd ec 00 00 | 02 | 04 | '3'   ...
    const std::string all = "k001\nk002\nk003\nk004\nk005\n";
    struct Case {
        const char* what;
        std::size_t at;       // index byte damaged, 0: none
        char value;
        int raised;           // added to the header's record count
        std::string found;
        std::string err;      // after the name; "" for a success
    } cases[] = {
        {"first entry's size byte", 521, '\x01', 0, "", "expected 5 records, found 0\n"},
        {"third entry's pre count", 544, '\x00', 0, "k001\nk002\n", "expected 5 records, found 2\n"},
        {"header count 2 too high", 0, 0, 2, all, ""},
        {"header count 3 too high", 0, 0, 3, all, "expected 8 records, found 5\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::remove(idx.c_str());
        std::remove(dir.file("cust.tix").c_str());
        make_file(idx);
        write_file(src, all);
        ASSERT_EQ(run({"-load", "-t", src, idx}).status, 0);
        std::string index = read_file(dir.file("cust.tix"));
        ASSERT_EQ(index.substr(515, 13), std::string("\xff\xff\xfe\0\0\0\x06\0\0k001", 13));
        ASSERT_EQ(index.substr(537, 9), std::string("\xff\xff\xfd\xec\0\0\x02\x04" "3", 9));
        if (c.at != 0) {
            index[c.at] = c.value;
            write_file(dir.file("cust.tix"), index);
        }
        std::string data = read_file(idx);
        ASSERT_EQ(data.substr(52, 4), std::string("\0\0\0\x05", 4));   // version 4: count at 52
        data[55] = static_cast<char>(5 + c.raised);
        write_file(idx, data);

        auto r = run({"-unload", "-t", idx, out});
        EXPECT_EQ(r.status, c.err.empty() ? 0 : 255);
        EXPECT_EQ(r.out, "Record size = 8\nUnloading " + idx + "...\n");
        const std::string found = std::to_string(std::count(c.found.begin(), c.found.end(), '\n'));
        EXPECT_EQ(r.err, (c.err.empty() ? "" : idx + ": " + c.err) + "unload: " + found + " records read from " +
                             idx + ", " + found + " written to " + out + "\n");
        EXPECT_EQ(read_file(out), c.found);
    }
}

TEST_F(Transfer, UnloadWriteFailureIsFatal) {
    make_file(idx);
    write_file(src, "k001\n");
    ASSERT_EQ(run({"-load", "-t", src, idx}).status, 0);
    auto r = run({"-unload", idx, "/dev/full"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "/dev/full: write error\n/dev/full: No space left on device\n");
}

// The destination cannot grow past 32 KiB (a file size limit stands in for a
// full disk): the load must not end as if every record were stored.
TEST_F(Transfer, LoadWhoseFileCannotBeWrittenFails) {
    make_file(idx);
    std::string source;
    for (int i = 0; i < 4000; ++i) {
        char key[9];
        std::snprintf(key, sizeof key, "%04dabcd", i);
        source.append(key, 8);
    }
    write_file(src, source);
    struct rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    small.rlim_cur = 32768;
    ::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto r = run({"-load", src, idx});
    ::setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_EQ(r.status, 255);
    // Where the limit is met depends on the cache; the report says it.
    EXPECT_NE(r.err.find(idx + ": File too large\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" written to " + idx + ", "), std::string::npos) << r.err;
}

}  // namespace

namespace {

// Refused records are listed with their number in the source and their key,
// a screenful at most, then counted; the same whether the trees are built at
// the end (the refusals are found then) or by one insert per record (-l).
// With -d, skipped all-zero images keep their numbers.
TEST_F(Transfer, RefusedRecordsAreListedByNumberAndKeyThenCounted) {
    std::string source;
    for (int i = 1; i <= 60; ++i) {
        if (i % 10 == 4) {
            source += std::string(8, '\0');   // skipped with -d
            continue;
        }
        char r[9];
        // From record 11 on, every second record repeats key k010.
        std::snprintf(r, sizeof r, "k%03d%04d", i > 10 && i % 2 == 1 ? 10 : i, i);
        source.append(r, 8);
    }
    // A key with a quote, a backslash and a byte that is not printable.
    source += std::string("\"\\\x01", 3) + "zzzzz" + std::string("\"\\\x01", 3) + "zyyyy";
    write_file(src, source);
    std::string listed;
    int shown = 0;
    for (int i = 11; i <= 60 && shown < 20; i += 2) {
        if (i % 10 == 4) continue;
        listed += "Record #" + std::to_string(i) + " (key \"k010\"): " + idx + ": Duplicate key\n";
        ++shown;
    }
    // Records 11..59 odd and record 62: 26 refused, 20 listed.
    const std::string want = listed + "6 more refused records not listed\n" + "load: 6 records skipped as empty (-d)\n" +
                             load_counts(src, 62, idx, 30, 26, " (Duplicate key: 26)");
    for (const char* letters : {"-d", "-dl"}) {
        SCOPED_TRACE(letters);
        make_file(idx, "8,8,1");
        auto r = run({"-load", letters, src, idx});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "Record size = 8\nLoading " + idx + "...\n");
        EXPECT_EQ(r.err, want);
    }
    // Listed in full below the screenful.
    write_file(src, std::string("\"\\\x01", 3) + "zzzzz" + std::string("\"\\\x01", 3) + "zyyyy");
    make_file(idx, "8,8,1");
    auto r = run({"-load", src, idx});
    EXPECT_EQ(r.err, "Record #2 (key \"\\\"\\\\\\x01z\"): " + idx + ": Duplicate key\n" +
                         load_counts(src, 2, idx, 1, 1, " (Duplicate key: 1)"));
}

// A record that stops the load is listed even past the screenful; the run
// says where it stopped.
TEST_F(Transfer, ALoadThatStopsSaysWhere) {
    make_file(idx);
    write_file(src, "k001aaaa\nk002\nk00\nk004\n");
    auto r = run({"-load", "-t", src, idx});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "Record #3 (key \"k00\\x00\"): " + idx + ": Invalid function parameter\n" +
                         "load: stopped at record #3 of " + src + "\n" + load_counts(src, 3, idx, 2, 1,
                         " (Invalid function parameter: 1)"));
    EXPECT_EQ(unload({"-t"}), "k001aaaa\nk002\n");
}

// A source that does not look like the form asked for is named before the
// load runs; the load still does what it was asked.
TEST_F(Transfer, ASourceOfAnotherFormGetsAWarningFirst) {
    std::string prefixed;
    for (const char* r : {"k001aa", "k002bbb", "k003c", "k004dddd", "k005"})
        prefixed += host32(static_cast<std::uint32_t>(std::strlen(r))) + r;
    struct Case {
        std::vector<std::string> letters;
        std::string source;
        std::string warning;
    } cases[] = {
        {{}, prefixed, "does not look like fixed-length records of 8 bytes: it reads as records with 4-byte "
                       "length prefixes (-v)"},
        {{"-t"}, prefixed, "does not look like text lines (-t): it reads as records with 4-byte length prefixes (-v)"},
        {{"-v"}, "k001aaaa\nk002bbbb\n", "does not look like records with 4-byte length prefixes (-v): it reads as "
                                         "text lines (-t)"},
        {{}, "k001aaaak002", "does not look like fixed-length records of 8 bytes: its size, 12 bytes, is not a "
                             "multiple of 8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.warning);
        make_file(idx, "8,4,1");
        write_file(src, c.source);
        std::vector<std::string> args = {"-load"};
        args.insert(args.end(), c.letters.begin(), c.letters.end());
        args.insert(args.end(), {src, idx});
        auto r = run(args);
        EXPECT_EQ(r.out, "Record size = 8\nLoading " + idx + "...\n");
        EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), "Warning: " + src + " " + c.warning + "\n");
    }
    // The form asked for gives no warning.
    make_file(idx, "8,4,1");
    write_file(src, prefixed);
    auto r = run({"-load", "-v", src, idx});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, load_counts(src, 5, idx, 5, 0));
}

}  // namespace

namespace {

// Standard output and error sent to one log file (as a batch job does): the
// report lines come before the line of counts.
TEST_F(Transfer, OneLogForBothStreamsKeepsTheirOrder) {
    make_file(idx);
    write_file(src, "k001\nk002\n");
    const std::string log = dir.file("log"), tessu = testing_support::tessu_binary();
    RunOptions o;
    o.cwd = dir.path().string();
    for (const std::string& command : {tessu + " -load -t " + src + " " + idx, tessu + " -unload -t " + idx + " " + out}) {
        ASSERT_EQ(testing_support::run_program({"/bin/sh", "-c", command + " >" + log + " 2>&1"}, o).status, 0);
        const std::string text = read_file(log);
        EXPECT_EQ(text.rfind("Record size = 8\n", 0), 0u) << text;
        const std::size_t counts = text.find("...\n") + 4;
        EXPECT_EQ(text.substr(counts, text.find(':', counts) - counts), command.find("-load") != std::string::npos ? "load" : "unload")
            << text;
        EXPECT_EQ(text.find('\n', counts), text.size() - 1) << text;
    }
}

}  // namespace

namespace {

// Standard output or input named as the sequential file ("-", its /dev
// name, or the very file a redirection opened) carries the records alone:
// every report goes to standard error, and the stream is used where it
// stands (an appending redirection is appended to).
TEST_F(Transfer, StandardStreamsCarryOnlyRecords) {
    make_file(idx);
    write_file(src, "k002\nk001\nk003\n");
    ASSERT_EQ(run({"-load", "-t", src, idx}).status, 0);
    const std::string records = "k001\nk002\nk003\n";
    const std::string reports = "Record size = 8\nUnloading " + idx + "...\n";
    for (const std::string name : {"-", "/dev/stdout"}) {
        auto r = run({"-unload", "-t", idx, name});
        EXPECT_EQ(r.status, 0) << name;
        EXPECT_EQ(r.out, records) << name;
        EXPECT_EQ(r.err, reports + "unload: 3 records read from " + idx + ", 3 written to " + name + "\n") << name;
    }
    // The file standard output is appended to, named by its own name.
    write_file(out, "head\n");
    RunOptions o;
    o.cwd = dir.path().string();
    auto r = testing_support::run_program(
        {"/bin/sh", "-c", testing_support::tessu_binary() + " -unload -t " + idx + " " + out + " >>" + out}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(out), "head\n" + records);
    EXPECT_EQ(r.err, reports + "unload: 3 records read from " + idx + ", 3 written to " + out + "\n");

    // Loading from standard input, a pipe or a file, by either name.
    const std::string other = dir.file("other");
    for (const std::string name : {"-", "/dev/stdin"}) {
        make_file(other);
        RunOptions in;
        in.cwd = dir.path().string();
        in.input = "k009\nk008\n";
        auto l = run_tessu({"-load", "-t", name, other}, in);
        EXPECT_EQ(l.status, 0) << name << l.err;
        EXPECT_EQ(l.out, "") << name;
        EXPECT_EQ(l.err, "Record size = 8\nLoading " + other + "...\n" + load_counts(name, 2, other, 2, 0)) << name;
        ASSERT_EQ(run({"-unload", "-t", other, out}).status, 0);
        EXPECT_EQ(read_file(out), "k008\nk009\n") << name;
        ASSERT_EQ(tessel::ix_remove(other.c_str()), 1);
    }
    make_file(other);
    auto f = testing_support::run_program(
        {"/bin/sh", "-c", testing_support::tessu_binary() + " -load -t - " + other + " <" + src}, o);
    EXPECT_EQ(f.status, 0) << f.err;
    EXPECT_EQ(f.out, "");
    EXPECT_EQ(f.err, "Record size = 8\nLoading " + other + "...\n" + load_counts("-", 3, other, 3, 0));
    // An indexed file on standard input is still refused.
    auto x = testing_support::run_program(
        {"/bin/sh", "-c", testing_support::tessu_binary() + " -load - " + other + " <" + idx}, o);
    EXPECT_EQ(x.status, 255);
    EXPECT_EQ(x.err, "Error: input file is Tessel format\n");
}

}  // namespace

namespace {

// The records of `bytes` written in the form of `letters`, 8-byte images
// when fixed.
std::string in_form(const std::string& letters, const std::vector<std::string>& records) {
    std::string out;
    for (const std::string& r : records) {
        if (letters.find('t') != std::string::npos) out += r + "\n";
        else if (letters == "-bv") out += be16(static_cast<std::uint16_t>(r.size())) + r;
        else if (letters == "-v") out += host32(static_cast<std::uint32_t>(r.size())) + r;
        else out += r + std::string(8 - r.size(), '\0');
    }
    return out;
}

}  // namespace

// With -w the records the destination refuses go into the drop file in the
// source's own form, in the order the load met them, whether the trees are
// built at the end (an empty file), each record inserted (-l) or rewritten
// (-r, whose refusals come from a second key); the drop file loads back.
TEST_F(Transfer, RefusedRecordsGoIntoTheDropFileInTheSourceForm) {
    struct Case {
        std::string letters;   // form
        std::string mode;      // "", "-l" or "-r"
    };
    const std::string drop = dir.file("drop.seq");
    for (const std::string form : {"", "-v", "-bv", "-t"}) {
        for (const std::string mode : {"", "-l", "-r"}) {
            SCOPED_TRACE("form '" + form + "' mode '" + mode + "'");
            std::remove(drop.c_str());
            tessel::ix_remove(idx.c_str());
            // Key 0 the first 4 bytes, key 1 (no duplicates) the next 2.
            ASSERT_EQ(tessel::ix_make(idx.c_str(), nullptr, nullptr, "8,6,2", "1,0,4,0,1,0,2,4", nullptr), 1);
            // -r replaces a repeated key 0 and refuses a repeated key 1
            // value; the others refuse both.
            const std::vector<std::string> source = {"k001aa", "k002bb", "k001cc", "k003bbx", "k004dd", "k002ee"};
            const std::vector<std::string> refused =
                mode == "-r" ? std::vector<std::string>{"k003bbx"}
                             : std::vector<std::string>{"k001cc", "k003bbx", "k002ee"};
            write_file(src, in_form(form, source));
            std::vector<std::string> args = {"-load"};
            if (!form.empty()) args.push_back(form);
            if (!mode.empty()) args.push_back(mode);
            args.insert(args.end(), {"-w", drop, src, idx});
            auto r = run(args);
            EXPECT_EQ(r.status, 0) << r.err;
            const std::string tail = load_counts(src, 6, idx, 6 - static_cast<int>(refused.size()),
                                                 static_cast<int>(refused.size()),
                                                 // -r: k003 is new, so its rewrite finds no record.
                                                 mode == "-r" ? " (Record not found: 1)"
                                                              : " (Duplicate key: " + std::to_string(refused.size()) + ")") +
                                     std::to_string(refused.size()) + " records written to " + drop + "\n";
            ASSERT_GE(r.err.size(), tail.size());
            EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail) << r.err;
            EXPECT_EQ(read_file(drop), in_form(form, refused));
            // After a fix (here: the records that held the values removed),
            // the drop file loads back.
            tessel::ix_remove(idx.c_str());
            ASSERT_EQ(tessel::ix_make(idx.c_str(), nullptr, nullptr, "8,6,2", "1,0,4,0,1,0,2,4", nullptr), 1);
            args = {"-load"};
            if (!form.empty()) args.push_back(form);
            args.insert(args.end(), {drop, idx});
            auto back = run(args);
            EXPECT_EQ(back.status, 0) << back.err;
            EXPECT_EQ(back.err, load_counts(drop, static_cast<int>(refused.size()), idx,
                                            static_cast<int>(refused.size()), 0));
        }
    }
}

// The drop file is never one that exists, the source, or a file of the
// destination; each is refused before anything is loaded. A load that
// refuses nothing makes no drop file.
TEST_F(Transfer, DropFileIsMadeOnlyUnderAFreeName) {
    make_file(idx);
    write_file(src, "k001\nk002\n");
    const std::string taken = dir.file("taken");
    write_file(taken, "mine");
    struct Case {
        std::string drop;
        std::string err;
    };
    const Case cases[] = {
        {taken, taken + ": the drop file exists; remove it or name another\n"},
        {src, src + ": the drop file exists; remove it or name another\n"},
        {idx, "Error: " + idx + " is a file of the indexed file " + idx + "\n"},
    };
    for (const Case& c : cases) {
        auto r = run({"-load", "-t", "-w", c.drop, src, idx});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out + r.err, c.err);
    }
    EXPECT_EQ(read_file(taken), "mine");
    EXPECT_EQ(read_file(src), "k001\nk002\n");
    EXPECT_EQ(unload({"-t"}), "");
    // The letter joins a group as any other.
    auto r = run({"-load", "-tw", dir.file("none"), src, idx});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, load_counts(src, 2, idx, 2, 0));
    EXPECT_EQ(::access(dir.file("none").c_str(), F_OK), -1);
    auto missing = run({"-load", "-w"});
    EXPECT_EQ(missing.status, 255);
    EXPECT_EQ(missing.err, "Missing value for '-w' option\n");
}
