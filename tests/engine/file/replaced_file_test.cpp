// A file replaced while a process waits for it (a rebuild renames its new
// copy over the name while a writer waits for the old file's share mode or
// header lock to be given up). Whatever waited must not go on in the old
// file, which nobody will open again: an open starts afresh at the name, an
// operation on a file already open fails.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "commands/inspect/inspect_fixture.h"
#include "engine/file/file_fixture.h"
#include "engine/indexed_file.h"
#include "engine/storage/errors.h"
#include "engine/storage/peer.h"
#include "platform/os_file.h"

namespace tessel {
namespace {

using namespace tessel::testing;
using storage_test::Peer;

// The records of the file at path, in key order.
std::vector<std::string> records_in(const std::string& path) {
    std::vector<std::string> out;
    FCB* f = ix_open(path.c_str(), OM_INPUT);
    if (f == nullptr) return {"open failed: " + std::to_string(ix_errno)};
    std::uint8_t buf[64] = {};
    if (start_from(f, buf, 0, 0)) {
        for (int n; (n = read_next(f, buf)) > 0;) out.emplace_back(reinterpret_cast<char*>(buf), n);
    }
    ix_close(f);
    return out;
}

// Renames every piece of the file `from` over the piece of `to`.
void rename_file(const std::string& from, const std::string& to, int version) {
    ::rename(from.c_str(), to.c_str());
    if (version == 4) {
        const std::string index = ix_segment_name(from.c_str(), SEG_INDEX, 0);
        ::rename(index.c_str(), std::string(ix_segment_name(to.c_str(), SEG_INDEX, 0)).c_str());
    }
}

class ReplacedWhileWaiting : public ::testing::TestWithParam<int> {
protected:
    testing_support::TempDir dir;
    std::string name = dir.file("cust");
    std::string fresh = dir.file("fresh");

    // The file at the name holds "old1"; the copy that replaces it "new1".
    void SetUp() override {
        make_file(name, GetParam(), nullptr, "40,4,1", "1,0,4,0");
        write_records(name, {"old1 kept in the old"});
        make_file(fresh, GetParam(), nullptr, "40,4,1", "1,0,4,0");
        write_records(fresh, {"new1 the rebuilt copy"});
    }
};

// The second process holds the old file as a rebuild does (deny write) and
// replaces it; the writer keeps trying to open the name meanwhile. Its open
// must end on the new file, where its record is then found.
TEST_P(ReplacedWhileWaiting, AnOpenRefusedUntilTheFileWasReplacedEndsOnTheNewFile) {
    const int version = GetParam();
    Peer rebuild([&](Peer& p) {
        FCB* held = ix_open(name.c_str(), OM_INPUT | OM_DENY_WRITE);
        if (held == nullptr) return 1;
        p.signal();
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        rename_file(fresh, name, version);
        return ix_close(held) == 1 ? 0 : 2;
    });
    ASSERT_TRUE(rebuild.wait());
    FCB* writer = nullptr;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (writer == nullptr && std::chrono::steady_clock::now() < deadline) {
        writer = ix_open(name.c_str(), OM_IO);
        if (writer == nullptr) {
            ASSERT_EQ(ix_errno, IX_FILELOCKED);
        }
    }
    ASSERT_NE(writer, nullptr);
    const std::string record = "add1 written after";
    EXPECT_EQ(write_record(writer, reinterpret_cast<const std::uint8_t*>(record.data()),
                           static_cast<int>(record.size())),
              1)
        << ix_errno;
    EXPECT_EQ(ix_close(writer), 1);
    EXPECT_EQ(rebuild.join(), 0);
    EXPECT_EQ(records_in(name), (std::vector<std::string>{record, "new1 the rebuilt copy"}));
}

// The second process holds the header lock of the old file, replaces it and
// lets the lock go. An open waiting for the lock starts again at the name;
// a write into a file already open fails instead of going into the old one.
TEST_P(ReplacedWhileWaiting, WhatWaitedForTheHeaderLockDoesNotGoOnInTheOldFile) {
    const int version = GetParam();
    auto replacer = [&](Peer& p) {
        const int fd = os_open(name.c_str(), O_RDWR);
        if (fd < 0 || os_lock_byte(fd, 0, 1) != 0) return 1;
        p.signal();
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        rename_file(fresh, name, version);
        os_lock_byte(fd, 0, 0);
        os_close(fd);
        return 0;
    };
    const std::string record = "add1 written after";
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(record.data());
    const int size = static_cast<int>(record.size());
    {
        SCOPED_TRACE("a write into a file open before");
        FCB* open_before = ix_open(name.c_str(), OM_IO);
        ASSERT_NE(open_before, nullptr);
        Peer peer(replacer);
        ASSERT_TRUE(peer.wait());
        EXPECT_EQ(write_record(open_before, bytes, size), 0);
        EXPECT_EQ(ix_errno, IX_IO);
        EXPECT_EQ(errno, ESTALE);
        EXPECT_EQ(ix_close(open_before), 1);
        EXPECT_EQ(peer.join(), 0);
        EXPECT_EQ(records_in(name), (std::vector<std::string>{"new1 the rebuilt copy"}));
    }
    {
        SCOPED_TRACE("an open");
        // The old copy comes back at the name, to be replaced once more.
        make_file(fresh, version, nullptr, "40,4,1", "1,0,4,0");
        write_records(fresh, {"new2 the second copy"});
        Peer peer(replacer);
        ASSERT_TRUE(peer.wait());
        FCB* opened = ix_open(name.c_str(), OM_IO);
        ASSERT_NE(opened, nullptr) << ix_errno;
        EXPECT_EQ(write_record(opened, bytes, size), 1) << ix_errno;
        EXPECT_EQ(ix_close(opened), 1);
        EXPECT_EQ(peer.join(), 0);
        EXPECT_EQ(records_in(name), (std::vector<std::string>{record, "new2 the second copy"}));
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, ReplacedWhileWaiting, ::testing::Values(2, 3, 4),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "v" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace tessel
