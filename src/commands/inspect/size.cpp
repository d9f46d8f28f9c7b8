// The size command: one line per indexed file with its size, record count,
// empty record slots and the share of used slots, from the header alone.
//
//   tessu -size [-j] [files]
//
// No options: every argument is a file name. Files that are not indexed
// files are skipped silently; a name that does not exist or cannot be read
// is reported on standard error and raises the exit status as check does
// (3; 1 for a file locked by another program).
#include <cstdio>
#include <string>

#include "commands/options.h"
#include "commands/frontend.h"
#include "engine/storage/errors.h"
#include "commands/command_json.h"
#include "commands/commands.h"
#include "commands/options.h"
#include "commands/inspect/probe.h"
#include "support/messages.h"

namespace tessel {

void cmd_size(int count, char** args) {
    // With -j a JSON object per file takes the place of the table.
    const int json = take_json_option(count, args, "size");
    count -= json;
    args += json;
    refuse_options(count, args);
    if (json == 0)
        msg_printf(stdout, 563, "File                               size   # recs  # empty   %% used\n\n");
    FileList names(count, args, kSizeNameLineMax);
    while (const char* listed = names.next()) {
        const std::string name(listed);
        if (!probe_header(name.c_str())) {
            // Other files of a list are passed over in silence; a name that
            // could not be looked at is reported, with check's status.
            const int status = unopened_status(name.c_str(), ix_errno);
            if (status != 0) {
                command_json_begin(name);
                std::fflush(stdout);
                ix_report_error(name.c_str());
                raise_exit_status(status);
                command_json_end();
            }
            continue;
        }
        const HeaderSummary& s = hdr_summary;
        // Counts are unsigned 32-bit in the header; 64-bit arithmetic keeps
        // the percentage right for any of them.
        long long empty = s.deleted_count;
        if (s.version == 2) empty += s.v2_word140;
        const long long records = s.record_count;
        if (json != 0) {
            // The names of info -j.
            command_json_begin(name);
            command_json_number("size", static_cast<long long>(s.data_end.offset));
            command_json_number("records", records);
            command_json_number("deleted_records", empty);
            command_json_end();
            continue;
        }
        std::printf("%-30s%9lld%9lld%9lld", name.c_str(), static_cast<long long>(s.data_end.offset),
                    records, empty);
        std::printf("%8lld%%\n", empty == 0 ? 100LL : records * 100 / (records + empty));
    }
    std::fflush(stdout);
}

}  // namespace tessel
