// The unload command: copies every record of an indexed file, in primary key
// order, into a sequential file that the load command reads back with the
// same letters.
//
//   tessu -unload [-(b|t)v] source-file dest-file
//
// Files whose records are scrambled are refused.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "commands/frontend.h"
#include "commands/commands.h"
#include "commands/progress.h"
#include "commands/report_texts.h"
#include "commands/transfer/sequential.h"
#include "engine/indexed_file.h"
#include "support/messages.h"

namespace tessel {

namespace {

constexpr std::size_t kInfoSize = 256;
constexpr std::size_t kOutputBuffer = 256 * 1024;

// Scrambling flag: the fifth number of item -2.
bool scrambled(FCB* fcb, bool& yes) {
    char text[kInfoSize] = {};
    if (!ix_info(fcb, -2, text)) return false;
    int bpn, prealloc, extension, compression, scramble;
    if (std::sscanf(text, "%d,%d,%d,%d,%d", &bpn, &prealloc, &extension, &compression, &scramble) != 5)
        return ix_fail(IX_BADPARAM);
    yes = scramble != 0;
    return true;
}

bool max_record_size(FCB* fcb, int& size) {
    char text[kInfoSize] = {};
    if (!ix_info(fcb, -1, text)) return false;
    if (std::sscanf(text, "%d", &size) != 1 || size < 1) return ix_fail(IX_BADPARAM);
    return true;
}

// The closing line of counts is written only when the destination was
// written whole: after a write error that error is the last word.

// The header's record count (item -4), for the progress line; 0 when unknown.
std::uint64_t record_count(FCB* fcb) {
    char text[kInfoSize] = {};
    if (!ix_info(fcb, -4, text)) return 0;
    return std::strtoull(text, nullptr, 10);
}

void report_counts(std::uint64_t read, const char* source, std::uint64_t written, const char* dest) {
    msg_eprint(report_text(kUnloadCounts), std::to_string(read).c_str(), source,
               std::to_string(written).c_str(), dest);
}

}  // namespace

void cmd_unload(int count, char** args) {
    TransferOptions options;
    if (!parse_transfer_options(count, args, "btv", options)) usage();
    if ((options.b && options.t) || count - options.first_name != 2) usage();
    const char* source = args[options.first_name];
    const char* dest = args[options.first_name + 1];

    FCB* fcb = ix_open(source, OM_INPUT);
    if (fcb == nullptr) {
        ix_report_error(source);
        finish(255);
    }
    bool is_scrambled = false;
    int record_size = 0;
    if (!scrambled(fcb, is_scrambled) || (!is_scrambled && !max_record_size(fcb, record_size))) {
        ix_report_error(source);
        ix_close(fcb);
        finish(255);
    }
    if (is_scrambled) {
        msg_eprintf(420, "%s encrypted, unload not allowed\n", source);
        ix_close(fcb);
        return;
    }

    // Creating the destination truncates it: it must not be a file of the
    // source itself.
    if (ix_is_segment_file(source, dest)) {
        msg_eprintf(850, "Error: %s is a file of the indexed file %s\n", dest, source);
        ix_close(fcb);
        finish(255);
    }
    std::FILE* out = std::fopen(dest, "wb");   // created with 0666 less the umask
    if (out == nullptr) {
        print_errno(dest);
        ix_close(fcb);
        finish(255);
    }
    std::setvbuf(out, nullptr, _IOFBF, kOutputBuffer);
    msg_printf(stdout, 417, "Record size = %d\n", record_size);
    msg_printf(stdout, 422, "Unloading %s...\n", source);
    // Before the line of counts on standard error, when both go to one file.
    std::fflush(stdout);

    SeqWriter writer(out, seq_format(options), static_cast<std::size_t>(record_size));
    std::vector<std::uint8_t> record(static_cast<std::size_t>(record_size) + 1, 0);
    const std::uint64_t total = record_count(fcb);
    ix_errno = 0;
    Progress progress(std::string("unload ") + source, total);
    std::uint64_t read = 0, written = 0;
    int n;
    while ((n = read_next(fcb, record.data())) > 0) {
        ++read;
        if (!writer.put(record.data(), static_cast<std::size_t>(n))) {
            progress.erase();
            msg_eprintf(423, "%s: write error\n", dest);
            ix_close(fcb);
            std::fclose(out);
            finish(255);
        }
        ++written;
        progress.tick(read, read);
    }
    progress.erase();
    // Record not found (8) is the end of the file. Any other failure leaves
    // records behind: the output is incomplete and the run says so.
    if (ix_errno != IX_NOTFOUND) {
        ix_report_error(source);
        if (exit_status < 255) exit_status = 255;
    }
    ix_close(fcb);
    if (std::fclose(out) != 0) {
        msg_eprintf(423, "%s: write error\n", dest);
        finish(255);
    }
    report_counts(read, source, written, dest);
}

}  // namespace tessel
