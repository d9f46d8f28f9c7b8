// The info command: a report on each named indexed file.
//
//   tessu -info [-gjkptx] [-c copybook] [files]
//
// -k adds the table of key segments, -p pauses between files, -x adds the
// key layout and index statistics, -j writes one JSON object per file on one
// line instead of the report (for monitoring scripts). Names come from standard input when none
// are given. Failures are reported on standard error and raise the exit
// status as in check: 1 for a file locked by another program, 3 for one
// that does not exist, may not be read or is damaged; a file that is no
// indexed file at all is reported and passed over.
#include <cctype>
#include <cstdio>
#include <optional>
#include <cstdlib>
#include <cstring>
#include <string>

#include "commands/frontend.h"
#include "commands/options.h"
#include "commands/commands.h"
#include "commands/fields/fields.h"
#include "commands/gen/gen.h"
#include "commands/inspect/key_layout.h"
#include "commands/inspect/probe.h"
#include "commands/json_out.h"
#include "engine/indexed_file.h"
#include "engine/storage/errors.h"
#include "platform/os_file.h"
#include "support/messages.h"
#include "support/util.h"

namespace tessel {

namespace {

struct InfoOptions {
    bool gen_entry = false;   // -g: the parameter list entry
    bool collating = false;   // -t: the collating sequence file
    bool json = false;
    bool keys = false;
    bool pause = false;
    bool extended = false;
};

// One key description of ix_info: "SS,D" then ",ZZZ,OOOOO" per segment.
struct KeyText {
    // The count as the description states it. The arrays below hold 16 entries, so every loop over
    // them stops at 16 as well as at this count.
    int segments = 0;
    bool duplicates = false;
    int size[16] = {};
    int offset[16] = {};
    int total = 0;
};

// Parses by fixed columns, each segment taking 10 characters from column 5.
// "02,1,004,00010,006,00020" gives two segments, duplicates allowed, sizes 4 and 6 at offsets 10
// and 20, and a total of 10; atoi stops at each comma. When ix_info gives nothing, the key comes
// back with no segments and all zeros.
KeyText read_key(FCB* f, int k) {
    char text[256] = {};
    KeyText key;
    if (!ix_info(f, k, text)) return key;
    key.segments = std::atoi(text);
    key.duplicates = text[3] == '1';
    for (int j = 0; j < key.segments && j < 16; ++j) {
        key.size[j] = std::atoi(text + 5 + 10 * j);
        key.offset[j] = std::atoi(text + 9 + 10 * j);
        key.total += key.size[j];
    }
    return key;
}

// The size of a segment file on disk, or -1 when it cannot be taken.
long long disk_size(const char* path) {
    OsFileFacts facts;
    return os_path_facts(path, &facts) ? facts.size : -1;
}

// The size on disk of a segment file whose header records another one,
// under the line of the recorded size.
void print_disk_size(long long recorded, long long size, const char* segment) {
    if (size == recorded) return;
    if (size < 0) msg_printf(stdout, 1064, "size on disk:           unknown");
    else msg_printf(stdout, 1065, "size on disk:        %10lld", size);
    if (segment != nullptr) std::printf(" (%s)", segment);
    std::fputs("\n", stdout);
}

// The sizes the header records for the file's segments, each followed by
// the size on disk when that differs.
void print_sizes(FCB* f, const char* name) {
    const HeaderSummary& s = hdr_summary;
    if (s.version != 4) {
        msg_printf(stdout, 360, "file size:           %10ld", static_cast<long>(s.data_end.offset));
        std::fputs("\n", stdout);
        print_disk_size(s.data_end.offset, disk_size(name), nullptr);
        return;
    }
    char total[16], part[16];
    std::memset(total, '0', 15);
    total[15] = '\0';
    bool differs = false;
    long long disk_total = 0;
    for (int kind : {SEG_DATA, SEG_INDEX}) {
        const std::vector<std::uint32_t>& ends = kind == SEG_DATA ? f->data_seg_end : f->index_seg_end;
        for (std::size_t i = 0; i < ends.size(); ++i) {
            const std::string segment = ix_segment_name(name, kind, static_cast<int>(i));
            msg_printf(stdout, 360, "file size:           %10ld", static_cast<long>(ends[i]));
            std::printf(" (%s)\n", segment.c_str());
            const long long size = disk_size(segment.c_str());
            print_disk_size(ends[i], size, segment.c_str());
            if (size != static_cast<long long>(ends[i])) differs = true;
            disk_total = disk_total < 0 || size < 0 ? -1 : disk_total + size;
            std::snprintf(part, sizeof part, "%0*ld", 15, static_cast<long>(ends[i]));
            add_decimal(total, part, 15);
        }
    }
    for (int i = 0; i < 15 && total[i] == '0'; ++i) total[i] = ' ';
    msg_printf(stdout, 821, "total file size:%s\n", total);
    if (differs) {
        if (disk_total < 0) msg_printf(stdout, 1066, "total on disk:           unknown\n");
        else msg_printf(stdout, 1067, "total on disk:  %15lld\n", disk_total);
    }
    msg_printf(stdout, 737, "segment size:        %10ld\n", static_cast<long>(s.segment_size));
}

// The index nodes in use and free: the header keeps 16 bits of each, so a
// large index is counted (the header's figures when that fails).
struct NodeCounts {
    unsigned long long in_use = 0, free = 0;
};

NodeCounts node_counts(FCB* f) {
    NodeCounts n{hdr_summary.index_nodes, hdr_summary.free_nodes};
    std::uint64_t in_use = 0, free_nodes = 0;
    bool exact = false;
    if (count_index_nodes(f, &in_use, &free_nodes, &exact) && exact) {
        n.in_use = in_use;
        n.free = free_nodes;
    }
    return n;
}

void print_extended(FCB* f, int key_count, int extension) {
    const HeaderSummary& s = hdr_summary;
    msg_printf(stdout, 364, "key size:               ");
    for (int k = 0; k < key_count; ++k) {
        KeyText key = read_key(f, k);
        if (key.segments == 1)
            std::printf("%7d", key.total);
        else
            std::printf("%4d:%02d", key.total, key.segments);
    }
    msg_printf(stdout, 365, "\nkey offset:             ");
    for (int k = 0; k < key_count; ++k) std::printf("%7d", read_key(f, k).offset[0]);
    msg_printf(stdout, 366, "\nduplicates okay:        ");
    for (int k = 0; k < key_count; ++k) std::printf("%7s", read_key(f, k).duplicates ? "Y" : "N");
    std::fputs("\n\n", stdout);
    msg_printf(stdout, 367, "block size:            %8d\n", static_cast<int>(s.node_size));
    msg_printf(stdout, 368, "blocks per granule:    %8d\n", extension);
    if (s.version == 2) {
        msg_printf(stdout, 369, "tree height:           %8d\n", static_cast<int>(s.tree_height));
    } else {
        int largest = 0, smallest = 9999, sum = 0;
        for (const KeyEntry& key : f->keys) {
            largest = std::max<int>(largest, key.height);
            smallest = std::min<int>(smallest, key.height);
            sum += key.height;
        }
        const int n = key_count > 0 ? key_count : 1;
        msg_printf(stdout, 370, "tree height:           %8d/%d/%d.%d\n", largest, smallest, sum / n,
                   sum * 10 / n % 10);
    }
    const NodeCounts nodes = node_counts(f);
    msg_printf(stdout, 371, "# of nodes:            %8llu\n", nodes.in_use);
    msg_printf(stdout, 372, "# of deleted nodes:    %8llu\n", nodes.free);
    const long overhead = s.version == 2 ? 2 : 3;
    const long total = (s.node_size - overhead) * static_cast<long>(nodes.in_use);
    msg_printf(stdout, 373, "total node space:      %8ld\n", total);
    const long used = static_cast<long>(s.index_bytes);
    const long percent = total == 0 ? 0 : (used * 100 + total / 2) / total;
    msg_printf(stdout, 374, "node space used:       %8ld (%ld%%)\n", used, percent);
}

// The heading names six segments, but a row goes on for up to 16, past the last heading. Cells are
// padded to 10 characters to match the heading's column width.
void print_key_table(FCB* f, int key_count) {
    msg_printf(stdout, 740, "\nKey  Dups   Seg-1     Seg-2     Seg-3     Seg-4     Seg-5     Seg-6");
    msg_printf(stdout, 741, "\n           (sz/of)   (sz/of)   (sz/of)   (sz/of)   (sz/of)   (sz/of)\n\n");
    for (int k = 0; k < key_count; ++k) {
        KeyText key = read_key(f, k);
        std::printf("%3d    %s    ", k, key.duplicates ? "Y" : "N");
        for (int j = 0; j < key.segments && j < 16; ++j) {
            char cell[32];
            std::snprintf(cell, sizeof cell, "%d/%d", key.size[j], key.offset[j]);
            std::printf("%-10s", cell);
        }
        std::fputs("\n", stdout);
    }
}

// A file that could not be looked at: its error, and the status check
// would give it.
void report_unopened(const char* name) {
    raise_exit_status(unopened_status(name, ix_errno));
    ix_report_error(name);
}

void report(const char* name, const InfoOptions& options) {
    if (!probe_header(name)) {
        report_unopened(name);
        return;
    }
    FCB* f = ix_open(name, OM_INPUT);
    if (!f) {
        report_unopened(name);
        return;
    }
    char text[256] = {};
    int max_record = 0, min_record = 0, key_count = 0;
    if (ix_info(f, -1, text)) std::sscanf(text, "%d,%d,%d", &max_record, &min_record, &key_count);
    int bpn = 0, zero = 0, extension = 0, compression = 0, scrambled = 0;
    if (ix_info(f, -2, text))
        std::sscanf(text, "%d,%d,%d,%d,%d", &bpn, &zero, &extension, &compression, &scrambled);

    std::printf("%s", name);
    if (ix_info(f, -3, text) && text[0] != '\0') std::printf("  (%s)", text);
    msg_printf(stdout, 357, "  [tessel version %d]", static_cast<int>(hdr_summary.version));
    msg_printf(stdout, 358, "\n\n# of records:          %8ld\n", static_cast<long>(hdr_summary.record_count));
    msg_printf(stdout, 359, "# of deleted records:  %8ld\n", static_cast<long>(hdr_summary.deleted_count));
    print_sizes(f, name);

    if (min_record >= max_record) {
        msg_printf(stdout, 362, "record size:           %8d", max_record);
    } else {
        char low[32], high[32];
        std::snprintf(low, sizeof low, "%8d", min_record);
        std::snprintf(high, sizeof high, "%d", max_record);
        msg_print(stdout, msg(361, 0, "record size (min/max): %1/%2"), low, high);
    }
    if (compression != 0) {
        char factor[32] = "";
        if (compression != 1) std::snprintf(factor, sizeof factor, "(%u%%)", static_cast<unsigned>(compression));
        msg_printf(stdout, 545, " compressed%s", factor);
    }
    std::printf("%s\n", scrambled ? " encrypted" : "");
    msg_printf(stdout, 363, "# of keys:             %8d\n", key_count);
    if (options.extended) print_extended(f, key_count, extension);
    msg_printf(stdout, 375, "user count:            %8d\n", static_cast<int>(hdr_summary.user_count));
    if (options.keys) print_key_table(f, key_count);
    ix_close(f);
}

// The text of the broken-file line of the engine's report, without the
// name and the line end: "File broken (code N)".
std::string broken_text() {
    char line[kMsgTextSize];
    std::snprintf(line, sizeof line, msg_fmt(291, "%s: File broken (code %d)\n"), "",
                  static_cast<int>(ix_broken_code));
    std::string text(line);
    if (text.compare(0, 2, ": ") == 0) text.erase(0, 2);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// The engine's last error as the JSON report's "error" member, with the
// text of the report on standard error.
void json_error(JsonLine& out) {
    out.begin_object("error").field("code", static_cast<int>(ix_errno));
    if (ix_errno == IX_BROKEN) out.field("text", broken_text());
    else out.field("text", ix_errno == IX_IO ? errno_text(-1) : ix_error_text(ix_errno));
    if (ix_errno == IX_BROKEN) out.field("broken_code", static_cast<int>(ix_broken_code));
    out.end_object();
}

// info -j: the report of one file as one JSON object on one line. A file
// that cannot be read gives an object with "error" (and the usual report
// on standard error).
void report_json(const char* name) {
    JsonLine out;
    out.begin_object().field("name", name);
    FCB* f = nullptr;
    if (!probe_header(name) || (f = ix_open(name, OM_INPUT)) == nullptr) {
        const int code = ix_errno;
        json_error(out);
        out.end_object();
        ix_errno = static_cast<std::int16_t>(code);
        report_unopened(name);
        std::printf("%s\n", out.text().c_str());
        return;
    }
    const HeaderSummary& s = hdr_summary;
    char text[256] = {};
    int max_record = 0, min_record = 0, key_count = 0;
    if (ix_info(f, -1, text)) std::sscanf(text, "%d,%d,%d", &max_record, &min_record, &key_count);
    int bpn = 0, zero = 0, extension = 0, compression = 0, scrambled = 0;
    if (ix_info(f, -2, text)) std::sscanf(text, "%d,%d,%d,%d,%d", &bpn, &zero, &extension, &compression, &scrambled);
    out.field("version", static_cast<int>(s.version));
    out.field("comment", ix_info(f, -3, text) ? text : "");
    out.field("records", static_cast<unsigned long long>(s.record_count));
    out.field("deleted_records", static_cast<unsigned long long>(s.deleted_count));
    out.field("user_count", static_cast<int>(s.user_count));
    out.field("broken_code", static_cast<int>(f->hdr.broken_code));
    out.field("max_record_size", max_record).field("min_record_size", min_record);
    out.field("compression", compression).field("scrambled", scrambled != 0);
    out.field("block_size", static_cast<int>(s.node_size)).field("blocks_per_granule", extension);

    // Each segment file with the size its header records and its size on
    // disk (-1 when that cannot be taken).
    out.begin_array("files");
    unsigned long long total = 0;
    long long total_disk = 0;
    const auto file = [&](const std::string& segment, const char* kind, std::uint32_t recorded) {
        const long long size = disk_size(segment.c_str());
        out.begin_object().field("name", segment).field("kind", kind);
        out.field("size", static_cast<unsigned long long>(recorded)).field("disk_size", size).end_object();
        total += recorded;
        total_disk = total_disk < 0 || size < 0 ? -1 : total_disk + size;
    };
    if (s.version != 4) {
        file(name, "data", s.data_end.offset);
    } else {
        for (int kind : {SEG_DATA, SEG_INDEX}) {
            const std::vector<std::uint32_t>& ends = kind == SEG_DATA ? f->data_seg_end : f->index_seg_end;
            for (std::size_t i = 0; i < ends.size(); ++i)
                file(ix_segment_name(name, kind, static_cast<int>(i)), kind == SEG_DATA ? "data" : "index", ends[i]);
        }
    }
    out.end_array().field("total_size", total).field("total_disk_size", total_disk);
    if (s.version == 4) out.field("segment_size", static_cast<unsigned long long>(s.segment_size));
    const NodeCounts nodes = node_counts(f);
    out.field("index_nodes", nodes.in_use).field("free_nodes", nodes.free);
    out.field("index_bytes", static_cast<unsigned long long>(s.index_bytes));

    out.begin_array("keys");
    for (int k = 0; k < key_count; ++k) {
        KeyLayout layout;
        out.begin_object().field("number", k);
        if (read_key_layout(f, k, layout)) {
            out.field("duplicates", layout.duplicates).field("length", layout.length);
            if (s.version == 2)
                out.field("tree_height", static_cast<int>(s.tree_height));
            else if (static_cast<std::size_t>(k) < f->keys.size())
                out.field("tree_height", static_cast<int>(f->keys[static_cast<std::size_t>(k)].height));
            out.begin_array("segments");
            for (int j = 0; j < layout.segments; ++j)
                out.begin_object()
                    .field("size", layout.size[static_cast<std::size_t>(j)])
                    .field("offset", layout.offset[static_cast<std::size_t>(j)])
                    .end_object();
            out.end_array();
        }
        out.end_object();
    }
    out.end_array();
    out.null_field("error").end_object();
    ix_close(f);
    std::printf("%s\n", out.text().c_str());
}

// The last part of a path: the name gen makes the file under.
std::string base_name(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A file that -g or -c cannot describe as asked: said on standard error.
void cannot_describe(const char* name, const char* why) {
    msg_eprint(msg(1700, 0, "%1: %2\n"), name, why);
    raise_exit_status(255);
}

// info -g: the file's description as the parameter list entry that makes
// it again with tessu -gen, "NAME,physical;logical;keys;table;comment":
// the name gen gives it (the last part of the path), the items -2 and -1
// and the key descriptions as the information query gives them (the form
// that the make takes), the collating sequence file that holds its table
// (NAME.col, read in the directory gen makes the file in; -c writes it),
// and the comment. Lines that begin with '#' (which gen skips) say what
// the entry alone cannot: the format version when it is not 4, and how to
// write the collating sequence file.
void report_gen_entry(const char* name) {
    FCB* f = nullptr;
    if (!probe_header(name) || (f = ix_open(name, OM_INPUT)) == nullptr) {
        report_unopened(name);
        return;
    }
    char sizes[256] = {}, physical[256] = {}, comment[256] = {}, version[256] = {}, item[256] = {};
    char table[256] = {};
    int max_record = 0, min_record = 0, key_count = 0;
    bool ok = ix_info(f, -10, version) && ix_info(f, -1, sizes) && ix_info(f, -2, physical) &&
              ix_info(f, -3, comment) &&
              std::sscanf(sizes, "%d,%d,%d", &max_record, &min_record, &key_count) == 3;
    const bool has_table = ok && ix_info(f, -5, table);
    std::string keys;
    for (int k = 0; ok && k < key_count; ++k) {
        ok = ix_info(f, k, item);
        if (k > 0) keys += ',';
        keys += item;
    }
    if (!ok) {
        ix_report_error(name);
        raise_exit_status(kStatusBroken);
        ix_close(f);
        return;
    }
    ix_close(f);
    const std::string file = base_name(name);
    // Gen ends a name at a comma or blank, skips a line that begins with
    // '#', and drops the white space at the end of a line.
    if (file.empty() || file.find_first_of(", \t") != std::string::npos || file[0] == '#') {
        cannot_describe(name, msg(1701, 0, "its name cannot be written in a parameter list"));
        return;
    }
    const std::string text(comment);
    if (text.find_first_of("\n\r") != std::string::npos ||
        (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))) {
        cannot_describe(name, msg(1702, 0, "its comment cannot be written in a parameter list"));
        return;
    }
    std::string table_file;
    if (has_table) {
        CollatingTable weights;
        std::memcpy(weights.data(), table, weights.size());
        if (!collating_file_text(weights)) {
            cannot_describe(name, msg(1703, 0, "its collating table cannot be written as a collating sequence file"));
            return;
        }
        table_file = file + ".col";
    }
    const int file_version = std::atoi(version);
    if (file_version != 4)
        msg_printf(stdout, 1704, "# format version %d: make it with tessu -gen -%d\n", file_version, file_version);
    if (has_table)
        msg_printf(stdout, 1705, "# its collating table: tessu -info -t %s > DIRECTORY/%s\n", name,
                   table_file.c_str());
    std::printf("%s,%s;%s;%s;%s;%s\n", file.c_str(), physical, sizes, keys.c_str(), table_file.c_str(),
                comment);
}

// info -t: the collating sequence file that gives the file's table.
void report_collating_file(const char* name) {
    FCB* f = nullptr;
    if (!probe_header(name) || (f = ix_open(name, OM_INPUT)) == nullptr) {
        report_unopened(name);
        return;
    }
    char table[256] = {};
    const bool has_table = ix_info(f, -5, table);
    ix_close(f);
    if (!has_table) {
        cannot_describe(name, msg(1706, 0, "it has no collating table"));
        return;
    }
    CollatingTable weights;
    std::memcpy(weights.data(), table, weights.size());
    const std::optional<std::string> text = collating_file_text(weights);
    if (!text) {
        cannot_describe(name, msg(1703, 0, "its collating table cannot be written as a collating sequence file"));
        return;
    }
    std::fputs(text->c_str(), stdout);
}

}  // namespace

void cmd_info(int count, char** args) {
    // -c COPYBOOK (or -l): the keys by the fields they cover (commands/fields).
    if (info_fields(count, args)) return;
    InfoOptions options;
    int first = 0;
    for (; first < count && args[first][0] == '-'; ++first) {
        for (const char* p = args[first] + 1; *p; ++p) {
            switch (*p) {
            case 't': case 'T': options.collating = true; break;
            case 'g': case 'G': options.gen_entry = true; break;
            case 'j': case 'J': options.json = true; break;
            case 'k': case 'K': options.keys = true; break;
            case 'p': case 'P': options.pause = true; break;
            case 'x': case 'X': options.extended = true; break;
            default: unknown_option(*p);
            }
        }
    }
    FileList names(count - first, args + first);
    bool past_first = false;
    while (const char* listed = names.next()) {
        const std::string name(listed);
        if (options.gen_entry || options.collating) {
            // One entry (or table) after the other, for a list file.
            if (options.collating) report_collating_file(name.c_str());
            else report_gen_entry(name.c_str());
            std::fflush(stdout);
            continue;
        }
        if (past_first && !options.json) {
            std::fputs("\n", stdout);
            if (options.pause) {
                msg_printf(stdout, 356, "Next file = %s: ", name.c_str());
                std::fflush(stdout);
                std::string ignored;
                read_line(stdin, ignored, kNameLineMax);
                std::fputs("\n", stdout);
            }
        }
        past_first = true;
        if (options.json)
            report_json(name.c_str());
        else
            report(name.c_str(), options);
        std::fflush(stdout);
    }
}

}  // namespace tessel
