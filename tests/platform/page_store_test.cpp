// Files kept in memory pages while one open holds them for bulk update: the
// bytes read and finally written must be exactly those of direct transfers.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "harness/temp_dir.h"
#include "platform/os_file.h"
#include "platform/page_store.h"

using namespace tessel;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

std::string noise(std::mt19937& rng, std::size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng() & 0xFF);
    return s;
}

struct PageStore : ::testing::Test {
    TempDir dir;
    std::string path = dir.file("f.dat");
    const std::size_t limit = page_store::page_limit;
    void TearDown() override { page_store::page_limit = limit; }
};

// Random writes (inside, across and far beyond the end, leaving holes) and
// reads against a model string, with room for only three pages so that
// pages are written back and read again all the time.
TEST_F(PageStore, TransfersMatchAModelOfTheFile) {
    std::mt19937 rng(7);
    std::string model = noise(rng, 10000);
    write_file(path, model);
    page_store::page_limit = 3;
    int fd = os_open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(os_keep_in_memory(fd), 1);
    for (int step = 0; step < 400; ++step) {
        const std::size_t at = rng() % 60000, n = 1 + rng() % 9000;
        if (rng() % 3 != 0) {
            std::string bytes = noise(rng, n);
            ASSERT_EQ(os_pwrite(fd, bytes.data(), n, static_cast<off_t>(at)), static_cast<long>(n));
            if (model.size() < at + n) model.resize(at + n, '\0');
            model.replace(at, n, bytes);
        } else {
            std::string got(n, '\0');
            const long r = os_pread(fd, got.data(), n, static_cast<off_t>(at));
            const std::size_t want = at < model.size() ? std::min(n, model.size() - at) : 0;
            ASSERT_EQ(r, static_cast<long>(want)) << "step " << step;
            ASSERT_EQ(got.substr(0, want), model.substr(at, want)) << "step " << step;
        }
        ASSERT_EQ(os_file_size(fd), static_cast<long long>(model.size()));
    }
    ASSERT_EQ(os_close(fd), 0);
    EXPECT_TRUE(read_file(path) == model);
}

// Nothing but the first header write reaches the file before a commit or
// close: that one does at once, so a crash leaves the header saying the file
// was in use.
// A file growing by small writes has device space reserved well ahead of
// it (one reservation per step, not per page); what lies past its end when
// the store goes is given back, and the file holds exactly what was written.
TEST_F(PageStore, SpaceReservedAheadIsGivenBackAtClose) {
    write_file(path, "");
    int fd = os_open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    if (fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, 4096) != 0) {
        os_close(fd);
        GTEST_SKIP() << "this file system reserves no space";
    }
    ASSERT_EQ(os_keep_in_memory(fd), 1);
    std::string model;
    for (int i = 0; i < 100; ++i) {
        const std::string record(120, static_cast<char>('a' + i % 26));
        ASSERT_EQ(os_pwrite(fd, record.data(), record.size(), static_cast<off_t>(model.size())), 120);
        model += record;
    }
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_GE(static_cast<long long>(st.st_blocks) * 512, 1 << 20) << "reserved ahead while open";
    ASSERT_EQ(os_close(fd), 0);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(model.size()));
    EXPECT_LE(static_cast<long long>(st.st_blocks) * 512, 64 << 10) << "the reserve past the end given back";
    EXPECT_EQ(read_file(path), model);
}

TEST_F(PageStore, OnlyTheFirstHeaderWriteGoesStraightToTheFile) {
    write_file(path, std::string(100, 'o'));
    int fd = os_open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(os_keep_in_memory(fd), 1);
    ASSERT_EQ(os_pwrite(fd, "H1", 2, 0), 2);
    EXPECT_EQ(read_file(path), "H1" + std::string(98, 'o'));
    ASSERT_EQ(os_pwrite(fd, "H2", 2, 0), 2);
    ASSERT_EQ(os_pwrite(fd, "tail", 4, 9000), 4);
    EXPECT_EQ(read_file(path), "H1" + std::string(98, 'o'));
    EXPECT_EQ(os_file_size(fd), 9004);
    char got[2];
    ASSERT_EQ(os_pread(fd, got, 2, 0), 2);
    EXPECT_EQ(std::string(got, 2), "H2");
    ASSERT_EQ(os_fsync(fd), 0);
    const std::string want = "H2" + std::string(98, 'o') + std::string(8900, '\0') + "tail";
    EXPECT_EQ(read_file(path), want);
    ASSERT_EQ(os_close(fd), 0);
    EXPECT_EQ(read_file(path), want);
}

// Runs body in a child process whose files cannot grow past 16 KiB (a file
// size limit stands in for a full device); the child's exit status is
// body's result.
int in_small_device(const std::function<int()>& body) {
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl;
        ::getrlimit(RLIMIT_FSIZE, &rl);
        rl.rlim_cur = 16384;
        ::setrlimit(RLIMIT_FSIZE, &rl);
        ::_exit(body());
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// The device refuses the late write-back: the close reports it instead of
// success.
TEST_F(PageStore, FailedWriteBackFailsTheClose) {
    write_file(path, "");
    EXPECT_EQ(in_small_device([&] {
        int fd = os_open(path.c_str(), O_RDWR);
        if (fd < 0 || os_keep_in_memory(fd) != 1) return 10;
        std::string block(65536, 'x');
        const long put = os_pwrite(fd, block.data(), block.size(), 512);
        if (put >= 0 && put < static_cast<long>(block.size())) return 0;   // refused at the write
        if (os_close(fd) == 0) return 11;
        return errno == EFBIG ? 0 : 12;
    }), 0);
}

// With room for two pages only, the write-back that fails is the one that
// makes room: that write comes back short (the device is full), never as an
// error of another kind, and nothing written before is reported lost.
TEST_F(PageStore, FullDeviceWhileMakingRoomGivesAShortWrite) {
    write_file(path, "");
    page_store::page_limit = 2;
    EXPECT_EQ(in_small_device([&] {
        int fd = os_open(path.c_str(), O_RDWR);
        if (fd < 0 || os_keep_in_memory(fd) != 1) return 10;
        std::string page(4096, 'p');
        for (off_t at = 4096; at < 65536; at += 4096) {
            const long put = os_pwrite(fd, page.data(), page.size(), at);
            if (put < 0) return 11;
            // The limit's own reason, as the system gives it.
            if (put < static_cast<long>(page.size())) return errno == EFBIG ? 0 : 12;
        }
        return 13;
    }), 0);
}

}  // namespace
