// The zero command: resets the user count in the header of each named
// indexed file to 0 (the repair after a writer ended without closing).
//
//   tessu -zero [files]
//
// The file is first opened as an indexed file, deny-write, to establish that
// it is one and that nobody else writes it; then the start of its header is
// rewritten directly with the user count cleared. Nothing else changes.
#include <fcntl.h>

#include <cstdint>
#include <string>

#include "cli/options.h"
#include "commands/commands.h"
#include "engine/file/header.h"
#include "engine/indexed_file.h"
#include "platform/os_file.h"
#include "support/byte_order.h"

namespace tessel {

namespace {

constexpr int kZeroRead = 200;

void zero_user_count(const char* name) {
    const int fd = os_open(name, O_RDWR);
    if (fd < 0) return;
    std::uint8_t head[kZeroRead] = {};
    const long got = os_pread(fd, head, kZeroRead, 0);
    const int version = got > 0 ? recognise_version(head) : 0;
    int field = -1, length = 0;
    if (version == 2) {
        field = v2::kUserCount;
        length = v2::kChangingSize;
    } else if (version == 3) {
        field = v3::kUserCount;
        length = v3::kChangingSize;
    } else if (version == 4) {
        field = v4::kUserCount;
        length = v4::kChangingSize;
    }
    if (field >= 0 && got >= length) {
        head[field] = 0;
        head[field + 1] = 0;
        os_pwrite(fd, head, static_cast<std::size_t>(length), 0);
    }
    os_close(fd);
}

}  // namespace

void cmd_zero(int count, char** args) {
    FileList names(count, args);
    while (const char* listed = names.next()) {
        const std::string name(listed);
        FCB* f = ix_open(name.c_str(), OM_INPUT | OM_DENY_WRITE);
        if (!f) {
            ix_report_error(name.c_str());
            continue;
        }
        ix_close(f);
        zero_user_count(name.c_str());
    }
}

}  // namespace tessel
