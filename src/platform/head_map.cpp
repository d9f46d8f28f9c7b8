#include "platform/head_map.h"

#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace tessel::head_map {

namespace {

std::vector<unsigned char*> maps;   // by descriptor; nullptr: not mapped

// File systems whose mappings are coherent with every writer of the file.
bool local_file_system(int fd) {
    struct statfs fs;
    if (::fstatfs(fd, &fs) != 0) return false;
    switch (static_cast<std::uint32_t>(fs.f_type)) {
    case 0xEF53:       // ext2, ext3, ext4
    case 0x58465342:   // xfs
    case 0x9123683E:   // btrfs
    case 0x01021994:   // tmpfs
    case 0x794C7630:   // overlayfs
    case 0xF2F52010:   // f2fs
        return true;
    default:
        return false;
    }
}

// A bus error while copying from a mapping (the file was cut short under
// it) jumps back to the copy, which then reads the file instead.
sigjmp_buf copy_jump;
volatile sig_atomic_t copying = 0;
bool handler_installed = false;

void on_bus_error(int sig, siginfo_t*, void*) {
    if (copying) siglongjmp(copy_jump, 1);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

bool install_handler() {
    if (handler_installed) return true;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = on_bus_error;
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    if (::sigaction(SIGBUS, &action, nullptr) != 0) return false;
    handler_installed = true;
    return true;
}

}  // namespace

int attach(int fd) {
    if (fd < 0) return 0;
    detach(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(kHeadSize)) return 0;
    if (!local_file_system(fd) || !install_handler()) return 0;
    void* p = ::mmap(nullptr, kHeadSize, PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return 0;
    if (static_cast<std::size_t>(fd) >= maps.size()) maps.resize(static_cast<std::size_t>(fd) + 1, nullptr);
    maps[static_cast<std::size_t>(fd)] = static_cast<unsigned char*>(p);
    return 1;
}

void detach(int fd) {
    if (fd < 0 || static_cast<std::size_t>(fd) >= maps.size()) return;
    unsigned char*& p = maps[static_cast<std::size_t>(fd)];
    if (p != nullptr) ::munmap(p, kHeadSize);
    p = nullptr;
}

long read(int fd, void* buf, std::size_t n, off_t offset) {
    if (fd < 0 || static_cast<std::size_t>(fd) >= maps.size() || offset < 0) return -1;
    const unsigned char* p = maps[static_cast<std::size_t>(fd)];
    if (p == nullptr || static_cast<std::size_t>(offset) >= kHeadSize ||
        n > kHeadSize - static_cast<std::size_t>(offset))
        return -1;
    if (sigsetjmp(copy_jump, 0) != 0) {
        copying = 0;
        detach(fd);
        return -1;
    }
    copying = 1;
    std::memcpy(buf, p + offset, n);
    copying = 0;
    return static_cast<long>(n);
}

}  // namespace tessel::head_map
