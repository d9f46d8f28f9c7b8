/*
 * Mounts a tmpfs of the given size over mount_'s directory and keeps the outcome in mounted_,
 * which decides whether resize and the destructor touch the mount at all.
 */
#include "harness/small_device.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>

namespace testing_support {

namespace {

std::string size_option(std::size_t bytes) { return "size=" + std::to_string(bytes); }

}  // namespace

SmallDevice::SmallDevice(std::size_t bytes) {
    const std::string options = size_option(bytes) + ",mode=0755";
    if (::mount("tessu-small", mount_.path().c_str(), "tmpfs", 0, options.c_str()) == 0) {
        mounted_ = true;
        return;
    }
    why_not_ = std::string("a small tmpfs cannot be mounted here (") + std::strerror(errno) +
               "): the full-device tests need root";
}

SmallDevice::~SmallDevice() {
    // MNT_DETACH takes the mount away even while a file in it is open. This body runs before
    // mount_ is destroyed, so the directory is uncovered by then.
    if (mounted_) ::umount2(mount_.path().c_str(), MNT_DETACH);
}

bool SmallDevice::resize(std::size_t bytes) {
    if (!mounted_) return false;
    const std::string options = size_option(bytes);
    return ::mount("tessu-small", mount_.path().c_str(), "tmpfs", MS_REMOUNT, options.c_str()) == 0;
}

}  // namespace testing_support
