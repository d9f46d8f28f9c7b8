// Work directory, temporary names and the crash-safe replacement of a file
// by its finished copy (layout of the replacement record: work_files.h).
#include "commands/transfer/work_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "commands/frontend.h"
#include "commands/inspect/probe.h"
#include "engine/storage/errors.h"
#include "engine/indexed_file.h"
#include "platform/os_file.h"
#include "support/messages.h"
#include "support/util.h"

namespace tessel {

namespace {

std::string g_work_dir;
std::string g_template = kDefaultTemplate;

constexpr int kTempAttempts = 10000;
constexpr int kUniqueChars = 6;
constexpr const char* kRecordMagic = "tessu replacement 1\n";

// Everything up to and including the last '/', '\' or ':' of path.
std::string dir_part(const std::string& path) {
    return path.substr(0, path.size() - std::string(base_name(path.c_str())).size());
}

// path with its directory resolved to an absolute, link-free one; path
// unchanged when the directory cannot be resolved.
std::string absolute_path(const std::string& path) {
    const std::string dir = dir_part(path);
    const std::string real = os_real_path(dir.empty() ? "." : dir.c_str());
    if (real.empty()) return path;
    return (real == "/" ? "" : real) + "/" + base_name(path.c_str());
}

std::string parent_dir(const std::string& absolute) {
    const std::size_t at = absolute.find_last_of('/');
    return at == 0 || at == std::string::npos ? "/" : absolute.substr(0, at);
}

bool exists(const std::string& path) { return os_exists(path.c_str()) != 0; }

char unique_char() {
    static const char kLetters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static std::mt19937_64 generator = [] {
        std::random_device device;
        const auto now = static_cast<std::uint64_t>(
            std::chrono::steady_clock::now().time_since_epoch().count());
        std::seed_seq seq{device(), device(), static_cast<unsigned>(::getpid()),
                          static_cast<unsigned>(now), static_cast<unsigned>(now >> 32)};
        return std::mt19937_64(seq);
    }();
    return kLetters[generator() % (sizeof kLetters - 1)];
}

std::uint32_t fnv1a(const std::string& bytes) {
    std::uint32_t h = 2166136261u;
    for (unsigned char c : bytes) h = (h ^ c) * 16777619u;
    return h;
}

// ---- the replacement plan ----------------------------------------------------

struct Plan {
    std::vector<std::pair<std::string, std::string>> renames;  // absolute from, to
    std::vector<std::string> removals;                         // absolute paths
};

std::string encode(const Plan& plan) {
    std::string text = kRecordMagic;
    for (const auto& [from, to] : plan.renames) text += "rename " + from + "\nto " + to + "\n";
    for (const auto& path : plan.removals) text += "remove " + path + "\n";
    char end[32];
    std::snprintf(end, sizeof end, "end %08x\n", static_cast<unsigned>(fnv1a(text)));
    return text + end;
}

// Decodes a replacement record; false when it is not one or not complete.
bool decode(const std::string& text, Plan& plan) {
    const std::size_t end_at = text.rfind("end ");
    if (text.compare(0, std::string(kRecordMagic).size(), kRecordMagic) != 0 ||
        end_at == std::string::npos || end_at + 13 != text.size() || text.back() != '\n')
        return false;
    char want[16];
    std::snprintf(want, sizeof want, "%08x", static_cast<unsigned>(fnv1a(text.substr(0, end_at))));
    if (text.compare(end_at + 4, 8, want) != 0) return false;
    std::size_t at = std::string(kRecordMagic).size();
    std::string pending_from;
    bool have_from = false;
    while (at < end_at) {
        const std::size_t nl = text.find('\n', at);
        if (nl == std::string::npos || nl > end_at) return false;
        const std::string line = text.substr(at, nl - at);
        at = nl + 1;
        auto value = [&](const char* word) -> const char* {
            const std::string w = std::string(word) + " ";
            return line.compare(0, w.size(), w) == 0 && line.size() > w.size()
                       ? line.c_str() + w.size() : nullptr;
        };
        if (const char* v = value("rename"); v && !have_from) {
            pending_from = v;
            have_from = true;
        } else if (const char* v = value("to"); v && have_from) {
            plan.renames.emplace_back(pending_from, v);
            have_from = false;
        } else if (const char* v = value("remove"); v && !have_from) {
            plan.removals.emplace_back(v);
        } else {
            return false;
        }
    }
    return !have_from && !plan.renames.empty();
}

// Writes text to path through "<path>.new", committed before and after the
// rename that puts it in place. Returns false after print_errno.
bool write_record_file(const std::string& path, const std::string& text) {
    const std::string fresh = path + ".new";
    const int fd = os_open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) {
        print_errno(fresh.c_str());
        return false;
    }
    const long wrote = os_write(fd, text.data(), text.size());
    const bool ok = wrote == static_cast<long>(text.size()) && os_fsync(fd) == 0;
    if (!ok && wrote >= 0 && wrote < static_cast<long>(text.size())) errno = ENOSPC;
    const int saved = errno;
    os_close(fd);
    errno = saved;
    if (!ok || os_rename(fresh.c_str(), path.c_str()) != 0 ||
        os_sync_path(parent_dir(absolute_path(path)).c_str()) != 0) {
        print_errno(fresh.c_str());
        os_unlink(fresh.c_str());
        return false;
    }
    return true;
}

bool read_record_file(const std::string& path, std::string& text) {
    const int fd = os_open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    char chunk[4096];
    long got = 0;
    while ((got = os_read(fd, chunk, sizeof chunk)) > 0) {
        text.append(chunk, static_cast<std::size_t>(got));
        if (text.size() > (std::size_t{1} << 24)) break;   // no record is this long
    }
    os_close(fd);
    return got == 0;
}

// Carries out a plan; safe to repeat after any interruption. Returns true
// when every step is done and on disk.
bool carry_out(const Plan& plan) {
    bool ok = true;
    std::set<std::string> dirs;
    for (const auto& [from, to] : plan.renames) {
        dirs.insert(parent_dir(to));
        if (!exists(from)) continue;   // done before
        if (os_rename(from.c_str(), to.c_str()) != 0) {
            print_errno(to.c_str());
            ok = false;
        }
    }
    if (!ok) return false;   // nothing old goes while a new piece is missing
    for (const auto& path : plan.removals) {
        dirs.insert(parent_dir(path));
        if (os_unlink(path.c_str()) != 0 && errno != ENOENT) {
            print_errno(path.c_str());
            ok = false;
        }
    }
    for (const auto& dir : dirs) {
        if (os_sync_path(dir.c_str()) != 0) {
            print_errno(dir.c_str());
            ok = false;
        }
    }
    return ok;
}

bool finish_plan(const Plan& plan, const std::string& record) {
    if (!carry_out(plan)) return false;
    if (os_unlink(record.c_str()) != 0 && errno != ENOENT) {
        print_errno(record.c_str());
        return false;
    }
    os_sync_path(parent_dir(absolute_path(record)).c_str());
    return true;
}

// The version of the indexed file `name`, 0 when it is none, or -1 with
// ix_errno when its header could not be read (its pieces are then not known);
// leaves the process-wide header summary as it was.
int indexed_version(const std::string& name) {
    if (!exists(name)) return 0;
    const HeaderSummary saved = hdr_summary;
    const std::int16_t saved_errno = ix_errno;
    int version = probe_header(name.c_str()) ? hdr_summary.version : 0;
    const bool unreadable = version == 0 && ix_errno != IX_BADTYPE && ix_errno != IX_NOFILE;
    hdr_summary = saved;
    if (unreadable) return -1;
    ix_errno = saved_errno;
    return version;
}

// Adds to `out` the segment files of kind, from number `first` on, that
// exist beside the version-4 file `name`, up to the first one missing.
void existing_segments(const std::string& name, int kind, int first, std::vector<std::string>& out) {
    for (int n = first; n <= 65535; ++n) {
        const std::string piece = ix_segment_name(name.c_str(), kind, n);
        if (!exists(piece)) break;
        out.push_back(piece);
    }
}

// Every file that makes up the indexed file `name` as it is on disk. False
// after ix_report_error(name) when its header could not be read.
bool pieces_on_disk(const std::string& name, std::vector<std::string>& pieces) {
    if (exists(name)) pieces.push_back(name);
    const int version = indexed_version(name);
    if (version < 0) {
        ix_report_error(name.c_str());
        return false;
    }
    if (version == 4) {
        existing_segments(name, SEG_DATA, 1, pieces);
        existing_segments(name, SEG_INDEX, 0, pieces);
    }
    return true;
}

// Segment files of the closed indexed file `name`. False after
// ix_report_error(name).
bool pieces_of_new_file(const char* name, std::vector<std::pair<int, int>>& pieces) {
    FCB* fcb = ix_open(name, OM_INPUT);
    if (fcb == nullptr) {
        ix_report_error(name);
        return false;
    }
    char version[256] = {}, counts[256] = {};
    unsigned long data = 0, index = 0;
    const bool ok = ix_info(fcb, -10, version) && ix_info(fcb, -7, counts);
    ix_close(fcb);
    if (!ok) {
        ix_report_error(name);
        return false;
    }
    pieces.emplace_back(SEG_DATA, 0);
    if (std::atoi(version) == 4 && std::sscanf(counts, "%lu,%lu", &data, &index) == 2) {
        for (unsigned long n = 1; n < data; ++n) pieces.emplace_back(SEG_DATA, static_cast<int>(n));
        for (unsigned long n = 0; n < index; ++n) pieces.emplace_back(SEG_INDEX, static_cast<int>(n));
    }
    return true;
}

std::string record_path_in(const std::string& dir, const char* target_name) {
    return dir + base_name(target_name) + kReplacementSuffix;
}

}  // namespace

// ---- warning question ----------------------------------------------------------

int confirm_destroy() {
    std::FILE* console = std::fopen("/dev/tty", "r");
    if (console == nullptr) {
        print_errno("CON:");
        finish(1);
    }
    eputs(msg(352, 0, "Warning: this procedure may destroy your original files!\n"));
    eputs(msg(353, 0, "You should make current backups of these files before proceeding\n"));
    eputs(msg(354, 0, "\nDo you want to continue (y/n): "));
    std::fflush(stderr);
    char word[100] = {};
    const int got = std::fscanf(console, "%99s", word);
    std::fclose(console);
    return got == 1 && std::tolower(static_cast<unsigned char>(word[0])) == 'y' ? 1 : 0;
}

// ---- work directory and temporary names ----------------------------------------

void set_work_dir(const char* directory) {
    std::string dir = directory;
    if (!dir.empty() && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
    bool usable = dir.size() <= kWorkDirMax;
    if (usable) {
        const std::string test = dir + "/AXXXA";
        const int fd = os_open(test.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (fd >= 0) {
            os_close(fd);
            os_unlink(test.c_str());
        } else {
            usable = errno == EEXIST;   // someone else's file: the directory takes files
        }
    }
    if (!usable) {
        msg_eprintf(355, "Cannot access directory '%s'\n", dir.c_str());
        finish(1);
    }
    g_work_dir = dir;
}

const std::string& work_dir() { return g_work_dir; }

void clear_work_dir() { g_work_dir.clear(); }

bool set_temp_template(const char* name) {
    const std::string t = name ? name : "";
    if (t.empty() || t.size() > kTemplateMax) return false;
    g_template = t;
    return true;
}

bool make_temp_name(std::string& temp_name, const char* file_name) {
    const std::string prefix = g_work_dir.empty() ? dir_part(file_name) : g_work_dir + "/";
    std::string stem = g_template;
    for (int i = 0; i < kUniqueChars && !stem.empty() && stem.back() == 'X'; ++i) stem.pop_back();
    for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
        std::string candidate = prefix + stem;
        for (int i = 0; i < kUniqueChars; ++i) candidate += unique_char();
        if (exists(candidate) || exists(ix_segment_name(candidate.c_str(), SEG_INDEX, 0)) ||
            exists(ix_segment_name(candidate.c_str(), SEG_DATA, 1)))
            continue;
        temp_name = candidate;
        return true;
    }
    errno = EEXIST;
    return false;
}

// ---- replacement ----------------------------------------------------------------

int rename_into(const char* from, const char* to) {
    const std::string target = dir_part(from) + base_name(to);
    if (os_rename(from, target.c_str()) != 0) {
        print_errno(target.c_str());
        return 0;
    }
    return 1;
}

int replace_file(const char* temp_name, const char* target_name, bool remove_target) {
    std::vector<std::pair<int, int>> pieces;
    if (!pieces_of_new_file(temp_name, pieces)) return 0;

    // The destination: the target's base names in the temporary file's directory.
    const std::string dest_dir = dir_part(temp_name);
    const std::string dest_name = dest_dir + base_name(target_name);
    Plan plan;
    std::set<std::string> destinations;
    for (const auto& [kind, n] : pieces) {
        const std::string from = ix_segment_name(temp_name, kind, n);
        const std::string to = dir_part(from) + base_name(ix_segment_name(target_name, kind, n));
        plan.renames.emplace_back(absolute_path(from), absolute_path(to));
        destinations.insert(plan.renames.back().second);
    }
    std::vector<std::string> old;
    if (!pieces_on_disk(dest_name, old)) return 0;
    if (remove_target && absolute_path(target_name) != absolute_path(dest_name) &&
        !pieces_on_disk(target_name, old)) {
        return 0;
    }
    for (const auto& path : old) {
        const std::string a = absolute_path(path);
        if (destinations.count(a) == 0 && std::find(plan.removals.begin(), plan.removals.end(), a) ==
                                              plan.removals.end())
            plan.removals.push_back(a);
    }
    for (const auto& [from, to] : plan.renames) {
        if (from.find('\n') != std::string::npos || to.find('\n') != std::string::npos) {
            errno = EINVAL;
            print_errno(from.c_str());
            return 0;
        }
    }
    for (const auto& path : plan.removals) {
        if (path.find('\n') != std::string::npos) {
            errno = EINVAL;
            print_errno(path.c_str());
            return 0;
        }
    }

    // The new file reaches the disk before anything of the old one changes.
    for (const auto& [from, to] : plan.renames) {
        if (os_sync_path(from.c_str()) != 0) {
            print_errno(from.c_str());
            return 0;
        }
    }
    if (os_sync_path(parent_dir(plan.renames.front().first).c_str()) != 0) {
        print_errno(temp_name);
        return 0;
    }

    if (plan.renames.size() == 1 && plan.removals.empty()) {
        // One file over one file: the rename itself is the whole replacement.
        const auto& [from, to] = plan.renames.front();
        if (os_rename(from.c_str(), to.c_str()) != 0) {
            print_errno(to.c_str());
            return 0;
        }
        if (os_sync_path(parent_dir(to).c_str()) != 0) {
            print_errno(to.c_str());
            return 0;
        }
        return 1;
    }
    const std::string record = record_path_in(dest_dir, target_name);
    if (!write_record_file(record, encode(plan))) return 0;
    return finish_plan(plan, record) ? 1 : 0;
}

int finish_replacement(const char* target_name) {
    const std::string dir = g_work_dir.empty() ? dir_part(target_name) : g_work_dir + "/";
    const std::string record = record_path_in(dir, target_name);
    if (!exists(record)) return -1;
    std::string text;
    Plan plan;
    if (!read_record_file(record, text)) {
        print_errno(record.c_str());
        return 0;
    }
    if (!decode(text, plan)) {
        eprintf("%s: not a complete replacement record; nothing done\n", record.c_str());
        return 0;
    }
    return finish_plan(plan, record) ? 1 : 0;
}

}  // namespace tessel
