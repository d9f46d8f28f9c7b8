#include "engine/storage/errors.h"

#include <cerrno>
#include <cstdio>

#include "support/messages.h"

namespace tessel {

std::int16_t ix_errno = 0;
std::int16_t ix_broken_code = 0;
char ix_errname[101] = {};
int ix_full_reason = 0;

int ix_broken(int code) {
    ix_errno = IX_BROKEN;
    ix_broken_code = static_cast<std::int16_t>(code);
    return 0;
}

int ix_fail(int code) {
    // A write that stopped short leaves the system's reason in errno: a
    // full device, or a file past the process's file-size limit.
    if (code == IX_DISKFULL) ix_full_reason = errno == EFBIG ? EFBIG : ENOSPC;
    ix_errno = static_cast<std::int16_t>(code);
    return 0;
}

namespace {

struct CodeText {
    int code;
    int number;
    const char* text;
};

// Codes 0 and 2 to 18 with their catalog numbers and default texts. Code 6
// has its own line (message 291), code 1 uses the system error text.
const CodeText kCodeTexts[] = {
    {IX_OK, 266, "Internal error"},
    {IX_BADPARAM, 267, "Invalid function parameter"},
    {IX_TOOMANY, 268, "Too many files opened"},
    {IX_BADMODE, 269, "I/O clashes with open mode"},
    {IX_LOCKED, 270, "Record locked"},
    {IX_DUPLICATE, 272, "Duplicate key"},
    {IX_NOTFOUND, 273, "Record not found"},
    {IX_NOCURRENT, 274, "Current record undefined"},
    {IX_DISKFULL, 275, "Disk full"},
    {IX_FILELOCKED, 276, "File locked"},
    {IX_SIZECHANGED, 277, "Record size changed"},
    {IX_BADTYPE, 278, "Incorrect file type"},
    {IX_NOMEM, 279, "Out of memory"},
    {IX_NOFILE, 280, "No such file"},
    {IX_DENIED, 281, "Permission denied"},
    {IX_UNSUPPORTED, 282, "Unsupported operation"},
    {IX_LOCKFULL, 283, "Lock table full"},
    // The open-file registration ran out of memory.
    {IX_REGISTER, 279, "Out of memory"},
};

}  // namespace

const char* ix_error_text(int code) {
    if (code == IX_DISKFULL && ix_full_reason == EFBIG) return errno_text(EFBIG);
    for (const CodeText& c : kCodeTexts) {
        if (c.code == code) return msg(c.number, 0, c.text);
    }
    // A code outside the table is a fault of the engine itself.
    return msg(266, 0, "Internal error");
}

void ix_report_error(const char* name) {
    int code = ix_errno;
    if (code >= 100) return;
    if (code == IX_IO) {
        print_errno(name);
        return;
    }
    if (code == IX_BROKEN) {
        msg_eprintf(291, "%s: File broken (code %d)\n", name, static_cast<int>(ix_broken_code));
        return;
    }
    const char* shown = code == IX_NOFILE && ix_errname[0] != '\0' ? ix_errname : name;
    std::fprintf(stderr, "%s: %s\n", shown, ix_error_text(code));
}

}  // namespace tessel
