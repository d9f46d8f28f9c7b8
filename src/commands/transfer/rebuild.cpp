// The rebuild command: makes a new, clean copy of each indexed file named and
// puts it in the place of the old one.
//
//   tessu -rebuild [-acdjlorst234] [-bfgkm #] [-w file] [+ce] [files]
//
// Every record that can be reached is read from the old file, by walking the
// data records in address order without the index (the default) or in the
// order of one key (-k), and written into a new file with the same
// description under a temporary name. The new file then replaces the old one
// (work_files.h: crash-safe, and finished by the next run when interrupted).
// Everything, progress included, goes to standard error.
//
// With a spool file (-s, volumes in spool.h) the records are copied in a
// first pass into the spool instead; once the whole spool is on disk the file
// is re-created empty in place and filled from the spool in a second pass.
// The name always holds a file with a valid header: the empty file is made
// under a temporary name and takes the old file's place by the crash-safe
// replacement, so a run after a crash in the second pass finds a file to
// describe and fills it again from the spool. The spool mark beside the file
// (spool_mark.h) says from the end of the first pass on that the spool holds
// the file's records, and from the second pass on that the file lacks some
// of them: the same command run again, or -r, fills it again from that
// spool, and nothing may read the file into a spool meanwhile.
//
// Exit status: 1 a file locked by another process, 2 records lost, 255 any
// other failure; the next file is rebuilt after a failure of one file.
#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <string>
#include <vector>

#include "commands/command_json.h"
#include "commands/commands.h"
#include "commands/description_texts.h"
#include "commands/frontend.h"
#include "commands/progress.h"
#include "commands/inspect/probe.h"
#include "commands/options.h"
#include "commands/transfer/drop_file.h"
#include "commands/transfer/recovery_readers.h"
#include "commands/transfer/spool.h"
#include "commands/transfer/spool_mark.h"
#include "commands/transfer/work_files.h"
#include "engine/format/engine_switches.h"
#include "engine/format/header.h"
#include "engine/indexed_file.h"
#include "engine/records/compress.h"
#include "engine/tree/node.h"
#include "engine/verify/description_check.h"
#include "platform/os_file.h"
#include "support/messages.h"
#include "support/util.h"

namespace tessel {

namespace {

constexpr std::size_t kInfoSize = 256;
constexpr std::size_t kRecordSlack = 30;   // record buffer: maximum record size + this
constexpr std::size_t kRecordAt = 2;       // records are read from the third byte on
constexpr int kDefaultFactor = 70;
constexpr int kSegmentStart = 512;         // records of data segments 1.. start here
constexpr int kHighestSegment = 65535;
constexpr long kRefusedAllowance = 2;      // duplicates refused before a copy never replaces

struct RebuildOptions {
    int blocks_per_node = 0;   // 0: the old file's
    int compression = -1;      // -1: the old file's
    int scrambling = 0;        // 0: the old file's
    int automatic = 0;         // answers the questions itself; 2: even after losses
    int extension = 0;         // 0: the old file's
    int key = -1;              // -1: walk the data records
    int version = 0;           // 0: the old file's
    bool exclusive = false;    // open the old file exclusively
    bool work_dir = false;
    bool restart = false;      // fill the file from an existing spool
    bool overwrite = false;    // -o: with -d, a file of the name in the work directory is replaced
    std::string spool;         // spool file name; empty: none
    std::string drop;          // -w: the drop file; empty: none
    std::uint32_t spool_identity = 0;   // per file: of the spool a restart reads
};

RebuildOptions parse_options(int count, char** args, int& first_name);
void rebuild_file(const char* name, const RebuildOptions& options);

// A signal came while signals were held (see hold_interrupts).
bool interrupt_held = false;

}  // namespace

void cmd_rebuild(int count, char** args) {
    int first_name = 0;
    RebuildOptions options = parse_options(count, args, first_name);
    if (options.work_dir) {
        if (options.automatic == 0) options.automatic = 1;
        if (!options.spool.empty()) {
            eputs(msg(477, 0, "Options -d and -s may not be used together\n"));
            finish(255);
        }
    }
    if (options.restart && options.spool.empty()) {
        eputs(msg(478, 0, "Rebuild option -r requires option -s\n"));
        finish(255);
    }
    if (!options.spool.empty()) {
        if (FCB* indexed = ix_open(options.spool.c_str(), OM_INPUT)) {
            ix_close(indexed);
            eputs(msg(479, 0, "Option -s must be followed by the name of a spool file\n"));
            finish(255);
        }
    }
    FileList files(count - first_name, args + first_name);
    int rebuilt = 0;
    while (const char* name = files.next()) {
        // A drop file holds the records of one file (their size and form).
        if (!options.drop.empty() && ++rebuilt > 1) {
            msg_eprintf(1784, "%s: not rebuilt; option -w takes the records of one file only\n", name);
            raise_exit_status(255);
            continue;
        }
        command_json_begin(name);
        rebuild_file(name, options);
        command_json_end();
        // A signal held to the end of this file's replacement ends the run.
        if (interrupt_held) finish_interrupted();
    }
    ix_compress_factor = kDefaultFactor;
}

namespace {

// Option groups begin with '-' or '+'; only c and e look at the sign.
// Letters b, f, g, k, m take the next argument as a number, d, s and t as a
// name.
RebuildOptions parse_options(int count, char** args, int& first_name) {
    RebuildOptions o;
    int i = 0;
    while (i < count && (args[i][0] == '-' || args[i][0] == '+')) {
        const bool plus = args[i][0] == '+';
        const char* letters = args[i] + 1;
        const char* letters_at = letters;   // the letter being read, for its messages
        int next = i + 1;
        auto name_argument = [&]() -> const char* {
            if (next >= count) {
                const char option[3] = {'-', static_cast<char>(std::tolower(static_cast<unsigned char>(*letters_at))), '\0'};
                msg_eprintf(348, "Missing value for '%s' option\n", option);
                finish(255);
            }
            return args[next++];
        };
        for (const char* p = letters; *p; ++p) {
            letters_at = p;
            switch (std::tolower(static_cast<unsigned char>(*p))) {
            case 'a': ++o.automatic; break;
            case 'b': o.blocks_per_node = option_value(args, count, next++, "-b", 1, 2); break;
            case 'c':
                if (plus) o.compression = 1;
                else if (o.compression < 0) o.compression = 0;
                break;
            case 'd':
                set_work_dir(name_argument());
                o.work_dir = true;
                break;
            case 'e':
                if (!plus) unknown_option(*p);
                o.scrambling = 1;
                break;
            case 'f':
                o.compression = option_value(args, count, next++, "-f", 0, 100);
                ix_compress_factor = o.compression;
                break;
            case 'g': o.extension = option_value(args, count, next++, "-g", 1, 99); break;
            case 'k': o.key = option_value(args, count, next++, "-k", 0, 119); break;
            case 'j': command_json_enable("rebuild"); break;
            case 'l': o.exclusive = true; break;
            case 'o': o.overwrite = true; break;
            case 'm': {
                // Kilobytes; a size beyond the largest volume is that volume.
                const std::int64_t kib = option_value(args, count, next++, "-m", 8, 999999999);
                spool_set_max_volume(std::min<std::int64_t>(kib * 1024, kSpoolDefaultMaxVolume));
                break;
            }
            case 'r': o.restart = true; break;
            case 's': o.spool = name_argument(); break;
            case 't': {
                // The temporary file is made beside the file it replaces (or
                // in the work directory), so the template is a name only.
                const char* name = name_argument();
                if (std::strpbrk(name, "/\\:") != nullptr) {
                    msg_eprintf(967, "Option -t takes a file name without a directory: %s\n", name);
                    finish(255);
                }
                if (!set_temp_template(name)) usage();
                break;
            }
            case 'w': o.drop = name_argument(); break;
            case 'x': break;
            case '2': o.version = 2; break;
            case '3': o.version = 3; break;
            case '4': o.version = 4; break;
            default: unknown_option(*p, plus ? '+' : '-');
            }
        }
        i = next;
    }
    first_name = i;
    return o;
}

// ---- one file -------------------------------------------------------------------

// What the old file says of itself, as parameter strings for ix_make.
struct Description {
    char logical[kInfoSize] = {};
    char physical[kInfoSize] = {};
    char comment[kInfoSize] = {};
    std::uint8_t collating[kInfoSize] = {};
    bool has_collating = false;
    std::string keys;
    int max_record = 0;
    int min_record = 0;
    int key_count = 0;
    int compression = 0;   // the old file's
    int scrambling = 0;
    std::vector<int> key_segments;   // per key
    std::vector<int> key_lengths;    // per key, bytes
};

bool describe(FCB* old, Description& d) {
    if (!ix_info(old, -1, d.logical) || !ix_info(old, -2, d.physical) || !ix_info(old, -3, d.comment))
        return false;
    if (std::sscanf(d.logical, "%d,%d,%d", &d.max_record, &d.min_record, &d.key_count) != 3 ||
        d.max_record < 1)
        return ix_fail(IX_BADPARAM);
    d.has_collating = ix_info(old, -5, reinterpret_cast<char*>(d.collating)) != 0;
    char item[kInfoSize];
    for (int k = 0; k < d.key_count; ++k) {
        if (!ix_info(old, k, item)) return false;
        if (k > 0) d.keys += ',';
        d.keys += item;
        // "segments,duplicates" then ",size,offset" per segment.
        int segments = 0, length = 0, at = 0;
        std::sscanf(item, "%d,%*d%n", &segments, &at);
        for (int i = 0, size = 0, used = 0; i < segments && std::sscanf(item + at, ",%d,%*d%n", &size, &used) == 1;
             ++i, at += used)
            length += size;
        d.key_segments.push_back(segments);
        d.key_lengths.push_back(length);
    }
    return true;
}

// "bpn,0,extension,compression,scrambling" of the new file; keeps the old
// file's compression and scrambling in d.
std::string new_physical(Description& d, const RebuildOptions& o) {
    unsigned bpn = 1, prealloc = 0, extension = 1, compression = 0, scrambling = 0;
    std::sscanf(d.physical, "%u,%u,%u,%u,%u", &bpn, &prealloc, &extension, &compression, &scrambling);
    d.compression = static_cast<int>(compression);
    d.scrambling = static_cast<int>(scrambling);
    if (o.blocks_per_node != 0) bpn = static_cast<unsigned>(o.blocks_per_node);
    if (o.extension != 0) extension = static_cast<unsigned>(o.extension);
    if (o.scrambling != 0) scrambling = static_cast<unsigned>(o.scrambling);
    if (o.compression >= 0) compression = static_cast<unsigned>(o.compression);
    char text[kInfoSize];
    std::snprintf(text, sizeof text, "%u,0,%u,%u,%u", bpn, extension, compression, scrambling);
    return text;
}

// Where the records of a pass go.
enum class SpoolMode {
    none,       // into the new file under a temporary name
    spooling,   // first pass: into the spool
    reading,    // second pass: from the spool into the re-created file
};

// The state of one file's rebuild.
struct Pass {
    const char* name = nullptr;
    std::string temp;                   // output name: the temporary file or the spool
    FCB* old = nullptr;
    FCB* made = nullptr;
    ChainWalk walk;
    int segment = 0;                    // data segment of the walk
    int last_segment = 0;               // v4: the highest data segment the walk visits
    std::uint32_t position = 0;         // of the walk in that segment
    bool append_known = false;          // the header's append position is plausible
    FileAddress append;                 // the recorded end of the data
    bool past_end = false;              // v2, v3: the walk has passed it
    long beyond_end = 0;                // records found past the recorded end
    long by_key = 0;                    // records found by key that the walk missed
    long by_index = 0;                  // records found at the index's addresses that
                                        // the walk missed
    long index_missing = 0;             // records the index lists that the data does
                                        // not hold
    long outside_chain = 0;             // v2, v3: records found in data nodes the chain
                                        // of data nodes does not reach
    bool chain_broken = false;          // v2, v3: the walk ended at a broken chain
    std::vector<std::uint8_t> buffer;   // maximum record size + 30
    int key = -1;                       // key read by; -1 the walk (or the spool)
    SpoolMode spool = SpoolMode::none;
    bool forward = true;                // key reading
    long input = 0, output = 0, broken = 0, deleted = 0;
    long refused = 0;                   // records the new file refused as duplicates
    long output_at_duplicate = 0;
    std::uint64_t progress_sum = 0;
    int shown = 0;                      // percent shown by dots (not on a terminal)
    Progress* line = nullptr;           // the progress line, on a terminal
    bool clean = false;
    bool abandoned = false;             // a failure that ends this file's rebuild
    bool terminated = false;            // the user stopped the copy
    bool temp_made = false;             // p.temp is a new file of this run
    bool temp_settled = false;          // ... that took the old one's place or is kept
    FCB* held = nullptr;                // -d -o: the file replaced in the work directory
    DropFile drop;                      // -w: the records the new file could not take
    long long lost = 0;                 // records lost, as the warning says
    long broken_dropped = 0;            // broken records written to the drop file
    bool replaced = false;              // a new file took the name

    Pass() = default;
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    ~Pass() {
        if (held != nullptr) ix_close(held);
    }
    long long counter = -1;             // the old file's update counter when opened
    std::uint64_t dev = 0, ino = 0;     // and the data file the name stood for then
};

// While the new file is made, and from the end of the record loop until it
// has taken the old one's place (or is removed, or kept on purpose), an
// interrupt, SIGTERM or SIGHUP is only noted: ending the run at once would
// leave the copy behind, or stop between the steps of the replacement. At the next step
// the copy is removed, or the replacement begun is completed, and then the
// run ends as interrupted (stop_if_interrupted, cmd_rebuild).

void hold_interrupts() {
    interrupt_state = 0;
    termination_caught = 1;
}

// A new file that neither took the old one's place nor was kept on purpose
// is removed: a failed rebuild leaves no temporary file behind. Signals
// stay held until it is gone; one that came meanwhile ends the run once
// this file is done with (see cmd_rebuild).
void clean_up(Pass& p) {
    if (p.made != nullptr) ix_close(p.made);
    p.made = nullptr;
    if (p.temp_made && !p.temp_settled) discard_new_file(p.temp.c_str());
    p.temp_made = false;
    if (p.old != nullptr) ix_close(p.old);
    p.old = nullptr;
    if (p.walk.fd >= 0) os_close(p.walk.fd);
    p.walk.fd = -1;
    if (p.spool != SpoolMode::none) spool_close();
    if (p.held != nullptr) ix_close(p.held);
    p.held = nullptr;
    if (interrupt_state == 1 && termination_caught) interrupt_held = true;
    interrupt_state = -1;
    termination_caught = 0;
    if (command_json_open()) {
        // Records kept in the drop file are not lost.
        const long long dropped = static_cast<long long>(p.drop.count());
        command_json_counts(p.input, p.output, p.refused, std::max(0LL, p.lost - dropped));
        if (p.replaced) {
            command_json_made(p.name);
        } else {
            if (p.spool == SpoolMode::none && !p.temp.empty() && os_exists(p.temp.c_str()) == 1)
                command_json_made(p.temp);
            if (os_exists(p.name) == 1) command_json_kept(p.name);
        }
        if (dropped > 0) command_json_made(p.drop.name());
    }
}

// Ends what the copy drew before a message: on a terminal the progress
// line is taken away; elsewhere the line of dots is ended.
void break_line(Pass& p) {
    if (p.line != nullptr && p.line->active()) p.line->erase();
    else eputs("\n");
}

// An interrupt held at a step where the copy has not taken the old file's
// place: the copy is removed, the file left as it was, and the run ends
// (status 1 for an interrupt; SIGTERM and SIGHUP end it by that signal).
void stop_if_interrupted(Pass& p) {
    if (interrupt_state != 1) return;
    break_line(p);
    if (p.temp_made && !p.temp_settled)
        msg_eprintf(1303, "%s: not replaced; the new file %s is removed\n", p.name, p.temp.c_str());
    clean_up(p);
    finish_interrupted();
}

void unanswered(void* context);

// Reports the engine error of a step on the new file as a failure of the
// rebuild of p.name ("<name>: the new file cannot be written: <reason>").
void report_new_file_error(const Pass& p) {
    char prefix[kMsgTextSize + 512];
    std::snprintf(prefix, sizeof prefix, msg_fmt(961, "%s: the new file cannot be written"), p.name);
    ix_report_error(prefix);
}

// Opens data segment n of the old file for the walk. False after print_errno.
bool open_walk_segment(Pass& p, int n) {
    const std::string segment = ix_segment_name(p.name, SEG_DATA, n);
    if (p.walk.fd >= 0) os_close(p.walk.fd);
    p.walk.fd = -1;
    const int fd = os_open(segment.c_str(), O_RDONLY);
    if (fd < 0) {
        print_errno(segment.c_str());
        return false;
    }
    chain_start(p.walk, fd);
    p.segment = n;
    return true;
}

// Version 4: the walk goes on in the next data segment file that can be
// opened; one that is missing or unreadable is reported and skipped. False
// when no segment is left.
bool next_walk_segment(Pass& p) {
    if (p.walk.cut_short) {
        break_line(p);
        msg_eprintf(891, "%s ends inside a record; the rest of it was skipped\n",
                    ix_segment_name(p.name, SEG_DATA, p.segment));
    }
    for (int n = p.segment + 1; n <= p.last_segment; ++n) {
        if (p.walk.fd >= 0) os_close(p.walk.fd);
        p.walk.fd = -1;
        const std::string segment = ix_segment_name(p.name, SEG_DATA, n);
        const int fd = os_open(segment.c_str(), O_RDONLY);
        if (fd >= 0) {
            chain_start(p.walk, fd);
            p.segment = n;
            p.position = kSegmentStart;
            return true;
        }
        break_line(p);
        print_errno(segment.c_str());
        msg_eprintf(890, "Data segment file %s skipped; the walk goes on with the next one\n",
                    segment.c_str());
    }
    return false;
}

// A record the walk returned: counted when it lies at or past the header's
// append position (where the next new record would have gone).
void note_walked_record(Pass& p) {
    if (!p.append_known || p.walk.sweeping) return;   // counted as found outside the chain
    if (p.append.none()) {
        ++p.beyond_end;
    } else if (hdr_summary.version == 4) {
        const std::uint32_t at = p.walk.record_at;
        if (p.segment > p.append.segment || (p.segment == p.append.segment && at >= p.append.offset))
            ++p.beyond_end;
    } else {
        if (p.walk.record_at == p.append.offset) p.past_end = true;
        if (p.past_end) ++p.beyond_end;
    }
}

void show_progress(Pass& p) {
    const std::uint32_t count = hdr_summary.record_count;
    if (p.line != nullptr && p.line->active()) {
        // Records in, against the records the header counts.
        p.line->tick(static_cast<std::uint64_t>(p.input), p.progress_sum / 100);
        return;
    }
    const std::uint64_t percent = count == 0 ? 100 : p.progress_sum / count;
    while (static_cast<std::uint64_t>(p.shown) + 2 <= percent) {
        p.shown += 2;
        if (p.shown % 10 == 0) eprintf("%d%%", p.shown);
        else eputs(".");
    }
}

// Positions the key reader on the last record of the key. Returns false
// (reported) when that fails.
bool read_from_end(Pass& p, int max_record) {
    if (!p.forward) return false;
    eputs(msg(459, 0, "Trying to read from end...\n"));
    std::memset(p.buffer.data() + kRecordAt, 0xFF, static_cast<std::size_t>(max_record));
    if (!start_key(p.old, p.buffer.data() + kRecordAt, p.key, 0, 4)) {
        ix_report_error(p.name);
        return false;
    }
    p.forward = false;
    return true;
}

// A record the new file refused, into the drop file. False, after the
// report, when the drop file could not take it: the old file then stays,
// as after any record the copy lacks.
bool drop_record(Pass& p, const std::uint8_t* record, int length) {
    if (!p.drop.wanted() || p.drop.put(record, static_cast<std::size_t>(length))) return true;
    if (!p.abandoned) {
        if (p.spool == SpoolMode::none)
            msg_eprintf(1785, "%s is left as it was: the drop file could not take every refused record\n",
                        p.name);
        raise_exit_status(255);
        p.abandoned = true;
    }
    return false;
}

// Hands one record on: to the spool, or into the new file. Returns the read
// result, READ_STOP when the pass must stop.
int put_record(Pass& p, const Description& d, std::uint8_t* record, int length) {
    ++p.input;
    p.progress_sum += 100;
    if (p.spool == SpoolMode::spooling) {
        if (spool_write_record(record, static_cast<std::size_t>(length)) == 0) {
            raise_exit_status(255);
            p.abandoned = true;
            return READ_STOP;
        }
        ++p.output;
        show_progress(p);
        return length;
    }
    bool progress = true;
    int result = length;
    if (write_record(p.made, record, length)) {
        ++p.output;
    } else {
        break_line(p);
        const int code = ix_errno;
        char prefix[kMsgTextSize];
        std::snprintf(prefix, sizeof prefix, msg_fmt(460, "Output record %ld"), p.output + 1);
        ix_report_error(prefix);
        if (code == IX_DUPLICATE) ++p.refused;
        if (code == IX_DUPLICATE && !drop_record(p, record, length)) {
            result = READ_STOP;
        } else if (code != IX_DUPLICATE) {
            // The new file cannot take the record (an input/output error, a
            // full disk): the records are still in the old file, so a copy
            // cut short here replaces nothing, whatever -a says.
            if (p.spool == SpoolMode::none) {
                msg_eprintf(984, "%s is left as it was: the new file could not take every record\n", p.name);
                raise_exit_status(255);
                p.abandoned = true;
            }
            result = READ_STOP;
        } else if (p.key >= 0 && p.output == p.output_at_duplicate) {
            progress = false;
            if (!read_from_end(p, d.max_record)) result = READ_STOP;
        } else {
            p.output_at_duplicate = p.output;
        }
    }
    if (progress) show_progress(p);
    return result;
}

// Versions 2 and 3: the walk along the chain of data nodes is not over where
// the chain ends (or breaks) when the file may hold records the chain does
// not reach: fewer records than the header counts, damage met, or space
// beyond the header's end of the data.
bool sweep_wanted(const Pass& p) {
    if (hdr_summary.version == 4) return false;
    const std::uint64_t size = p.walk.file_size;
    return p.chain_broken || p.broken > 0 || p.walk.damaged_places > 0 ||
           static_cast<long long>(hdr_summary.record_count) > p.input ||
           size > hdr_summary.data_end.offset || hdr_summary.data_end.offset == 0;
}

// The walk's result, once the chain has ended: on in the data nodes outside
// the chain (chain_next_outside) while there are any and the file may hold
// records there. A broken chain is reported here.
int walk_on(Pass& p, std::uint8_t* record, int result) {
    for (;;) {
        if (result > 0 && p.walk.sweeping) ++p.outside_chain;
        if (result == READ_FAILED && p.walk.read_error == 0 && !p.walk.sweeping) {
            // The records behind the break are looked for in the nodes
            // outside the chain and by key once the walk is over.
            break_line(p);
            eputs(msg(458, 0, "Chain of records is broken!\n"));
            p.chain_broken = true;
            result = READ_END;
        }
        if (result != READ_END || (!p.walk.sweeping && !sweep_wanted(p))) return result;
        if (!chain_next_outside(p.walk, p.position)) return p.walk.read_error != 0 ? READ_FAILED : READ_END;
        result = read_chain_record(p.walk, record, p.position);
    }
}

// Puts the drop file on disk and reports its count. False, after the
// report, when it could not be written whole.
bool finish_drop(Pass& p) {
    if (!p.drop.wanted()) return true;
    const bool ok = p.drop.close();
    p.drop.report();
    if (!ok) raise_exit_status(255);
    return ok;
}

// The record loop. Returns the result that ended it: 0 no more records, -1
// stopped (broken chain, failed write, damaged spool, the user).
int copy_records(Pass& p, const Description& d) {
    if (p.spool == SpoolMode::spooling) eputs(msg(457, 0, "Spooling records...\n"));
    else eputs(msg(546, 0, "Rebuilding...\n"));
    p.input = p.output = p.broken = p.deleted = 0;
    p.output_at_duplicate = 0;
    p.progress_sum = 0;
    p.shown = 0;
    // On a terminal the progress line of load and unload; dots elsewhere.
    Progress line(std::string("rebuild ") + p.name, hdr_summary.record_count);
    p.line = &line;
    interrupt_state = 0;
    std::uint8_t* record = p.buffer.data() + kRecordAt;
    int result = READ_END;
    do {
        if (p.spool == SpoolMode::reading) {
            result = spool_read_record(record, static_cast<std::size_t>(d.max_record));
            if (result < 0) result = READ_STOP;
        } else if (p.key >= 0) {
            result = read_key_record(p.old, record, p.forward, d.max_record, d.min_record);
        } else {
            result = walk_on(p, record, read_chain_record(p.walk, record, p.position));
        }
        if (result == READ_NEXT_SEGMENT) {
            if (!next_walk_segment(p)) result = READ_END;
        } else if (result == READ_FAILED && (p.walk.read_error != 0 || (p.key >= 0 && ix_errno == IX_IO))) {
            // The old file could not be read, which says nothing about its
            // records: the copy would lack them, so it replaces nothing.
            break_line(p);
            if (p.key >= 0) {
                ix_report_error(p.name);
            } else {
                errno = p.walk.read_error;
                print_errno(ix_segment_name(p.name, SEG_DATA, p.segment));
            }
            raise_exit_status(255);
            p.abandoned = true;
            result = READ_STOP;
        } else if (result == READ_FAILED) {
            break_line(p);
            if (p.key < 0) {
                // The records behind the break are looked for by key once
                // the walk is over (find_by_key).
                eputs(msg(458, 0, "Chain of records is broken!\n"));
                p.chain_broken = true;
                result = READ_END;
            } else {
                ix_report_error(p.name);
                if (!read_from_end(p, d.max_record)) result = READ_STOP;
            }
        } else if (result == READ_DELETED) {
            ++p.deleted;
        } else if (result == READ_BROKEN) {
            ++p.broken;
            // What the walk could read of a record left out goes into the
            // drop file as well.
            if (p.key < 0 && p.spool != SpoolMode::reading && p.walk.left_out > 0) {
                if (!drop_record(p, record, p.walk.left_out)) result = READ_STOP;
                else if (p.drop.wanted()) ++p.broken_dropped;
            }
        } else if (result > 0) {
            if (p.spool != SpoolMode::reading && p.key < 0) note_walked_record(p);
            result = put_record(p, d, record, result);
        }
        if (interrupt_state == 1 && !p.abandoned) {
            break_line(p);
            msg_eprint(msg(461, 0, "Input records = %1, output records = %2\n"),
                       std::to_string(p.input).c_str(), std::to_string(p.output).c_str());
            set_end_of_input_cleanup(unanswered, &p);
            const int stop = ask_yes_no(msg(462, 0, "Do you want to terminate? "), 0, -1);
            set_end_of_input_cleanup(nullptr, nullptr);
            if (stop == 1) {
                eputs(msg(463, 0, "Rebuild terminated\n"));
                p.terminated = true;
                result = READ_STOP;
            }
            interrupt_state = 0;
        }
    } while (result != READ_END && result != READ_STOP);
    interrupt_state = -1;
    line.erase();
    p.line = nullptr;
    if (p.shown > 0) eputs("\n");
    return result;
}

// A record refused when the trees of the new file were built from the sorted
// keys (a value twice in a key without duplicates): reported as a refused
// write of that record would have been.
void report_refused(void* context, long accepted_before) {
    Pass& p = *static_cast<Pass*>(context);
    char prefix[kMsgTextSize];
    std::snprintf(prefix, sizeof prefix, msg_fmt(460, "Output record %ld"), accepted_before + 1);
    ix_report_error(prefix);
    --p.output;
    ++p.refused;
    int length = 0;
    if (const std::uint8_t* record = bulk_refused_record(&length)) drop_record(p, record, length);
}

void report_counts(const Pass& p) {
    if (p.key >= 0) {
        msg_eprint(msg(471, 0, "%1 records recovered, %2 broken records skipped\n"),
                   std::to_string(p.output).c_str(), std::to_string(p.broken).c_str());
        return;
    }
    msg_eprint(msg(472, 0, "%1 records recovered, %2 deleted records removed"),
               std::to_string(p.output).c_str(), std::to_string(p.deleted).c_str());
    if (p.broken > 0) msg_eprintf(473, ", %ld broken records skipped\n", p.broken);
    else eputs("\n");
    if (p.walk.skipped_bytes > 0)
        msg_eprint(msg(892, 0, "%1 bytes of damaged data skipped in %2 places\n"),
                   std::to_string(p.walk.skipped_bytes).c_str(), std::to_string(p.walk.damaged_places).c_str());
    if (p.beyond_end > 0)
        msg_eprintf(893, "%ld records found past the recorded end of the data\n", p.beyond_end);
    if (p.outside_chain > 0)
        msg_eprintf(1210, "%ld records found in data nodes the chain of data nodes does not reach\n",
                    p.outside_chain);
    if (p.by_key > 0)
        msg_eprintf(895, "%ld records found by key that the walk did not reach\n", p.by_key);
    if (p.by_index > 0)
        msg_eprintf(1212, "%ld records found at the index's addresses that the walk did not reach\n",
                    p.by_index);
}

long long size_of_file(const char* path);
std::uint32_t first_record_area(const FCB& old);

// The records that a file's data could hold at most: a record takes its
// header and at least one byte.
long long record_room(const Pass& p) {
    long long bytes = 0;
    const int last = hdr_summary.version == 4 ? std::max(p.last_segment, 0) : 0;
    for (int n = 0; n <= last; ++n) {
        const long long size = size_of_file(ix_segment_name(p.name, SEG_DATA, n));
        if (size > 0) bytes += size;
    }
    return bytes / (std::max<int>(hdr_summary.record_header_size, 4) + 1);
}

// The records key 0 of the old file lists (readable or not), or -1 when
// its tree cannot be read to the end. A version-4 file read without its
// index is opened a second time with it.
long long records_listed(Pass& p, const Description& d) {
    FCB* f = p.old;
    FCB* own = nullptr;
    if (hdr_summary.version == 4 && p.key < 0) {
        own = ix_open(p.name, OM_INPUT);
        if (own == nullptr) return -1;
        f = own;
    }
    std::vector<std::uint8_t> record(static_cast<std::size_t>(d.max_record) + kRecordSlack, 0);
    const long long limit = record_room(p) + 16;
    long long listed = -1;
    if (start_from(f, record.data(), 0, 0)) {
        for (long long n = 0; n <= limit; ++n) {
            const int r = read_key_record(f, record.data(), true, d.max_record, d.min_record);
            if (r == READ_END) {
                listed = n;
                break;
            }
            if (r == READ_FAILED) break;
        }
    } else if (ix_errno == IX_NOTFOUND) {
        listed = 0;
    }
    if (own != nullptr) ix_close(own);
    return listed;
}

// The records seen lost: each record skipped as broken, at least one per
// damaged place (more where its bytes could not have held fewer records of
// the largest size), less those reading by key or at the index's
// addresses found again, and each
// record the new file refused.
long long records_seen_lost(const Pass& p, const Description& d) {
    const long long places = p.walk.damaged_places;
    const long long footprint = static_cast<long long>(hdr_summary.record_header_size) + d.max_record;
    const long long in_places =
        std::max(places, static_cast<long long>(p.walk.skipped_bytes) / std::max(footprint, 1LL));
    const long long broken = std::max(0LL, p.broken - places) + in_places;
    return p.refused + std::max(0LL, broken - p.by_key - p.by_index);
}

// Whether records were lost, and how many: more than two (the header's
// count may lag a record or two behind after a crash), or none recovered
// from a file that counts records or holds damaged ones; warns, status 2.
// The records lost are those seen lost, or the header's count less the
// records recovered when that is more, unless the count is shown wrong:
// above what the data could hold, below the records recovered (and not
// explained by records past the recorded end, outside the chain of data
// nodes or at the index's addresses), or, with no damage seen,
// above what key 0 lists. A wrong count is called so and decides nothing.
bool records_lost(Pass& p, const Description& d) {
    const long long count = hdr_summary.record_count;
    const long long found = p.output;
    const long long seen = records_seen_lost(p, d);
    bool wrong = false;
    if (count != found) {
        const long long room = record_room(p);
        if (count > room) {
            msg_eprint(msg(1310, 0, "The header's record count, %1, is damaged: the data has room for at most %2 records\n"),
                       std::to_string(count).c_str(), std::to_string(room).c_str());
            wrong = true;
        } else if (count < found - p.beyond_end - p.outside_chain - p.by_index) {
            msg_eprint(msg(1311, 0, "The header counts %1 records, fewer than were recovered: its count is wrong\n"),
                       std::to_string(count).c_str());
            wrong = true;
        } else if (count - found > 2 && seen == 0 && p.walk.skipped_bytes == 0 && p.broken == 0) {
            const long long listed = records_listed(p, d);
            if (listed >= 0 && listed <= found) {
                msg_eprint(msg(1312, 0, "The header counts %1 records; key 0 lists %2 and no record was seen "
                                        "damaged: the header's count is wrong\n"),
                           std::to_string(count).c_str(), std::to_string(listed).c_str());
                wrong = true;
            }
        }
    }
    const bool by_count = !wrong && count - found > seen;
    const long long lost = by_count ? count - found : seen;
    p.lost = std::max(0LL, lost);
    const bool emptied = found == 0 && (p.broken > 0 || p.walk.skipped_bytes > 0 || (!wrong && count > 0));
    if (lost <= 2 && !emptied) return false;
    if (lost > 0 && !by_count && p.walk.skipped_bytes > 0)
        // A damaged place may have held more records than its bytes show.
        msg_eprintf(1314, "Warning: at least %ld records lost!\n", static_cast<long>(lost));
    else if (lost > 0)
        msg_eprintf(465, "Warning: %ld records lost!\n", static_cast<long>(lost));
    else
        eputs(msg(896, 0, "Warning: no records recovered from a file that holds damaged records!\n"));
    raise_exit_status(2);
    return true;
}

// Versions 2 and 3: the walk met damage or came up short, and reading by
// key may find records behind it.
bool walk_missed_records(const Pass& p) {
    if (hdr_summary.version == 4) return false;
    return p.chain_broken || p.broken > 0 || p.walk.damaged_places > 0 ||
           static_cast<long long>(hdr_summary.record_count) > p.output;
}

// A question of the rebuild of p met the end of input (no one to answer,
// as under cron): the run ends, and the copy that nobody answered for is
// removed, the file being left as it was.
void unanswered(void* context) {
    Pass& p = *static_cast<Pass*>(context);
    const bool copy = p.temp_made && !p.temp_settled;
    const bool copying = p.made != nullptr;
    const SpoolMode spool = p.spool;
    clean_up(p);
    if (spool == SpoolMode::spooling)
        msg_eprintf(981, "%s is left as it was; the spool %s is not complete\n", p.name, p.temp.c_str());
    else if (copy && copying)
        msg_eprintf(980, "%s is left as it was; the partial copy is removed\n", p.name);
    else if (copy)
        msg_eprintf(1303, "%s: not replaced; the new file %s is removed\n", p.name, p.temp.c_str());
}

// The new file, closed and complete, takes the old one's place. The old
// file is still held against writers (p.old), so nothing written meanwhile
// can be lost; should it have changed all the same, it is not replaced.
void replace(Pass& p, const RebuildOptions& o) {
    stop_if_interrupted(p);
    if (o.automatic != 0 && (p.clean || o.automatic >= 2)) {
        eputs(msg(475, 0, "Renaming temporary file...\n"));
    } else {
        // An interrupt while the question waits ends the wait (answer -2).
        set_end_of_input_cleanup(unanswered, &p);
        const int answer = ask_yes_no_interruptible(msg(476, 0, "Replace original file with new one? "));
        set_end_of_input_cleanup(nullptr, nullptr);
        stop_if_interrupted(p);
        if (answer != 1) {
            p.temp_settled = true;
            msg_eprintf(966, "%s: not replaced; the new file is kept as %s\n", p.name, p.temp.c_str());
            return;
        }
    }
    long long counter = -1;
    if (!read_update_counter(p.name, counter)) {
        print_errno(p.name);
        raise_exit_status(255);
        return;
    }
    // The name must still stand for the file read (the question above may
    // have waited long): a file put there meanwhile is not replaced.
    std::uint64_t dev = 0, ino = 0;
    if (counter != p.counter || !os_path_identity(p.name, &dev, &ino) || dev != p.dev || ino != p.ino) {
        msg_eprintf(982, "%s: the file changed while it was rebuilt; it is not replaced\n", p.name);
        raise_exit_status(255);
        return;
    }
    stop_if_interrupted(p);
    // Once the replacement has begun, an interrupt waits for its end.
    if (replace_file(p.temp.c_str(), p.name, true)) {
        p.temp_settled = true;
        p.replaced = true;
        if (interrupt_state == 1)
            msg_eprintf(1361, "%s: interrupted; the rebuilt file took its place before the run ended\n", p.name);
        return;
    }
    raise_exit_status(255);
    p.temp_settled = true;
    if (replacement_pending(p.name)) {
        msg_eprintf(983, "%s: the replacement is not complete; run the same command again to complete it\n",
                    p.name);
    } else {
        msg_eprintf(966, "%s: not replaced; the new file is kept as %s\n", p.name, p.temp.c_str());
    }
}

// Reports what the index and the records show against the old file's
// description. False, after the report, when they contradict it: a file
// rebuilt from it would have the wrong keys, or refuse or lose its records.
bool description_holds(Pass& p, const Description& d, const RebuildOptions& o) {
    bool holds = true;
    // A version-4 file walked without its index is opened again with it.
    FCB* f = p.old;
    FCB* own = nullptr;
    if (hdr_summary.version == 4 && o.key < 0) {
        own = ix_open(p.name, OM_INPUT);
        f = own;
        ix_errno = 0;
    }
    std::vector<DescriptionFinding> findings;
    if (f != nullptr && check_description(f, findings)) {
        for (const DescriptionFinding& x : findings) {
            if (x.fault != DF_RECORD_SIZE) report_description_finding(p.name, x.key, x.fault, x.described, x.found, x.segment);
            else report_record_sizes(p.name, x.found, x.found, d.min_record, d.max_record);
            holds = false;
        }
    }
    ix_errno = 0;
    if (own != nullptr) ix_close(own);
    if (!holds)
        msg_eprintf(1321, "%s: its key description disagrees with its index or its records; nothing is rebuilt "
                          "from it, and the file is left as it was\n", p.name);
    return holds;
}

// With a work directory the new file takes the name of p.name there. A
// file already of that name is replaced only with -o, and never while
// another program has it open (it is held until replaced). A run after a
// finished rebuild into the work directory (the file gone from its own
// place, the rebuilt one in the work directory) says so and does nothing.
// False when this file is not rebuilt (reported).
bool into_work_dir(Pass& p, const RebuildOptions& o) {
    const std::string dest = work_dir() + "/" + base_name(p.name);
    const std::string real_dest = os_real_path(dest.c_str());
    if (!real_dest.empty() && real_dest == os_real_path(p.name)) return true;   // the file's own place
    PiecesHeader there;
    if (os_exists(p.name) == 0 && read_pieces_header(dest, there) && there.version != 0) {
        msg_eprintf(1309, "%s: not there, and %s is an indexed file: the rebuild into %s was done before; "
                          "nothing to do\n",
                    p.name, dest.c_str(), work_dir().c_str());
        return false;
    }
    if (os_exists(dest.c_str()) != 1) return true;
    if (!o.overwrite) {
        msg_eprintf(1307, "%s: %s exists already; it is not replaced (-o replaces it)\n", p.name, dest.c_str());
        raise_exit_status(255);
        return false;
    }
    p.held = ix_open(dest.c_str(), OM_INPUT | OM_EXCLUSIVE);
    if (p.held == nullptr && ix_errno == IX_FILELOCKED) {
        msg_eprintf(1308, "%s: %s is open in another program; it is not replaced\n", p.name, dest.c_str());
        raise_exit_status(1);
        return false;
    }
    return true;
}

// Format version of the new file: the option's, or the old file's.
int new_version(const RebuildOptions& o) { return o.version != 0 ? o.version : hdr_summary.version; }

// Makes an empty file with the old file's description and the new physical
// parameters under a temporary name for p.name. False after the report.
bool make_empty_file(Pass& p, std::string& temp, const Description& d, const std::string& physical,
                     const RebuildOptions& o) {
    if (!make_temp_name(temp, p.name)) {
        print_errno(p.name);
        return false;
    }
    const std::int16_t saved_version = ix_version;
    const std::int32_t saved_seg_size = ix_seg_size;
    ix_version = static_cast<std::int16_t>(new_version(o));
    // A version-4 copy of a version-4 file keeps its segment size.
    if (ix_version == 4 && hdr_summary.version == 4 && hdr_summary.segment_size != 0 &&
        hdr_summary.segment_size <= static_cast<std::uint32_t>(INT32_MAX))
        ix_seg_size = static_cast<std::int32_t>(hdr_summary.segment_size);
    const int made = ix_make(temp.c_str(), d.comment, physical.c_str(), d.logical, d.keys.c_str(),
                             d.has_collating ? d.collating : nullptr);
    ix_version = saved_version;
    ix_seg_size = saved_seg_size;
    if (!made) {
        const std::int16_t code = ix_errno;
        const int err = errno;
        std::string dir = temp.substr(0, temp.size() - std::strlen(base_name(temp.c_str())));
        if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        char prefix[kMsgTextSize + 1024];
        std::snprintf(prefix, sizeof prefix, msg_fmt(960, "%s: the new file cannot be made in %s"), p.name,
                      dir.empty() ? "." : dir.c_str());
        discard_new_file(temp.c_str());
        ix_errno = code;
        errno = err;
        ix_report_error(prefix);
        return false;
    }
    // Readable by nobody else while it is made; the owner it must have is
    // checked before any record is copied.
    if (!claim_for_copy(temp.c_str(), p.name, p.name)) {
        discard_new_file(temp.c_str());
        return false;
    }
    return true;
}

// Makes and opens the new file. False after the report.
bool make_new_file(Pass& p, const Description& d, const std::string& physical, const RebuildOptions& o) {
    if (!make_empty_file(p, p.temp, d, physical, o)) return false;
    p.temp_made = true;
    p.made = ix_open(p.temp.c_str(), OM_IO | OM_EXCLUSIVE | OM_BULK);
    if (p.made == nullptr) {
        report_new_file_error(p);
        return false;
    }
    return true;
}

// Version 2 keeps one segment per key, at most 15 keys of at most 125
// bytes. False after saying which the file does not fit.
bool fits_version_2(const char* name, const Description& d) {
    constexpr int kMaxKeysV2 = 15, kMaxKeyLengthV2 = 125;
    if (d.key_count > kMaxKeysV2) {
        msg_eprintf(963, "%s: version 2 allows at most %d keys; the file has %d\n", name, kMaxKeysV2,
                    d.key_count);
        return false;
    }
    for (int k = 0; k < d.key_count; ++k) {
        if (d.key_segments[static_cast<std::size_t>(k)] > 1) {
            msg_eprintf(962, "%s: version 2 allows one segment per key; key %d has %d segments\n", name, k,
                        d.key_segments[static_cast<std::size_t>(k)]);
            return false;
        }
        if (d.key_lengths[static_cast<std::size_t>(k)] > kMaxKeyLengthV2) {
            msg_eprintf(964, "%s: version 2 allows keys of at most %d bytes; key %d has %d\n", name,
                        kMaxKeyLengthV2, k, d.key_lengths[static_cast<std::size_t>(k)]);
            return false;
        }
    }
    return true;
}

// ---- the spool path -------------------------------------------------------------

// The clock in seconds, never 0 and never the identity of the spool before
// (two files spooled within one second get different identities).
std::uint32_t new_identity() {
    static std::uint32_t last = 0;
    std::uint32_t identity = static_cast<std::uint32_t>(std::time(nullptr));
    if (identity == 0 || identity == last) identity = last + 1;
    if (identity == 0) identity = 1;
    last = identity;
    return identity;
}

// Commits the directory entry of the last volume, so that the spool is
// found after a crash. Directories that cannot be committed are no failure.
bool commit_spool_directory(const std::string& spool) {
    std::string dir = spool.substr(0, spool.size() - std::strlen(base_name(spool.c_str())));
    if (dir.empty()) dir = ".";
    if (os_sync_path(dir.c_str()) != 0 && errno != EINVAL && errno != EROFS) {
        print_errno(dir.c_str());
        return false;
    }
    return true;
}

// "Please insure that volume 1 ..." and the question; true when ready.
bool volume_one_ready() {
    eputs(msg(467, 0, "Please insure that volume 1 of the spool file is mounted\n"));
    return ask_yes_no(msg(468, 0, "Type 'Y' when ready, 'N' to abort: "), 0, -1) == 1;
}

void aborted() {
    eputs(msg(446, 0, "*** Aborted ***\n"));
    raise_exit_status(255);
}

// The second pass: opens volume 1, re-creates the file empty in its own
// place and fills it from the spool. The old file is closed.
void fill_from_spool(Pass& p, const Description& d, const std::string& physical,
                     const RebuildOptions& o) {
    spool_start_reading();
    while (spool_open_read() == 0) {
        if (!volume_one_ready()) {
            aborted();
            return;
        }
    }
    // Only the spool made from this file refills it; the mark says, before
    // the file is replaced, that it is being filled from this spool.
    const SpoolOrigin from = spool_volume_origin();
    if (from.name != spool_absolute(p.name)) {
        spool_refuse_foreign(p.name, o.spool.c_str(), from.name);
        spool_close();
        return;
    }
    // Unless its filling already began, the file must still be as it was
    // spooled: records written to it since would be lost.
    SpoolMark mark;
    SpoolOrigin now;
    const bool filling = spool_mark_read(p.name, mark) == 1 && mark.filling;
    if (!filling && !(spool_origin_of(p.name, now) && now == from)) {
        spool_refuse_changed(p.name, o.spool.c_str());
        spool_close();
        return;
    }
    mark.filling = true;
    mark.file = spool_absolute(p.name);
    mark.spool = spool_absolute(o.spool);
    mark.identity = spool_identity();
    mark.source = from;
    if (!spool_mark_write(p.name, mark)) {
        spool_close();
        raise_exit_status(255);
        return;
    }
    // The empty file is made beside the old one and takes its place by the
    // crash-safe replacement: the name never stands without a file whose
    // description a restart can take.
    std::string temp;
    if (!make_empty_file(p, temp, d, physical, o)) {
        raise_exit_status(255);
        return;
    }
    // The re-created file stays held from its replacement until the open
    // below takes the hold over: a writer let in between would write
    // records into it that the refill would not know of.
    if (!replace_file(temp.c_str(), p.name, false, true)) {
        if (!replacement_pending(p.name)) discard_new_file(temp.c_str());
        raise_exit_status(255);
        return;
    }
    p.replaced = true;
    if (p.old != nullptr) ix_close(p.old);
    p.old = nullptr;
    p.made = ix_open(p.name, OM_IO | OM_EXCLUSIVE | OM_BULK);
    os_share_release_holds();
    if (p.made == nullptr) {
        ix_report_error(p.name);
        raise_exit_status(255);
        return;
    }
    p.spool = SpoolMode::reading;
    p.key = -1;
    const int result = copy_records(p, d);
    spool_close();
    FCB* made = p.made;
    p.made = nullptr;
    if (!ix_close(made) || ix_errno != 0) {
        ix_report_error(p.name);
        raise_exit_status(255);
        return;
    }
    // Filled from the whole spool: once the file is on disk, the mark goes.
    // Otherwise it stays, and the next run fills the file again.
    if (result == READ_END && (!spool_sync_file(p.name) || !spool_mark_remove(p.name))) {
        raise_exit_status(255);
        return;
    }
    msg_eprintf(470, "%ld records recovered\n", p.output);
    // The file now holds fewer records than the spool: they are still in the
    // spool, and a run with -r fills the file again from it.
    if (result != READ_END) {
        msg_eprintf(872, "Warning: %s was not filled from the whole spool; rebuild it again with -r\n",
                    p.name);
        raise_exit_status(2);
    } else if (p.output < p.input) {
        // Every record the spool held was read: each one not written is
        // lost for certain, so even one counts (the allowance of two covers
        // only the header's count, which the first pass compares with).
        msg_eprintf(465, "Warning: %ld records lost!\n", p.input - p.output);
        raise_exit_status(2);
    }
}

// The end of the first pass: the end mark, every volume on disk, then the
// second pass, straight on when nothing needs the user.
void end_spooling(Pass& p, const Description& d, const std::string& physical, const RebuildOptions& o) {
    if (spool_write_end() == 0 || !commit_spool_directory(o.spool)) {
        raise_exit_status(255);
        return;
    }
    // The whole spool is on disk: the mark says so (a restart needs it).
    SpoolMark mark;
    mark.file = spool_absolute(p.name);
    mark.spool = spool_absolute(o.spool);
    mark.identity = spool_identity();
    mark.source = spool_origin();
    if (!spool_mark_write(p.name, mark)) {
        raise_exit_status(255);
        return;
    }
    msg_eprintf(464, "%ld records spooled\n", p.output);
    if (records_lost(p, d)) p.clean = false;
    const bool straight_on = o.automatic != 0 && spool_volume() == 1 && (p.clean || o.automatic >= 2);
    if (!straight_on) {
        eputs(msg(466, 0, "Ready to start reading records from the spool file\n"));
        if (!volume_one_ready()) {
            aborted();
            return;
        }
    }
    fill_from_spool(p, d, physical, o);
}

// The spool becomes the output; a new spool gets its first volume (the run
// ends when none can be opened), a restart reads an existing one. Volumes
// of a new spool record the file as it is now, held against writers.
void start_spool(Pass& p, const RebuildOptions& o) {
    p.temp = o.spool;
    p.spool = SpoolMode::spooling;
    if (o.restart) {
        msg_eprintf(452, "Restarting rebuild of %s\n", p.name);
        eputs(msg(453, 0, "Warning: proceeding will overwrite file\n"));
        spool_begin(o.spool.c_str(), o.spool_identity);
        return;
    }
    SpoolOrigin origin;
    if (!spool_origin_of(p.name, origin)) {
        print_errno(p.name);
        clean_up(p);
        finish(255);
    }
    spool_begin(o.spool.c_str(), new_identity());
    spool_set_origin(origin);
    // A mark left by an earlier first pass whose second pass never began
    // names a spool this one replaces.
    if (spool_open_write() == 0 || !spool_mark_remove(p.name)) {
        clean_up(p);
        finish(255);
    }
}

// ---- the walk over the data records ---------------------------------------------

// Where data space begins in data segment 0, and the first place a record
// can have there (version 3: past the node's type byte).
std::uint32_t first_record_area(const FCB& old) {
    const std::uint32_t blocks = static_cast<std::uint32_t>(
        header_blocks(old.version, old.key_count, old.has_collating));
    const std::uint32_t per_node = static_cast<std::uint32_t>(std::max(old.blocks_per_node, 1));
    const std::uint32_t start = (blocks + per_node - 1) / per_node * per_node * kBlockSize;
    return old.version == 3 ? start + 1 : start;
}

bool segment_exists(const char* name, int n) {
    return os_exists(ix_segment_name(name, SEG_DATA, n)) == 1;
}

// The size of the file `path`, or -1 when it cannot be opened.
long long size_of_file(const char* path) {
    const int fd = os_open(path, O_RDONLY);
    if (fd < 0) return -1;
    const long long size = os_file_size(fd);
    os_close(fd);
    return size;
}

// The header's first record position when the files on disk bear it out: a
// record plausibly begins there, in a data segment that exists.
bool first_record_plausible(Pass& p, std::uint32_t data_start) {
    const FileAddress first = hdr_summary.first_record;
    if (first.none()) return false;
    const int segment = hdr_summary.version == 4 ? first.segment : 0;
    if (segment > p.last_segment) return false;
    if (first.offset < (segment == 0 ? data_start - (hdr_summary.version == 3 ? 1 : 0)
                                      : static_cast<std::uint32_t>(kSegmentStart)))
        return false;
    if (!open_walk_segment(p, segment)) return false;
    return chain_plausible_at(p.walk, first.offset);
}

// The header's append position when it lies within the data on disk.
bool append_plausible(Pass& p, std::uint32_t data_start) {
    const FileAddress a = hdr_summary.append;
    if (a.none()) return true;
    const int segment = hdr_summary.version == 4 ? a.segment : 0;
    if (segment > p.last_segment) return false;
    const long long size = size_of_file(ix_segment_name(p.name, SEG_DATA, segment));
    const std::uint32_t least = segment == 0 ? data_start - (hdr_summary.version == 3 ? 1 : 0)
                                             : static_cast<std::uint32_t>(kSegmentStart);
    return size >= 0 && a.offset >= least && a.offset <= static_cast<unsigned long long>(size);
}

// Prepares the walk: the file values, the data segments it visits, and
// where it starts. The header's positions and segment count are taken where
// the files on disk bear them out: the walk visits every data segment up to
// the header's highest and further ones that follow on disk, and starts at
// the header's first record position or, when that is impossible, at the
// first record area of data segment 0. False after the report.
bool start_walk(Pass& p, const Description& d) {
    ChainWalk& w = p.walk;
    w.version = hdr_summary.version;
    w.header_size = hdr_summary.record_header_size;
    w.node_size = hdr_summary.node_size;
    w.max_record = d.max_record;
    w.min_record = d.min_record;
    w.compresses = d.compression != 0;
    w.scrambles = d.scrambling != 0;
    w.key_end = 0;
    for (const KeyEntry& k : p.old->keys)
        for (int i = 0; i < k.segment_count && i < kMaxKeySegments; ++i)
            w.key_end = std::max(w.key_end, k.seg_offset[static_cast<std::size_t>(i)] +
                                                k.seg_size[static_cast<std::size_t>(i)]);
    p.last_segment = 0;
    if (hdr_summary.version == 4) {
        // The header's count where a segment file bears it out, then every
        // segment that follows on disk.
        int counted = hdr_summary.data_end.segment;
        while (counted > 0 && !segment_exists(p.name, counted)) --counted;
        for (int n = 1; n <= counted; ++n)
            if (segment_exists(p.name, n)) p.last_segment = n;
        p.last_segment = std::max(p.last_segment, counted);
        while (p.last_segment < kHighestSegment && segment_exists(p.name, p.last_segment + 1)) ++p.last_segment;
        // A missing last segment the header counts is reported too.
        if (hdr_summary.data_end.segment > p.last_segment) ++p.last_segment;
    }
    // The first record of a file goes where data space begins, so a walk
    // from there misses nothing even when the header's position is damaged
    // into another plausible one.
    const std::uint32_t data_start = first_record_area(*p.old);
    w.first_data_node = data_start / static_cast<std::uint32_t>(std::max(w.node_size, 1));
    if (!open_walk_segment(p, 0)) return false;
    const FileAddress first = hdr_summary.first_record;
    const bool at_start = (first.segment == 0 || hdr_summary.version != 4) && first.offset == data_start;
    if (!at_start && !chain_plausible_at(p.walk, data_start) && first_record_plausible(p, data_start)) {
        p.position = first.offset;
    } else {
        if (!first.none() && !at_start && !first_record_plausible(p, data_start))
            msg_eprintf(897, "%s: the header's first record position is impossible; "
                             "the walk starts at the first record area\n", p.name);
        if (p.segment != 0 && !open_walk_segment(p, 0)) return false;
        p.position = data_start;
    }
    p.append_known = append_plausible(p, data_start);
    p.append = hdr_summary.append;
    return true;
}

// ---- records the walk could not reach -------------------------------------------

// Whether the key-0 values of two records are the same key (after the
// collating table).
bool same_primary_key(const FCB& f, const std::uint8_t* a, const std::uint8_t* b) {
    const KeyEntry& k = f.keys[0];
    for (int i = 0; i < k.segment_count && i < kMaxKeySegments; ++i) {
        const std::size_t at = k.seg_offset[static_cast<std::size_t>(i)];
        for (std::size_t j = 0; j < k.seg_size[static_cast<std::size_t>(i)]; ++j) {
            std::uint8_t x = a[at + j], y = b[at + j];
            if (f.has_collating) {
                x = f.collating[x];
                y = f.collating[y];
            }
            if (x != y) return false;
        }
    }
    return true;
}

// Whether the new file already holds `record` (the walk returned it): a
// record with its key-0 value and the same bytes, or, when key 0 allows no
// duplicates, any record with its key-0 value. A long run of equal values
// counts as holding it: a record is never written twice.
bool already_copied(Pass& p, const std::uint8_t* record, int length, std::vector<std::uint8_t>& other) {
    constexpr int kLongestRun = 64;
    std::copy(record, record + length, other.begin());
    if (!start_key(p.made, other.data(), 0, 0, 0)) return ix_errno != IX_NOTFOUND;
    const bool unique = p.made->keys[0].duplicates == 0;
    for (int i = 0; i < kLongestRun; ++i) {
        const int n = read_next(p.made, other.data());
        if (n <= 0) return ix_errno != IX_NOTFOUND;
        if (!same_primary_key(*p.made, other.data(), record)) return false;
        if (unique || (n == length && std::memcmp(other.data(), record, static_cast<std::size_t>(n)) == 0))
            return true;
    }
    return true;
}

// Versions 2 and 3, after a walk that met damage: reads the old file by key
// 0, from the start and, where the key's tree is damaged, from the end, and
// copies every record that the new file does not hold yet (a chain of data
// nodes broken by one bad link hides every record behind it from the walk).
// Records that cannot be read are passed over; they were counted by the walk.
void find_by_key(Pass& p, const Description& d) {
    eputs(msg(894, 0, "Reading by key 0 for the records the walk did not reach...\n"));
    std::vector<std::uint8_t> record(static_cast<std::size_t>(d.max_record) + kRecordSlack, 0);
    std::vector<std::uint8_t> other(record.size(), 0);
    // No more reads than the file has room for records: a damaged tree
    // cannot keep the reading going.
    const long long size = size_of_file(p.name);
    const long long limit = (size > 0 ? size : 0) / (hdr_summary.record_header_size + 1) + 16;
    bool forward = true;
    if (!start_from(p.old, record.data(), 0, 0)) return;
    for (long long reads = 0; reads < limit; ++reads) {
        const int n = read_key_record(p.old, record.data(), forward, d.max_record, d.min_record);
        if (n == READ_BROKEN) continue;
        if (n == READ_FAILED && forward) {
            std::memset(record.data(), 0xFF, static_cast<std::size_t>(d.max_record));
            if (!start_key(p.old, record.data(), 0, 0, 4)) return;
            forward = false;
            continue;
        }
        if (n <= 0) return;
        if (already_copied(p, record.data(), n, other)) continue;
        if (write_record(p.made, record.data(), n)) {
            ++p.output;
            ++p.by_key;
        } else if (ix_errno == IX_DUPLICATE) {
            if (!drop_record(p, record.data(), n)) return;
        } else {
            char prefix[kMsgTextSize];
            std::snprintf(prefix, sizeof prefix, msg_fmt(460, "Output record %ld"), p.output + 1);
            ix_report_error(prefix);
            return;
        }
    }
}

// Versions 3 and 4: whether the index may list records the walk did not
// reach: the walk met damage or came up short of the header's count, went
// on outside the chain of data nodes, or an index segment file is longer
// than the header's end of the index (an index newer than the header and
// the data beside it).
bool index_wanted(const Pass& p) {
    if (hdr_summary.version < 3 || p.old == nullptr || p.old->key_count < 1) return false;
    if (p.broken > 0 || p.walk.damaged_places > 0 || p.chain_broken || p.walk.sweeping ||
        static_cast<long long>(hdr_summary.record_count) > p.output)
        return true;
    if (hdr_summary.version != 4) return false;
    const FileAddress end = p.old->hdr.index_end;
    for (int n = 0; n <= kHighestSegment; ++n) {
        const long long size = size_of_file(ix_segment_name(p.name, SEG_INDEX, n));
        if (size < 0) return false;
        if (n > end.segment || (n == end.segment && size > static_cast<long long>(end.offset))) return true;
    }
    return false;
}

// Versions 3 and 4, after the walk: every leaf entry of key 0 in the index
// nodes (read straight from the index files, the header's view of the
// index aside) gives a record address; a record there whose key is the
// entry's and that the new file does not hold yet is added (the index as a
// second source). An address past the end of the data, or (version 4) at
// zero bytes past the header's append position, is counted: a record the
// index lists that the data no longer holds. Records at damaged places are
// the walk's to count.
void find_by_index(Pass& p, const Description& d) {
    const int version = hdr_summary.version;
    IndexScan scan;
    scan.version = version;
    scan.node_size = hdr_summary.node_size;
    scan.key = 0;
    scan.duplicates = p.old->keys[0].duplicates != 0;
    ChainWalk probe;
    probe.version = p.walk.version;
    probe.header_size = p.walk.header_size;
    probe.node_size = p.walk.node_size;
    probe.max_record = p.walk.max_record;
    probe.min_record = p.walk.min_record;
    probe.key_end = p.walk.key_end;
    probe.compresses = p.walk.compresses;
    probe.scrambles = p.walk.scrambles;
    const int data_segments = version == 4 ? p.last_segment + 1 : 1;
    std::vector<int> fds(static_cast<std::size_t>(data_segments), -1);
    int current = -1;
    std::vector<std::uint8_t> record(static_cast<std::size_t>(d.max_record) + kRecordSlack, 0);
    std::vector<std::uint8_t> other(record.size(), 0);
    std::uint8_t listed[256], built[kKeyBuffer];
    auto close_all = [&]() {
        for (int& fd : fds)
            if (fd >= 0) os_close(fd);
        if (scan.fd >= 0) os_close(scan.fd);
        scan.fd = -1;
    };
    const int index_files = version == 4 ? kHighestSegment + 1 : 1;
    for (int n = 0; n < index_files; ++n) {
        const std::string path = version == 4 ? ix_segment_name(p.name, SEG_INDEX, n) : std::string(p.name);
        const int fd = os_open(path.c_str(), O_RDONLY);
        if (fd < 0) break;
        // Index nodes follow the segment header (version 4) or the file's
        // header blocks (version 3).
        scan.first = version == 4 ? 512 : p.walk.first_data_node * static_cast<std::uint64_t>(p.walk.node_size);
        index_scan_start(scan, fd);
        FileAddress address;
        while (index_scan_next(scan, address, listed)) {
            const int segment = version == 4 ? address.segment : 0;
            if (segment >= data_segments) {
                ++p.index_missing;
                continue;
            }
            std::size_t s = static_cast<std::size_t>(segment);
            if (fds[s] < 0) fds[s] = os_open(ix_segment_name(p.name, SEG_DATA, segment), O_RDONLY);
            if (fds[s] < 0) continue;   // a missing segment file was reported by the walk
            if (current < 0) chain_start(probe, fds[s]);
            else if (current != segment) chain_use(probe, fds[s]);
            current = segment;
            const int length = read_record_at(probe, record.data(), address.offset);
            if (length == READ_FAILED) {
                errno = probe.read_error;
                print_errno(ix_segment_name(p.name, SEG_DATA, segment));
                raise_exit_status(255);
                p.abandoned = true;
                close_all();
                return;
            }
            if (length == READ_END) {
                // Space this data never held a record in: past the end of
                // the data file, or (version 4) zero bytes at or past the
                // header's append position.
                const FileAddress a = hdr_summary.append;
                const bool past_append = version == 4 && (a.none() || segment > a.segment ||
                                                          (segment == a.segment && address.offset >= a.offset));
                if (probe.file_size <= address.offset || past_append) ++p.index_missing;
                continue;
            }
            bool same = length >= d.min_record && length <= d.max_record;
            if (same) {
                const int l = build_key(*p.old, 0, record.data(), built);
                same = l == listed[0] && std::memcmp(built, listed, static_cast<std::size_t>(l) + 1) == 0;
            }
            if (!same) continue;
            if (already_copied(p, record.data(), length, other)) continue;
            if (write_record(p.made, record.data(), length)) {
                ++p.output;
                ++p.by_index;
            } else if (ix_errno == IX_DUPLICATE) {
                if (!drop_record(p, record.data(), length)) {
                    close_all();
                    return;
                }
            } else {
                char prefix[kMsgTextSize];
                std::snprintf(prefix, sizeof prefix, msg_fmt(460, "Output record %ld"), p.output + 1);
                ix_report_error(prefix);
                close_all();
                return;
            }
        }
        if (scan.read_error != 0) {
            errno = scan.read_error;
            print_errno(path.c_str());
        }
        os_close(scan.fd);
        scan.fd = -1;
    }
    close_all();
}

// Records the index lists that the data no longer holds: warns, status 2.
bool index_records_missing(const Pass& p) {
    if (p.index_missing == 0) return false;
    msg_eprintf(1213, "Warning: %ld records the index lists are not in the data!\n", p.index_missing);
    raise_exit_status(2);
    return true;
}

void rebuild_file(const char* name, const RebuildOptions& options) {
    // A file whose records are only safe in a spool is filled from it, or
    // left alone, before anything else happens to it.
    RebuildOptions o = options;
    switch (spool_check_rebuild(name, o.spool, o.restart, &o.spool_identity)) {
    case SpoolStart::refused: return;
    case SpoolStart::fill: o.restart = true; break;
    case SpoolStart::go: break;
    }
    // A replacement that an earlier run recorded but could not finish is
    // completed first; the file under this name is then the finished copy
    // (with -r: the re-created file, which the restart fills again).
    // A replacement recorded for another file at this destination, or one
    // that cannot be settled, stops this file; a stale one (the file was
    // written since) is discarded and the file as it is now is rebuilt.
    const int pending = finish_replacement(name);
    if (pending == kReplacementCompleted) {
        eprintf("%s: replacement by the rebuilt file completed\n", name);
        if (!o.restart) return;
    }
    if (pending == kReplacementFailed || pending == kReplacementOfOther) {
        raise_exit_status(255);
        return;
    }
    const bool spooling = !o.spool.empty();
    // Writing the spool over a piece of this file would destroy its records.
    if (spooling && ix_is_segment_file(name, o.spool.c_str())) {
        eputs(msg(479, 0, "Option -s must be followed by the name of a spool file\n"));
        raise_exit_status(255);
        return;
    }

    Pass p;
    p.name = name;
    p.key = o.key;
    if (!work_dir().empty() && !into_work_dir(p, o)) return;
    if (!probe_header(name)) {
        // Another program that holds the file exclusively (a bulk load, or
        // a rebuild with -l) keeps even the header from being read.
        const int code = ix_errno;
        ix_report_error(name);
        raise_exit_status(code == IX_FILELOCKED ? 1 : 255);
        return;
    }
    ix_data_only = o.key < 0 ? 1 : 0;
    p.old = ix_open(name, OM_INPUT | (o.exclusive ? OM_EXCLUSIVE : OM_DENY_WRITE));
    ix_data_only = 0;
    if (p.old == nullptr) {
        const int code = ix_errno;
        ix_report_error(name);
        raise_exit_status(code == IX_FILELOCKED ? 1 : 255);
        return;
    }
    if (!read_update_counter(name, p.counter) || !os_path_identity(name, &p.dev, &p.ino)) {
        print_errno(name);
        raise_exit_status(255);
        clean_up(p);
        return;
    }
    Description d;
    if (!describe(p.old, d)) {
        ix_report_error(name);
        raise_exit_status(255);
        clean_up(p);
        return;
    }
    if (o.key >= d.key_count) {
        msg_eprintf(451, "%s: key number %d does not exist\n", name, o.key);
        raise_exit_status(255);
        clean_up(p);
        return;
    }
    if (!o.drop.empty()) {
        if (o.drop == o.spool || !DropFile::check_name(o.drop, name)) {
            if (o.drop == o.spool) msg_eprintf(1786, "%s: the drop file cannot be the spool file\n", o.drop.c_str());
            raise_exit_status(255);
            clean_up(p);
            return;
        }
        // Fixed-length records as fixed images, others with their lengths:
        // what load reads back with no option or with -v.
        p.drop.set(o.drop, d.min_record == d.max_record ? SeqFormat::fixed : SeqFormat::prefix4,
                   static_cast<std::size_t>(d.max_record));
    }
    const std::string physical = new_physical(d, o);
    if (!o.restart && !description_holds(p, d, o)) {
        raise_exit_status(255);
        clean_up(p);
        return;
    }
    if (new_version(o) == 2 && !fits_version_2(name, d)) {
        raise_exit_status(255);
        clean_up(p);
        return;
    }
    if (spooling) {
        start_spool(p, o);
    } else {
        hold_interrupts();
        if (!make_new_file(p, d, physical, o)) {
            raise_exit_status(255);
            clean_up(p);
            return;
        }
        stop_if_interrupted(p);
    }
    p.buffer.assign(static_cast<std::size_t>(d.max_record) + kRecordSlack, 0);

    if (o.restart) {
        ix_close(p.old);
        p.old = nullptr;
        if (o.automatic == 0) {
            eputs(msg(466, 0, "Ready to start reading records from the spool file\n"));
            if (!volume_one_ready()) {
                aborted();
                clean_up(p);
                return;
            }
        }
        fill_from_spool(p, d, physical, o);
        finish_drop(p);
        clean_up(p);
        return;
    }

    bool nothing_to_read = false;
    if (o.key >= 0) {
        // From below every key string, whatever a collating table makes of
        // the bytes of a key.
        if (!start_from(p.old, p.buffer.data() + kRecordAt, o.key, 0)) {
            if (ix_errno != IX_NOTFOUND) {
                ix_report_error(p.name);   // what kept the start from the key
                msg_eprintf(455, "Unable to start on key %d - rebuild aborted\n", o.key);
                raise_exit_status(255);
                clean_up(p);
                return;
            }
            if (spooling) {
                // Nothing was spooled: the old file is not re-created.
                msg_eprintf(871, "No records to read from key %d.  The original file is left as it was.\n",
                            o.key);
                clean_up(p);
                return;
            }
            msg_eprintf(454, "No records to read from key %d.  The new file is a clean empty file.\n",
                        o.key);
            nothing_to_read = true;
        }
    } else if (!start_walk(p, d)) {
        raise_exit_status(255);
        clean_up(p);
        return;
    }

    if (!nothing_to_read) {
        msg_eprint(msg(456, 0, "Input = %1, Output = %2, %3 records\n"), name, p.temp.c_str(),
                   std::to_string(hdr_summary.record_count).c_str());
        // Walking the data records into a new file, its trees are built from
        // the sorted keys once every record is in; reading by key needs each
        // duplicate refused as it comes, so it inserts, and the spool takes
        // the records as they come.
        const bool walk_into_file = p.key < 0 && !spooling;
        const bool bulk = walk_into_file && bulk_begin(p.made, nullptr);
        if (walk_into_file && !bulk && ix_errno != IX_UNSUPPORTED) {
            report_new_file_error(p);
            raise_exit_status(255);
            clean_up(p);
            return;
        }
        stop_if_interrupted(p);
        // In the record loop an interrupt asks whether to stop; SIGTERM and
        // SIGHUP end the run at once.
        termination_caught = 0;
        p.clean = copy_records(p, d) == READ_END;
        if (!spooling) hold_interrupts();
        if (bulk && !p.abandoned && !p.terminated && !bulk_finish(p.made, report_refused, &p)) {
            report_new_file_error(p);
            raise_exit_status(255);
            clean_up(p);
            return;
        }
        stop_if_interrupted(p);
        if (walk_into_file && p.clean && !p.abandoned && walk_missed_records(p)) find_by_key(p, d);
        stop_if_interrupted(p);
        if (walk_into_file && p.clean && !p.abandoned && index_wanted(p)) find_by_index(p, d);
        stop_if_interrupted(p);
    } else {
        hold_interrupts();
        p.clean = true;
    }
    if (p.abandoned) {
        clean_up(p);
        return;
    }
    if (p.walk.fd >= 0) os_close(p.walk.fd);
    p.walk.fd = -1;
    // The old file stays open, held against writers, until its replacement
    // is complete (clean_up closes it).

    if (p.terminated) {
        // Stopped by the user: the original stays as it is, whatever the
        // options say about replacing.
        if (spooling) {
            // A spool the user stopped holds only part of the file: it
            // gets no end mark and never replaces the file.
            msg_eprintf(981, "%s is left as it was; the spool %s is not complete\n", name, o.spool.c_str());
        } else {
            msg_eprintf(980, "%s is left as it was; the partial copy is removed\n", name);
        }
        raise_exit_status(1);
        clean_up(p);
        return;
    }

    if (spooling) {
        end_spooling(p, d, physical, o);
        finish_drop(p);
        clean_up(p);
        return;
    }

    // A new file that did not reach the disk whole never replaces the old one.
    FCB* made = p.made;
    p.made = nullptr;
    if (!ix_close(made) || ix_errno != 0) {
        report_new_file_error(p);
        raise_exit_status(255);
        clean_up(p);
        return;
    }
    stop_if_interrupted(p);
    if (!nothing_to_read) report_counts(p);
    // The records dropped are on disk before the old file, their other
    // copy, is replaced.
    if (!finish_drop(p)) {
        msg_eprintf(1785, "%s is left as it was: the drop file could not take every refused record\n", name);
        raise_exit_status(255);
        clean_up(p);
        return;
    }
    // Many records refused for one value each of a key without duplicates
    // (more than two, and more than one in a hundred of those read) are no
    // damage of those records, which are intact in the old file, but of
    // the description: a copy without them never replaces it by itself,
    // whatever -a says; without -a the question is asked. A few refused
    // (older copies of rewritten records that blocks put back brought
    // along) are records lost as before.
    if (p.refused > kRefusedAllowance && p.refused * 100 > p.input) {
        if (o.automatic != 0) {
            msg_eprintf(1313, "%s is left as it was: the new file refused %ld intact records as duplicates of a "
                              "key that allows none; the partial copy is removed\n",
                        name, p.refused);
            raise_exit_status(255);
            clean_up(p);
            return;
        }
        msg_eprintf(1323, "Warning: the new file refused %ld intact records as duplicates of a key that allows "
                          "none\n", p.refused);
        p.clean = false;
    }
    if (records_lost(p, d)) p.clean = false;
    if (index_records_missing(p)) p.clean = false;
    replace(p, o);
    clean_up(p);
}

}  // namespace

}  // namespace tessel
