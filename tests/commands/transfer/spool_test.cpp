/*
 * Spools are written to and read from real files, and their bytes are compared with headers,
 * streams and origin blocks built here independently of the code under test. A volume is an
 * 8192-byte header followed by a slice of one continuous record stream, which may be cut at any
 * byte, even inside a length. The spool functions keep their state between calls, so a pass runs
 * from spool_begin through opening and the records to the end or close, and the fixture resets
 * what tests share. Where an operator must change volumes, converse plays a script of expected
 * prompt, action and answer.
 */
#include "commands/transfer/spool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/frontend.h"
#include "commands/transfer/spool_mark.h"
#include "harness/conversation.h"
#include "harness/temp_dir.h"
#include "platform/os_file.h"

namespace {

using testing_support::converse;
using testing_support::read_file;
using testing_support::Step;
using testing_support::TempDir;
using testing_support::write_file;

// Four different bytes, so a header written in the wrong byte order cannot match by chance.
constexpr std::uint32_t kIdentity = 0x5A0B1C2D;
const std::string kContinue = "Type 'Y' to continue, 'N' to abort: ";

// A volume header block as the bytes on disk.
std::string header(int volume, std::uint32_t identity, const char* magic = "TSPL") {
    std::string h(tessel::kSpoolUnit, '\0');
    // Copies exactly four bytes, so a magic may contain a zero byte, as one test's does, but must
    // not be shorter than four.
    h.replace(0, 4, magic, 4);
    h[4] = static_cast<char>(volume >> 8);
    h[5] = static_cast<char>(volume);
    // High byte first: for kIdentity the shifts 24, 16, 8 and 0 put 5A, 0B, 1C and 2D into bytes 6
    // to 9.
    for (int i = 0; i < 4; ++i) h[6 + i] = static_cast<char>(identity >> (24 - 8 * i));
    return h;
}

// The record stream of `records`, with the end mark unless told otherwise.
std::string stream_of(const std::vector<std::string>& records, bool end_mark = true) {
    std::string s;
    for (const std::string& r : records) {
        // The length is 16 bits, high byte first: 300 becomes 01 2C.
        s += static_cast<char>(r.size() >> 8);
        s += static_cast<char>(r.size());
        s += r;
    }
    // The end mark is a length of zero, so an empty record in the list would read as the end of
    // the spool.
    if (end_mark) s += std::string(2, '\0');
    return s;
}

std::string record(std::size_t length, int seed) {
    std::string r(length, '\0');
    // Neighbouring bytes differ by 7 modulo 256, so a stream shifted by one byte at a volume
    // change shows up. With seed 1 the record starts 31, 38, 45.
    for (std::size_t i = 0; i < length; ++i) r[i] = static_cast<char>((seed * 31 + i * 7) & 0xFF);
    return r;
}

// Writes the records into the spool begun by the caller and ends it.
int write_all(const std::vector<std::string>& records) {
    std::vector<std::uint8_t> room;
    for (const std::string& r : records) {
        // The writer is given a pointer behind kSpoolLengthSize spare bytes, so the memory just
        // before the record belongs to the buffer too.
        room.assign(tessel::kSpoolLengthSize, 0);
        room.insert(room.end(), r.begin(), r.end());
        if (tessel::spool_write_record(room.data() + tessel::kSpoolLengthSize, r.size()) == 0) return 0;
    }
    // The last, partly filled unit still has to go out and be committed, so success is not known
    // before this result.
    return tessel::spool_write_end();
}

// Reads the spool from volume 1 on; *last is the result that ended it.
std::vector<std::string> read_all(std::size_t max_length, int* last) {
    std::vector<std::string> got;
    tessel::spool_start_reading();
    *last = -2;
    // If the first open fails, *last stays -2, which differs from 0 for the end mark and -1 for a
    // failed read.
    if (tessel::spool_open_read() == 0) return got;
    std::vector<std::uint8_t> buffer(max_length);
    for (;;) {
        const int n = tessel::spool_read_record(buffer.data(), max_length);
        if (n <= 0) {
            *last = n;
            break;
        }
        got.emplace_back(buffer.begin(), buffer.begin() + n);
    }
    tessel::spool_close();
    return got;
}

// Where two long byte strings first differ ("same" when they do not).
std::string first_difference(const std::string& a, const std::string& b) {
    // Gives a short answer where printing whole volumes would swamp the output: "abc" and "abd"
    // give "at byte 2", "ab" and "abc" give "sizes 2, 3".
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return "at byte " + std::to_string(i);
    return a.size() == b.size() ? "same" : "sizes " + std::to_string(a.size()) + ", " + std::to_string(b.size());
}

class Spool : public ::testing::Test {
protected:
    void SetUp() override {
        tessel::platform_reset_faults();
        tessel::exit_status = 0;
        // Several tests shrink the volume and TearDown does not put it back, so the default has to
        // be restored here.
        tessel::spool_set_max_volume(tessel::kSpoolDefaultMaxVolume);
        name = dir.file("spool");
    }
    void TearDown() override {
        // Also runs after a failed ASSERT, so a test that stops halfway leaves no open spool to
        // the next one.
        tessel::spool_close();
        tessel::platform_reset_faults();
        tessel::exit_status = 0;
    }

    // A step that moves the full volume away to "<name>.<n>".
    std::function<void()> move_away(int n) {
        // Runs when its step is reached, not when the script is built, so the fixture must still
        // exist and the full volume must be under its plain name by then.
        return [this, n] { std::filesystem::rename(name, name + "." + std::to_string(n)); };
    }
    std::function<void()> mount(std::string bytes) {
        // bytes is captured by value because callers pass temporaries that are gone when the step
        // runs.
        return [this, bytes] { write_file(name, bytes); };
    }

    TempDir dir;
    std::string name;
};

TEST_F(Spool, volume_is_a_header_block_then_length_prefixed_records_in_8192_byte_units) {
    tessel::spool_begin(name.c_str(), kIdentity);
    ASSERT_EQ(tessel::spool_open_write(), 1);
    const std::vector<std::string> records = {"abc", std::string(300, 'x')};
    ASSERT_EQ(write_all(records), 1);
    EXPECT_EQ(tessel::platform_faults.syncs, 1);   // committed before it was closed

    const std::string v = read_file(name);
    // The stream takes 5 + 302 + 2 = 309 bytes, which are filled up to one unit of 8192 behind the
    // header of the same size.
    ASSERT_EQ(v.size(), 16384u);
    EXPECT_EQ(v.substr(0, 10), std::string("TSPL\x00\x01\x5A\x0B\x1C\x2D", 10));
    EXPECT_EQ(v.substr(10, 8182), std::string(8182, '\0'));
    // The literal is split because "\x03abc" would be read as one long hex escape.
    std::string stream = std::string("\x00\x03" "abc" "\x01\x2C", 7) + std::string(300, 'x');
    stream += std::string(2, '\0');   // end mark
    stream.resize(8192, '\0');        // filler of the last unit
    EXPECT_EQ(v.substr(8192), stream);

    int last = 1;
    // The longest record has exactly the maximum of 300 bytes, which must still be accepted.
    EXPECT_EQ(read_all(300, &last), records);
    EXPECT_EQ(last, 0);
    EXPECT_EQ(tessel::exit_status, 0);
}

TEST_F(Spool, records_run_across_four_volumes_of_64_kib_and_read_back_whole) {
    tessel::spool_set_max_volume(64 * 1024);
    // 57343 bytes of stream before the third record: its length is split
    // between the last byte of volume 1 and the first stream byte of volume 2.
    std::vector<std::string> records = {record(32000, 1), record(25339, 2)};
    for (int i = 0; i < 1500; ++i) records.push_back(record(100, i + 3));

    const auto wrote = converse(
        [&] {
            tessel::spool_begin(name.c_str(), kIdentity);
            // 100 stands for a failed step. Otherwise the status carries the number of syncs out
            // of the conversation.
            if (tessel::spool_open_write() == 0 || write_all(records) == 0) return 100;
            return static_cast<int>(tessel::platform_faults.syncs);
        },
        {{"#1, mount next volume\n" + kContinue, move_away(1), "y"},
         {"#2, mount next volume\n" + kContinue, move_away(2), "y"},
         {"#3, mount next volume\n" + kContinue, move_away(3), "y"}});
    ASSERT_EQ(wrote.failure, "");
    EXPECT_EQ(wrote.status, 4) << wrote.err;   // every volume committed once
    std::string dialogue;
    for (int n = 1; n <= 3; ++n)
        dialogue += "\nEnd of media on spool file #" + std::to_string(n) + ", mount next volume\n" + kContinue;
    EXPECT_EQ(wrote.err, dialogue);
    // No prompt follows the last volume, so it is moved to its numbered name here.
    std::filesystem::rename(name, name + ".4");

    // The whole stream is 210345 bytes. Three volumes take 57344 each and leave 38313, which fill
    // five units, and with the header that makes 49152.
    const std::size_t sizes[] = {65536, 65536, 65536, 49152};
    std::string stream;
    for (int n = 1; n <= 4; ++n) {
        const std::string v = read_file(name + "." + std::to_string(n));
        EXPECT_EQ(v.size(), sizes[n - 1]) << "volume " << n;
        // Compared inside EXPECT_TRUE so that a mismatch does not print 8192 binary bytes.
        EXPECT_TRUE(v.substr(0, 8192) == header(n, kIdentity)) << "volume " << n;
        stream += v.substr(8192);
    }
    // The length 100 is 00 64: the zero is the last byte of volume 1 and 64 the first stream byte
    // of volume 2.
    EXPECT_EQ(stream.substr(57343, 2), std::string("\x00\x64", 2));
    std::string want = stream_of(records);
    // Adds the 2647 zero bytes of filler in the last unit, so the comparison covers the filler as
    // well.
    want.resize(stream.size(), '\0');
    EXPECT_EQ(first_difference(stream, want), "same");

    std::filesystem::rename(name + ".1", name);
    auto next_volume = [this](int n) {
        // The rename puts volume n in the place of the one just read, after the prompt has
        // appeared and before the answer is sent.
        return Step{"mount volume " + std::to_string(n) + "\n" + kContinue,
                    [this, n] { std::filesystem::rename(name + "." + std::to_string(n), name); }, "y"};
    };
    const auto read = converse(
        [&] {
            tessel::spool_begin(name.c_str(), kIdentity);
            int last = 1;
            const bool same = read_all(32000, &last) == records;
            return same && last == 0 ? tessel::exit_status : 100;
        },
        {next_volume(2), next_volume(3), next_volume(4)});
    ASSERT_EQ(read.failure, "") << read.err << " status " << read.status;
    EXPECT_EQ(read.status, 0) << read.err;
}

TEST_F(Spool, a_medium_full_in_the_middle_of_a_unit_starts_the_next_volume_with_the_rest) {
    std::vector<std::string> records;
    for (int i = 0; i < 40; ++i) records.push_back(record(300, i));
    const auto wrote = converse(
        [&] {
            // Room for the header and 5000 bytes of stream. The 40 records and the end mark make
            // 12082 bytes, so 7082 remain for volume 2 and fit into one unit.
            tessel::platform_faults.full_after_bytes = 8192 + 5000;
            tessel::spool_begin(name.c_str(), kIdentity);
            if (tessel::spool_open_write() == 0) return 100;
            std::vector<std::uint8_t> room;
            for (const std::string& r : records) {
                room.assign(2, 0);
                room.insert(room.end(), r.begin(), r.end());
                if (tessel::spool_write_record(room.data() + 2, r.size()) == 0) return 101;
                // The full medium has been taken out: the next one has room.
                if (tessel::platform_faults.full_after_bytes == 0) tessel::platform_faults.full_after_bytes = -1;
            }
            return tessel::spool_write_end() == 1 ? tessel::exit_status : 102;
        },
        {{"#1, mount next volume\n" + kContinue, move_away(1), "y"}});
    ASSERT_EQ(wrote.failure, "");
    EXPECT_EQ(wrote.status, 0) << wrote.err;

    const std::string v1 = read_file(name + ".1");
    const std::string v2 = read_file(name);
    // The full volume ends inside a unit and has no filler, so the stream goes on directly with
    // the first stream byte of volume 2.
    ASSERT_EQ(v1.size(), 8192u + 5000u);
    ASSERT_EQ(v2.size(), 16384u);
    EXPECT_TRUE(v2.substr(0, 8192) == header(2, kIdentity));
    const std::string stream = v1.substr(8192) + v2.substr(8192);
    std::string want = stream_of(records);
    want.resize(stream.size(), '\0');
    EXPECT_EQ(first_difference(stream, want), "same");
}

TEST_F(Spool, writing_refuses_a_volume_of_this_spool_overwrites_another_and_stops_on_no) {
    tessel::spool_set_max_volume(16384);   // one unit of stream per volume
    std::vector<std::string> records;
    for (int i = 0; i < 60; ++i) records.push_back(record(300, i));
    // Carries volume number 1 like the volume just written but another identity, so a refusal
    // based on the number alone would show.
    std::string older = header(1, kIdentity + 1) + std::string(8192, 'o');

    const auto run = converse(
        [&] {
            tessel::spool_begin(name.c_str(), kIdentity);
            if (tessel::spool_open_write() == 0) return 100;
            // The writing is meant to fail, so the exit status is returned for a failure and 101
            // for an unexpected success.
            return write_all(records) == 0 ? tessel::exit_status : 101;
        },
        {{"#1, mount next volume\n" + kContinue, nullptr, "y"},   // volume 1 still there
         {"You used that volume already!\n" + kContinue,
          [&] {
              std::filesystem::rename(name, name + ".1");
              write_file(name, older);
          },
          "y"},
         {"#2, mount next volume\n" + kContinue, nullptr, "n"}});
    ASSERT_EQ(run.failure, "");
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.err, "\nEnd of media on spool file #1, mount next volume\n" + kContinue +
                           "You used that volume already!\n" + kContinue +
                           "\nEnd of media on spool file #2, mount next volume\n" + kContinue +
                           "*** Aborted ***\n");
    const std::string v2 = read_file(name);
    // Saying no to the third volume leaves the second complete: 60 records need 18122 bytes of
    // stream, more than the two units written so far.
    EXPECT_EQ(v2.size(), 16384u);
    EXPECT_TRUE(v2.substr(0, 8192) == header(2, kIdentity));
}

TEST_F(Spool, reading_asks_again_after_a_wrong_volume_until_the_right_one_is_mounted) {
    const std::vector<std::string> records = {"first", record(200, 1), "last"};
    const std::string stream = stream_of(records);
    // Split inside the length of the second record.
    write_file(name, header(1, kIdentity) + stream.substr(0, 8));
    // "first" with its length takes 7 bytes and 200 is 00 C8, so volume 1 ends with the 00 and
    // volume 2 begins with the C8.
    const std::string volume2 = header(2, kIdentity) + stream.substr(8);

    // A step's action prepares the next refusal: the volume mounted after one prompt is the one
    // the following message complains about. The last step mounts the right volume and reading
    // goes on without losing its place.
    const auto run = converse(
        [&] {
            tessel::spool_begin(name.c_str(), 0);   // identity taken from volume 1
            int last = 1;
            const bool same = read_all(300, &last) == records;
            return same && last == 0 && tessel::spool_identity() == kIdentity ? tessel::exit_status : 100;
        },
        {{"mount volume 2\n" + kContinue, mount(header(3, kIdentity)), "y"},
         {"That's volume 3, please mount volume 2\n" + kContinue, mount(header(2, kIdentity + 1)), "y"},
         {"That volume is for a different file!\n" + kContinue, mount("TSPL and too short"), "y"},
         {"That's not a spool volume!\n" + kContinue, [this] { std::filesystem::remove(name); }, "y"},
         {": No such file or directory\n" + kContinue, mount(volume2), "y"}});
    ASSERT_EQ(run.failure, "");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "\nEnd of media on spool file, mount volume 2\n" + kContinue +
                           "\nThat's volume 3, please mount volume 2\n" + kContinue +
                           "\nThat volume is for a different file!\n" + kContinue +
                           "\nThat's not a spool volume!\n" + kContinue + name +
                           ": No such file or directory\n" + kContinue);

    // The first run left volume 2 under the name, so volume 1 has to be written again.
    write_file(name, header(1, kIdentity) + stream.substr(0, 8));
    const auto aborted = converse(
        [&] {
            tessel::spool_begin(name.c_str(), kIdentity);
            int last = 1;
            read_all(300, &last);
            return last == -1 ? tessel::exit_status : 100;
        },
        {{"mount volume 2\n" + kContinue, nullptr, "n"}});
    ASSERT_EQ(aborted.failure, "");
    EXPECT_EQ(aborted.status, 255);
    const std::string end = kContinue + "*** Aborted ***\n";
    // std::min keeps the start from going below zero when the output is shorter than the expected
    // end; the comparison then fails instead of substr throwing.
    EXPECT_EQ(aborted.err.substr(aborted.err.size() - std::min(end.size(), aborted.err.size())), end);
}

TEST_F(Spool, a_reader_without_identity_takes_it_from_the_first_volume_with_the_magic) {
    // Called once for all cases, whose order matters: the first volume is refused for its number
    // but sets the identity, and the second is then refused for not matching it.
    tessel::spool_begin(name.c_str(), 0);
    tessel::spool_start_reading();
    struct Case {
        std::string bytes;
        std::string message;
        int opened;
    } cases[] = {
        {header(2, kIdentity), "\nThat's volume 2, please mount volume 1\n", 0},   // refused, identity kept
        {header(1, kIdentity + 1), "\nThat volume is for a different file!\n", 0},
        {header(1, kIdentity, "T\xff\x00L"), "", 1},   // bytes 1 and 2 are not examined
    };
    for (const Case& c : cases) {
        write_file(name, c.bytes);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(tessel::spool_open_read(), c.opened);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.message);
        EXPECT_EQ(tessel::spool_identity(), kIdentity);
        // opened serves as the volume number too: 0 while nothing has been accepted, 1 after
        // volume 1 has.
        EXPECT_EQ(tessel::spool_volume(), c.opened);   // a refused volume changes nothing
    }
    EXPECT_EQ(tessel::exit_status, 0);
}

TEST_F(Spool, a_length_beyond_the_record_size_stops_reading_as_a_damaged_spool) {
    struct Case {
        const char* what;
        std::string length;
        const char* shown;
    } cases[] = {
        {"negative as a 16-bit number", std::string("\x80\x00", 2), "32768"},
        {"all ones", "\xFF\xFF", "65535"},
        {"one above the maximum", std::string("\x00\x65", 2), "101"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tessel::exit_status = 0;
        // The good record has no end mark after it, so the bad length is what the second read
        // meets. The 300 bytes behind it give a reader that accepted 101 something to copy.
        write_file(name, header(1, kIdentity) + stream_of({record(100, 1)}, false) + c.length +
                             std::string(300, 'z'));
        tessel::spool_begin(name.c_str(), kIdentity);
        tessel::spool_start_reading();
        ASSERT_EQ(tessel::spool_open_read(), 1);
        // Eight guard bytes follow the 100 the reader may fill; one byte too many would change the
        // first of them.
        std::vector<std::uint8_t> buffer(100 + 8, 0xEE);
        EXPECT_EQ(tessel::spool_read_record(buffer.data(), 100), 100);   // exactly the maximum
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(tessel::spool_read_record(buffer.data(), 100), -1);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "\n" + name + ": damaged spool volume 1: record length " + c.shown + "\n");
        EXPECT_EQ(std::string(buffer.begin() + 100, buffer.end()), std::string(8, '\xEE'));
        EXPECT_EQ(tessel::exit_status, 255);
        tessel::spool_close();
    }
}

TEST_F(Spool, a_volume_that_cannot_be_written_or_committed_fails_the_end_of_spooling) {
    struct Case {
        const char* what;
        void (*fault)();
    } cases[] = {
        {"the unit write fails", [] { tessel::platform_faults.fail_writes_after = 0; }},
        {"the commit fails", [] { tessel::platform_faults.fail_syncs = true; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tessel::platform_reset_faults();
        tessel::exit_status = 0;
        tessel::spool_begin(name.c_str(), kIdentity);
        ASSERT_EQ(tessel::spool_open_write(), 1);
        // Set after the volume has been opened, so the failure falls on the record or the end and
        // not on the header.
        c.fault();
        ::testing::internal::CaptureStderr();
        // Both faults must give 0. In the second case the bytes may have been written, but a
        // volume that is not committed does not count as finished.
        EXPECT_EQ(write_all({"abc"}), 0);
        EXPECT_EQ(::testing::internal::GetCapturedStderr().substr(0, name.size() + 2), name + ": ");
        EXPECT_EQ(tessel::exit_status, 255);
    }
}

// The origin block of the filler, built here byte by byte: "FROM", device,
// inode, size (8 bytes each), update counter (4), name length (2), the name
// and the FNV-1a 32 of all of that.
std::string origin_bytes(const tessel::SpoolOrigin& o) {
    std::string b = "FROM";
    auto be = [&b](std::uint64_t v, int bytes) {
        // High byte first: 0x0102 in two bytes gives 01 02.
        for (int i = bytes - 1; i >= 0; --i) b += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    be(o.device, 8);
    be(o.inode, 8);
    be(o.size, 8);
    be(o.update_counter, 4);
    // Offset 32 within the block. The name follows at 34, which is byte 44 of the volume because
    // the block starts at 10.
    be(o.name.size(), 2);
    b += o.name;
    std::uint32_t h = 2166136261u;
    // unsigned char matters: as a signed char, a byte such as A1 from the update counter would be
    // widened with ones and give another checksum. The multiplication wraps at 32 bits, as the
    // hash requires.
    for (unsigned char c : b) h = (h ^ c) * 16777619u;
    be(h, 4);
    return b;
}

tessel::SpoolOrigin sample_origin() {
    tessel::SpoolOrigin o;
    o.name = "/data/ledger/cust.dat";
    // The numbers below have different bytes throughout, so swapped fields or a wrong byte order
    // change the block.
    o.device = 0x0102030405060708ull;
    o.inode = 0x1112131415161718ull;
    o.size = 0x0000000123456789ull;
    o.update_counter = 0xA1B2C3D4u;
    return o;
}

// Every volume carries the file it was made from in the filler after byte
// 10; bytes 0-9 are as before and the stream still starts at 8192.
TEST_F(Spool, every_volume_records_its_origin_in_the_filler_and_the_reader_takes_it_back) {
    tessel::spool_set_max_volume(16384);   // one unit of stream per volume
    const tessel::SpoolOrigin origin = sample_origin();
    const std::vector<std::string> records = {record(5000, 1), record(5000, 2)};
    const auto wrote = converse(
        [&] {
            tessel::spool_begin(name.c_str(), kIdentity);
            // Set between begin and open, so that the header of volume 1 can already carry it.
            tessel::spool_set_origin(origin);
            return tessel::spool_open_write() == 1 && write_all(records) == 1 ? 0 : 100;
        },
        {{"#1, mount next volume\n" + kContinue, move_away(1), "y"}});
    ASSERT_EQ(wrote.failure, "");
    ASSERT_EQ(wrote.status, 0) << wrote.err;

    const std::string from = origin_bytes(origin);
    for (const std::string& path : {name + ".1", name}) {
        const std::string v = read_file(path);
        ASSERT_GE(v.size(), 8192u);
        // The last volume stays under the plain name, so name itself is volume 2 and name.1 is
        // volume 1.
        std::string want = header(path == name ? 2 : 1, kIdentity);
        want.replace(10, from.size(), from);
        EXPECT_EQ(first_difference(v.substr(0, 8192), want), "same") << path;
        EXPECT_EQ(v.substr(10, 4), "FROM");
        EXPECT_EQ(v.substr(44, origin.name.size()), origin.name);
    }

    std::uint32_t identity = 0;
    int volume = 0;
    tessel::SpoolOrigin peeked;
    // Looks at whichever volume lies under the name, here the second, and reports its number
    // without asking for volume 1.
    ASSERT_EQ(tessel::spool_peek(name.c_str(), &identity, &volume, &peeked), 1);
    EXPECT_EQ(identity, kIdentity);
    EXPECT_EQ(volume, 2);
    EXPECT_TRUE(peeked == origin) << peeked.name;

    std::filesystem::rename(name, name + ".2");
    std::filesystem::rename(name + ".1", name);
    const auto read = converse(
        [&] {
            tessel::spool_begin(name.c_str(), kIdentity);
            tessel::spool_start_reading();
            if (tessel::spool_open_read() == 0 || !(tessel::spool_volume_origin() == origin)) return 100;
            int last = 1;
            return read_all(5000, &last) == records && last == 0 ? 0 : 101;
        },
        {{"mount volume 2\n" + kContinue, [this] { std::filesystem::rename(name + ".2", name); }, "y"}});
    ASSERT_EQ(read.failure, "");
    EXPECT_EQ(read.status, 0) << read.err;
}

// Origin bytes that do not add up are no origin, and an older volume with
// zeros there has none; either way the volume itself still reads.
TEST_F(Spool, a_volume_without_a_sound_origin_reads_but_names_no_file) {
    const tessel::SpoolOrigin origin = sample_origin();
    const std::string from = origin_bytes(origin);
    struct Case {
        const char* what;
        std::size_t at;   // byte of the origin block changed (from offset 10)
        char to;
    } cases[] = {
        {"a byte of the name", 34 + 3, 'X'},
        {"a byte of the inode", 12, '\x55'},
        {"the name length beyond the block", 32, '\x7F'},
        {"the mark letters", 0, 'f'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string v = header(1, kIdentity);
        v.replace(10, from.size(), from);
        // at counts from the start of the origin block. Setting byte 32 to 7F turns the name
        // length 21 into 0x7F15, or 32533, more than the whole header holds.
        v[10 + c.at] = c.to;
        write_file(name, v + stream_of({"abc"}));
        tessel::spool_begin(name.c_str(), kIdentity);
        tessel::spool_start_reading();
        ASSERT_EQ(tessel::spool_open_read(), 1);
        // An empty name is how a missing or damaged origin is told; the open before it and the
        // record read after it still succeed.
        EXPECT_EQ(tessel::spool_volume_origin().name, "");
        std::uint8_t buffer[16];
        EXPECT_EQ(tessel::spool_read_record(buffer, sizeof buffer), 3);
        tessel::spool_close();
    }
    write_file(name, header(1, kIdentity) + stream_of({"abc"}));   // as older spools were written
    std::uint32_t identity = 0;
    int volume = 0;
    // Starts out filled, so an empty name afterwards shows that spool_peek cleared it.
    tessel::SpoolOrigin peeked = origin;
    ASSERT_EQ(tessel::spool_peek(name.c_str(), &identity, &volume, &peeked), 1);
    EXPECT_EQ(peeked.name, "");
}

// A medium that holds a volume of a spool whose file is being filled from it
// is not written over, whatever the volume's number; a spool whose second
// pass never began (mark "spooled") or ended (no mark) is.
TEST_F(Spool, writing_refuses_a_volume_of_a_spool_that_a_file_is_being_filled_from) {
    const std::string file = dir.file("ledger.dat");
    tessel::SpoolOrigin origin = sample_origin();
    // The volume names its file by absolute path, and the writer has to find that file's mark from
    // the volume alone.
    origin.name = tessel::spool_absolute(file);
    std::string pending = header(3, kIdentity);
    const std::string from = origin_bytes(origin);
    pending.replace(10, from.size(), from);
    pending += std::string(8192, 'r');

    tessel::SpoolMark mark;
    mark.file = origin.name;
    mark.spool = tessel::spool_absolute(name);
    mark.identity = kIdentity;
    mark.source = origin;
    struct Case {
        const char* what;
        int mark;   // -1 none, 0 spooled, 1 filling
        std::uint32_t identity;
        int opened;
    } cases[] = {
        {"being filled", 1, kIdentity, 0},
        {"being filled from another spool", 1, kIdentity + 1, 1},
        {"spooled, second pass not begun", 0, kIdentity, 1},
        {"no mark", -1, kIdentity, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tessel::exit_status = 0;
        // Clears the mark of the case before; without this the last case would still find one.
        std::filesystem::remove(tessel::spool_mark_name(file.c_str()));
        mark.filling = c.mark == 1;
        mark.identity = c.identity;
        if (c.mark >= 0) {
            ASSERT_TRUE(tessel::spool_mark_write(file.c_str(), mark));
        }
        // Written anew for each case, because a successful open replaces the volume.
        write_file(name, pending);
        // A third identity, so a refusal cannot come from the check for volumes of the spool being
        // written.
        tessel::spool_begin(name.c_str(), kIdentity + 7);
        ::testing::internal::CaptureStderr();
        // Refused only if the mark says filling and its identity equals the volume's. A mark for
        // another spool, as in the second case, does not protect this volume.
        EXPECT_EQ(tessel::spool_open_write(), c.opened);
        const std::string err = ::testing::internal::GetCapturedStderr();
        tessel::spool_close();
        if (c.opened == 0) {
            EXPECT_EQ(err, name + ": that volume belongs to the spool that " + origin.name +
                               " is being filled from; it is not written over.  Finish that file first: "
                               "tessu -rebuild -r -s " + mark.spool + " " + origin.name + "\n");
            EXPECT_TRUE(read_file(name) == pending);
        } else {
            EXPECT_EQ(err, "");
            EXPECT_EQ(read_file(name).substr(0, 10), header(1, kIdentity + 7).substr(0, 10));
        }
    }
}

// The mark is a text with a checksum: read back as written, and a mark that
// was changed or cut short is no mark.
TEST_F(Spool, a_spool_mark_reads_back_only_whole) {
    const std::string file = dir.file("ledger.dat");
    tessel::SpoolMark mark;
    mark.filling = true;
    mark.file = tessel::spool_absolute(file);
    mark.spool = "/media/tape/spool";
    mark.identity = 0x0000BEEF;
    mark.source = sample_origin();
    // The source line in the text holds four numbers and no name, so the name must equal the file
    // line for the comparison after reading to hold.
    mark.source.name = mark.file;
    ASSERT_TRUE(tessel::spool_mark_write(file.c_str(), mark));
    const std::string path = tessel::spool_mark_name(file.c_str());
    EXPECT_EQ(path, file + ".spooling");
    // No file with the extra suffix may be left beside the finished mark.
    EXPECT_FALSE(std::filesystem::exists(path + ".new"));
    const std::string text = read_file(path);
    const std::string body = "tessu spool mark 1\nstate filling\nfile " + mark.file +
                             "\nspool /media/tape/spool\nidentity 0000beef\nsource 72623859790382856 "
                             "1230066625199609624 4886718345 2712847316\n";
    ASSERT_EQ(text.substr(0, body.size()), body);
    // The checksum covers all the text before the "end" line, including the last line feed.
    std::uint32_t h = 2166136261u;
    for (unsigned char ch : body) h = (h ^ ch) * 16777619u;
    char end[32];
    std::snprintf(end, sizeof end, "end %08x\n", static_cast<unsigned>(h));
    EXPECT_EQ(text.substr(body.size()), end);

    tessel::SpoolMark back;
    ASSERT_EQ(tessel::spool_mark_read(file.c_str(), back), 1);
    EXPECT_TRUE(back.filling);
    EXPECT_EQ(back.spool, mark.spool);
    EXPECT_EQ(back.identity, mark.identity);
    EXPECT_TRUE(back.source == mark.source);

    // The first text loses its line feed and four checksum digits, the second has a wrong first
    // word. The third swaps one state word for another of seven letters, so it stays well formed
    // and the checksum alone gives it away.
    for (const std::string& changed : {text.substr(0, text.size() - 5), "state" + text.substr(5),
                                       std::string(text).replace(text.find("filling"), 7, "spooled")}) {
        write_file(path, changed);
        EXPECT_EQ(tessel::spool_mark_read(file.c_str(), back), 0);
    }
    ASSERT_TRUE(tessel::spool_mark_remove(file.c_str()));
    // A missing mark gives -1, a damaged one 0, so a caller can tell the two apart.
    EXPECT_EQ(tessel::spool_mark_read(file.c_str(), back), -1);
}

}  // namespace
