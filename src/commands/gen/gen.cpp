// The gen command: options, list mode and the makers of list entries.
//
//   tessu -gen [-234j] filelist directory   make what the list describes
//   tessu -gen [-234]                      interactive session (session.cpp)
//
// List mode never replaces a file: an indexed file that opens is skipped
// silently; a name that exists without opening as an indexed file, and a new
// version-4 file whose index segment name is taken, are reported and left
// alone. Each indexed file is made under a temporary name beside its own and
// then given its name by the crash-safe replacement (work_files.h), so that
// a kill never leaves a half-made file under the name; the next run settles
// a replacement that a kill interrupted and makes what is still missing. A list that cannot be read and a directory that cannot be entered or
// does not take new files end the run with status 255 before any entry.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <system_error>

#include "commands/command_json.h"
#include "commands/commands.h"
#include "commands/frontend.h"
#include "commands/gen/gen.h"
#include "commands/options.h"
#include "commands/transfer/work_files.h"
#include "engine/file/params.h"
#include "engine/format/engine_switches.h"
#include "engine/indexed_file.h"
#include "support/messages.h"

namespace tessel {

namespace {

void gen_list(const char* list_name, const char* directory);
void make_list_entry(const ListEntry& entry);

void report_bad_entry(const std::string& name) {
    msg_eprintf(377, "%s: bad entry\n", name.c_str());
}

}  // namespace

void cmd_gen(int count, char** args) {
    int i = 0;
    for (; i < count && args[i][0] == '-'; ++i) {
        for (const char* p = args[i] + 1; *p != '\0'; ++p) {
            switch (*p) {
            case '2': ix_version = 2; break;
            case '3': ix_version = 3; break;
            case '4': ix_version = 4; break;
            case 'j':
            case 'J': command_json_enable("gen"); break;
            default: unknown_option(*p);
            }
        }
    }
    int left = count - i;
    if (left == 2)
        gen_list(args[i], args[i + 1]);
    else if (left == 1)
        missing_names(Needs::list_and_directory);
    else if (left > 2)
        too_many_names();
    else
        gen_session();
}

namespace {

constexpr int kEntryFailed = 2;   // an entry of the list made nothing

void gen_list(const char* list_name, const char* directory) {
    std::FILE* list = std::fopen(list_name, "r");
    if (list == nullptr) {
        print_errno(list_name);
        raise_exit_status(255);
        return;
    }
    std::error_code ec;
    std::filesystem::path home = std::filesystem::current_path(ec);
    bool have_home = !ec;
    if (::chdir(directory) != 0) {
        print_errno(directory);
        std::fclose(list);
        raise_exit_status(255);
        return;
    }
    // Every entry would fail in a directory that takes no new files, each
    // after its name was printed as if it were made.
    if (::access(".", W_OK | X_OK) != 0) {
        print_errno(directory);
        std::fclose(list);
        if (have_home && ::chdir(home.c_str()) != 0) print_errno(home.c_str());
        raise_exit_status(255);
        return;
    }

    std::string line;
    while (read_line(list, line, std::numeric_limits<std::size_t>::max()))
        make_list_entry(parse_list_line(line));

    std::fclose(list);
    if (have_home && ::chdir(home.c_str()) != 0) print_errno(home.c_str());
}

void make_list_entry(const ListEntry& entry) {
    if (entry.kind == EntryKind::skip) return;
    if (entry.name.empty()) {  // a line that starts with a comma or a blank
        report_bad_entry(entry.name);
        return;
    }
    const std::string& name = entry.name;
    // With -j one JSON object per entry takes the place of its name line.
    command_json_begin(name);
    struct EndReport {
        ~EndReport() { command_json_end(); }
    } end_report;
    // A file whose making a kill interrupted between its renames is
    // completed (it was made, so it is named) or, stale, left as it is.
    const int pending = finish_replacement(name.c_str());
    if (pending == kReplacementFailed) raise_exit_status(kEntryFailed);
    if (pending == kReplacementFailed || pending == kReplacementOfOther) return;
    // Standard output lists the files made, and only those; an entry that
    // made nothing is said on standard error and fails the run (status 2).
    auto made_it = [&]() {
        if (command_json_enabled()) {
            command_json_made(name);
            return;
        }
        std::printf("%s\n", name.c_str());
        std::fflush(stdout);
    };
    NameState state = probe_name(name);
    if (state == NameState::indexed) {
        if (pending == kReplacementCompleted) made_it();
        else command_json_kept(name);
        return;
    }

    switch (entry.kind) {
    case EntryKind::bad:
        report_bad_entry(name);
        raise_exit_status(kEntryFailed);
        return;
    case EntryKind::plain:
        if (create_plain_file(name)) made_it();
        return;
    default:
        break;
    }
    if (state == NameState::occupied) {
        command_json_kept(name);
        report_kept(name);
        raise_exit_status(kEntryFailed);
        return;
    }
    if (!segment_names_free(name)) {
        raise_exit_status(kEntryFailed);
        return;
    }

    // ix_errno now tells whether a failed form reached the engine: a form
    // rejected as a bad entry before any engine call leaves it 0 and gets no
    // second report.
    ix_errno = 0;
    bool bad = false;
    int made;
    if (entry.kind == EntryKind::numeric) {
        made = make_from_entry(name, entry.rest);
        // The short form is the other reading of a description the full form
        // rejected; a make that failed on the disk keeps its own error.
        bool rejected = ix_errno == 0 || ix_errno == IX_BADPARAM || ix_errno == IX_UNSUPPORTED;
        if (!made && rejected)
            made = make_from_short_entry(name, short_form_text(entry.rest), &bad);
    } else {
        made = make_from_old_entry(name, entry.rest, &bad);
    }
    if (made) {
        made_it();
        return;
    }
    if (!bad || ix_errno != 0) ix_report_error(name.c_str());
    raise_exit_status(kEntryFailed);
}

}  // namespace

NameState probe_name(const std::string& name) {
    if (FCB* fcb = ix_open(name.c_str(), OM_INPUT)) {
        ix_close(fcb);
        return NameState::indexed;
    }
    std::error_code ec;
    bool exists = std::filesystem::exists(std::filesystem::symlink_status(name, ec));
    return exists ? NameState::occupied : NameState::free;
}

void report_kept(const std::string& name) {
    ix_report_error(name.c_str());   // why it does not open
    msg_eprintf(852, "%s: exists but does not open as an indexed file; left unchanged\n",
                name.c_str());
}

bool segment_names_free(const std::string& name) {
    // Making a file creates its data file and, in version 4, index segment
    // 0, truncating whatever has those names: an index segment name may be
    // taken by a file of its own or by a segment of another indexed file.
    if (version_for_file(name.c_str(), ix_version) != 4) return true;
    const std::string index(ix_segment_name(name.c_str(), SEG_INDEX, 0));
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(index, ec))) return true;
    msg_eprintf(853, "%s: segment file %s exists already; nothing made\n", name.c_str(),
                index.c_str());
    return false;
}

int make_new_indexed_file(const std::string& name, const std::function<int(const char* path)>& make) {
    std::string temp;
    if (!make_temp_name(temp, name.c_str())) {
        print_errno(name.c_str());
        return 0;
    }
    // The version a NAME_VERSION variable gives is the file's, not that of
    // its temporary name.
    const std::int16_t saved_version = ix_version;
    ix_version = static_cast<std::int16_t>(version_for_file(name.c_str(), ix_version));
    int made = make(temp.c_str());
    ix_version = saved_version;
    if (!made) {
        const std::int16_t code = ix_errno;
        discard_new_file(temp.c_str());
        ix_errno = code;
        // A file not found is reported under the name of the entry.
        if (code == IX_NOFILE) {
            const std::string missing = ix_errname;
            const std::string index(ix_segment_name(temp.c_str(), SEG_INDEX, 0));
            if (missing == temp)
                std::snprintf(ix_errname, sizeof ix_errname, "%s", name.c_str());
            else if (missing == index)
                std::snprintf(ix_errname, sizeof ix_errname, "%s", ix_segment_name(name.c_str(), SEG_INDEX, 0));
        }
        return 0;
    }
    if (!replace_file(temp.c_str(), name.c_str())) {
        const int err = errno;
        if (!replacement_pending(name.c_str())) discard_new_file(temp.c_str());
        errno = err;
        ix_errno = IX_IO;   // the system's reason, reported once more under the name
        return 0;
    }
    return 1;
}

int make_from_entry(const std::string& name, const std::string& rest) {
    FullEntry entry;
    if (!split_full_entry(rest, entry)) return 0;
    std::optional<CollatingTable> table = read_collating_file(entry.table_file);
    return make_new_indexed_file(name, [&](const char* path) {
        return ix_make(path, entry.has_comment ? entry.comment.c_str() : nullptr, entry.physical.c_str(),
                       entry.logical.c_str(), entry.keys.c_str(), table ? table->data() : nullptr);
    });
}

int make_from_short_entry(const std::string& name, std::string_view rest, bool* bad_entry) {
    std::string first, description;
    if (!split_short_entry(rest, first, description)) {
        report_bad_entry(name);
        *bad_entry = true;
        return 0;
    }
    return make_new_indexed_file(
        name, [&](const char* path) { return ix_make_short(path, first.c_str(), description.c_str()); });
}

int make_from_old_entry(const std::string& name, std::string_view rest, bool* bad_entry) {
    std::string comment, description;
    if (!split_old_entry(rest, comment, description)) {
        report_bad_entry(name);
        *bad_entry = true;
        return 0;
    }
    return make_new_indexed_file(
        name, [&](const char* path) { return ix_make_short_old(path, description.c_str(), comment.c_str()); });
}

bool create_plain_file(const std::string& name) {
    // Exclusive creation: an existing file, readable or not, is never
    // truncated. The new file gets the usual permissions (0666 less umask).
    std::FILE* file = std::fopen(name.c_str(), "wx");
    if (file == nullptr) {
        if (errno == EEXIST) return false;
        print_errno(name.c_str());
        finish(255);
    }
    if (std::fclose(file) != 0) {
        print_errno(name.c_str());
        finish(255);
    }
    return true;
}

std::optional<CollatingTable> read_collating_file(const std::string& name) {
    if (name.empty()) return std::nullopt;
    std::FILE* file = std::fopen(name.c_str(), "r");
    if (file == nullptr) {
        print_errno(name.c_str());
        return std::nullopt;
    }
    CollatingBuilder builder;
    for (int c; (c = std::getc(file)) != EOF;) builder.feed(static_cast<unsigned char>(c));
    bool failed = std::ferror(file) != 0;  // a directory, or a read error
    std::fclose(file);
    if (failed) {
        print_errno(name.c_str());
        return std::nullopt;
    }
    return builder.finish();
}

}  // namespace tessel
