// Engine error state: the last error code, the broken-file code and the
// name of the file that was not found.
//
// Every engine operation sets ix_errno to 0 first; a failing operation leaves
// the code of the failure. Codes from 100 up are notices left by successful
// operations. ix_broken_code says where damage was found when ix_errno is 6.
#pragma once

#include <cstdint>

namespace tessel {

enum IxError : std::int16_t {
    IX_OK = 0,            // also "Internal error" when a caller reports it
    IX_IO = 1,            // an input/output call failed (system error text)
    IX_BADPARAM = 2,      // Invalid function parameter
    IX_TOOMANY = 3,       // Too many files opened
    IX_BADMODE = 4,       // I/O clashes with open mode
    IX_LOCKED = 5,        // Record locked
    IX_BROKEN = 6,        // File broken (code in ix_broken_code)
    IX_DUPLICATE = 7,     // Duplicate key
    IX_NOTFOUND = 8,      // Record not found
    IX_NOCURRENT = 9,     // Current record undefined
    IX_DISKFULL = 10,     // Disk full
    IX_FILELOCKED = 11,   // File locked
    IX_SIZECHANGED = 12,  // Record size changed
    IX_BADTYPE = 13,      // Incorrect file type
    IX_NOMEM = 14,        // Out of memory
    IX_NOFILE = 15,       // No such file
    IX_DENIED = 16,       // Permission denied
    IX_UNSUPPORTED = 17,  // Unsupported operation
    IX_LOCKFULL = 18,     // Lock table full
    IX_REGISTER = 22,     // open-file registration ran out of memory
    IX_DUPNOTICE = 101,   // notice: an alternate key received an existing value
};

extern std::int16_t ix_errno;
extern std::int16_t ix_broken_code;
extern char ix_errname[101];
// Why the last code 10 was set: EFBIG when the write passed the process's
// file-size limit (reported as "File too large"), else ENOSPC.
extern int ix_full_reason;

// Sets ix_errno to 6 with the given broken code; returns 0 so that callers
// can write `return ix_broken(20);`.
int ix_broken(int code);

// Sets ix_errno to code (for 10, ix_full_reason from errno); returns 0.
int ix_fail(int code);

// The text of engine error code (catalog messages 266-283), for codes 0 and
// 2 to 18 and 22 (10 after a file-size limit: the system's text for EFBIG);
// "Internal error" for any other code.
const char* ix_error_text(int code);

// Writes one line to standard error for the current ix_errno, name being the
// file the caller worked on: code 1 "name: <system error text>"; code 6
// message 291 "name: File broken (code N)"; codes 100 and up nothing; any
// other "name: <text>", with ix_errname in place of name for code 15.
void ix_report_error(const char* name);

}  // namespace tessel
