// The load command: copies the records of a sequential file into an existing
// indexed file with write_record.
//
//   tessu -load [-(b|d|t)jlnrv] [-w drop-file] source-file dest-file
//
// A source of "-" (or /dev/stdin, or the file standard input is redirected
// from) is standard input; every report then goes to standard error.
//
// The source format comes from the letters (see sequential.h). -d skips
// fixed-length images whose first min(R, 256) bytes are all zero; -l opens
// the destination shared instead of exclusively for bulk update; -n empties
// the destination first by making it again from its own parameters. -w
// names a drop file for the records the destination refuses (drop_file.h),
// written in the source's own form.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "commands/command_json.h"
#include "commands/commands.h"
#include "commands/fields/fields.h"
#include "commands/frontend.h"
#include "commands/inspect/key_layout.h"
#include "commands/inspect/probe.h"
#include "commands/progress.h"
#include "commands/report_texts.h"
#include "commands/transfer/drop_file.h"
#include "commands/transfer/sequential.h"
#include "commands/transfer/source_form.h"
#include "commands/transfer/work_files.h"
#include "engine/file/params.h"
#include "engine/format/engine_switches.h"
#include "engine/indexed_file.h"
#include "engine/storage/errors.h"
#include "support/messages.h"
#include "support/util.h"

namespace tessel {

namespace {

constexpr std::size_t kInfoSize = 256;
constexpr std::size_t kZeroTestBytes = 256;

// The letters that exclude each other: a usage error naming the pair.
void refuse_forbidden_combination(const TransferOptions& o) {
    if (o.b && o.d) options_conflict('b', 'd');
    if (o.b && o.t) options_conflict('b', 't');
    if (o.d && o.t) options_conflict('d', 't');
    if (o.d && o.v) options_conflict('d', 'v');
}

// The numbers of item -1: maximum record size, minimum record size, keys.
bool record_sizes(FCB* fcb, int& max_size, int& key_count, char* text) {
    if (!ix_info(fcb, -1, text)) return false;
    int min_size = 0;
    if (std::sscanf(text, "%d,%d,%d", &max_size, &min_size, &key_count) != 3) return ix_fail(IX_BADPARAM);
    return true;
}

// Makes the indexed file `name` again, empty, from its own parameters.
// The empty file is made beside it under a temporary name and takes its
// place by the crash-safe replacement (work_files.h), keeping its owner,
// group and mode: a kill at any moment leaves the old file or the empty
// one, and the same command completes. The file is held exclusively from
// the reading of its parameters until it is replaced. Returns nonzero on
// success; failures are reported on standard error.
int recreate_file(const char* name) {
    // A replacement that an interrupted run recorded is settled first.
    const int pending = finish_replacement(name);
    if (pending == kReplacementFailed || pending == kReplacementOfOther) return 0;
    if (pending == kReplacementCompleted)
        msg_eprintf(1301, "%s: an interrupted replacement of this file was completed first\n", name);
    FCB* fcb = ix_open(name, OM_INPUT | OM_EXCLUSIVE);
    if (fcb == nullptr) {
        ix_report_error(name);
        return 0;
    }
    char sizes[kInfoSize] = {}, physical[kInfoSize] = {}, comment[kInfoSize] = {};
    char version[kInfoSize] = {}, item[kInfoSize] = {};
    std::uint8_t collating[kInfoSize] = {};
    int max_size = 0, key_count = 0;
    // Nothing is made until every parameter has been read.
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
    std::string temp;
    if (!make_temp_name(temp, name)) {
        print_errno(name);
        ix_close(fcb);
        return 0;
    }
    const std::int16_t saved_version = ix_version;
    // The version the file would get if it were made under its own name.
    ix_version = static_cast<std::int16_t>(version_for_file(name, std::atoi(version)));
    int made = ix_make(temp.c_str(), comment, physical, sizes, keys.c_str(),
                       has_collating ? collating : nullptr);
    ix_version = saved_version;
    if (!made) {
        ix_report_error(name);
        discard_new_file(temp.c_str());
    } else if (!replace_file(temp.c_str(), name)) {
        made = 0;
        if (!replacement_pending(name)) discard_new_file(temp.c_str());
        else msg_eprintf(1302, "%s: the replacement is not complete; run the same command again to complete it\n",
                         name);
    }
    ix_close(fcb);
    return made;
}

constexpr int kListedRefusals = 20;   // refused records listed: one screenful

bool all_zero(const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (p[i] != 0) return false;
    return true;
}

std::string number(std::uint64_t n) { return std::to_string(n); }

// The load's counts and its list of refused records.
struct LoadRun {
    const char* source = nullptr;
    const char* dest = nullptr;
    FCB* fcb = nullptr;
    std::FILE* in = nullptr;
    bool bulk = false;
    KeyLayout primary;
    bool has_primary = false;
    std::size_t record_size = 0;

    std::uint64_t read = 0;      // records taken from the source (the last one's number)
    std::uint64_t written = 0;   // records stored (bulk: before the trees refused any)
    std::uint64_t skipped = 0;   // -d: all-zero records
    std::uint64_t truncated = 0;   // -t: lines cut to the record size
    std::map<int, std::uint64_t> refused;   // by engine error code
    std::uint64_t listed = 0;
    std::uint64_t not_listed = 0;
    // Bulk load: the source numbers of records never handed to the build
    // (ranges of first number, count), to find a refused record's number
    // from its place in write order.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> not_built;
    std::size_t not_built_at = 0;
    std::uint64_t not_built_before = 0;
    std::uint64_t bulk_refused = 0;
    Progress* progress = nullptr;
    DropFile drop;
    bool drop_failed = false;   // the drop file could not take a refused record

    std::uint64_t refused_total() const {
        std::uint64_t n = 0;
        for (const auto& [code, count] : refused) n += count;
        return n;
    }

    void note_not_built(std::uint64_t record) {
        if (!bulk) return;
        if (!not_built.empty() && not_built.back().first + not_built.back().second == record)
            ++not_built.back().second;
        else
            not_built.emplace_back(record, 1);
    }

    // The source number of the record that came `ordinal` (from 0) in write
    // order; called with rising ordinals.
    std::uint64_t source_number(std::uint64_t ordinal) {
        std::uint64_t n = ordinal + 1 + not_built_before;
        while (not_built_at < not_built.size() && not_built[not_built_at].first <= n) {
            not_built_before += not_built[not_built_at].second;
            n += not_built[not_built_at].second;
            ++not_built_at;
        }
        return n;
    }

    // The line of a refused record, completed by the engine's error report
    // (ix_errno), after "Rewrite failed: " when a rewrite of -r failed. Past
    // the first screenful only counted, unless `always`.
    void report_refusal(std::uint64_t record, const std::uint8_t* bytes, bool always,
                        bool rewrite_failed = false) {
        const int code = ix_errno;
        ++refused[code];
        if (!always && listed >= static_cast<std::uint64_t>(kListedRefusals)) {
            ++not_listed;
            return;
        }
        ++listed;
        if (progress) progress->erase();
        if (bytes != nullptr && has_primary) {
            const std::string key = printable_key(bytes, record_size, primary);
            msg_eprint(report_text(kRefusedRecord), number(record).c_str(), key.c_str());
        } else {
            msg_eprint(report_text(kRefusedUnread), number(record).c_str());
        }
        if (rewrite_failed) eputs(msg(419, 0, "Rewrite failed: "));
        ix_errno = static_cast<std::int16_t>(code);
        ix_report_error(dest);
    }

    // The closing lines: refusals not listed, records skipped, the counts.
    void report_counts() {
        command_json_counts(static_cast<long long>(read), static_cast<long long>(written),
                            static_cast<long long>(refused_total()), 0);
        if (drop.count() > 0) command_json_made(drop.name());
        if (progress) progress->erase();
        if (not_listed > 0) msg_eprint(report_text(kRefusedNotListed), number(not_listed).c_str());
        if (truncated > static_cast<std::uint64_t>(kListedRefusals))
            msg_eprint(report_text(kTruncatedNotListed), number(truncated - kListedRefusals).c_str());
        if (skipped > 0) msg_eprint(report_text(kLoadSkipped), number(skipped).c_str());
        std::string reasons;
        for (const auto& [code, count] : refused) {
            char item[kMsgTextSize];
            msg_format(item, sizeof item, report_text(kRefusedReason), ix_error_text(code),
                       number(count).c_str());
            if (!reasons.empty()) reasons += ", ";
            reasons += item;
        }
        char tail[kMsgTextSize] = "";
        if (!reasons.empty()) msg_format(tail, sizeof tail, report_text(kRefusedReasons), reasons.c_str());
        if (truncated > 0) {
            char cut[kMsgTextSize];
            msg_format(cut, sizeof cut, report_text(kLoadTruncated), number(truncated).c_str());
            std::strncat(tail, cut, sizeof tail - std::strlen(tail) - 1);
        }
        msg_eprint(report_text(kLoadCounts), number(read).c_str(), source, number(written).c_str(), dest,
                   number(refused_total()).c_str(), tail);
        drop.report();
    }

    // A refused record into the drop file. False (reported) when the drop
    // file could not take it.
    bool drop_record(const std::uint8_t* bytes, std::size_t length) {
        if (!drop.wanted() || bytes == nullptr) return true;
        if (progress) progress->erase();
        return drop.put(bytes, length);
    }
};

// Adds one record; with -r a record whose key is already present replaces
// the stored one. Returns false when the load must stop: every refusal but a
// duplicate key (7) or a missing record (8) is fatal.
bool store(LoadRun& run, const std::uint8_t* record, std::size_t length, bool replace) {
    if (write_record(run.fcb, record, static_cast<int>(length))) {
        ++run.written;
        return true;
    }
    bool rewrite_failed = false;
    if (replace && ix_errno == IX_DUPLICATE) {
        if (rewrite_record(run.fcb, record, static_cast<int>(length))) {
            ++run.written;
            return true;
        }
        rewrite_failed = true;
    }
    run.note_not_built(run.read);
    const bool stops = ix_errno != IX_DUPLICATE && ix_errno != IX_NOTFOUND;
    run.report_refusal(run.read, record, stops, rewrite_failed);
    // A record passed over goes into the drop file; one that stops the load
    // is left where it is, with every record after it.
    if (!stops && !run.drop_record(record, length)) {
        run.drop_failed = true;
        return false;
    }
    return !stops;
}

// A record that a key refused when the trees of a bulk load were built.
void report_bulk_refused(void* context, long accepted_before) {
    LoadRun& run = *static_cast<LoadRun*>(context);
    const std::uint64_t ordinal = static_cast<std::uint64_t>(accepted_before) + run.bulk_refused++;
    int length = 0;
    const std::uint8_t* record = bulk_refused_record(&length);
    if (run.written > 0) --run.written;
    run.report_refusal(run.source_number(ordinal), record, false);
    if (!run.drop_record(record, static_cast<std::size_t>(length))) run.drop_failed = true;
}

// Ends a bulk load: builds the trees of the records stored so far. Returns
// false after the report when that failed.
bool finish_bulk(LoadRun& run) {
    if (!run.bulk) return true;
    run.bulk = false;
    if (bulk_finish(run.fcb, report_bulk_refused, &run)) return true;
    ix_report_error(run.dest);
    return false;
}

// Ends a load that cannot go on: what was stored stays, the counts say how
// far it came.
[[noreturn]] void stop(LoadRun& run) {
    // A load stopped by a write that failed (a full device, the file-size
    // limit) says what the destination holds now.
    const bool write_failed = ix_errno == IX_DISKFULL || ix_errno == IX_IO;
    bool sound = finish_bulk(run);
    const int closed = ix_close(run.fcb);
    if (!closed || ix_errno != 0) {
        ix_report_error(run.dest);
        sound = false;
    }
    if (run.in) std::fclose(run.in);
    if (run.progress) run.progress->erase();
    msg_eprint(report_text(kLoadStopped), number(run.read).c_str(), run.source);
    if (!sound) msg_eprint(report_text(kLoadLeftInUse), run.dest);
    else if (write_failed) msg_eprint(report_text(kLoadKept), run.dest);
    run.drop.close();
    run.report_counts();
    finish(255);
}

// Ends a load that an interrupt stopped between two records: the records
// stored so far get their trees, the file is closed whole, the counts are
// given, and the program ends as the signal asks.
[[noreturn]] void stop_interrupted(LoadRun& run) {
    if (run.progress) run.progress->erase();
    msg_eprint(report_text(kLoadInterrupted), number(run.read).c_str(), run.source, run.dest);
    const bool built = finish_bulk(run);
    const bool closed = ix_close(run.fcb) && ix_errno == 0;
    if (built && !closed) ix_report_error(run.dest);
    if (run.in) std::fclose(run.in);
    const bool dropped = run.drop.close() && !run.drop_failed;
    run.report_counts();
    if (!built || !closed || !dropped) finish(255);
    finish_interrupted();
}

// A text line longer than the record size: the first screenful is listed,
// the rest counted.
void report_truncation(unsigned long line, void* context) {
    LoadRun& run = *static_cast<LoadRun*>(context);
    if (++run.truncated > static_cast<std::uint64_t>(kListedRefusals)) return;
    if (run.progress) run.progress->erase();
    msg_eprintf(67, "Record #%lu is being truncated\n", line);
}

// The size of what is left of the source (0 when it cannot be told, as for
// a pipe), and its first bytes; the source is left where it was (standard
// input redirected from a file may stand past its start).
std::uint64_t sample_source(std::FILE* in, std::vector<std::uint8_t>& sample) {
    const long start = std::ftell(in);
    if (start < 0 || std::fseek(in, 0, SEEK_END) != 0) return 0;
    const long end = std::ftell(in);
    const long size = end - start;
    if (size <= 0 || std::fseek(in, start, SEEK_SET) != 0) return 0;
    sample.resize(std::min<std::size_t>(kFormSample, static_cast<std::size_t>(size)));
    sample.resize(std::fread(sample.data(), 1, sample.size(), in));
    std::clearerr(in);
    if (std::fseek(in, start, SEEK_SET) != 0) return 0;
    return static_cast<std::uint64_t>(size);
}

// The warning about a source that does not look like the form asked for.
void warn_source_form(const char* source, const FormCheck& check, SeqFormat asked, std::size_t record_size) {
    if (check.doubt == FormDoubt::none) return;
    auto form_text = [&](SeqFormat form) {
        char out[kMsgTextSize];
        switch (form) {
        case SeqFormat::fixed:
            msg_format(out, sizeof out, report_text(kFormFixed), number(record_size).c_str());
            break;
        case SeqFormat::prefix4: msg_format(out, sizeof out, report_text(kFormPrefix4)); break;
        case SeqFormat::prefix2: msg_format(out, sizeof out, report_text(kFormPrefix2)); break;
        case SeqFormat::text: msg_format(out, sizeof out, report_text(kFormText)); break;
        }
        return std::string(out);
    };
    char why[kMsgTextSize];
    switch (check.doubt) {
    case FormDoubt::reads_as_prefix4:
        msg_format(why, sizeof why, report_text(kReadsAs), form_text(SeqFormat::prefix4).c_str());
        break;
    case FormDoubt::reads_as_prefix2:
        msg_format(why, sizeof why, report_text(kReadsAs), form_text(SeqFormat::prefix2).c_str());
        break;
    case FormDoubt::reads_as_text:
        msg_format(why, sizeof why, report_text(kReadsAs), form_text(SeqFormat::text).c_str());
        break;
    case FormDoubt::not_multiple:
        msg_format(why, sizeof why, report_text(kNotMultiple), number(check.first_length).c_str(),
                   number(record_size).c_str());
        break;
    case FormDoubt::prefix_too_long:
        msg_format(why, sizeof why, report_text(kPrefixTooLong), number(check.first_length).c_str(),
                   number(record_size).c_str());
        break;
    case FormDoubt::zero_bytes: msg_format(why, sizeof why, report_text(kHasZeroBytes)); break;
    case FormDoubt::no_line_feed:
        msg_format(why, sizeof why, report_text(kNoLineFeed), number(kFormSample).c_str());
        break;
    case FormDoubt::none: return;
    }
    msg_eprint(report_text(kSourceWarning), source, form_text(asked).c_str(), why);
}

// Takes "-w FILE" out of the option groups at the front of args: the letter
// out of its group, the name after the group out of the arguments (a group
// of -w alone goes whole). Returns the name, empty when there is none; the
// arguments left are in `kept`.
std::string take_drop_option(int count, char** args, std::vector<std::string>& storage,
                             std::vector<char*>& kept) {
    std::string drop;
    storage.reserve(static_cast<std::size_t>(count));
    int i = 0;
    // As parse_transfer_options: a lone "-" among the last two arguments
    // is a file name.
    for (; i < count && args[i][0] == '-' && !(args[i][1] == '\0' && count - i <= 2); ++i) {
        std::string group = "-";
        bool takes_name = false;
        for (const char* p = args[i] + 1; *p != '\0'; ++p) {
            if (*p == 'w' || *p == 'W') takes_name = true;
            else group += *p;
        }
        if (takes_name) {
            if (i + 1 >= count) {
                msg_eprintf(348, "Missing value for '%s' option\n", "-w");
                finish(255);
            }
            drop = args[i + 1];
        }
        if (group.size() > 1 || !takes_name) storage.push_back(group);
        if (takes_name) ++i;
    }
    for (std::string& group : storage) kept.push_back(group.data());
    for (; i < count; ++i) kept.push_back(args[i]);
    return drop;
}

}  // namespace

void cmd_load(int count, char** args) {
    // -c COPYBOOK, or a copybook found for the file and a .csv, .jsonl or
    // .ndjson name: rows of CSV or JSON Lines (commands/fields).
    if (layout_option(count, args, 'c', nullptr, nullptr) != nullptr || text_transfer(count, args, 0))
        return cmd_load_fields(count, args);
    std::vector<std::string> groups;
    std::vector<char*> kept;
    const std::string drop = take_drop_option(count, args, groups, kept);
    count = static_cast<int>(kept.size());
    args = kept.data();
    TransferOptions options;
    if (!parse_transfer_options(count, args, "bdjlnrtv", options)) unknown_option(options.unknown);
    refuse_forbidden_combination(options);
    if (count - options.first_name < 2) missing_names(Needs::source_and_destination);
    if (count - options.first_name > 2) too_many_names();
    const char* source = args[options.first_name];
    const char* dest = args[options.first_name + 1];
    if (options.j) {
        command_json_enable("load");
        command_json_begin(dest);
        command_json_counts(0, 0, 0, 0);
    }

    // Standard input is read where it stands; then standard output
    // carries no report either (all of them go to standard error).
    const bool from_stdin = names_standard_stream(source, 0);
    std::FILE* report = from_stdin ? stderr : stdout;
    // An indexed file is refused as a source. A pipe is not looked at: the
    // bytes an open would read are the first records.
    // A regular file on standard input has its header looked at (its
    // index segments have no name to be found by).
    struct stat source_stat;
    bool indexed = false;
    if (!from_stdin) {
        if (FCB* probe = ix_open(source, OM_INPUT)) {
            ix_close(probe);
            indexed = true;
        }
    } else if (::fstat(0, &source_stat) == 0 && S_ISREG(source_stat.st_mode)) {
        indexed = probe_header("/dev/stdin") == 1;
    }
    if (indexed) {
        msg_eprintf(746, "Error: input file is Tessel format\n");
        finish(255);
    }
    ix_errno = 0;
    // The destination is written (and with -n made again) while the source
    // is read: the source must not be one of its files.
    if (ix_is_segment_file(dest, source)) {
        msg_eprintf(850, "Error: %s is a file of the indexed file %s\n", source, dest);
        finish(255);
    }
    if (!drop.empty()) {
        // Nor the drop file one of them, or the source, or a file that exists.
        const bool is_source = !from_stdin && std::strcmp(drop.c_str(), source) == 0;
        if (is_source || !DropFile::check_name(drop, dest)) {
            if (is_source) msg_eprintf(1782, "%s: the drop file exists; remove it or name another\n", drop.c_str());
            finish(255);
        }
    }
    std::FILE* in = from_stdin ? open_standard_stream(0, "rb") : std::fopen(source, "rb");
    if (in == nullptr) {
        print_errno(source);
        finish(255);
    }
    // Records loaded now are kept: a pending replacement of the file made
    // before them is discarded by the next rebuild, not carried out. A file
    // emptied first settles it instead.
    if (!options.n) report_pending_replacement(dest);
    else if (!recreate_file(dest)) finish(255);

    LoadRun run;
    run.source = source;
    run.dest = dest;
    run.in = in;
    run.fcb = ix_open(dest, options.l ? OM_IO : (OM_IO | OM_EXCLUSIVE | OM_BULK));
    if (run.fcb == nullptr) {
        ix_report_error(dest);
        finish(255);
    }
    // Into an empty file held exclusively the trees are built from the
    // sorted keys at the end (not with -r, which must see each duplicate as
    // it comes); a file that already holds records is filled by inserts.
    run.bulk = !options.l && !options.r && bulk_begin(run.fcb, nullptr);
    if (!run.bulk && ix_errno != 0 && ix_errno != IX_UNSUPPORTED) {
        ix_report_error(dest);
        stop(run);
    }
    char sizes[kInfoSize] = {};
    int record_size = 0, key_count = 0, min_size = 0;
    if (!record_sizes(run.fcb, record_size, key_count, sizes) || record_size < 1) {
        if (ix_errno == 0) ix_fail(IX_BADPARAM);
        ix_report_error(dest);
        stop(run);
    }
    std::sscanf(sizes, "%*d,%d", &min_size);
    run.record_size = static_cast<std::size_t>(record_size);
    if (!drop.empty()) run.drop.set(drop, seq_format(options), run.record_size);
    run.has_primary = key_count > 0 && read_key_layout(run.fcb, 0, run.primary);
    ix_errno = 0;
    const SeqFormat format = seq_format(options);
    std::vector<std::uint8_t> sample;
    const std::uint64_t source_size = sample_source(in, sample);
    if (source_size > 0) {
        FormCheck check = check_source_form(sample, source_size, format, run.record_size,
                                            static_cast<std::size_t>(std::max(min_size, 0)));
        if (check.doubt == FormDoubt::not_multiple) check.first_length = source_size;
        warn_source_form(source, check, format, run.record_size);
    }
    // From here the load stops between two records when interrupted (its
    // first poll comes before the first record).
    termination_caught = 1;
    interrupt_state = 0;
    msg_printf(report, 417, "Record size = %d\n", record_size);
    msg_printf(report, 418, "Loading %s...\n", dest);
    std::fflush(report);

    Progress progress(std::string("load ") + dest, source_size);
    run.progress = &progress;
    SeqReader reader(in, format, run.record_size);
    reader.on_truncate(report_truncation, &run);
    // A source that waits for its writer (a pipe, a terminal) does not hold
    // off a signal: the read ends and the load stops as between two records.
    reader.interruptible_reads(true);
    for (;;) {
        if (interrupt_state == 1) stop_interrupted(run);
        SeqRead got = reader.next();
        if (got == SeqRead::end) break;
        if (got == SeqRead::error && interrupt_state == 1) stop_interrupted(run);
        if (got == SeqRead::error) {
            progress.erase();
            print_errno(source);
            stop(run);
        }
        ++run.read;
        if (got == SeqRead::oversize) {
            // A record longer than the file's maximum: what write_record says
            // of any record of the wrong size.
            ix_fail(IX_BADPARAM);
            run.report_refusal(run.read, nullptr, true);
            stop(run);
        }
        progress.tick(run.read, reader.consumed());
        if (options.d && all_zero(reader.data(), std::min(reader.length(), kZeroTestBytes))) {
            ++run.skipped;
            run.note_not_built(run.read);
            continue;
        }
        if (!store(run, reader.data(), reader.length(), options.r)) stop(run);
    }
    std::fclose(in);
    run.in = nullptr;
    progress.erase();
    if (!finish_bulk(run)) {
        ix_close(run.fcb);
        msg_eprint(report_text(kLoadLeftInUse), dest);
        run.drop.close();
        run.report_counts();
        finish(255);
    }
    // ix_close frees the file even when its last writes failed; ix_errno
    // then tells that not everything reached the disk.
    if (!ix_close(run.fcb) || ix_errno != 0) {
        ix_report_error(dest);
        msg_eprint(report_text(kLoadLeftInUse), dest);
        run.drop.close();
        run.report_counts();
        finish(255);
    }
    // Every record refused has its copy in the drop file, on disk.
    const bool dropped = run.drop.close() && !run.drop_failed;
    run.report_counts();
    if (!dropped) finish(255);
    command_json_end();
}

}  // namespace tessel
