// The tree command: a listing of every index node of one file in "t_tree".
//
//   tessu -tree file
//
// Exactly one argument, taken as the file name whatever its first character.
// Failures are reported on standard error and leave the exit status alone.
#include <cstdio>

#include "commands/frontend.h"
#include "commands/commands.h"
#include "engine/indexed_file.h"
#include "support/messages.h"

namespace tessel {

void cmd_tree(int count, char** args) {
    if (count != 1) usage();
    const char* name = args[0];
    FCB* file = ix_open(name, OM_INPUT);
    if (file == nullptr) {
        ix_report_error(name);
        return;
    }
    // The listing replaces "t_tree": it must not be a file of the one listed.
    if (ix_is_segment_file(name, "t_tree")) {
        msg_eprintf(850, "Error: %s is a file of the indexed file %s\n", "t_tree", name);
        ix_close(file);
        finish(255);
    }
    if (print_tree(file))
        msg_printf(stdout, 376, "File tree printed in 't_tree'\n");
    else
        ix_report_error(name);
    ix_close(file);
}

}  // namespace tessel
