// The unload command: copies every record of an indexed file, in primary key
// order, into a sequential file that the load command reads back with the
// same letters.
//
//   tessu -unload [-(b|t)jv] [-c copybook] source-file dest-file
//
// A destination of "-" (or /dev/stdout, or the file standard output is
// redirected to) is standard output, which then carries only the records.
//
// Files whose records are scrambled are refused (status 255). With -t, a
// record that load -t cannot read back as it is (it holds a line feed, or
// ends in a carriage return) is listed, and the run ends with status 2. An unload that
// ends on a failed read, or with more than 2 records fewer than the header
// counts (the key's index ended early on damage), is reported and ends with
// status 255; the records read before are in the destination. A shortfall of
// 1 or 2 records passes, as in rebuild: a writer that stopped between its
// record and its header leaves the count that far off.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands/command_json.h"
#include "commands/frontend.h"
#include "commands/commands.h"
#include "commands/fields/fields.h"
#include "commands/inspect/key_layout.h"
#include "commands/progress.h"
#include "commands/report_texts.h"
#include "commands/transfer/sequential.h"
#include "commands/transfer/unload_steps.h"
#include "engine/tree/position.h"
#include "engine/indexed_file.h"
#include "support/messages.h"

namespace tessel {

namespace {

constexpr std::size_t kOutputBuffer = 1024 * 1024;
// Records read ahead at most: each read-ahead passes once over the data
// segments, so the fewer the better, within a peak of 64 MiB.
constexpr std::size_t kReadAhead = 32u << 20;

constexpr std::uint64_t kListedUnloadable = 20;   // records listed: one screenful

// Records of -t that load -t would not read back as they are: one with a
// line feed (two lines or more) or a carriage return at its end (dropped
// before the line feed). The first screenful is listed by number and key.
struct TextCheck {
    bool active = false;
    bool has_key = false;
    KeyLayout primary;
    std::size_t record_size = 0;
    std::uint64_t found = 0;

    void look(std::uint64_t number, const std::uint8_t* record, std::size_t n, Progress& progress) {
        const bool line_feed = std::memchr(record, '\n', n) != nullptr;
        if (!line_feed && (n == 0 || record[n - 1] != '\r')) return;
        if (++found > kListedUnloadable) return;
        progress.erase();
        const std::string key = has_key ? printable_key(record, record_size, primary) : "\"\"";
        msg_eprint(report_text(line_feed ? kTextLineFeed : kTextCarriageReturn), std::to_string(number).c_str(),
                   key.c_str());
    }

    // The summary after the records; the run then ends with status 2.
    void report() const {
        if (found == 0) return;
        if (found > kListedUnloadable)
            msg_eprint(report_text(kTextNotListed), std::to_string(found - kListedUnloadable).c_str());
        msg_eprint(report_text(kTextNotLoadable), std::to_string(found).c_str());
        raise_exit_status(2);
    }
};

// The closing line of counts is written only when the destination was
// written whole: after a write error that error is the last word.
void report_counts(std::uint64_t read, const char* source, std::uint64_t written, const char* dest) {
    msg_eprint(report_text(kUnloadCounts), std::to_string(read).c_str(), source,
               std::to_string(written).c_str(), dest);
}

}  // namespace

void cmd_unload(int count, char** args) {
    // -c COPYBOOK, or a copybook found for the file and a .csv, .jsonl or
    // .ndjson name: records as CSV or JSON Lines (commands/fields).
    if (layout_option(count, args, 'c', nullptr, nullptr) != nullptr || text_transfer(count, args, 1))
        return cmd_unload_fields(count, args);
    TransferOptions options;
    if (!parse_transfer_options(count, args, "bjtv", options)) unknown_option(options.unknown);
    if (options.b && options.t) options_conflict('b', 't');
    if (count - options.first_name < 2) missing_names(Needs::source_and_destination);
    if (count - options.first_name > 2) too_many_names();
    const char* source = args[options.first_name];
    const char* dest = args[options.first_name + 1];
    // Records on standard output: the JSON report goes to standard error.
    if (options.j) {
        command_json_enable("unload", names_standard_stream(dest, 1) ? stderr : stdout);
        command_json_begin(source);
        command_json_counts(0, 0, 0, 0);
    }

    ix_read_ahead_bytes = kReadAhead;
    FCB* fcb = ix_open(source, OM_INPUT);
    if (fcb == nullptr) {
        ix_report_error(source);
        finish(255);
    }
    bool is_scrambled = false;
    int record_size = 0;
    if (!unload_scrambled(fcb, is_scrambled) || (!is_scrambled && !unload_max_record_size(fcb, record_size))) {
        ix_report_error(source);
        ix_close(fcb);
        finish(255);
    }
    if (is_scrambled) {
        msg_eprintf(420, "%s encrypted, unload not allowed\n", source);
        ix_close(fcb);
        finish(255);
    }
    unsigned long counted_at_start = 0;
    if (!unload_record_count(fcb, counted_at_start)) {
        ix_report_error(source);
        ix_close(fcb);
        finish(255);
    }

    // Creating the destination truncates it: it must not be a file of the
    // source itself.
    if (ix_is_segment_file(source, dest)) {
        msg_eprintf(850, "Error: %s is a file of the indexed file %s\n", dest, source);
        ix_close(fcb);
        finish(255);
    }
    // Standard output carries the records alone; the reports go to
    // standard error.
    const bool to_stdout = names_standard_stream(dest, 1);
    std::FILE* report = to_stdout ? stderr : stdout;
    std::FILE* out = to_stdout ? open_standard_stream(1, "wb")
                               : std::fopen(dest, "wb");   // created with 0666 less the umask
    if (out == nullptr) {
        print_errno(dest);
        ix_close(fcb);
        finish(255);
    }
    // The buffer is given: without one the C library takes the block size
    // of the file (a write every few kilobytes) whatever size is asked for.
    std::vector<char> out_buffer(kOutputBuffer);
    std::setvbuf(out, out_buffer.data(), _IOFBF, kOutputBuffer);
    msg_printf(report, 417, "Record size = %d\n", record_size);
    msg_printf(report, 422, "Unloading %s...\n", source);
    // Before the line of counts on standard error, when both go to one file.
    std::fflush(report);

    SeqWriter writer(out, seq_format(options), static_cast<std::size_t>(record_size));
    std::vector<std::uint8_t> record(static_cast<std::size_t>(record_size) + 1, 0);
    Progress progress(std::string("unload ") + source, counted_at_start);
    TextCheck text_check;
    text_check.active = options.t;
    text_check.record_size = static_cast<std::size_t>(record_size);
    text_check.has_key = options.t && read_key_layout(fcb, 0, text_check.primary);
    ix_errno = 0;
    std::uint64_t read = 0, written = 0;
    int n;
    while ((n = read_next(fcb, record.data())) > 0) {
        ++read;
        if (!writer.put(record.data(), static_cast<std::size_t>(n))) {
            const int reason = errno;
            progress.erase();
            ix_close(fcb);
            std::fclose(out);
            command_json_counts(static_cast<long long>(read), static_cast<long long>(written), 0, 0);
            unload_output_failed(dest, reason, to_stdout);
        }
        ++written;
        if (text_check.active) text_check.look(read, record.data(), static_cast<std::size_t>(n), progress);
        progress.tick(read, read);
    }
    progress.erase();
    // Record not found (8) is the end of the file. Any other failure leaves
    // records behind: the output is incomplete and the run says so.
    if (ix_errno != IX_NOTFOUND) {
        ix_report_error(source);
        raise_exit_status(255);
    } else {
        unload_check_count(fcb, source, counted_at_start, written);
    }
    ix_close(fcb);
    const long long lost = written < counted_at_start ? static_cast<long long>(counted_at_start - written) : 0;
    command_json_counts(static_cast<long long>(read), static_cast<long long>(written), 0,
                        exit_status == 255 ? lost : 0);
    if (std::fclose(out) != 0) unload_output_failed(dest, errno, to_stdout);
    if (!to_stdout) command_json_made(dest);
    text_check.report();
    report_counts(read, source, written, dest);
    command_json_end();
}

}  // namespace tessel
