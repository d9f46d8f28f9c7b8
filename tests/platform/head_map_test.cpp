// Reads of a file's first page through a shared mapping: always the file's
// current bytes, and a file cut short under the mapping is read, not a crash.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "harness/temp_dir.h"
#include "platform/os_file.h"

using namespace tessel;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

std::string pread_str(int fd, std::size_t n, off_t at) {
    std::string s(n, '\0');
    long got = os_pread(fd, s.data(), n, at);
    s.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    return s;
}

TEST(HeadMap, ReadsSeeEveryWriterAndSurviveTruncation) {
    TempDir dir;
    std::string path = dir.file("f.dat");
    std::string bytes(8192, 'a');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
    write_file(path, bytes);
    int fd = os_open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(os_map_header(fd), 1);
    EXPECT_EQ(pread_str(fd, 112, 4), bytes.substr(4, 112));

    // Another open changes the header and the bytes across the page end.
    int writer = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::pwrite(writer, "CHANGED", 7, 4), 7);
    ASSERT_EQ(::pwrite(writer, "XYZ", 3, 4095), 3);
    EXPECT_EQ(pread_str(fd, 7, 4), "CHANGED");
    EXPECT_EQ(pread_str(fd, 6, 4093), bytes.substr(4093, 2) + "XYZ" + bytes.substr(4098, 1));

    // Cut to 100 bytes, then to nothing: no crash, and once the page is gone
    // reads end where the file ends.
    ASSERT_EQ(::ftruncate(writer, 100), 0);
    EXPECT_EQ(pread_str(fd, 50, 50), bytes.substr(50, 50));
    ASSERT_EQ(::ftruncate(writer, 0), 0);
    EXPECT_EQ(pread_str(fd, 112, 4), "");
    ::close(writer);
    EXPECT_EQ(os_close(fd), 0);
}

TEST(HeadMap, SmallFilesAreReadAsBefore) {
    TempDir dir;
    std::string path = dir.file("f.dat");
    write_file(path, std::string(1000, 'q'));
    int fd = os_open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(os_map_header(fd), 0);
    EXPECT_EQ(pread_str(fd, 2000, 0), std::string(1000, 'q'));
    os_close(fd);
}

}  // namespace
