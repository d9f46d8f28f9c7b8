// The check command: tests indexed files for damage without changing them.
//
//   tessu -check [-af] [-k key] [files]
//
// Level 0 (no option): the header can be read, the file opens with every
// damage check applied, and its user count is 0. Level 1 (-a): as level 0,
// and when the user count is not 0 also the record check. Level 2 (-f): as
// level 0 and always the record check: reading the whole file in the order
// of one key (-k, default the primary key) must give exactly the number of
// records the header counts. A sound file gives no output at all.
//
// Exit status, the worst over all files: 1 a file locked by another process,
// 2 a user count that is not 0, 3 a broken file, a failed record check or a
// file that could not be read.
#include <cstdio>
#include <cstdlib>

#include "commands/frontend.h"
#include "commands/options.h"
#include "commands/commands.h"
#include "commands/inspect/key_layout.h"
#include "commands/inspect/probe.h"
#include "commands/transfer/work_files.h"
#include "engine/index/engine_switches.h"
#include "engine/indexed_file.h"
#include "support/memory.h"
#include "support/messages.h"

namespace tessel {

namespace {

enum CheckLevel : int { LEVEL_OPEN = 0, LEVEL_RECORDS_IF_IN_USE = 1, LEVEL_RECORDS = 2 };

enum CheckStatus : int { STATUS_LOCKED = 1, STATUS_IN_USE = 2, STATUS_BROKEN = 3 };

int check_records(FCB* file, const char* name, int key);

void check_file(const char* name, int level, int key) {
    // A replacement cut short: the file may be the old one or half replaced.
    report_pending_replacement(name);
    if (!probe_header(name)) {
        // A file that is not there or is no indexed file is passed over in
        // silence. One that another process holds exclusively, or whose
        // header could not be read, was not checked at all, which must not
        // pass for a sound file.
        if (ix_errno == IX_FILELOCKED) {
            ix_report_error(name);
            raise_exit_status(STATUS_LOCKED);
        } else if (ix_errno == IX_IO) {
            ix_report_error(name);
            raise_exit_status(STATUS_BROKEN);
        }
        return;
    }
    // This open, and only this one, applies every damage check.
    ix_force = 0;
    FCB* file = ix_open(name, OM_INPUT | OM_DENY_WRITE);
    ix_force = 1;
    if (file == nullptr) {
        const int code = ix_errno;
        ix_report_error(name);
        // Whatever else kept the file from opening (a segment file missing
        // or unreadable, no memory, no descriptor), it was not checked.
        raise_exit_status(code == IX_FILELOCKED ? STATUS_LOCKED : STATUS_BROKEN);
        return;
    }
    // An input open reads past the broken-file code that an earlier failing
    // operation recorded in the header; for the check it is damage found.
    if (file->hdr.broken_code != 0) {
        ix_errno = IX_BROKEN;
        ix_broken_code = static_cast<std::int16_t>(file->hdr.broken_code);
        ix_report_error(name);
        raise_exit_status(STATUS_BROKEN);
        ix_close(file);
        return;
    }
    if (hdr_summary.user_count != 0) {
        msg_printf(stdout, 484, "%s: non-zero user count\n", name);
        raise_exit_status(STATUS_IN_USE);
        if (level == LEVEL_RECORDS_IF_IN_USE) level = LEVEL_RECORDS;
    }
    if (level == LEVEL_RECORDS && !check_records(file, name, key)) raise_exit_status(STATUS_BROKEN);
    ix_close(file);
}

// Reads the file in the order of `key` and compares the number of records
// with the header's count. Returns 1 when they agree, 0 otherwise (reported).
int check_records(FCB* file, const char* name, int key) {
    char text[256] = {};
    int max_record = 0, min_record = 0, key_count = 0;
    if (!ix_info(file, -1, text)) {
        ix_report_error(name);
        return 0;
    }
    std::sscanf(text, "%d,%d,%d", &max_record, &min_record, &key_count);
    if (!ix_info(file, -4, text)) {
        ix_report_error(name);
        return 0;
    }
    const unsigned long expected = std::strtoul(text, nullptr, 10);

    // The buffer also holds the search key, so it covers every key segment.
    KeyLayout layout;
    const bool known_key = key < key_count && read_key_layout(file, key, layout);
    std::size_t size = static_cast<std::size_t>(max_record > 0 ? max_record : 1);
    if (known_key && static_cast<std::size_t>(layout.end) > size) size = static_cast<std::size_t>(layout.end);
    auto* buffer = static_cast<std::uint8_t*>(mem_alloc(size));
    if (buffer == nullptr) out_of_memory();

    if (!known_key) {
        // Right after the open the file stands before its first record in
        // primary-key order.
        msg_eprintf(480, "%s: key %d does not exist in this file, '-k' ignored\n", name, key);
    }
    // The census proves a sound file with one pass over the tree and one
    // over the data; whatever it cannot prove, the read by key below finds
    // and reports.
    if (expected > 0 && census_records(file, known_key ? key : 0, expected)) {
        mem_free(buffer);
        return 1;
    }
    if (known_key && expected > 0 && !start_from(file, buffer, key, 0)) {
        ix_report_error(name);
        mem_free(buffer);
        return 0;
    }
    for (unsigned long found = 0; found < expected; ++found) {
        if (read_next(file, buffer) > 0) continue;
        if (ix_errno == IX_NOTFOUND) {
            char want[24], got[24];
            std::snprintf(want, sizeof want, "%ld", static_cast<long>(expected));
            std::snprintf(got, sizeof got, "%ld", static_cast<long>(found));
            msg_eprint(msg(481, 0, "%1: expected %2 records, found %3\n"), name, want, got);
        } else {
            ix_report_error(name);
        }
        mem_free(buffer);
        return 0;
    }
    const bool more = read_next(file, buffer) > 0;
    mem_free(buffer);
    if (more) {
        msg_printf(stdout, 483, "%s: found more records than expected\n", name);
        return 0;
    }
    return 1;
}

}  // namespace

void cmd_check(int count, char** args) {
    int level = LEVEL_OPEN;
    int key = 0;
    int first = 0;
    for (; first < count && args[first][0] == '-'; ++first) {
        const char* word = args[first];
        for (const char* p = word + 1; *p; ++p) {
            switch (*p) {
            case 'a': case 'A':
                if (level < LEVEL_RECORDS_IF_IN_USE) level = LEVEL_RECORDS_IF_IN_USE;
                break;
            case 'f': case 'F':
                level = LEVEL_RECORDS;
                break;
            case 'k': case 'K':
                ++first;
                key = option_value(args, count, first, "-k", 0, 120);
                break;
            default:
                usage();
            }
        }
    }
    FileList names(count - first, args + first);
    while (const char* name = names.next()) {
        check_file(name, level, key);
        std::fflush(stdout);
    }
}

}  // namespace tessel
