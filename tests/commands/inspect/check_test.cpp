// The check command: levels, -k, messages and exit statuses.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "commands/inspect/inspect_fixture.h"
#include "engine/file/file_fixture.h"
#include "engine/indexed_file.h"
#include "engine/tree/node.h"
#include "harness/run_tessu.h"
#include "platform/os_file.h"

namespace tessel {
namespace {

using namespace tessel::testing;
using testing_support::run_tessu;
using testing_support::RunOptions;

// Header offsets of a version-4 file.
constexpr std::size_t kRecordCount = 52;
constexpr std::size_t kUserCount = 78;
constexpr std::size_t kBrokenCode = 88;

// The line that ends the findings of a failed record check.
std::string advice(const std::string& name) {
    return name + ": the file needs a rebuild (tessu -rebuild " + name + ")\n";
}

class CheckCommand : public ::testing::Test {
protected:
    testing_support::TempDir dir;
    RunOptions here(const std::string& input = "") {
        RunOptions o;
        o.cwd = dir.path().string();
        o.input = input;
        return o;
    }
    // A version-4 file of three records with two keys (bytes 0-3, bytes 5-8
    // with duplicates).
    std::string sound(const std::string& name) {
        const std::string path = dir.file(name);
        make_file(path, 4, nullptr, "20,10,2", "1,0,4,0,1,1,4,5");
        write_records(path, {"0002 bbbb x", "0001 aaaa x", "0003 aaaa x"});
        return path;
    }
};

TEST_F(CheckCommand, SoundFilesPassSilentlyAtEveryLevel) {
    sound("s");
    make_file(dir.file("empty"), 3, nullptr, "20,10,1", "1,0,4,0");
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-check", "s", "empty"},
                                                 {"-check", "-a", "s", "empty"},
                                                 {"-check", "-f", "s", "empty"},
                                                 {"-check", "-F", "-k", "1", "s"},
                                                 {"-check", "-", "-fa", "s", "empty"}}) {
        auto r = run_tessu(args, here());
        EXPECT_EQ(r.status, 0) << args[1];
        EXPECT_EQ(r.out, "") << args[1];
        EXPECT_EQ(r.err, "") << args[1];
    }
}

TEST_F(CheckCommand, RecordCheckOnEveryVersionAndKey) {
    for (int version : {2, 3}) {
        const std::string name = "v" + std::to_string(version);
        make_file(dir.file(name), version, nullptr, "20,10,2", "1,0,4,0,1,1,4,5");
        write_records(dir.file(name), {"0002 bbbb x", "0001 aaaa x", "0003 aaaa x"});
        for (const char* key : {"0", "1"}) {
            auto r = run_tessu({"-check", "-f", "-k", key, name}, here());
            EXPECT_EQ(r.status, 0) << name << " key " << key;
            EXPECT_EQ(r.out + r.err, "") << name << " key " << key;
        }
    }
    // Version 2 counts records at offset 44, little-endian.
    patch(dir.file("v2"), 44, {2, 0, 0, 0});
    auto r = run_tessu({"-check", "-fk", "1", "v2"}, here());
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "v2: found more records than expected\n");
    EXPECT_EQ(r.err, advice("v2"));
}

TEST_F(CheckCommand, RecordCountAgainstTheRecordsFound) {
    const std::string over = sound("over");
    patch(over, kRecordCount, {0, 0, 0, 4});
    const std::string under = sound("under");
    patch(under, kRecordCount, {0, 0, 0, 2});

    auto quick = run_tessu({"-check", "over", "under"}, here());   // level 0 reads no records
    EXPECT_EQ(quick.status, 0);
    EXPECT_EQ(quick.out + quick.err, "");

    // -fa is level 2 whatever the order; key 1 finds the same shortfall.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-check", "-af", "over"},
                                                 {"-check", "-fk", "1", "over"}}) {
        auto r = run_tessu(args, here());
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "over: expected 4 records, found 3\n" + advice("over"));
    }
    auto more = run_tessu({"-check", "-f", "under"}, here());
    EXPECT_EQ(more.status, 3);
    EXPECT_EQ(more.out, "under: found more records than expected\n");
    EXPECT_EQ(more.err, advice("under"));
}

// The example's CUSTOMER file collates its keys so that the zero byte
// weighs more than every letter and digit: the record check still starts at
// the first record of each key.
TEST_F(CheckCommand, RecordCheckOnAFileWithACollatingTable) {
    make_example_customers(dir.path().string(), {customer("00000002", "Baker"), customer("00000001", "adams"),
                                                 customer("00000003", "Abbot")});
    for (const char* key : {"0", "1"}) {
        auto r = run_tessu({"-check", "-f", "-k", key, "CUSTOMER"}, here());
        EXPECT_EQ(r.status, 0) << key;
        EXPECT_EQ(r.out, "") << key;
        EXPECT_EQ(r.err, "") << key;
    }
}

TEST_F(CheckCommand, UserCountLeftRaised) {
    const std::string path = sound("u");
    patch(path, kUserCount, {0, 1});
    patch(path, kRecordCount, {0, 0, 0, 4});
    // Level 0 stops at the user count; -a then also checks the records.
    auto r0 = run_tessu({"-check", "u"}, here());
    EXPECT_EQ(r0.status, 2);
    EXPECT_EQ(r0.out, "u: non-zero user count\n");
    EXPECT_EQ(r0.err, "");
    auto r1 = run_tessu({"-check", "-a", "u"}, here());
    EXPECT_EQ(r1.status, 3);
    EXPECT_EQ(r1.out, "u: non-zero user count\n");
    EXPECT_EQ(r1.err, "u: expected 4 records, found 3\n" + advice("u"));
}

TEST_F(CheckCommand, KeyOption) {
    sound("s");
    auto beyond = run_tessu({"-check", "-f", "-k", "3", "s"}, here());
    EXPECT_EQ(beyond.status, 0);
    EXPECT_EQ(beyond.out, "");
    EXPECT_EQ(beyond.err, "s: key 3 does not exist in this file, '-k' ignored\n");

    auto high = run_tessu({"-check", "-k", "121", "s"}, here());
    EXPECT_EQ(high.status, 255);
    EXPECT_EQ(high.err, "'-k' value must be between 0 and 120\n");
    auto missing = run_tessu({"-check", "-k", "s"}, here());
    EXPECT_EQ(missing.status, 255);
    EXPECT_EQ(missing.err, "'-k' value must be a number, not 's'\n");
    auto unknown = run_tessu({"-check", "-q", "s"}, here());
    EXPECT_EQ(unknown.status, 255);
    EXPECT_EQ(unknown.err, "tessu: -check: unknown option -q\nusage: tessu -check [-afhj] [-k key] [-c copybook] [files]\n");
}

TEST_F(CheckCommand, BrokenFileGivesThree) {
    const std::string path = sound("b");
    patch(path, kBrokenCode, {0, 84});
    auto r = run_tessu({"-check", "b"}, here());
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "b: File broken (code 84)\n");

    // A primary-key leaf whose first entry claims a shared prefix: the open
    // passes, the record check does not.
    const std::string damaged = sound("d");
    patch(ix_segment_name(damaged.c_str(), SEG_INDEX, 0), 512 + 3 + 6 + 1, {1});
    auto level0 = run_tessu({"-check", "d"}, here());
    EXPECT_EQ(level0.status, 0);
    auto level2 = run_tessu({"-check", "-f", "d"}, here());
    EXPECT_EQ(level2.status, 3);
    EXPECT_EQ(level2.out, "");
    EXPECT_EQ(level2.err, "d: key 0: the index is damaged at byte 512 of d.tix: an entry is malformed\n" + advice("d"));
}

TEST_F(CheckCommand, FileThatDoesNotOpenIsNotPassed) {
    // The data file is an indexed file, but its index segment is gone: the
    // open fails, and the file was not checked.
    const std::string path = sound("m");
    const std::string index = ix_segment_name(path.c_str(), SEG_INDEX, 0);
    ASSERT_EQ(std::rename(index.c_str(), (index + ".away").c_str()), 0);
    for (const char* level : {"-a", "-f"}) {
        auto r = run_tessu({"-check", level, "m"}, here());
        EXPECT_EQ(r.status, 3) << level;
        EXPECT_EQ(r.out, "") << level;
        EXPECT_EQ(r.err, "m.tix: No such file\n") << level;
    }
}

TEST_F(CheckCommand, FilesHeldByAnotherProcessGiveOne) {
    // Held exclusively: even the header cannot be read. Held by a writer:
    // the check's deny-write open is refused; only the record check goes on
    // with a copy of one moment of the file.
    struct Case {
        int mode;
        const char* option;
    };
    for (const Case& c : {Case{OM_INPUT | OM_EXCLUSIVE, "-f"}, Case{OM_IO, "-"}}) {
        const std::string path = sound("held");
        FCB* holder = ix_open(path.c_str(), c.mode);
        ASSERT_NE(holder, nullptr) << ix_errno;
        auto r = run_tessu({"-check", c.option, "held"}, here());
        EXPECT_EQ(r.status, 1) << c.mode;
        EXPECT_EQ(r.err, "held: File locked\n") << c.mode;
        EXPECT_EQ(r.out, "") << c.mode;
        EXPECT_EQ(ix_close(holder), 1);
    }
    FCB* writer = ix_open(sound("held").c_str(), OM_IO);
    ASSERT_NE(writer, nullptr) << ix_errno;
    RunOptions o = here();
    o.env["TMPDIR"] = dir.path().string();
    auto r = run_tessu({"-check", "-f", "held"}, o);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "held: open in other programs; checked as one state, at update counter 5\n"
                     "held: non-zero user count\n");
    EXPECT_EQ(ix_close(writer), 1);
}

TEST_F(CheckCommand, WorstStatusOverAllFilesFromStandardInput) {
    const std::string locked = sound("locked");
    FCB* holder = ix_open(locked.c_str(), OM_INPUT | OM_EXCLUSIVE);
    ASSERT_NE(holder, nullptr);
    patch(sound("broken"), kBrokenCode, {0, 9});
    patch(sound("busy"), kUserCount, {0, 2});
    testing_support::write_file(dir.file("plain"), "no indexed file");
    auto r = run_tessu({"-check"}, here("locked\nbroken\nbusy\nmissing\nplain\n\n"));
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "busy: non-zero user count\n");
    EXPECT_EQ(r.err, "locked: File locked\nbroken: File broken (code 9)\nmissing: No such file\n");
    EXPECT_EQ(ix_close(holder), 1);
}

// A mistyped name is no sound file: it is reported and fails the check. A
// file that is no indexed file, a directory and an empty line of the list
// are passed over in silence.
TEST_F(CheckCommand, NameThatDoesNotExistFailsTheCheck) {
    sound("s");
    testing_support::write_file(dir.file("plain"), "no indexed file");
    struct Case {
        std::vector<std::string> args;
        std::string input;
        int status;
        std::string err;
    } cases[] = {
        {{"-check", "s", "plain", "."}, "", 0, ""},
        {{"-check"}, "s\n\nplain\n", 0, ""},
        {{"-check", "sx"}, "", 3, "sx: No such file\n"},
        {{"-check", "-f", "s", "nodir/s", "s"}, "", 3, "nodir/s: No such file\n"},
        {{"-check", "-a"}, "plain\nsx\ns\n", 3, "sx: No such file\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back() + " / " + c.input);
        auto r = run_tessu(c.args, here(c.input));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

// A record of 20 bytes: number, one of two names (key 1, duplicates), a
// two-digit code (key 2, unique), filler.
std::string coded(int i) {
    char r[32];
    std::snprintf(r, sizeof r, "%04d %s %02d payload", i, i % 2 ? "aaaa" : "bbbb", i);
    return r;
}
constexpr const char* kCodedKeys = "1,0,4,0,1,1,4,5,1,0,2,10";

// Where the last entry of a key's root node lies (the index segment of a
// version-4 file, the file itself otherwise), and the root.
struct RootEntry {
    std::string file;
    std::size_t offset = 0;
    FileAddress root;
    NodeFormat fmt;
};

RootEntry last_root_entry(const std::string& path, int key) {
    RootEntry r;
    FCB* f = ix_open(path.c_str(), OM_INPUT);
    EXPECT_NE(f, nullptr);
    if (f == nullptr) return r;
    const bool single = f->version == 2;
    r.root = single ? FileAddress{f->hdr.v2_root, 0} : f->keys[static_cast<std::size_t>(key)].root;
    r.fmt = node_format(f->version, single || f->keys[static_cast<std::size_t>(key)].duplicates, f->node_size);
    std::vector<std::uint8_t> node(static_cast<std::size_t>(f->node_size));
    EXPECT_EQ(index_device().read(*f, r.root, node.data(), f->node_size), 1);
    const int used = node_used(r.fmt, node.data());
    int last = 0;
    for (int o = 0; o < used; o += entry_length(r.fmt, node.data() + r.fmt.header + o)) last = o;
    r.file = f->version == 4 ? ix_segment_name(path.c_str(), SEG_INDEX, r.root.segment) : path;
    r.offset = r.root.offset + static_cast<std::size_t>(r.fmt.header + last);
    ix_close(f);
    return r;
}

// Every key is checked, and -k limits the check to one: a record whose
// alternate key field no longer matches its index entry fails on that key
// only.
TEST_F(CheckCommand, EveryKeyIsCheckedAndKLimitsTheCheckToOne) {
    for (int version : {2, 3, 4}) {
        const std::string name = "k" + std::to_string(version);
        const std::string path = dir.file(name);
        make_file(path, version, nullptr, "20,20,3", kCodedKeys);
        write_records(path, {coded(2), coded(1), coded(3)});
        Bytes data = file_bytes(path);
        const std::string wanted = coded(2).substr(0, 12);
        const auto at = std::search(data.begin(), data.end(), wanted.begin(), wanted.end());
        ASSERT_NE(at, data.end()) << name;
        patch(path, static_cast<std::size_t>(at - data.begin()) + 11, {'9'});

        const std::string finding = name + ": key 2: the index does not match the records (a key value, record "
                                           "address or sequence number differs)\n";
        for (const std::vector<std::string>& args : {std::vector<std::string>{"-check", "-f", name},
                                                     {"-check", "-f", "-k", "2", name}}) {
            auto r = run_tessu(args, here());
            EXPECT_EQ(r.status, 3) << name;
            EXPECT_EQ(r.out, "") << name;
            EXPECT_EQ(r.err, finding + advice(name)) << name;
        }
        for (const char* key : {"0", "1"}) {
            auto r = run_tessu({"-check", "-f", "-k", key, name}, here());
            EXPECT_EQ(r.status, 0) << name << " key " << key;
            EXPECT_EQ(r.out + r.err, "") << name << " key " << key;
        }
    }
}

// A high-key entry that carries a child pointer: reading stops on it with
// an error, and writing a new highest key would break the file. So does an
// empty file whose root names no node.
TEST_F(CheckCommand, AHighKeyEntryThatLeadsToANodeIsBroken) {
    for (int version : {2, 3, 4}) {
        const std::string name = "h" + std::to_string(version);
        const std::string path = dir.file(name);
        make_file(path, version, nullptr, "20,20,3", kCodedKeys);
        write_records(path, {coded(2), coded(1), coded(3)});
        const RootEntry high = last_root_entry(path, 0);
        std::vector<std::uint8_t> pointer(static_cast<std::size_t>(high.fmt.width), 0);
        encode_pointer(high.fmt, pointer.data(), pointer_to_child(high.root, 0));
        patch(high.file, high.offset, pointer);

        auto r = run_tessu({"-check", "-f", name}, here());
        EXPECT_EQ(r.status, 3) << name;
        EXPECT_EQ(r.out, "") << name;
        const std::string where = "byte " + std::to_string(high.root.offset) + " of " +
                                  high.file.substr(high.file.rfind('/') + 1);
        const std::string tree = version == 2 ? name + ": the index" : name + ": key 0: the index";
        EXPECT_EQ(r.err, tree + " is damaged at " + where +
                             ": the entry that closes the index is missing, misplaced or leads somewhere\n" +
                             advice(name))
            << name;
    }
    // Version 4, no records; key 0's root (descriptor bytes 160-166) set to
    // the first node of the index, which was never claimed.
    const std::string empty = dir.file("e");
    make_file(empty, 4, nullptr, "20,20,3", kCodedKeys);
    patch(empty, 160, {0, 0, 2, 0, 0, 0, 1});
    auto r = run_tessu({"-check", "-f", "e"}, here());
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "e: key 0: the index is damaged at byte 512 of e.tix: a node lies outside the index's space\n" +
                         advice("e"));
}

// The number of records read in the order of `key`.
int count_by_key(const std::string& path, int key) {
    FCB* f = ix_open(path.c_str(), OM_INPUT);
    if (f == nullptr) return -1;
    std::vector<std::uint8_t> buffer(64, 0);
    int n = 0;
    if (start_from(f, buffer.data(), key, 0))
        while (read_next(f, buffer.data()) > 0) ++n;
    ix_close(f);
    return n;
}

// The manual's steps after a crash: a shared writer killed between the
// index entries of one record (version 3, three keys) leaves the record in
// the primary key's index but not in the others. check -a reports it with
// the user count, check -f still after zero, and the rebuild it advises
// gives a sound file with every record.
TEST_F(CheckCommand, AWriterKilledBetweenTheKeysOfARecordLeadsToTheRebuild) {
    const std::string path = dir.file("R");
    make_file(path, 3, nullptr, "20,20,3", kCodedKeys);
    std::vector<std::string> base;
    for (int i = 0; i < 20; ++i) base.push_back(coded(i));
    write_records(path, base);
    const Bytes pristine = file_bytes(path);
    const std::string extra = coded(20);

    // Stops the writer of one more record before each of its block writes,
    // until one stop leaves the record in key 0's index but not in key 1's.
    bool between = false;
    for (long stop = 0; stop < 16 && !between; ++stop) {
        write_bytes(path, pristine);
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            platform_reset_faults();
            FCB* f = ix_open(path.c_str(), OM_IO);
            if (f == nullptr) ::_exit(3);
            platform_faults.exit_after_writes = stop;
            write_record(f, reinterpret_cast<const std::uint8_t*>(extra.data()), 20);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) != 137) break;   // the write ended first
        between = count_by_key(path, 0) == 21 && count_by_key(path, 1) == 20;
    }
    ASSERT_TRUE(between);

    // The writer was stopped before the header's final write: its count of
    // index bytes lags behind key 0's new entry too.
    const std::string findings = "R: the header counts 522 bytes of index entries, the indexes hold 530\n"
                                 "R: key 1: the index holds 20 entries for 21 records\n"
                                 "R: key 2: the index holds 20 entries for 21 records\n" +
                                 advice("R");
    auto in_use = run_tessu({"-check", "-a", "R"}, here());
    EXPECT_EQ(in_use.status, 3);
    EXPECT_EQ(in_use.out, "R: non-zero user count\n");
    EXPECT_EQ(in_use.err, findings);
    EXPECT_EQ(run_tessu({"-zero", "R"}, here()).status, 0);
    auto zeroed = run_tessu({"-check", "-f", "R"}, here());
    EXPECT_EQ(zeroed.status, 3);
    EXPECT_EQ(zeroed.out, "");
    EXPECT_EQ(zeroed.err, findings);

    auto rebuilt = run_tessu({"-rebuild", "-a", "R"}, here());
    EXPECT_EQ(rebuilt.status, 0) << rebuilt.err;
    auto sound = run_tessu({"-check", "-f", "R"}, here());
    EXPECT_EQ(sound.status, 0);
    EXPECT_EQ(sound.out + sound.err, "");
    for (int key : {0, 1, 2}) EXPECT_EQ(count_by_key(path, key), 21) << key;
}

}  // namespace
}  // namespace tessel
