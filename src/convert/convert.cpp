// The convert command: turns indexed files of other COBOL systems into
// Tessel files.
//
//   tessu -convert [-acd234] [-f #] [+c] [files]
//
//   -2 -3 -4  format version of the new files (default 4)
//   -a        do not ask the warning question
//   +c / -c   compress the new files / do not; neither: as the source does
//   -d dir    make the new files in the work directory dir (no question)
//   -f #      compression value 0 to 100 when compressing (default 1)
//   -o        an existing file of the output name is replaced (never while
//             another program has it open); without -o it is left as it is
//
// Each file is detected, read through the reader of its type into a new file
// made under a temporary name, and given its final name only when every
// record was written and the new file was closed. A file that fails is
// reported and skipped (the run ends with status 255); its source is never
// written, and its temporary file is removed. A copy that the reader finds incomplete (records it could not
// take) keeps the new file under its temporary name, leaves the source as it
// is and ends with status 2. A new file never takes a segment file name
// that another file has (say cust.tix of the indexed file cust, when the
// C-ISAM pair cust becomes cust.tes): such a file is refused with message
// 853 before anything is written.
#include <fcntl.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "commands/command_json.h"
#include "commands/commands.h"
#include "commands/frontend.h"
#include "commands/options.h"
#include "commands/progress.h"
#include "commands/report_texts.h"
#include "commands/transfer/work_files.h"
#include "convert/cisam_reader.h"
#include "convert/convert.h"
#include "convert/mf_reader.h"
#include "convert/rm85_reader.h"
#include "engine/file/params.h"
#include "engine/format/engine_switches.h"
#include "engine/format/header.h"
#include "engine/indexed_file.h"
#include "platform/os_file.h"
#include "support/byte_order.h"
#include "support/messages.h"
#include "support/util.h"

namespace tessel {

namespace {

constexpr int kFollowSource = -1;

// An existing file of the output name, held exclusively until the new file
// has taken its place (nullptr: none held).
struct HeldFile {
    FCB* fcb = nullptr;
    HeldFile() = default;
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;
    ~HeldFile() {
        if (fcb != nullptr) ix_close(fcb);
    }
};

struct ConvertSettings {
    int compress = kFollowSource;   // 1 +c, 0 -c, or follow the source
    int compression = 1;            // -f: 1 is the default factor
    bool ask = true;
    bool overwrite = false;         // -o: an existing output is replaced
};

int parse_options(int count, char** args, ConvertSettings& settings);
// False when the file was not converted (reported).
bool convert_file(const char* name, const ConvertSettings& settings);
std::string final_name(const std::string& output);
bool segment_names_free(const char* name, const std::string& final, const char* made);
void discard_file(const char* name);

}  // namespace

void cmd_convert(int count, char** args) {
    ConvertSettings settings;
    const int first = parse_options(count, args, settings);
    if (settings.ask && !confirm_destroy()) return;
    FileList names(count - first, args + first);
    while (const char* name = names.next()) {
        // A file that could not be converted fails the run, so that a
        // batch script can tell it from success.
        command_json_begin(name);
        if (!convert_file(name, settings)) raise_exit_status(255);
        std::fflush(stdout);
        command_json_end();
    }
}

std::unique_ptr<ForeignReader> make_foreign_reader(ForeignType type) {
    switch (type) {
    case ForeignType::cisam:
        return std::make_unique<CisamReader>();
    case ForeignType::rm85:
        return std::make_unique<Rm85Reader>();
    case ForeignType::micro_focus:
        return std::make_unique<MfReader>();
    default:
        return nullptr;
    }
}

int make_converted_file(const char* name, const ConversionDescription& description,
                        int compression) {
    const std::string physical = "0,0,0," + std::to_string(compression > 0 ? compression : 0) + ",0";
    const int max_size =
        description.max_record_size != 0 ? description.max_record_size : description.record_size;
    const std::string logical = std::to_string(max_size) + "," +
                                std::to_string(description.record_size) + "," +
                                std::to_string(description.key_count);
    std::string keys;
    for (int k = 0; k < description.key_count; ++k) {
        const ConversionDescription::Key& key = description.keys[k];
        if (k > 0) keys += ',';
        keys += std::to_string(key.segment_count) + "," + (key.duplicates ? "1" : "0");
        for (int s = 0; s < key.segment_count && s < kMaxConvertSegments; ++s)
            keys += "," + std::to_string(key.segments[s].size) + "," +
                    std::to_string(key.segments[s].offset);
    }
    return ix_make(name, description.comment.c_str(), physical.c_str(), logical.c_str(),
                   keys.c_str(), nullptr);
}

namespace {

// Scans the option groups ("-..." and "+...") at the front of args and
// returns the index of the first file name.
int parse_options(int count, char** args, ConvertSettings& settings) {
    int first = 0;
    for (; first < count && (args[first][0] == '-' || args[first][0] == '+'); ++first) {
        const bool plus = args[first][0] == '+';
        for (const char* p = args[first] + 1; *p; ++p) {
            switch (std::tolower(static_cast<unsigned char>(*p))) {
            case '2': case '3': case '4':
                ix_version = static_cast<std::int16_t>(*p - '0');
                break;
            case 'a':
                settings.ask = false;
                break;
            case 'o':
                settings.overwrite = true;
                break;
            case 'j':
                command_json_enable("convert");
                break;
            case 'c':
                settings.compress = plus ? 1 : 0;
                break;
            case 'd':
                if (++first >= count) {
                    msg_eprintf(348, "Missing value for '%s' option\n", "-d");
                    finish(255);
                }
                set_work_dir(args[first]);
                settings.ask = false;
                break;
            case 'f':
                ++first;
                settings.compression = option_value(args, count, first, "-f", 0, 100);
                break;
            default:
                unknown_option(*p, plus ? '+' : '-');
            }
        }
    }
    return first;
}

// The closing line of counts of one converted file: every record read was
// written (a refused one fails the conversion).
void report_counts(long written, const char* name, const char* output) {
    const std::string count = std::to_string(written);
    msg_eprint(report_text(kConvertCounts), count.c_str(), name, count.c_str(), output);
}

// Keeps the error of the first record refused when the trees are built.
void note_refused(void* refused, long) {
    int& code = *static_cast<int*>(refused);
    if (code == 0) code = ix_errno;
}

constexpr long kCopyInterrupted = -2;

// Writes every record the reader delivers into the open new file. Returns the
// number written, -1 after a failed read or write (reported), or
// kCopyInterrupted when an interrupt came (polled between two records).
long copy_records(ForeignReader& reader, FCB* file, const char* name) {
    long written = 0;
    const std::uint8_t* record = nullptr;
    int length = 0;
    // Drawn after the reader's "Converting ... file NAME..." on the same line.
    const std::size_t used = 30 + std::strlen(name);
    Progress progress(" read", 0, used < 59 ? 79 - used : 20);
    for (;;) {
        if (interrupt_state == 1) {
            progress.erase();
            return kCopyInterrupted;
        }
        const ReadResult got = reader.next(record, length);
        progress.tick(static_cast<std::uint64_t>(written), 0);
        if (got != ReadResult::record) progress.erase();
        if (got == ReadResult::end) return written;
        if (got == ReadResult::error) {
            std::fputs("error!\n", stdout);
            std::fflush(stdout);
            reader.report_read_error();
            return -1;
        }
        if (!write_record(file, record, length)) {
            progress.erase();
            std::fputs("error!\n", stdout);
            std::fflush(stdout);
            ix_report_error(name);
            return -1;
        }
        ++written;
    }
}

bool convert_file(const char* name, const ConvertSettings& settings) {
    // A replacement of the output that an earlier run left unfinished is
    // settled first, as rebuild does, before the source is looked at: an
    // RM/COBOL-85 source that is replaced in part is no longer recognised.
    // Completed, the conversion is done; stale, the file is converted anew.
    for (const std::string& output : {std::string(name), std::string(name) + ".tes"}) {
        const int pending = finish_replacement(output.c_str());
        if (pending == kReplacementCompleted) {
            msg_eprintf(972, "%s: replacement by the converted file completed\n", output.c_str());
            return true;
        }
        if (pending == kReplacementFailed || pending == kReplacementOfOther) return false;
    }
    std::unique_ptr<ForeignReader> reader = make_foreign_reader(detect_file_type(name));
    if (reader == nullptr) {
        // An RM/COBOL-85 file converted in place is a Tessel file now: a
        // run after a finished conversion (or a crash at its very end) has
        // nothing left to do.
        PiecesHeader own;
        if (read_pieces_header(name, own) && own.version != 0) {
            msg_eprintf(1306, "%s: a Tessel file already; nothing to convert\n", name);
            return true;
        }
        msg_eprintf(517, "%s: Unknown file type or file not found\n", name);
        return false;
    }
    const std::string output = reader->output_name(name);
    // The new file's segment files must not take over those of another file.
    const std::string final = final_name(output);
    // A file of the output name (a conversion done before, to which records
    // may have been added since) is replaced only when asked, and never
    // while another program has it open: it is held until replaced.
    // (An RM/COBOL-85 source converted in place is the file it replaces.)
    const bool replaces_source = os_real_path(final.c_str()) == os_real_path(name);
    HeldFile held;
    if (!replaces_source && os_exists(final.c_str()) == 1) {
        if (!settings.overwrite) {
            msg_eprintf(1304, "%s: %s exists already; it is not replaced (-o converts into its place)\n", name,
                        final.c_str());
            command_json_kept(name);
            command_json_kept(final);
            return true;
        }
        held.fcb = ix_open(final.c_str(), OM_INPUT | OM_EXCLUSIVE);
        if (held.fcb == nullptr && ix_errno == IX_FILELOCKED) {
            msg_eprintf(1305, "%s: %s is open in another program; it is not replaced\n", name, final.c_str());
            raise_exit_status(1);
            command_json_kept(name);
            command_json_kept(final);
            return true;
        }
    }
    if (!segment_names_free(name, final, nullptr)) return false;
    auto description = std::make_unique<ConversionDescription>();
    if (!reader->open(name, *description)) return false;
    const bool compress = settings.compress == 1 ||
                          (settings.compress == kFollowSource && description->source_compressed);

    // An interrupt, SIGTERM or SIGHUP from before the new file is made until
    // it has its final name (or is given up) is noted, not obeyed at once:
    // the new file is then removed, so that no copy is left under a
    // temporary name that nothing would ever clear. Every way out of this
    // stretch stops the catching through `leave`, which ends the program by
    // a signal that came meanwhile once the files are settled.
    termination_caught = 1;
    interrupt_state = 0;
    const auto leave = [](bool result) {
        if (stop_catching_interrupts()) finish_interrupted();
        return result;
    };
    std::string temp;
    if (!make_temp_name(temp, name)) {
        print_errno(name);
        return leave(false);
    }
    FCB* file = nullptr;
    if (!make_converted_file(temp.c_str(), *description, compress ? settings.compression : 0) ||
        (file = ix_open(temp.c_str(), OM_IO | OM_EXCLUSIVE | OM_BULK)) == nullptr) {
        ix_report_error(temp.c_str());
        reader->close();
        discard_file(temp.c_str());
        return leave(false);
    }
    // A copy that will replace a file is readable only by its owner while it
    // is made, and takes that file's owner, group and mode.
    if (!claim_for_copy(temp.c_str(), final.c_str(), name)) {
        ix_close(file);
        reader->close();
        discard_file(temp.c_str());
        return leave(false);
    }

    // The trees of the new file are built from the sorted keys at the end;
    // a record refused there fails the conversion as a refused write does.
    const bool bulk = bulk_begin(file, nullptr) != 0;
    if (!bulk && ix_errno != IX_UNSUPPORTED) {
        ix_report_error(temp.c_str());
        ix_close(file);
        reader->close();
        discard_file(temp.c_str());
        return leave(false);
    }
    reader->announce(name);
    std::fflush(stdout);
    long written = copy_records(*reader, file, name);
    if (bulk && written >= 0) {
        int refused = 0;
        const int built = bulk_finish(file, note_refused, &refused);
        if (built && refused != 0) ix_fail(refused);
        if (!built || refused != 0) {
            std::fputs("error!\n", stdout);
            std::fflush(stdout);
            ix_report_error(name);
            written = -1;
        }
    }
    reader->close();
    // The pages of a file held for bulk update reach the disk when it is
    // closed: a failure there is a failed write as well.
    if (!ix_close(file) || ix_errno != 0) {
        if (written >= 0) {
            std::fputs("error!\n", stdout);
            std::fflush(stdout);
            ix_report_error(name);
        }
        written = -1;
    }
    // Interrupted: the copy is removed and the line about it ends with
    // "interrupted" when the count of records has not ended it yet.
    const auto stop_interrupted = [&](bool line_open) {
        discard_file(temp.c_str());
        if (line_open) {
            std::fputs("interrupted\n", stdout);
            std::fflush(stdout);
        }
        msg_eprint(report_text(kConvertInterrupted), name);
        finish_interrupted();
    };
    if (interrupt_state == 1) stop_interrupted(true);
    if (written < 0) {
        discard_file(temp.c_str());
        command_json_kept(name);
        return leave(false);
    }
    command_json_counts(written, written, 0, 0);
    msg_printf(stdout, 494, "%ld records\n", written);
    reader->after_copy(written);
    std::fflush(stdout);
    if (!reader->complete(written)) {
        msg_eprintf(530, "%s: conversion incomplete; the new file is kept as %s\n", name, temp.c_str());
        report_counts(written, name, temp.c_str());
        raise_exit_status(2);
        // How many the source held beyond those is not known.
        command_json_counts(written, written, 0, -1);
        command_json_made(temp);
        command_json_kept(name);
        return leave(true);
    }
    // A file that grew past one segment has segment names that were not
    // known before the copy.
    if (!segment_names_free(name, final, temp.c_str())) {
        discard_file(temp.c_str());
        return leave(false);
    }
    if (interrupt_state == 1) stop_interrupted(false);
    // The replacement is recorded before it changes anything, and a run after
    // one cut short completes it: a signal that comes while it is made lets
    // it finish and then ends the program.
    if (replace_file(temp.c_str(), output.c_str()) != 1) {
        if (!replacement_pending(output.c_str())) discard_file(temp.c_str());
        return leave(false);
    }
    report_counts(written, name, final.c_str());
    command_json_made(final);
    // The source is left as it was unless the new file took its place.
    const std::string source_now = os_real_path(name);
    if (source_now.empty() || source_now != os_real_path(final.c_str())) command_json_kept(name);
    return leave(true);
}

// Where the new file ends up: beside the source, or in the work directory
// under the output's base name.
std::string final_name(const std::string& output) {
    if (work_dir().empty()) return output;
    return work_dir() + "/" + base_name(output.c_str());
}

// Highest segment numbers of the indexed file whose data file is `path`, as
// its header records them; version 0 when it is no indexed file or cannot
// be read.
PiecesHeader read_segment_counts(const std::string& path) {
    PiecesHeader h;
    if (!read_pieces_header(path, h)) h = PiecesHeader{};
    return h;
}

bool counts_segment(const PiecesHeader& c, int kind, int n) {
    return c.version == 4 && (kind == SEG_DATA ? c.high_data : c.high_index) >= n;
}

// Whether an indexed file other than `final`, in final's directory, has the
// segment file `segment` as its segment n of that kind.
bool other_owner(const std::string& final, int kind, int n, const std::string& segment) {
    const char* base = base_name(final.c_str());
    const std::string dir(final.c_str(), static_cast<std::size_t>(base - final.c_str()));
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir.empty() ? "." : dir, ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string entry = it->path().filename().string();
        if (entry == base) continue;
        const std::string candidate = dir + entry;
        if (ix_segment_name(candidate.c_str(), kind, n) != segment) continue;
        if (counts_segment(read_segment_counts(candidate), kind, n)) return true;
    }
    return false;
}

// Checks, before the new file takes the name `final`, that none of its
// segment files would replace a file that is not a segment of the file now
// called `final`: a segment of another indexed file (for example the index
// segment "cust.tix" of "cust" when "cust.tes" is made), or a file of its own.
// With made == nullptr only the segments every new file has are checked;
// otherwise every segment the finished file `made` has. Reports message 853
// and returns false when one is taken.
bool segment_names_free(const char* name, const std::string& final, const char* made) {
    if (version_for_file(final.c_str(), ix_version) != 4) return true;
    int high_data = 0, high_index = 0;
    if (made != nullptr) {
        const PiecesHeader counts = read_segment_counts(made);
        if (counts.version != 4) return true;   // a file of version 2 or 3 has no segment files
        high_data = counts.high_data;
        high_index = counts.high_index;
    }
    const PiecesHeader own = read_segment_counts(final);
    for (int kind : {SEG_INDEX, SEG_DATA}) {
        const int high = kind == SEG_DATA ? high_data : high_index;
        for (int n = kind == SEG_DATA ? 1 : 0; n <= high; ++n) {
            const std::string segment(ix_segment_name(final.c_str(), kind, n));
            std::error_code ec;
            if (!std::filesystem::exists(std::filesystem::symlink_status(segment, ec))) continue;
            if (counts_segment(own, kind, n) && !other_owner(final, kind, n, segment)) continue;
            msg_eprintf(853, "%s: segment file %s exists already; nothing made\n", name,
                        segment.c_str());
            return false;
        }
    }
    return true;
}

// Deletes the indexed file `name` with its segment files; when it does not
// open as an indexed file, whatever segment files of that name exist.
void discard_file(const char* name) {
    if (ix_remove(name)) return;
    for (int n = 0;; ++n) {
        const bool data = os_unlink(std::string(ix_segment_name(name, SEG_DATA, n)).c_str()) == 0;
        const bool index = os_unlink(std::string(ix_segment_name(name, SEG_INDEX, n)).c_str()) == 0;
        if (!data && !index) return;
    }
}

}  // namespace

}  // namespace tessel
