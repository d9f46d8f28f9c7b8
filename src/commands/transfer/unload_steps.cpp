/*
 * Parses the text ix_info gives for numbered items into the values an unload needs, and handles
 * its bad endings. The readers return false without reporting; cmd_unload calls them before it
 * truncates the destination.
 */
#include "commands/transfer/unload_steps.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "commands/commands.h"
#include "commands/frontend.h"
#include "engine/storage/errors.h"
#include "support/messages.h"

namespace tessel {

namespace {

constexpr std::size_t kInfoSize = 256;
constexpr unsigned long kCountSlack = 2;   // records the header may count too many

}  // namespace

bool unload_scrambled(FCB* fcb, bool& yes) {
    char text[kInfoSize] = {};
    if (!ix_info(fcb, -2, text)) return false;
    int bpn, prealloc, extension, compression, scramble;
    if (std::sscanf(text, "%d,%d,%d,%d,%d", &bpn, &prealloc, &extension, &compression, &scramble) != 5)
        return ix_fail(IX_BADPARAM);
    yes = scramble != 0;
    return true;
}

bool unload_record_count(FCB* fcb, unsigned long& count) {
    char text[kInfoSize] = {};
    if (!ix_info(fcb, -4, text)) return false;
    count = std::strtoul(text, nullptr, 10);
    return true;
}

bool unload_max_record_size(FCB* fcb, int& size) {
    char text[kInfoSize] = {};
    if (!ix_info(fcb, -1, text)) return false;
    // Callers size the record buffer from this, so zero or a negative number must not pass.
    if (std::sscanf(text, "%d", &size) != 1 || size < 1) return ix_fail(IX_BADPARAM);
    return true;
}

void unload_check_count(FCB* fcb, const char* source, unsigned long counted_at_start, std::uint64_t found) {
    unsigned long counted_at_end = 0;
    // Slack is added to found because subtracting it from an unsigned count of 0 or 1 would wrap.
    // With counts 100 and 90, finding 88 passes and 87 is reported.
    if (!unload_record_count(fcb, counted_at_end) || found + kCountSlack >= std::min(counted_at_start, counted_at_end))
        return;
    const std::string want = std::to_string(counted_at_end);
    const std::string got = std::to_string(found);
    msg_eprint(msg(481, 0, "%1: expected %2 records, found %3\n"), source, want.c_str(), got.c_str());
    raise_exit_status(255);
}

[[noreturn]] void unload_output_failed(const char* dest, int reason, bool to_stdout) {
    msg_eprintf(423, "%s: write error\n", dest);
    if (reason != 0) {
        // The message above may have changed errno, so the caller's saved reason is put back for
        // print_errno.
        errno = reason;
        print_errno(dest);
    }
    struct stat st;
    // lstat examines the name itself, so a symbolic link fails the regular-file test and stays.
    if (!to_stdout && ::lstat(dest, &st) == 0 && S_ISREG(st.st_mode)) ::unlink(dest);
    finish(255);
}

}  // namespace tessel
