// Open and close: what they change in the file, and the checks that detect
// damage.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "engine/file/file_fixture.h"
#include "engine/format/engine_switches.h"
#include "engine/format/header.h"
#include "engine/format/header_bracket.h"
#include "engine/format/segments.h"
#include "engine/indexed_file.h"
#include "platform/os_file.h"

namespace tessel {
namespace {

using namespace tessel::testing;

// Tests make a small file, damage or inspect its bytes with the fixture helpers, and open it
// again. Where a test expects a failure it compares both ix_errno and, for a broken file, the code
// that tells which check failed.
class OpenTest : public ::testing::Test {
protected:
    testing_support::TempDir dir;
    std::string name = dir.file("cust.dat");
    std::string tix = dir.file("cust.tix");

    // By default the data file has two nodes of 512 bytes, records of 50 bytes and one key of 8
    // bytes at offset 0. ix_force is cleared here, so a loop that sets it for one version starts
    // the next with the normal checks.
    void make(int version, const char* physical = "1,2,1,0,0") {
        ix_version = static_cast<std::int16_t>(version);
        ASSERT_EQ(ix_make(name.c_str(), nullptr, physical, "50,0,1", "1,0,8,0", nullptr), 1) << ix_errno;
        ix_version = 4;
        ix_force = 0;
    }
    // Opens, expecting failure; returns ix_errno (and the broken code in *code).
    int open_fails(int mode, int* code = nullptr) {
        FCB* f = ix_open(name.c_str(), mode);
        // A successful open counts as error 0 and is closed at once; *code then keeps its old
        // value. With OM_IO such an open still raises the update counter in the file.
        if (f) {
            ix_close(f);
            return 0;
        }
        if (code) *code = ix_broken_code;
        return ix_errno;
    }
    void open_and_close(int mode) {
        FCB* f = ix_open(name.c_str(), mode);
        ASSERT_NE(f, nullptr) << ix_errno << "/" << ix_broken_code;
        EXPECT_EQ(ix_close(f), 1);
    }
};

// Readers are not counted in the file, so its bytes must be the same after the close, counters
// included.
TEST_F(OpenTest, InputOpenChangesNothing) {
    for (int version : {2, 3, 4}) {
        make(version);
        const Bytes before = file_bytes(name);
        open_and_close(OM_INPUT);
        open_and_close(OM_INPUT | OM_DENY_WRITE);
        EXPECT_EQ(file_bytes(name), before) << version;
    }
}

TEST_F(OpenTest, WriterRaisesUserAndUpdateCountsCloseLowersUserCount) {
    // The offsets of the two counters differ with the version, and version 2 stores them
    // little-endian.
    struct Where { int version; std::size_t update, user; bool little; };
    for (const Where& w : {Where{4, 64, 78, false}, Where{3, 52, 66, false}, Where{2, 120, 126, true}}) {
        make(w.version);
        FCB* f = ix_open(name.c_str(), OM_IO);
        ASSERT_NE(f, nullptr) << w.version;
        Bytes open_bytes = file_bytes(name);
        if (w.little) {
            EXPECT_EQ(slice(open_bytes, w.update, 4), (Bytes{1, 0, 0, 0})) << w.version;
            EXPECT_EQ(slice(open_bytes, w.user, 2), (Bytes{1, 0})) << w.version;
        } else {
            EXPECT_EQ(slice(open_bytes, w.update, 4), (Bytes{0, 0, 0, 1})) << w.version;
            EXPECT_EQ(slice(open_bytes, w.user, 2), (Bytes{0, 1})) << w.version;
        }
        // A second writer in the same process counts too.
        FCB* g = ix_open(name.c_str(), OM_IO);
        ASSERT_NE(g, nullptr);
        // The low byte of the 16-bit user count comes first in version 2 and second in the others.
        EXPECT_EQ(file_bytes(name)[w.little ? w.user : w.user + 1], 2);
        ix_close(g);
        ix_close(f);
        Bytes closed = file_bytes(name);
        EXPECT_EQ(slice(closed, w.user, 2), (Bytes{0, 0})) << w.version;
        // Two writer opens raised the update counter to 2; the closes lower the user count but
        // leave this counter alone.
        EXPECT_EQ(closed[w.little ? w.update : w.update + 3], 2) << w.version;
    }
}

TEST_F(OpenTest, WriterStampsEverySegmentOnClose) {
    make(4);
    open_and_close(OM_IO);
    // The stamp of a segment is a copy of the update counter, kept at offset 12 of its header. One
    // writer open made the counter 1, and the close copied it here.
    EXPECT_EQ(slice(file_bytes(tix), 12, 4), (Bytes{0, 0, 0, 1}));
    EXPECT_EQ(slice(file_bytes(name), 64, 4), (Bytes{0, 0, 0, 1}));
    open_and_close(OM_INPUT);   // a reader checks the stamp and leaves it
    EXPECT_EQ(slice(file_bytes(tix), 12, 4), (Bytes{0, 0, 0, 1}));
}

// A writer's close must stamp its segments before the header that shows no
// writers becomes visible: an open in between compares the segment stamps
// with the update counter and would find the file broken (code 90).
TEST_F(OpenTest, OpensBetweenOtherProcessesClosesSeeASoundFile) {
    make(4);
    // Several segments of each kind make every close and open long enough
    // for the processes to meet inside them.
    FCB* maker = ix_open(name.c_str(), OM_IO);
    ASSERT_NE(maker, nullptr);
    // New segments are made inside the header bracket: lock_header starts it, op.changed says that
    // there is something to write, and write_header puts the new segment counts into the file for
    // other processes to find.
    ASSERT_EQ(lock_header(maker, HDR_UPDATE), 1);
    for (int n = 0; n < 6; ++n) {
        ASSERT_EQ(seg_create(*maker, SEG_DATA), 1);
        ASSERT_EQ(seg_create(*maker, SEG_INDEX), 1);
    }
    op.changed = true;
    ASSERT_EQ(write_header(), 1);
    ASSERT_EQ(ix_close(maker), 1);
    constexpr int kRounds = 300;
    pid_t writers[2];
    for (pid_t& pid : writers) {
        pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child leaves through _exit, so it neither runs the destructors of the test's
        // objects, the temporary directory among them, nor goes on with the other tests.
        if (pid == 0) {
            for (int i = 0; i < kRounds; ++i) {
                FCB* f = ix_open(name.c_str(), OM_IO);
                // The exit status tells the parent what went wrong: broken code 90 gives 190,
                // another open error 1, a failed close 2. The remainder keeps the sum below 256,
                // all that an exit status can carry.
                if (f == nullptr) ::_exit(ix_errno == IX_BROKEN ? 100 + ix_broken_code % 100 : 1);
                if (ix_close(f) != 1) ::_exit(2);
            }
            ::_exit(0);
        }
    }
    int reads = 0, failures = 0, first_error = 0, first_code = 0;
    int running = 2, statuses[2] = {-1, -1};
    // The parent keeps opening as a reader for as long as a writer runs. Failures are counted and
    // just the first is kept, since an assertion here would end the test with the children still
    // running.
    while (running > 0) {
        FCB* f = ix_open(name.c_str(), OM_INPUT);
        ++reads;
        if (f == nullptr) {
            if (failures++ == 0) {
                first_error = ix_errno;
                first_code = ix_broken_code;
            }
        } else {
            ix_close(f);
        }
        for (int w = 0; w < 2; ++w) {
            int status = 0;
            // WNOHANG makes this a poll, so the reads go on between checks. A status of -1 means
            // not yet collected, which keeps a finished child from being waited for twice; 255
            // stands for a child ended by a signal.
            if (statuses[w] < 0 && ::waitpid(writers[w], &status, WNOHANG) == writers[w]) {
                statuses[w] = WIFEXITED(status) ? WEXITSTATUS(status) : 255;
                --running;
            }
        }
    }
    EXPECT_EQ(failures, 0) << "of " << reads << " opens; first " << first_error << "/" << first_code;
    EXPECT_EQ(statuses[0], 0);
    EXPECT_EQ(statuses[1], 0);
    // With both writers gone the user count is 0, so this open does compare the stamps.
    open_and_close(OM_INPUT);
}

TEST_F(OpenTest, DataFileLongerThanItsRecordedEnd) {
    for (int version : {3, 4}) {
        make(version);
        // The file has 1536 bytes while its header records 1024. A writer is refused with code 1,
        // a reader gets in, and ix_force lets a writer in as well.
        append(name, Bytes(512, 0));
        int code = 0;
        EXPECT_EQ(open_fails(OM_IO, &code), IX_BROKEN) << version;
        EXPECT_EQ(code, 1);
        EXPECT_EQ(open_fails(OM_INPUT), 0) << version;
        ix_force = 1;
        EXPECT_EQ(open_fails(OM_IO), 0) << version;
    }
}

TEST_F(OpenTest, IndexSegmentLongerThanItsRecordedEnd) {
    make(4);
    // The same check covers the index: its recorded end is in its own segment header, not in the
    // data file.
    append(tix, Bytes(512, 0));
    int code = 0;
    EXPECT_EQ(open_fails(OM_IO, &code), IX_BROKEN);
    EXPECT_EQ(code, 1);
}

TEST_F(OpenTest, BytesBeyondTheAppendPosition) {
    make(4, "1,4,1,0,0");                      // 2048 bytes, data from 512
    // The address is 0x240 = 576 in segment 0. The rest of the file is zero, as a writer's open
    // expects behind the append position.
    patch(name, 24, {0, 0, 2, 0x40, 0, 0});   // append position (576, 0)
    open_and_close(OM_IO);                     // clean after the last record
    // This puts the 7 at 578, beyond the append position, where it looks like data that the header
    // does not know of.
    patch(name, 577, {0, 7});
    int code = 0;
    EXPECT_EQ(open_fails(OM_IO, &code), IX_BROKEN);
    EXPECT_EQ(code, 2);
    EXPECT_EQ(open_fails(OM_INPUT), 0);
    // The stray byte is removed first, so that the append position is the one thing wrong in the
    // next two cases. 0x801 is 2049, one past the end of the 2048-byte file.
    patch(name, 577, {0, 0});
    patch(name, 24, {0, 0, 8, 1, 0, 0});      // append position beyond the data end
    EXPECT_EQ(open_fails(OM_IO, &code), IX_BROKEN);
    EXPECT_EQ(code, 2);
    patch(name, 24, {0, 0, 2, 0, 0, 1});      // in a segment that does not exist
    EXPECT_EQ(open_fails(OM_IO, &code), IX_BROKEN);
    EXPECT_EQ(code, 2);
}

TEST_F(OpenTest, SegmentStampMismatch) {
    make(4);
    // The update counter of the new file is 0, so a stamp of 5 cannot belong to it.
    patch(tix, 12, {0, 0, 0, 5});
    int code = 0;
    EXPECT_EQ(open_fails(OM_INPUT, &code), IX_BROKEN);
    EXPECT_EQ(code, 90);
    ix_force = 1;   // the damage-tolerant open does not lift this check
    EXPECT_EQ(open_fails(OM_INPUT, &code), IX_BROKEN);
    EXPECT_EQ(code, 90);
    // Offset 78 is the user count. Segments get their stamps when a writer closes, so during its
    // work a difference is normal and must not count as damage.
    patch(name, 78, {0, 1});   // a writer holds the file: no stamp comparison
    EXPECT_EQ(open_fails(OM_INPUT), 0);
}

TEST_F(OpenTest, DataSegmentStampMismatchAndHeaderMismatch) {
    make(4);
    patch(name, 98, {0, 1});   // data segment 1
    Bytes block(512);
    // The stamp 9 differs from the update counter 0. Data segments report this as code 89, index
    // segments as 90.
    encode_segment_header(block.data(), SEG_DATA, 4, 1, 512, 9);
    write_bytes(dir.file("cust.d01"), block);
    int code = 0;
    EXPECT_EQ(open_fails(OM_INPUT, &code), IX_BROKEN);
    EXPECT_EQ(code, 89);
    // The stamp is 0 again, so the number alone is wrong: the file named for segment 1 says that
    // it is segment 2. A segment that is not the expected one gives IX_BADTYPE, not a broken code.
    encode_segment_header(block.data(), SEG_DATA, 4, 2, 512, 0);   // wrong number
    write_bytes(dir.file("cust.d01"), block);
    EXPECT_EQ(open_fails(OM_INPUT), IX_BADTYPE);
    encode_segment_header(block.data(), SEG_INDEX, 4, 1, 512, 0);  // wrong kind
    write_bytes(dir.file("cust.d01"), block);
    EXPECT_EQ(open_fails(OM_INPUT), IX_BADTYPE);
    // 100 bytes are less than the one block a segment header takes.
    write_bytes(dir.file("cust.d01"), Bytes(100, 0));               // short
    EXPECT_EQ(open_fails(OM_INPUT), IX_BADTYPE);
}

TEST_F(OpenTest, MissingIndexSegmentIsReportedUnderItsOwnName) {
    make(4);
    std::remove(tix.c_str());
    EXPECT_EQ(open_fails(OM_INPUT), IX_NOFILE);
    // The data file is there, so the error must name the index file, or the user would look for
    // the wrong one.
    EXPECT_EQ(std::string(ix_errname), tix);
    // A second attempt must give the same answer, whatever the first failed open went through
    // before it stopped.
    EXPECT_EQ(open_fails(OM_INPUT), IX_NOFILE);
}

TEST_F(OpenTest, DataOnlyOpenSkipsTheIndex) {
    make(4);
    std::remove(tix.c_str());
    // The switch is a global that ix_open reads, so it is set for this one call and cleared before
    // an assertion can leave the test.
    ix_data_only = 1;
    FCB* f = ix_open(name.c_str(), OM_INPUT);
    ix_data_only = 0;
    ASSERT_NE(f, nullptr) << ix_errno;
    char text[256];
    ASSERT_EQ(ix_info(f, -7, text), 1);
    // The index counts as 0 segments because it was not opened.
    EXPECT_STREQ(text, "00001,00000");
    ix_close(f);
}

TEST_F(OpenTest, NoSuchFileAndDirectory) {
    EXPECT_EQ(open_fails(OM_INPUT), IX_NOFILE);
    EXPECT_EQ(std::string(ix_errname), name);
    // A directory and a device do exist, so the error is the wrong type and not a missing file.
    EXPECT_EQ(ix_open(dir.path().c_str(), OM_INPUT), nullptr);
    EXPECT_EQ(ix_errno, IX_BADTYPE);
    EXPECT_EQ(ix_open("/dev/null", OM_INPUT), nullptr);
    EXPECT_EQ(ix_errno, IX_BADTYPE);
}

// Damaged headers: each names what it breaks and the error open reports.
TEST_F(OpenTest, DamagedHeaders) {
    // bytes are written at offset over a new file of the given version, in the byte order of that
    // version. want_code matters just for IX_BROKEN and is 0 otherwise.
    struct Damage {
        const char* what;
        int version;
        std::size_t offset;
        Bytes bytes;
        int want_errno;
        int want_code;
    };
    // Bad fixed fields give IX_BADTYPE, bad key descriptors code 8, a bad collating table offset
    // code 9. Some numbers: 45 + 8 = 53 and 48 + 8 = 56 pass the 50-byte record. 120 is a legal
    // key count, but that many descriptors do not fit in 1024 bytes. 0xFFFFFFF8 plus the 256 bytes
    // of a table wraps to 248 in 32 bits, so a careless sum would seem to lie inside the file.
    const Damage cases[] = {
        {"version 1", 4, 4, {0, 1}, IX_BADTYPE, 0},
        {"version 5", 4, 4, {0, 5}, IX_BADTYPE, 0},
        {"byte 4 not zero", 4, 4, {7, 4}, IX_BADTYPE, 0},
        {"v3 with the v4 magic", 3, 0, {0x10, 0x12, 0x14, 0x19}, IX_BADTYPE, 0},
        {"random magic", 4, 0, {0xDE, 0xAD, 0xBE, 0xEF}, IX_BADTYPE, 0},
        {"three blocks per node", 4, 7, {3}, IX_BADTYPE, 0},
        {"no keys", 4, 120, {0}, IX_BADTYPE, 0},
        {"121 keys", 4, 120, {121}, IX_BADTYPE, 0},
        {"255 keys, descriptors beyond the file", 4, 120, {120}, IX_BROKEN, 8},
        {"maximum record 0", 4, 116, {0, 0}, IX_BADTYPE, 0},
        {"minimum above maximum", 3, 98, {0, 60}, IX_BADTYPE, 0},
        {"key length above the maximum", 4, 123, {251}, IX_BADTYPE, 0},
        {"17 key segments", 4, 167, {17}, IX_BROKEN, 8},
        {"7 key segments in v3", 3, 165, {7}, IX_BROKEN, 8},
        {"key segment past the record", 4, 172, {0, 45}, IX_BROKEN, 8},
        {"key length not the sum", 4, 169, {9}, IX_BROKEN, 8},
        {"collating table beyond the file", 4, 68, {0, 0, 0x40, 0}, IX_BROKEN, 9},
        {"collating offset near 4 GB", 3, 56, {0xFF, 0xFF, 0xFF, 0xF8}, IX_BROKEN, 9},
        {"v2 with 16 keys", 2, 243, {16}, IX_BADTYPE, 0},
        {"v2 key past the record", 2, 198, {48, 0}, IX_BROKEN, 8},
        {"v2 key of 300 bytes", 2, 168, {0x2C, 1}, IX_BROKEN, 8},
    };
    for (const Damage& c : cases) {
        // Each case starts from a new file, so damages do not add up.
        make(c.version);
        patch(name, c.offset, c.bytes);
        int code = 0;
        EXPECT_EQ(open_fails(OM_INPUT, &code), c.want_errno) << c.what;
        if (c.want_errno == IX_BROKEN) {
            EXPECT_EQ(code, c.want_code) << c.what;
        }
    }
    make(4);
    write_bytes(name, Bytes(100, 0x41));
    EXPECT_EQ(open_fails(OM_INPUT), IX_BADTYPE) << "shorter than a block";
    write_bytes(name, Bytes(512, 0xFF));
    EXPECT_EQ(open_fails(OM_INPUT), IX_BADTYPE) << "random bytes";
}

TEST_F(OpenTest, BrokenCodeRecordedByAWriterStopsLaterWriters) {
    make(3);
    FCB* f = ix_open(name.c_str(), OM_IO);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(lock_header(f, HDR_UPDATE), 1);
    // Code 20 goes into the file at offset 76 while this writer holds the header. It is there that
    // later opens find it, even after the writer has closed.
    ix_broken(20);
    release_header();
    EXPECT_EQ(ix_errno, IX_BROKEN);
    EXPECT_EQ(slice(file_bytes(name), 76, 2), (Bytes{0, 20}));
    ix_close(f);
    int code = 0;
    EXPECT_EQ(open_fails(OM_IO, &code), IX_BROKEN);
    EXPECT_EQ(code, 20);
    EXPECT_EQ(open_fails(OM_INPUT), 0);   // readers may still look at it
    // ix_force lifts a recorded code as it does a wrong length, which gives a writer access to a
    // file marked broken.
    ix_force = 1;
    EXPECT_EQ(open_fails(OM_IO), 0);
}

TEST_F(OpenTest, HeaderBracketRereadsAnotherWritersChanges) {
    make(4);
    // The reader opens first, so the header it holds in memory is older than each change below.
    FCB* reader = ix_open(name.c_str(), OM_INPUT);
    FCB* writer = ix_open(name.c_str(), OM_IO);
    ASSERT_NE(reader, nullptr);
    ASSERT_NE(writer, nullptr);
    ASSERT_EQ(lock_header(writer, HDR_UPDATE), 1);
    writer->hdr.record_count = 7;
    writer->hdr.key_table_changes = 1;
    op.changed = true;
    ASSERT_EQ(write_header(), 1);
    // The header image written above ends at 116, before the key descriptors. The root and height
    // are therefore put in the file by hand, to go with the raised key_table_changes.
    patch(name, 160, {0, 0, 4, 0, 0, 0, 2});   // root (1024, 0), height 2 of key 0
    ASSERT_EQ(lock_header(reader, HDR_NEXT), 1);
    EXPECT_EQ(reader->hdr.record_count, 7u);
    // The writer's open made the counter 1 and its write_header 2.
    EXPECT_EQ(reader->hdr.update_counter, 2u);
    EXPECT_EQ(reader->keys[0].root, (FileAddress{1024, 0}));
    EXPECT_EQ(reader->keys[0].height, 2);
    release_header();
    ix_close(writer);
    ix_close(reader);
}

TEST_F(OpenTest, HeaderBracketFindsSegmentsAnotherWriterCreated) {
    make(4);
    FCB* reader = ix_open(name.c_str(), OM_INPUT);
    FCB* writer = ix_open(name.c_str(), OM_IO);
    ASSERT_NE(reader, nullptr);
    ASSERT_NE(writer, nullptr);
    ASSERT_EQ(lock_header(writer, HDR_UPDATE), 1);
    ASSERT_EQ(seg_create(*writer, SEG_DATA), 1);
    ASSERT_EQ(seg_create(*writer, SEG_INDEX), 1);
    op.changed = true;
    ASSERT_EQ(write_header(), 1);
    EXPECT_EQ(slice(file_bytes(name), 98, 4), (Bytes{0, 1, 0, 1}));
    // A new segment is one block holding just its header: segment number 1, end 512, stamp 0.
    EXPECT_EQ(slice(file_bytes(dir.file("cust.d01")), 0, 16),
              (Bytes{0x10, 0x12, 0x14, 0x17, 0, 4, 0, 1, 0, 0, 2, 0, 0, 0, 0, 0}));
    // Taking and releasing the header is enough for the reader to find the new segments; it need
    // not open the file again.
    ASSERT_EQ(lock_header(reader, HDR_NEXT), 1);
    release_header();
    char text[256];
    ASSERT_EQ(ix_info(reader, -7, text), 1);
    EXPECT_STREQ(text, "00002,00002");
    ASSERT_EQ(lock_header(writer, HDR_UPDATE), 1);
    // The end of data segment 1 is kept in that segment's own header at offset 8, but the end of
    // segment 0 in the main header at 106. Both must reach the file, which the two slices below
    // check.
    ASSERT_EQ(seg_set_end(*writer, SEG_DATA, FileAddress{1024, 1}), 1);
    ASSERT_EQ(seg_set_end(*writer, SEG_DATA, FileAddress{2048, 0}), 1);
    op.changed = true;
    ASSERT_EQ(write_header(), 1);
    EXPECT_EQ(slice(file_bytes(dir.file("cust.d01")), 8, 4), (Bytes{0, 0, 4, 0}));
    EXPECT_EQ(slice(file_bytes(name), 106, 4), (Bytes{0, 0, 8, 0}));
    ix_close(writer);
    ix_close(reader);
    // Closed by its last writer: every stamp equals the update counter.
    const Bytes header = file_bytes(name);
    for (const char* seg : {"cust.d01", "cust.tix", "cust.t01"})
        EXPECT_EQ(slice(file_bytes(dir.file(seg)), 12, 4), slice(header, 64, 4)) << seg;
}

}  // namespace
}  // namespace tessel

namespace tessel {
namespace {

TEST_F(OpenTest, HeaderWriteCountsOnlyChangesAndBulkSkipsIdleWrites) {
    make(4);
    FCB* f = ix_open(name.c_str(), OM_IO | OM_EXCLUSIVE | OM_BULK);
    ASSERT_NE(f, nullptr) << ix_errno;
    // The open itself counted once, in bulk mode too.
    EXPECT_EQ(f->hdr.update_counter, 1u);
    // Nothing changed in bulk mode: no write at all.
    patch(name, 52, {0, 0, 0, 9});   // would be overwritten by a header write
    // op.changed stays unset in this bracket, so write_header has nothing to do, and the 9 planted
    // in the record count survives.
    ASSERT_EQ(lock_header(f, HDR_UPDATE), 1);
    ASSERT_EQ(write_header(), 1);
    EXPECT_EQ(slice(file_bytes(name), 52, 4), (Bytes{0, 0, 0, 9}));
    // A change raises the counter by one and writes the image.
    // (The file is held in memory until it is closed: the write is seen in
    // the write log, its bytes on disk after the close.)
    ASSERT_EQ(lock_header(f, HDR_UPDATE), 1);
    f->hdr.record_count = 3;
    op.changed = true;
    // The log is emptied right before the write, so the one entry expected below can come from
    // write_header alone.
    platform_reset_faults();
    platform_faults.record_writes = true;
    ASSERT_EQ(write_header(), 1);
    ASSERT_EQ(platform_faults.write_log.size(), 1u);
    EXPECT_EQ(platform_faults.write_log[0].offset, 0);
    // One write from offset 0 holds the whole image of 116 bytes; key descriptors are not part of
    // it.
    EXPECT_EQ(platform_faults.write_log[0].size, 116u);
    platform_reset_faults();
    ix_close(f);
    Bytes header = file_bytes(name);
    EXPECT_EQ(slice(header, 52, 4), (Bytes{0, 0, 0, 3}));
    // The open made 1 and the changed header 2. The record count above went from the planted 9 to
    // 3, so the image did reach the disk.
    EXPECT_EQ(slice(header, 64, 4), (Bytes{0, 0, 0, 2}));   // close does not count
    EXPECT_EQ(header[91], 0);
    EXPECT_EQ(slice(header, 78, 2), (Bytes{0, 0}));
}

}  // namespace
}  // namespace tessel
