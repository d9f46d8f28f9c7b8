// unload -c COPYBOOK: the records in key-0 order as CSV (DEST ending in
// .csv) or JSON Lines (.jsonl, .ndjson), decoded by the copybook's layout.
// A value that cannot be read is shown as its bytes in hexadecimal and
// reported with the record's number, the field and its offset; the unload
// goes on, and ends with status 3.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "commands/fields/fields.h"
#include "commands/frontend.h"
#include "commands/progress.h"
#include "commands/transfer/sequential.h"
#include "commands/transfer/unload_steps.h"
#include "engine/indexed_file.h"
#include "engine/tree/position.h"
#include "support/messages.h"

namespace tessel {

namespace {

// Room for whole rows is gathered in memory before each write. The size is tested only after a
// record has been appended, so the buffer can pass kFlushAt by the text of one record.
constexpr std::size_t kReadAhead = 32u << 20;
constexpr std::size_t kFlushAt = 1u << 20;
constexpr int kListedFindings = 100;   // invalid values listed one by one

bool ends_with(const std::string& s, const char* tail) {
    // The length test comes first because the subtraction would wrap around for a name shorter
    // than the tail. The comparison is case-sensitive, so "OUT.CSV" does not count as ending in
    // ".csv".
    const std::string t(tail);
    return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

// Reports before closing, because the report draws on ix_errno and ix_close may set it anew. fcb
// is null when the open itself failed.
[[noreturn]] void fail_source(FCB* fcb, const char* source) {
    ix_report_error(source);
    if (fcb) ix_close(fcb);
    finish(255);
}

}  // namespace

// Everything that can refuse the command (names, ending, encryption, record size, layout) is
// settled before the destination is opened, since opening it for writing empties a file that is
// already there. After that one loop reads a record, appends its text to a buffer, reports its
// findings and writes the buffer out when it is large enough.
void cmd_unload_fields(int count, char** args) {
    std::string letters;
    int first = 0;
    const char* named = layout_option(count, args, 'c', &letters, &first);
    refuse_other_letters(letters, "btv", 'c');
    // Without -c: the copybook found for the indexed file.
    const std::string found = named == nullptr && count - first == 2 ? copybook_of(args[first + 0]) : "";
    // The pointer may borrow the buffer of found, which therefore has to stay alive and unchanged
    // to the end of the function. With a wrong number of names found is empty, but the two checks
    // below end the command before copybook is used.
    const char* copybook = named != nullptr ? named : found.c_str();
    if (count - first < 2) missing_names(Needs::source_and_destination);
    if (count - first > 2) too_many_names();
    const char* source = args[first];
    const std::string dest = args[first + 1];
    const bool csv = ends_with(dest, ".csv");
    if (!csv && !ends_with(dest, ".jsonl") && !ends_with(dest, ".ndjson")) {
        msg_eprint(msg(1404, 0, "%1: the destination of unload -c ends in .csv, .jsonl or .ndjson\n"),
                   dest.c_str());
        finish(255);
    }
    ix_read_ahead_bytes = kReadAhead;
    FCB* fcb = ix_open(source, OM_INPUT);
    if (fcb == nullptr) fail_source(nullptr, source);
    bool is_scrambled = false;
    if (!unload_scrambled(fcb, is_scrambled)) fail_source(fcb, source);
    if (is_scrambled) {
        msg_eprintf(420, "%s encrypted, unload not allowed\n", source);
        ix_close(fcb);
        finish(255);
    }
    int record_size = 0;
    // Taken before the first read: it gives the progress display its total and is compared with
    // the number of records really read at the end.
    unsigned long counted_at_start = 0;
    if (!unload_max_record_size(fcb, record_size) || !unload_record_count(fcb, counted_at_start))
        fail_source(fcb, source);

    FileLayout layout;
    open_layout(copybook, static_cast<std::size_t>(record_size), layout);
    // Has to stand before the fopen below: mode "wb" would truncate a file of the very indexed
    // file being read.
    if (ix_is_segment_file(source, dest.c_str())) {
        msg_eprintf(850, "Error: %s is a file of the indexed file %s\n", dest.c_str(), source);
        ix_close(fcb);
        finish(255);
    }
    std::FILE* out = std::fopen(dest.c_str(), "wb");
    if (out == nullptr) {
        print_errno(dest.c_str());
        ix_close(fcb);
        finish(255);
    }
    auto output_failed = [&](int reason) { unload_output_failed(dest.c_str(), reason, false); };
    msg_printf(stdout, 417, "Record size = %d\n", record_size);
    msg_printf(stdout, 422, "Unloading %s...\n", source);
    std::fflush(stdout);

    const RecordText& rt = *layout.text;
    std::string buffer;
    // The header goes through the same buffer as the rows, so a source without records still gives
    // a CSV file with its header line, while JSON Lines gives an empty file.
    if (csv) buffer = rt.csv_header();
    std::vector<std::uint8_t> record(static_cast<std::size_t>(record_size) + 1, 0);
    std::vector<FieldFinding> findings;
    Progress progress(std::string("unload ") + source, counted_at_start);
    std::uint64_t read = 0, invalid = 0;
    int n;
    // A length of zero or less ends the loop for the end of the file and for a read error alike;
    // ix_errno tells them apart afterwards.
    while ((n = read_next(fcb, record.data())) > 0) {
        ++read;
        findings.clear();
        if (csv) rt.csv_row(record.data(), static_cast<std::size_t>(n), buffer, findings);
        else rt.json_row(record.data(), static_cast<std::size_t>(n), buffer, findings);
        for (const FieldFinding& f : findings) {
            // Every finding is counted, listed or not. With 130 findings, numbers 1 to 100 are
            // printed and the closing message speaks of 30 more.
            if (++invalid > kListedFindings) continue;
            progress.erase();
            msg_eprint(msg(1405, 0, "Record #%1: %2 at offset %3: %4 (bytes %5)\n"), std::to_string(read).c_str(),
                       f.field.c_str(), std::to_string(f.offset).c_str(), f.why.c_str(), f.hex.c_str());
        }
        if (buffer.size() >= kFlushAt) {
            if (std::fwrite(buffer.data(), 1, buffer.size(), out) != buffer.size()) {
                // Saved at once, because closing the two files can overwrite errno.
                const int reason = errno;
                progress.erase();
                ix_close(fcb);
                std::fclose(out);
                output_failed(reason);
            }
            buffer.clear();
        }
        progress.tick(read, read);
    }
    progress.erase();
    // IX_NOTFOUND is the normal end of a sequential read. After another error the rows already
    // decoded are still written and counted below, but the status becomes 255.
    if (ix_errno != IX_NOTFOUND) {
        ix_report_error(source);
        raise_exit_status(255);
    } else {
        unload_check_count(fcb, source, counted_at_start, read);
    }
    ix_close(fcb);
    // The rest of the buffer, under kFlushAt bytes, is written here. The result of fclose counts
    // as well, since stdio may hold data back until then and a full device would show only at that
    // point.
    if ((!buffer.empty() && std::fwrite(buffer.data(), 1, buffer.size(), out) != buffer.size()) ||
        std::fclose(out) != 0)
        output_failed(errno);
    if (invalid > static_cast<std::uint64_t>(kListedFindings))
        msg_eprint(msg(1406, 0, "%1 more invalid values not listed\n"),
                   std::to_string(invalid - kListedFindings).c_str());
    // Each record read gives one row, invalid values included, so the same number serves as read
    // and as written.
    msg_eprint(msg(1407, 0, "unload: %1 records read from %2, %3 written to %4, %5 invalid values\n"),
               std::to_string(read).c_str(), source, std::to_string(read).c_str(), dest.c_str(),
               std::to_string(invalid).c_str());
    // A status of 255 from a read error stays, because raise_exit_status keeps the higher value.
    if (invalid > 0) raise_exit_status(3);
}

}  // namespace tessel
