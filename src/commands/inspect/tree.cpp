// The tree command: a listing of every index node of one file in "t_tree".
//
//   tessu -tree file
//
// Exactly one argument, taken as the file name whatever its first character.
// A run that does not leave a whole listing in "t_tree" ends with status 255:
// a file that does not open or whose header cannot be read (the engine's
// report under the file's name), and a listing that cannot be created or
// written (reported under the name "t_tree").
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "commands/commands.h"
#include "commands/frontend.h"
#include "engine/indexed_file.h"
#include "engine/tree/tree_print.h"
#include "support/messages.h"

namespace tessel {

namespace {

constexpr const char* kListing = "t_tree";

}  // namespace

void cmd_tree(int count, char** args) {
    if (count == 0) missing_names(Needs::file);
    if (count > 1) too_many_names();
    const char* name = args[0];
    FCB* file = ix_open(name, OM_INPUT);
    if (file == nullptr) {
        ix_report_error(name);
        finish(255);
    }
    // The listing replaces "t_tree": it must not be a file of the one listed.
    if (ix_is_segment_file(name, kListing)) {
        msg_eprintf(850, "Error: %s is a file of the indexed file %s\n", kListing, name);
        ix_close(file);
        finish(255);
    }
    std::FILE* out = std::fopen(kListing, "w");
    if (out == nullptr) {
        print_errno(kListing);
        ix_close(file);
        finish(255);
    }
    if (!print_tree_to(file, out)) {
        ix_report_error(name);
        std::fclose(out);
        ix_close(file);
        finish(255);
    }
    // A listing that could not be written whole is no listing: it is
    // removed, and the reason (a full device, the file-size limit) follows.
    const bool written = std::ferror(out) == 0;
    if (std::fclose(out) != 0 || !written) {
        const int reason = errno;
        msg_eprintf(423, "%s: write error\n", kListing);
        if (reason == ENOSPC || reason == EFBIG || reason == EDQUOT || reason == EIO) {
            errno = reason;
            print_errno(kListing);
        }
        struct stat st;
        if (::lstat(kListing, &st) == 0 && S_ISREG(st.st_mode)) std::remove(kListing);
        ix_close(file);
        finish(255);
    }
    msg_printf(stdout, 376, "File tree printed in 't_tree'\n");
    ix_close(file);
}

}  // namespace tessel
