// load -c COPYBOOK: rows of a CSV file (SOURCE ending in .csv; the first line
// names the columns) or objects of JSON Lines (.jsonl, .ndjson) encoded
// into records of an existing indexed file by the copybook's layout.
//
// Columns are matched by name, in any order; a column the layout lacks is
// an error before anything is loaded; a missing column leaves its field at
// spaces (text) or zero (numbers), FILLER bytes are spaces. A row whose
// value does not fit its field is refused with its line, column and
// reason, as a record with a duplicate key is, and the rest loads.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "commands/fields/fields.h"
#include "commands/frontend.h"
#include "commands/progress.h"
#include "commands/report_texts.h"
#include "engine/indexed_file.h"
#include "engine/storage/errors.h"
#include "support/messages.h"

namespace tessel {

namespace {

constexpr std::size_t kInfoSize = 256;
constexpr int kListedRefusals = 20;
constexpr std::size_t kLineMax = 64u << 20;   // one CSV record or JSON line at most

bool ends_with(const std::string& s, const char* tail) {
    const std::string t(tail);
    return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

// Reads CSV records (RFC 4180: quoted fields may hold commas, quotes doubled,
// line ends) with the physical line each starts on.
class CsvReader {
public:
    explicit CsvReader(std::FILE* in) : in_(in) {}
    // false at the end of input; *error set (and false) for a broken record.
    bool next(std::vector<std::string>& fields, unsigned long& line, std::string* error) {
        fields.clear();
        int c = getc_unlocked(in_);
        if (c == EOF) return false;
        line = line_;
        std::string field;
        std::size_t total = 0;
        bool quoted = false, was_quoted = false;
        for (;;) {
            if (c == EOF) {
                if (quoted) {
                    *error = "a quoted value without its closing quote";
                    return false;
                }
                fields.push_back(field);
                return true;
            }
            if (++total > kLineMax) {
                *error = "a record longer than 64 MiB";
                return false;
            }
            if (quoted) {
                if (c == '"') {
                    const int d = getc_unlocked(in_);
                    if (d == '"') {
                        field.push_back('"');
                    } else {
                        quoted = false;
                        c = d;
                        continue;
                    }
                } else {
                    if (c == '\n') ++line_;
                    field.push_back(static_cast<char>(c));
                }
            } else if (c == ',') {
                fields.push_back(field);
                field.clear();
                was_quoted = false;
            } else if (c == '\n' || c == '\r') {
                if (c == '\r') {
                    const int d = getc_unlocked(in_);
                    if (d != '\n' && d != EOF) std::ungetc(d, in_);
                }
                ++line_;
                fields.push_back(field);
                return true;
            } else if (c == '"' && field.empty() && !was_quoted) {
                quoted = true;
                was_quoted = true;
            } else {
                field.push_back(static_cast<char>(c));
            }
            c = getc_unlocked(in_);
        }
    }
    unsigned long line() const { return line_; }

private:
    std::FILE* in_;
    unsigned long line_ = 1;
};

bool read_json_line(std::FILE* in, std::string& line) {
    line.clear();
    int c = getc_unlocked(in);
    if (c == EOF) return false;
    while (c != EOF && c != '\n') {
        if (line.size() < kLineMax) line.push_back(static_cast<char>(c));
        c = getc_unlocked(in);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

struct Counts {
    std::uint64_t read = 0, written = 0, refused = 0, listed = 0, not_listed = 0;
    std::map<std::string, std::uint64_t> reasons;
    // The line of each record in write order, for the refusals of a bulk
    // build: (ordinal, line) wherever line - ordinal changes, so memory
    // grows with the rows refused or spread over lines, not with the rows.
    std::vector<std::pair<std::uint64_t, unsigned long>> lines;
    std::size_t line_at = 0;
    std::uint64_t bulk_refused = 0;
    const char* dest = nullptr;

    void note_written(unsigned long line) {
        const std::uint64_t ordinal = written;
        if (lines.empty() || line - lines.back().second != ordinal - lines.back().first) lines.emplace_back(ordinal, line);
        ++written;
    }
    // Called with rising ordinals.
    unsigned long line_of(std::uint64_t ordinal) {
        while (line_at + 1 < lines.size() && lines[line_at + 1].first <= ordinal) ++line_at;
        if (lines.empty()) return 0;
        return static_cast<unsigned long>(lines[line_at].second + (ordinal - lines[line_at].first));
    }
};

bool list_one(Counts& counts) {
    if (counts.listed >= static_cast<std::uint64_t>(kListedRefusals)) {
        ++counts.not_listed;
        return false;
    }
    ++counts.listed;
    return true;
}

// A record that a key refused when the trees of the bulk build were made.
void bulk_refused(void* context, long accepted_before) {
    Counts& counts = *static_cast<Counts*>(context);
    const int code = ix_errno;
    const std::uint64_t ordinal = static_cast<std::uint64_t>(accepted_before) + counts.bulk_refused++;
    if (counts.written > 0) --counts.written;
    ++counts.refused;
    ++counts.reasons[ix_error_text(code)];
    if (!list_one(counts)) return;
    msg_eprint(msg(1414, 0, "Line %1: "), std::to_string(counts.line_of(ordinal)).c_str());
    ix_errno = static_cast<std::int16_t>(code);
    ix_report_error(counts.dest);
}

}  // namespace

void cmd_load_fields(int count, char** args) {
    std::string letters;
    int first = 0;
    const char* named = layout_option(count, args, 'c', &letters, &first);
    refuse_other_letters(letters, "bdlnrtv", 'c');
    // Without -c: the copybook found for the indexed file.
    const std::string found = named == nullptr && count - first == 2 ? copybook_of(args[first + 1]) : "";
    const char* copybook = named != nullptr ? named : found.c_str();
    if (count - first < 2) missing_names(Needs::source_and_destination);
    if (count - first > 2) too_many_names();
    const std::string source = args[first];
    const char* dest = args[first + 1];
    const bool csv = ends_with(source, ".csv");
    if (!csv && !ends_with(source, ".jsonl") && !ends_with(source, ".ndjson")) {
        msg_eprint(msg(1408, 0, "%1: the source of load -c ends in .csv, .jsonl or .ndjson\n"), source.c_str());
        finish(255);
    }
    if (ix_is_segment_file(dest, source.c_str())) {
        msg_eprintf(850, "Error: %s is a file of the indexed file %s\n", source.c_str(), dest);
        finish(255);
    }
    std::FILE* in = std::fopen(source.c_str(), "rb");
    if (in == nullptr) {
        print_errno(source.c_str());
        finish(255);
    }
    FCB* fcb = ix_open(dest, OM_IO | OM_EXCLUSIVE | OM_BULK);
    if (fcb == nullptr) {
        ix_report_error(dest);
        finish(255);
    }
    // Into an empty file the trees are built from the sorted keys at the
    // end; a file that holds records already is filled by inserts.
    bool bulk = bulk_begin(fcb, nullptr) != 0;
    if (!bulk && ix_errno != 0 && ix_errno != IX_UNSUPPORTED) {
        ix_report_error(dest);
        ix_close(fcb);
        finish(255);
    }
    char text[kInfoSize] = {};
    int record_size = 0;
    if (!ix_info(fcb, -1, text) || std::sscanf(text, "%d", &record_size) != 1 || record_size < 1) {
        ix_report_error(dest);
        ix_close(fcb);
        finish(255);
    }
    FileLayout layout;
    open_layout(copybook, static_cast<std::size_t>(record_size), layout);
    const RecordText& rt = *layout.text;

    // The header names the columns; every one must be the layout's.
    CsvReader csv_in(in);
    std::vector<int> column_of;   // header position -> layout column
    std::vector<std::string> fields;
    unsigned long line = 0;
    std::string error;
    if (csv) {
        if (!csv_in.next(fields, line, &error)) {
            if (!error.empty()) msg_eprint(msg(1409, 0, "%1:%2: %3\n"), source.c_str(), "1", error.c_str());
            else msg_eprint(msg(1410, 0, "%1: no header line\n"), source.c_str());
            ix_close(fcb);
            finish(255);
        }
        std::vector<bool> seen(rt.column_names().size(), false);
        for (const std::string& name : fields) {
            const int c = rt.column_of(name);
            if (c < 0 || seen[static_cast<std::size_t>(c)]) {
                msg_eprint(msg(c < 0 ? 1411 : 1412, 0,
                               c < 0 ? "%1: column %2 is not in the copybook %3; nothing loaded\n"
                                     : "%1: column %2 given twice; nothing loaded\n"),
                           source.c_str(), name.c_str(), copybook);
                ix_close(fcb);
                finish(255);
            }
            seen[static_cast<std::size_t>(c)] = true;
            column_of.push_back(c);
        }
    }
    msg_printf(stdout, 417, "Record size = %d\n", record_size);
    msg_printf(stdout, 418, "Loading %s...\n", dest);
    std::fflush(stdout);
    termination_caught = 1;
    interrupt_state = 0;

    Counts counts;
    counts.dest = dest;
    std::vector<std::string> values(rt.column_names().size());
    std::vector<bool> given(values.size(), false);
    std::vector<std::uint8_t> record(rt.record_size() + 1, ' ');
    std::string json_line, column, why;
    JsonValue object;
    unsigned long json_number = 0;
    bool stopped = false, write_failed = false;
    std::uint64_t stopped_at = 0;
    auto refuse = [&](unsigned long at, const std::string& col, const std::string& reason) {
        ++counts.refused;
        ++counts.reasons["value does not fit"];
        if (!list_one(counts)) return;
        msg_eprint(msg(1413, 0, "Line %1, column %2: %3\n"), std::to_string(at).c_str(), col.c_str(), reason.c_str());
    };
    for (;;) {
        if (interrupt_state == 1) {
            stopped = true;
            break;
        }
        std::size_t length = 0;
        if (csv) {
            error.clear();
            if (!csv_in.next(fields, line, &error)) {
                if (!error.empty()) {
                    msg_eprint(msg(1409, 0, "%1:%2: %3\n"), source.c_str(), std::to_string(line).c_str(),
                               error.c_str());
                    raise_exit_status(255);
                }
                break;
            }
            if (fields.size() == 1 && fields[0].empty()) continue;   // an empty line
            ++counts.read;
            if (fields.size() != column_of.size()) {
                refuse(line, "-", std::to_string(fields.size()) + " values for " +
                                      std::to_string(column_of.size()) + " columns");
                continue;
            }
            std::fill(given.begin(), given.end(), false);
            for (std::size_t i = 0; i < fields.size(); ++i) {
                values[static_cast<std::size_t>(column_of[i])].swap(fields[i]);
                given[static_cast<std::size_t>(column_of[i])] = true;
            }
            length = rt.encode_csv(values, given, record.data(), &column, &why);
        } else {
            if (!read_json_line(in, json_line)) break;
            line = ++json_number;
            if (json_line.find_first_not_of(" \t") == std::string::npos) continue;
            ++counts.read;
            if (!parse_json(json_line, object, &why)) {
                refuse(line, "-", why);
                continue;
            }
            length = rt.encode_json(object, record.data(), &column, &why);
        }
        if (length == 0) {
            refuse(line, column.empty() ? "-" : column, why);
            continue;
        }
        if (write_record(fcb, record.data(), static_cast<int>(length))) {
            counts.note_written(line);
            continue;
        }
        const int code = ix_errno;
        const bool goes_on = code == IX_DUPLICATE || code == IX_NOTFOUND;
        ++counts.refused;
        ++counts.reasons[ix_error_text(code)];
        if (list_one(counts) || !goes_on) {
            msg_eprint(msg(1414, 0, "Line %1: "), std::to_string(line).c_str());
            ix_errno = static_cast<std::int16_t>(code);
            ix_report_error(dest);
        }
        if (!goes_on) {
            // A failed write (a full device, the file-size limit): what was
            // stored stays, the counts say how far the load came.
            stopped_at = counts.read;
            write_failed = code == IX_DISKFULL || code == IX_IO;
            raise_exit_status(255);
            break;
        }
    }
    if (std::ferror(in)) {
        print_errno(source.c_str());
        raise_exit_status(255);
    }
    std::fclose(in);
    bool sound = true;
    if (bulk && !bulk_finish(fcb, bulk_refused, &counts)) {
        ix_report_error(dest);
        raise_exit_status(255);
        sound = false;
    }
    if (!ix_close(fcb) || ix_errno != 0) {
        ix_report_error(dest);
        raise_exit_status(255);
        sound = false;
    }
    if (stopped_at > 0)
        msg_eprint(report_text(kLoadStopped), std::to_string(stopped_at).c_str(), source.c_str());
    if (!sound) msg_eprint(report_text(kLoadLeftInUse), dest);
    else if (write_failed) msg_eprint(report_text(kLoadKept), dest);
    if (counts.not_listed > 0)
        msg_eprint(report_text(kRefusedNotListed), std::to_string(counts.not_listed).c_str());
    std::string reasons;
    for (const auto& [reason, n] : counts.reasons) {
        char item[kMsgTextSize];
        msg_format(item, sizeof item, report_text(kRefusedReason), reason.c_str(), std::to_string(n).c_str());
        if (!reasons.empty()) reasons += ", ";
        reasons += item;
    }
    char tail[kMsgTextSize] = "";
    if (!reasons.empty()) msg_format(tail, sizeof tail, report_text(kRefusedReasons), reasons.c_str());
    msg_eprint(report_text(kLoadCounts), std::to_string(counts.read).c_str(), source.c_str(),
               std::to_string(counts.written).c_str(), dest, std::to_string(counts.refused).c_str(), tail);
    if (stopped) finish_interrupted();
}

}  // namespace tessel
