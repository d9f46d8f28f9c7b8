#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "engine/storage/errors.h"
#include "engine/storage/fcb.h"
#include "engine/storage/bio.h"
#include "engine/storage/cache.h"
#include "engine/storage/phys.h"
#include "engine/storage/settings.h"
#include "harness/temp_dir.h"
#include "platform/os_file.h"

using namespace tessel;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// Bytes whose value tells their offset (modulo 251).
std::string pattern(std::size_t n, int shift = 0) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i + shift) % 251);
    return s;
}

void patch_file(const std::string& path, off_t at, const std::string& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

std::string read_n(int d, std::uint32_t offset, std::uint32_t n) {
    std::string s(n, '\0');
    if (!read_at(d, s.data(), offset, n)) return "<failed>";
    return s;
}

}  // namespace

TEST(Cache, BufferCountFromSetting) {
    engine_settings.buffers = 7;
    struct Case {
        int wanted, have;
    };
    for (Case c : {Case{kBuffersFromConfig, 7}, Case{-1, 32}, Case{1000, 254}, Case{0, 0}, Case{5, 5}}) {
        cache_buffers_wanted = c.wanted;
        // Each setting needs a fresh cache: check the arithmetic through a
        // forked child so that this process's cache stays untouched.
        pid_t pid = ::fork();
        if (pid == 0) _exit(cache_init() == 1 && cache_buffer_count() == c.have ? 0 : 1);
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_EQ(WEXITSTATUS(status), 0) << "T_BUFFERS " << c.wanted;
    }
}

// 600 bytes at offset 500: 12 bytes of block 0, block 1 whole, 76 bytes of
// block 2. In multi-user mode only the whole block is loaded into the cache.
TEST(Cache, ReadAcrossThreeBlocks) {
    TempDir dir;
    std::string path = dir.file("f.dat");
    std::string data = pattern(2048);
    write_file(path, data);
    int d = bio_open(path.c_str(), OM_INPUT);
    ASSERT_GE(d, 0);
    platform_reset_faults();
    EXPECT_EQ(read_n(d, 500, 600), data.substr(500, 600));
    EXPECT_EQ(platform_faults.reads, 3);
    EXPECT_EQ(cache_get(d, 0, 0, 0), nullptr);
    EXPECT_NE(cache_get(d, 1, 0, 0), nullptr);
    EXPECT_EQ(cache_get(d, 2, 0, 0), nullptr);
    // Block 1 now comes from the cache.
    platform_reset_faults();
    EXPECT_EQ(read_n(d, 512, 512), data.substr(512, 512));
    EXPECT_EQ(platform_faults.reads, 0);
    bio_close(d);
}

TEST(Cache, NoBuffersGoesStraightToTheFile) {
    cache_buffers_wanted = 0;
    TempDir dir;
    std::string path = dir.file("f.dat");
    write_file(path, pattern(2048));
    int d = bio_open(path.c_str(), OM_IO);
    ASSERT_GE(d, 0);
    EXPECT_EQ(cache_buffer_count(), 0);
    EXPECT_EQ(bio_seek(d, 512), 512);
    char buf[512];
    platform_reset_faults();
    EXPECT_EQ(bio_read(d, buf, 512), 512);
    EXPECT_EQ(std::string(buf, 512), pattern(2048).substr(512, 512));
    EXPECT_EQ(bio_read(d, buf, 512), 512);   // goes on from the position
    EXPECT_EQ(std::string(buf, 512), pattern(2048).substr(1024, 512));
    EXPECT_EQ(platform_faults.reads, 2);
    EXPECT_EQ(bio_read(d, buf, 512), 512);
    EXPECT_EQ(bio_read(d, buf, 512), 0);     // end of file
    EXPECT_EQ(write_at(d, "abc", 0, 3), 1);
    EXPECT_EQ(read_file(path).substr(0, 3), "abc");
    bio_close(d);
}

// Another process changed the file: while the stamp matches, this process
// keeps its blocks; a moved update counter drops them. Block 0 of a shared
// open is never trusted in multi-user mode.
TEST(Cache, MovedUpdateCounterDropsTheFilesBlocks) {
    TempDir dir;
    std::string path = dir.file("f.dat");
    write_file(path, pattern(2048));
    int d = bio_open(path.c_str(), OM_IO);
    ASSERT_GE(d, 0);
    cache_check_stamp(d, 7);
    std::string before0 = read_n(d, 0, 512);
    std::string before1 = read_n(d, 512, 512);

    patch_file(path, 0, "HEADER");
    patch_file(path, 512, "BLOCK1");
    EXPECT_EQ(read_n(d, 0, 6), "HEADER");   // block 0 is read again
    EXPECT_EQ(read_n(d, 512, 6), before1.substr(0, 6));
    cache_check_stamp(d, 7);
    EXPECT_EQ(read_n(d, 512, 6), before1.substr(0, 6));
    cache_check_stamp(d, 8);
    EXPECT_EQ(read_n(d, 512, 6), "BLOCK1");
    EXPECT_EQ(cache_get(d, 1, 0, 0), nullptr);   // partial read did not load it
    // This process's own header write keeps its blocks.
    EXPECT_EQ(read_n(d, 1024, 512), pattern(2048).substr(1024, 512));
    cache_set_stamp(d, 9);
    cache_check_stamp(d, 9);
    EXPECT_NE(cache_get(d, 2, 0, 0), nullptr);
    bio_close(d);
}

// Writes through in multi-user mode: the cached copy and the file agree at
// once, and a read-back comes from the cache.
TEST(Cache, SharedWritesGoThroughAtOnce) {
    TempDir dir;
    std::string path = dir.file("f.dat");
    write_file(path, pattern(2048));
    int d = bio_open(path.c_str(), OM_IO);
    ASSERT_GE(d, 0);
    read_n(d, 512, 512);   // block 1 cached
    std::string block = pattern(512, 7);
    ASSERT_EQ(write_at(d, block.data(), 512, 512), 1);
    ASSERT_EQ(write_at(d, "xy", 600, 2), 1);
    std::string want = block;
    want.replace(88, 2, "xy");
    EXPECT_EQ(read_file(path).substr(512, 512), want);
    platform_reset_faults();
    EXPECT_EQ(read_n(d, 512, 512), want);
    EXPECT_EQ(platform_faults.reads, 0);
    bio_close(d);
}

// Single-user bulk mode: blocks 10 to 13 are held back and reach the file in
// one 2048-byte write when it is closed.
TEST(Cache, BulkBlocksAreWrittenBackTogether) {
    ::setenv("MULTIUSER", "0", 1);
    TempDir dir;
    std::string path = dir.file("f.dat");
    int d = bio_open(path.c_str(), OM_OUTPUT | OM_BULK);
    ASSERT_GE(d, 0);
    platform_reset_faults();
    platform_faults.record_writes = true;
    std::string blocks = pattern(4 * 512, 3);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(write_at(d, blocks.data() + i * 512, (10 + i) * 512, 512), 1);
    EXPECT_EQ(platform_faults.writes, 0);
    EXPECT_EQ(read_file(path), "");
    int fd = desc_table[d].os_fd;
    EXPECT_EQ(bio_close(d), 1);
    ASSERT_EQ(platform_faults.write_log.size(), 1u);
    EXPECT_EQ(platform_faults.write_log[0].fd, fd);
    EXPECT_EQ(platform_faults.write_log[0].offset, 10 * 512);
    EXPECT_EQ(platform_faults.write_log[0].size, 2048u);
    EXPECT_EQ(read_file(path).substr(10 * 512), blocks);
}

// Exclusive bulk update keeps whole cached blocks back in multi-user mode
// too; bio_flush_all without bit 0 leaves them, with bit 0 writes them.
TEST(Cache, ExclusiveBulkDefersUntilFlushed) {
    TempDir dir;
    std::string path = dir.file("f.dat");
    write_file(path, pattern(1024));
    int d = bio_open(path.c_str(), OM_IO | 0x600);
    ASSERT_GE(d, 0);
    read_n(d, 512, 512);
    std::string block(512, 'N');
    ASSERT_EQ(write_at(d, block.data(), 512, 512), 1);
    EXPECT_EQ(read_file(path).substr(512), pattern(1024).substr(512));
    bio_flush_all(2);
    EXPECT_EQ(read_file(path).substr(512), pattern(1024).substr(512));
    bio_flush_all(1);
    EXPECT_EQ(read_file(path).substr(512), block);
    EXPECT_EQ(bio_close(d), 1);
}

TEST(Cache, EvictionWritesDirtyVictimFirst) {
    ::setenv("MULTIUSER", "0", 1);
    cache_buffers_wanted = 2;
    TempDir dir;
    std::string path = dir.file("f.dat");
    int d = bio_open(path.c_str(), OM_OUTPUT | OM_BULK);
    ASSERT_GE(d, 0);
    for (int b = 0; b < 5; ++b) {
        std::string block(512, static_cast<char>('a' + b));
        ASSERT_EQ(write_at(d, block.data(), (b * 2) * 512, 512), 1);
    }
    for (int b = 0; b < 5; ++b) EXPECT_EQ(read_n(d, b * 2 * 512, 512), std::string(512, static_cast<char>('a' + b)));
    EXPECT_EQ(bio_close(d), 1);
    std::string file = read_file(path);
    for (int b = 0; b < 5; ++b) EXPECT_EQ(file.substr(b * 2 * 512, 512), std::string(512, static_cast<char>('a' + b)));
}

// A deferred block that cannot be written is reported by bio_close, not
// lost silently.
TEST(Cache, FailedWriteBackIsReportedAtClose) {
    ::setenv("MULTIUSER", "0", 1);
    TempDir dir;
    std::string path = dir.file("f.dat");
    int d = bio_open(path.c_str(), OM_OUTPUT | OM_BULK);
    ASSERT_GE(d, 0);
    std::string block(512, 'z');
    ASSERT_EQ(write_at(d, block.data(), 0, 512), 1);
    platform_faults.full_after_bytes = 0;
    bio_flush_all(2);
    EXPECT_EQ(bio_close(d), 0);
}

TEST(Cache, ReadAheadServesSingleUserPartialReads) {
    ::setenv("MULTIUSER", "0", 1);
    TempDir dir;
    std::string path = dir.file("f.dat");
    std::string data = pattern(8192);
    write_file(path, data);
    int d = bio_open(path.c_str(), OM_INPUT);
    ASSERT_GE(d, 0);
    platform_reset_faults();
    for (std::uint32_t off = 520; off < 2500; off += 512) EXPECT_EQ(read_n(d, off, 10), data.substr(off, 10));
    EXPECT_EQ(platform_faults.reads, 2);   // 2048 bytes at 512, then 2048 at 2048
    bio_close(d);
}
