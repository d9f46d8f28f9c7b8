// The zero command: resets the user count in the header of each named
// indexed file to 0 (the repair after a writer ended without closing).
//
//   tessu -zero [-j] [files]
//
// The file is first opened as an indexed file, deny-write, to establish that
// it is one and that nobody else writes it; then the start of its header is
// rewritten directly with the user count cleared. Nothing else changes.
// A header that cannot be rewritten (a read-only file, a failed write) is
// reported with the system's reason and raises the exit status to 255; the
// files named after it are still done. A file that does not open raises it
// as in check (1 locked, 3 missing or damaged; 0 for no indexed file).
#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "commands/command_json.h"
#include "commands/commands.h"
#include "commands/frontend.h"
#include "commands/options.h"
#include "commands/inspect/probe.h"
#include "commands/transfer/work_files.h"
#include "engine/format/header.h"
#include "engine/indexed_file.h"
#include "platform/os_file.h"
#include "support/byte_order.h"
#include "support/messages.h"

namespace tessel {

namespace {

constexpr int kZeroRead = 200;

// Clears the user count in the data file's header. Returns false after
// reporting the system's reason when the file cannot be opened for writing,
// read or written back.
bool zero_user_count(const char* name) {
    // The data file by its segment name, as the open above found it.
    const std::string path(ix_segment_name(name, SEG_DATA, 0));
    const int fd = os_open(path.c_str(), O_RDWR);
    if (fd < 0) {
        print_errno(name);
        return false;
    }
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
    bool ok = got >= 0;
    if (ok && (field < 0 || got < length)) {
        // The header that the open just read came back short: the user count
        // was not cleared, which is an I/O failure.
        errno = EIO;
        ok = false;
    }
    if (ok) {
        head[field] = 0;
        head[field + 1] = 0;
        errno = 0;
        if (os_pwrite(fd, head, static_cast<std::size_t>(length), 0) != length) {
            if (errno == 0) errno = ENOSPC;   // a short write: the device is full
            ok = false;
        }
    }
    if (!ok) print_errno(name);
    if (os_close(fd) != 0 && ok) {
        print_errno(name);
        ok = false;
    }
    return ok;
}

}  // namespace

void cmd_zero(int count, char** args) {
    const int json = take_json_option(count, args, "zero");
    count -= json;
    args += json;
    refuse_options(count, args);
    FileList names(count, args);
    while (const char* listed = names.next()) {
        const std::string name(listed);
        command_json_begin(name);
        report_pending_replacement(name.c_str());
        FCB* f = ix_open(name.c_str(), OM_INPUT | OM_DENY_WRITE);
        if (!f) {
            // A name that is no indexed file is passed over; one whose reads
            // fail could not be zeroed, which must not pass for success.
            const bool io_failed = ix_errno == IX_IO;
            raise_exit_status(io_failed ? 255 : unopened_status(name.c_str(), ix_errno));
            ix_report_error(name.c_str());
            command_json_end();
            continue;
        }
        ix_close(f);
        if (!zero_user_count(name.c_str())) raise_exit_status(255);
        command_json_end();
    }
}

}  // namespace tessel
