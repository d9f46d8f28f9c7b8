#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "engine/storage/errors.h"
#include "engine/storage/fcb.h"
#include "engine/storage/bio.h"
#include "engine/storage/cache.h"
#include "engine/storage/phys.h"
#include "harness/temp_dir.h"
#include "platform/os_file.h"

using namespace tessel;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

TEST(BlockIo, ReadPastEndIsShortAndBrokenForReadAt) {
    for (int buffers : {32, 0}) {
        SCOPED_TRACE(buffers);
        TempDir dir;   // made here: the child ends with _exit, which removes nothing
        pid_t pid = ::fork();
        if (pid == 0) {
            cache_buffers_wanted = buffers;
            std::string path = dir.file("f.dat");
            write_file(path, std::string(700, 'a'));
            int d = bio_open(path.c_str(), OM_INPUT);
            char buf[1024];
            bool ok = d >= 0 && bio_seek(d, 100) == 100 && bio_read(d, buf, 1024) == 600 &&
                      bio_seek(d, 512) == 512 && bio_read(d, buf, 512) == 188 &&
                      read_at(d, buf, 600, 200) == 0 && ix_errno == IX_BROKEN && ix_broken_code == 9;
            _exit(ok ? 0 : 1);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

// A full device gives "Disk full", any other write failure an input/output
// error; with and without the cache.
TEST(BlockIo, WriteFailuresMapToEngineCodes) {
    struct Case {
        const char* name;
        long full_after;
        long fail_after;
        int want;
    };
    const Case cases[] = {
        {"device full at once", 0, -1, IX_DISKFULL},
        {"device full within the write", 100, -1, IX_DISKFULL},
        {"write error", -1, 0, IX_IO},
    };
    for (int buffers : {32, 0}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << ", buffers " << buffers);
            TempDir dir;   // made here: the child ends with _exit, which removes nothing
            pid_t pid = ::fork();
            if (pid == 0) {
                cache_buffers_wanted = buffers;
                std::string path = dir.file("f.dat");
                int d = bio_open(path.c_str(), OM_OUTPUT);
                platform_faults.full_after_bytes = c.full_after;
                platform_faults.fail_writes_after = c.fail_after;
                std::string block(1024, 'w');
                int rc = write_at(d, block.data(), 512, 1024);
                _exit(d >= 0 && rc == 0 ? ix_errno : 100);
            }
            int status = 0;
            ::waitpid(pid, &status, 0);
            EXPECT_EQ(WEXITSTATUS(status), c.want);
        }
    }
}

TEST(BlockIo, SegmentSizeFromSetting) {
    struct Case {
        std::int64_t configured;
        int node;
        std::uint32_t want;
    };
    const Case cases[] = {
        {1000, 512, 74240},      {100000, 1024, 99328},      {2147482623, 512, 2147482112},
        {0, 512, 2147482623},    {511, 512, 2147482623},     {4294967296LL, 512, 2147482623},
        {-5, 512, 74240},        {74240, 1024, 74240},
    };
    for (const Case& c : cases)
        EXPECT_EQ(seg_size_for(c.configured, c.node), c.want) << c.configured << "/" << c.node;
}

TEST(BlockIo, SegmentDescriptorsByVersion) {
    FCB f;
    f.data_fd = 3;
    f.data_segments = {3, 7};
    f.index_segments = {9};
    f.version = 3;
    EXPECT_EQ(seg_desc(f, SEG_INDEX, 5), 3);
    f.version = 4;
    EXPECT_EQ(seg_desc(f, SEG_DATA, 0), 3);
    EXPECT_EQ(seg_desc(f, SEG_DATA, 1), 7);
    EXPECT_EQ(seg_desc(f, SEG_INDEX, 0), 9);
    EXPECT_EQ(seg_desc(f, SEG_DATA, 2), -1);
    EXPECT_EQ(seg_desc(f, SEG_INDEX, 1), -1);
    char buf[4];
    EXPECT_EQ(read_address(f, SEG_INDEX, FileAddress{512, 4}, buf, 4), 0);
    EXPECT_EQ(ix_errno, IX_BROKEN);
}

// A data segment that bypasses the cache: transfers use the descriptor's own
// position, and blocks cached before are not served stale afterwards.
TEST(BlockIo, BypassingTheCache) {
    TempDir dir;
    std::string path = dir.file("f.dat");
    write_file(path, std::string(1024, 'o'));
    int d = bio_open(path.c_str(), OM_IO);
    ASSERT_GE(d, 0);
    char buf[512];
    ASSERT_EQ(read_at(d, buf, 512, 512), 1);
    ASSERT_NE(cache_get(d, 1, 0, 0), nullptr);
    bio_set_cached(d, 0);
    EXPECT_EQ(cache_get(d, 1, 0, 0), nullptr);
    ASSERT_EQ(write_at(d, std::string(512, 'n').data(), 512, 512), 1);
    platform_reset_faults();
    ASSERT_EQ(read_at(d, buf, 512, 512), 1);
    EXPECT_EQ(std::string(buf, 512), std::string(512, 'n'));
    EXPECT_EQ(platform_faults.reads, 1);
    EXPECT_EQ(bio_close(d), 1);
}

// The windows of a walk serve exactly the bytes of the file: the scan window
// (grown along a forward walk, small again after a jump), and a filled
// window, which serves only reads that lie wholly inside it, gives the rest
// to the usual way (short at the end of the file) and is emptied by a write.
TEST(BlockIo, WindowsServeTheFileBytes) {
    TempDir dir;
    pid_t pid = ::fork();
    if (pid == 0) {
        cache_buffers_wanted = 32;
        const std::string path = dir.file("w.dat");
        std::string content(600 * 1024 + 77, '\0');
        for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131 + i / 4096) & 0xFF);
        write_file(path, content);
        const int d = bio_open(path.c_str(), OM_IO);
        if (d < 0) _exit(2);
        char buf[4096];
        auto same = [&](std::uint32_t at, std::uint32_t n) {
            return read_at(d, buf, at, n) == 1 && content.compare(at, n, buf, n) == 0;
        };
        int bad = 0;
        // A forward walk of uneven steps, then jumps back and far ahead.
        bio_scan_window(d);
        for (std::uint32_t at = 0; at + 700 < content.size(); at += 611) bad += !same(at, 700);
        const std::uint32_t jumps[][2] = {{4096, 512}, {500000, 4000}, {8190, 4}, {300000, 1024}, {307000, 3000}};
        for (const auto& j : jumps) bad += !same(j[0], j[1]);
        bad += read_at(d, buf, static_cast<std::uint32_t>(content.size()) - 10, 20) != 0 || ix_broken_code != 9;
        // A filled window: inside, across its edges, past the file end.
        if (!bio_window_fill(d, 100000, 5000)) _exit(3);
        const std::uint32_t reads[][2] = {{100000, 120}, {104880, 120}, {99990, 20}, {104990, 20}, {50, 100}};
        for (const auto& r : reads) bad += !same(r[0], r[1]) ? 1 : 0;
        if (!bio_window_fill(d, static_cast<std::uint32_t>(content.size()) - 100, 5000)) _exit(4);
        bad += !same(static_cast<std::uint32_t>(content.size()) - 100, 100);
        bad += read_at(d, buf, static_cast<std::uint32_t>(content.size()) - 50, 60) != 0 || ix_broken_code != 9;
        // A write inside the window: the next read shows it.
        if (!bio_window_fill(d, 200000, 5000)) _exit(5);
        bad += !same(200100, 10);
        if (write_at(d, "0123456789", 200100, 10) != 1) _exit(6);
        content.replace(200100, 10, "0123456789");
        bad += !same(200100, 10);
        bio_scan_window(-1);
        bio_close(d);
        _exit(bad);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
