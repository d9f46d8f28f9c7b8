// The load command: copies the records of a sequential file into an existing
// indexed file with write_record.
//
//   tessu -load [-(b|d|t)lnv] source-file dest-file
//
// The source format comes from the letters (see sequential.h). -d skips
// fixed-length images whose first min(R, 256) bytes are all zero; -l opens
// the destination shared instead of exclusively for bulk update; -n empties
// the destination first by making it again from its own parameters.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands/frontend.h"
#include "commands/commands.h"
#include "commands/transfer/sequential.h"
#include "commands/transfer/work_files.h"
#include "engine/index/engine_switches.h"
#include "engine/indexed_file.h"
#include "support/messages.h"
#include "support/util.h"

namespace tessel {

namespace {

constexpr std::size_t kInfoSize = 256;
constexpr std::size_t kZeroTestBytes = 256;

bool forbidden_combination(const TransferOptions& o) {
    return (o.b && o.d) || (o.b && o.t) || (o.d && o.t) || (o.d && o.v);
}

// The numbers of item -1: maximum record size, minimum record size, keys.
bool record_sizes(FCB* fcb, int& max_size, int& key_count, char* text) {
    if (!ix_info(fcb, -1, text)) return false;
    int min_size = 0;
    if (std::sscanf(text, "%d,%d,%d", &max_size, &min_size, &key_count) != 3) return ix_fail(IX_BADPARAM);
    return true;
}

// Makes the indexed file `name` again, empty, from its own parameters.
// Returns nonzero on success; failures are reported on standard error.
int recreate_file(const char* name) {
    FCB* fcb = ix_open(name, OM_INPUT);
    if (fcb == nullptr) {
        ix_report_error(name);
        return 0;
    }
    char sizes[kInfoSize] = {}, physical[kInfoSize] = {}, comment[kInfoSize] = {};
    char version[kInfoSize] = {}, item[kInfoSize] = {};
    std::uint8_t collating[kInfoSize] = {};
    int max_size = 0, key_count = 0;
    // Nothing is removed until every parameter has been read.
    bool ok = ix_info(fcb, -10, version) && record_sizes(fcb, max_size, key_count, sizes) &&
              ix_info(fcb, -2, physical) && ix_info(fcb, -3, comment);
    bool has_collating = ok && ix_info(fcb, -5, reinterpret_cast<char*>(collating));
    std::string keys;
    for (int k = 0; ok && k < key_count; ++k) {
        ok = ix_info(fcb, k, item);
        if (k > 0) keys += ',';
        keys += item;
    }
    if (!ok) {
        ix_report_error(name);
        ix_close(fcb);
        return 0;
    }
    ix_close(fcb);

    std::int16_t saved_version = ix_version;
    ix_version = static_cast<std::int16_t>(std::atoi(version));
    int made = ix_make(name, comment, physical, sizes, keys.c_str(),
                       has_collating ? collating : nullptr);
    if (!made) ix_report_error(name);
    ix_version = saved_version;
    return made;
}

// Adds one record. Returns false when the load must stop: every refusal but
// a duplicate key (7) or a missing record (8) is fatal.
// Adds one record; with -r a record whose key is already present replaces
// the stored one. Returns false when the load must stop.
bool store(FCB* fcb, const char* dest, const std::uint8_t* record, std::size_t length,
           bool replace) {
    if (write_record(fcb, record, static_cast<int>(length))) return true;
    if (replace && ix_errno == IX_DUPLICATE) {
        if (rewrite_record(fcb, record, static_cast<int>(length))) return true;
        eputs(msg(419, 0, "Rewrite failed: "));
    }
    ix_report_error(dest);
    return ix_errno == IX_DUPLICATE || ix_errno == IX_NOTFOUND;
}

// A refused record found when the trees of a bulk load are built: reported
// as write_record's refusal would have been.
void report_refused(void* dest, long) { ix_report_error(static_cast<const char*>(dest)); }

// Ends a bulk load: builds the trees of the records stored so far. Returns
// false after the report when that failed.
bool finish_bulk(FCB* fcb, const char* dest, bool& bulk) {
    if (!bulk) return true;
    bulk = false;
    if (bulk_finish(fcb, report_refused, const_cast<char*>(dest))) return true;
    ix_report_error(dest);
    return false;
}

[[noreturn]] void stop(FCB* fcb, const char* dest, bool& bulk, std::FILE* in) {
    finish_bulk(fcb, dest, bulk);
    ix_close(fcb);
    std::fclose(in);
    finish(255);
}

void report_truncation(unsigned long line, void*) {
    msg_eprintf(67, "Record #%lu is being truncated\n", line);
}

bool all_zero(const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (p[i] != 0) return false;
    return true;
}

}  // namespace

void cmd_load(int count, char** args) {
    TransferOptions options;
    if (!parse_transfer_options(count, args, "bdlnrtv", options)) usage();
    if (forbidden_combination(options) || count - options.first_name != 2) usage();
    const char* source = args[options.first_name];
    const char* dest = args[options.first_name + 1];

    if (FCB* probe = ix_open(source, OM_INPUT)) {
        ix_close(probe);
        msg_eprintf(746, "Error: input file is Tessel format\n");
        finish(255);
    }
    // The destination is written (and with -n made again) while the source
    // is read: the source must not be one of its files.
    if (ix_is_segment_file(dest, source)) {
        msg_eprintf(850, "Error: %s is a file of the indexed file %s\n", source, dest);
        finish(255);
    }
    std::FILE* in = std::fopen(source, "rb");
    if (in == nullptr) {
        print_errno(source);
        finish(255);
    }
    // Records loaded now are kept: a pending replacement of the file made
    // before them is discarded by the next rebuild, not carried out.
    report_pending_replacement(dest);
    if (options.n && !recreate_file(dest)) finish(255);

    FCB* fcb = ix_open(dest, options.l ? OM_IO : (OM_IO | OM_EXCLUSIVE | OM_BULK));
    if (fcb == nullptr) {
        ix_report_error(dest);
        finish(255);
    }
    // Into an empty file held exclusively the trees are built from the
    // sorted keys at the end (not with -r, which must see each duplicate as
    // it comes); a file that already holds records is filled by inserts.
    bool bulk = !options.l && !options.r && bulk_begin(fcb, nullptr);
    if (!bulk && ix_errno != 0 && ix_errno != IX_UNSUPPORTED) {
        ix_report_error(dest);
        stop(fcb, dest, bulk, in);
    }
    char sizes[kInfoSize] = {};
    int record_size = 0, key_count = 0;
    if (!record_sizes(fcb, record_size, key_count, sizes) || record_size < 1) {
        if (ix_errno == 0) ix_fail(IX_BADPARAM);
        ix_report_error(dest);
        stop(fcb, dest, bulk, in);
    }
    msg_printf(stdout, 417, "Record size = %d\n", record_size);
    msg_printf(stdout, 418, "Loading %s...\n", dest);

    const SeqFormat format = seq_format(options);
    SeqReader reader(in, format, static_cast<std::size_t>(record_size));
    reader.on_truncate(report_truncation, nullptr);
    for (;;) {
        SeqRead got = reader.next();
        if (got == SeqRead::end) break;
        if (got == SeqRead::error) {
            print_errno(source);
            stop(fcb, dest, bulk, in);
        }
        if (got == SeqRead::oversize) {
            // A record longer than the file's maximum: what write_record says
            // of any record of the wrong size.
            ix_fail(IX_BADPARAM);
            ix_report_error(dest);
            stop(fcb, dest, bulk, in);
        }
        if (options.d && all_zero(reader.data(), std::min(reader.length(), kZeroTestBytes))) continue;
        if (!store(fcb, dest, reader.data(), reader.length(), options.r)) stop(fcb, dest, bulk, in);
    }
    std::fclose(in);
    if (!finish_bulk(fcb, dest, bulk)) {
        ix_close(fcb);
        finish(255);
    }
    // ix_close frees the file even when its last writes failed; ix_errno
    // then tells that not everything reached the disk.
    if (!ix_close(fcb) || ix_errno != 0) {
        ix_report_error(dest);
        finish(255);
    }
}

}  // namespace tessel
