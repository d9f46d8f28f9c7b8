// A real small file system for tests of full devices: a tmpfs of a given
// size mounted on a fresh directory (needs root), unmounted with everything
// in it when the object goes. Where it cannot be mounted, why_not() says why
// and the test skips.
#pragma once

#include <cstddef>
#include <string>

#include "harness/temp_dir.h"

namespace testing_support {

class SmallDevice {
public:
    explicit SmallDevice(std::size_t bytes);
    ~SmallDevice();
    SmallDevice(const SmallDevice&) = delete;
    SmallDevice& operator=(const SmallDevice&) = delete;

    // Empty when mounted, else the reason it is not.
    const std::string& why_not() const { return why_not_; }
    std::string file(const std::string& name) const { return mount_.file(name); }
    std::string path() const { return mount_.path().string(); }
    const TempDir& dir() const { return mount_; }
    // Gives the device a new size (room freed, or taken away). True when done.
    bool resize(std::size_t bytes);

private:
    TempDir mount_;
    bool mounted_ = false;
    std::string why_not_;
};

}  // namespace testing_support

// Skips the test when a small device cannot be mounted here.
#define REQUIRE_SMALL_DEVICE(device)                                                   \
    do {                                                                               \
        if (!(device).why_not().empty()) GTEST_SKIP() << (device).why_not();           \
    } while (0)
