// Shared set-up of the fuzz targets: a scratch directory that every target
// works in, limits that keep a hostile input from filling the disk, and the
// helpers that turn input bytes into files.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/format/engine.h"
#include "engine/format/engine_switches.h"

namespace fuzz {

// Files written by one input stay below this size; a longer write fails as
// on a full device (EFBIG), which the engine must report like any other.
constexpr rlim_t kFileSizeLimit = 8 << 20;

// Moves the process into a fresh scratch directory (in memory when /dev/shm
// exists) and prepares the engine as the program's start-up does.
inline void setup() {
    static bool done = false;
    if (done) return;
    done = true;
    char tmpl_shm[] = "/dev/shm/tessu-fuzz-XXXXXX";
    char tmpl_tmp[] = "/tmp/tessu-fuzz-XXXXXX";
    const char* dir = ::mkdtemp(tmpl_shm);
    if (dir == nullptr) dir = ::mkdtemp(tmpl_tmp);
    if (dir == nullptr || ::chdir(dir) != 0) std::abort();
    static std::string scratch = dir;
    std::atexit([] {
        const std::string command = "rm -rf '" + scratch + "'";
        if (std::system(command.c_str()) != 0) return;
    });
    struct rlimit rl;
    if (::getrlimit(RLIMIT_FSIZE, &rl) == 0) {
        rl.rlim_cur = kFileSizeLimit;
        ::setrlimit(RLIMIT_FSIZE, &rl);
    }
    ::signal(SIGXFSZ, SIG_IGN);
    tessel::ix_force = 1;
    tessel::ix_init();
}

// Writes a new file (a new inode: an open that an earlier input left behind
// never sees the bytes of this one).
inline void write_file(const char* name, const std::uint8_t* data, std::size_t size) {
    ::unlink(name);
    std::FILE* f = std::fopen(name, "wb");
    if (f == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
}

inline long long file_size(const char* name) {
    std::FILE* f = std::fopen(name, "rb");
    if (f == nullptr) return 0;
    std::fseek(f, 0, SEEK_END);
    long long n = std::ftell(f);
    std::fclose(f);
    return n;
}

// Splits an input into the data file and, for version 4, the index segment:
//   OFFSET 0  SIZE 2  length L of the data file, big-endian
//          2       L  the data file
//        2+L    rest  the index segment (".tix"); none when empty
// An L beyond the input makes the whole rest the data file.
inline void write_indexed_file(const std::uint8_t* data, std::size_t size, const char* name,
                               const char* index_name) {
    std::size_t length = size >= 2 ? (std::size_t{data[0]} << 8 | data[1]) : 0;
    const std::uint8_t* p = size >= 2 ? data + 2 : data;
    std::size_t rest = size >= 2 ? size - 2 : size;
    if (length > rest) length = rest;
    write_file(name, p, length);
    if (rest > length)
        write_file(index_name, p + length, rest - length);
    else
        ::unlink(index_name);
}

}  // namespace fuzz
