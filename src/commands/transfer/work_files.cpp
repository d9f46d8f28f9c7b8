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
#include <cstring>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "commands/frontend.h"
#include "engine/format/header.h"
#include "engine/indexed_file.h"
#include "engine/storage/errors.h"
#include "platform/os_file.h"
#include "support/messages.h"
#include "support/util.h"

namespace tessel {

namespace {

std::string g_work_dir;
std::string g_template = kDefaultTemplate;

constexpr int kTempAttempts = 10000;
constexpr int kUniqueChars = 6;
constexpr const char* kRecordMagic = "tessu replacement 2\n";
constexpr const char* kRecordMagicFirst = "tessu replacement 1\n";   // no target, no states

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

// One state of one file: what it was when the replacement was recorded.
struct Identity {
    bool present = false;
    std::uint64_t dev = 0, ino = 0;
    long long size = 0, mtime_ns = 0;
    long long counter = -1;   // header's update counter of an indexed file; -1 none
};

bool same_state(const Identity& a, const Identity& b) {
    if (a.present != b.present) return false;
    return !a.present || (a.dev == b.dev && a.ino == b.ino && a.size == b.size &&
                          a.mtime_ns == b.mtime_ns && a.counter == b.counter);
}

bool same_file(const Identity& a, const Identity& b) {
    return a.present && b.present && a.dev == b.dev && a.ino == b.ino;
}

// Reads block 0 of the file at path raw, without the share markers, so
// that it can be read while this process holds the file against writers
// (rebuild keeps the old file open until it is replaced) or exclusively.
// Returns 1 with the block, 0 when there is no such block (no file, a
// directory, a file shorter than a block), -1 with errno when the file
// could not be read.
int read_block0(const std::string& path, std::uint8_t (&block)[kBlockSize]) {
    const int fd = os_open(path.c_str(), O_RDONLY);
    if (fd < 0) return errno == ENOENT ? 0 : -1;
    const long got = os_pread(fd, block, sizeof block, 0);
    const int err = errno;
    // A file that holds a whole block but gave less could not be read.
    const bool short_read = got >= 0 && got < kBlockSize && os_file_size(fd) >= kBlockSize;
    os_close(fd);
    if (got < 0 && err == EISDIR) return 0;
    if (got < 0 || short_read) {
        errno = got < 0 ? err : EIO;
        return -1;
    }
    return got == kBlockSize ? 1 : 0;
}

// The version of the indexed file whose block 0 this is, 0 for none.
int header_version(const std::uint8_t* block) {
    if (check_header_block(block) == 0) return 0;
    const int version = recognise_version(block);
    return version >= 2 && version <= 4 ? version : 0;
}

// The state of path now, the update counter from the header of an indexed
// file. False with errno when the file could not be read.
bool identity_of(const std::string& path, Identity& id) {
    id = Identity{};
    OsFileFacts facts;
    if (!os_path_facts(path.c_str(), &facts)) return errno == ENOENT || errno == ENOTDIR;
    id.present = true;
    id.dev = facts.dev;
    id.ino = facts.ino;
    id.size = facts.size;
    id.mtime_ns = facts.mtime_ns;
    std::uint8_t block[kBlockSize];
    const int got = read_block0(path, block);
    if (got < 0) return false;
    if (got == 1 && header_version(block) != 0) {
        HeaderFields h;
        decode_changing(header_version(block), block, h);
        id.counter = h.update_counter;
    }
    return true;
}

// The state of path now; one that cannot be read matches no recorded state.
Identity identity_of(const std::string& path) {
    Identity id;
    if (!identity_of(path, id)) id.counter = -2;
    return id;
}

std::string encode_identity(const Identity& id) {
    if (!id.present) return "none";
    char text[128];
    std::snprintf(text, sizeof text, "%llu %llu %lld %lld %lld", static_cast<unsigned long long>(id.dev),
                  static_cast<unsigned long long>(id.ino), id.size, id.mtime_ns, id.counter);
    return text;
}

bool decode_identity(const std::string& text, Identity& id) {
    id = Identity{};
    if (text == "none") return true;
    unsigned long long dev = 0, ino = 0;
    int used = 0;
    if (std::sscanf(text.c_str(), "%llu %llu %lld %lld %lld%n", &dev, &ino, &id.size, &id.mtime_ns,
                    &id.counter, &used) != 5 ||
        static_cast<std::size_t>(used) != text.size())
        return false;
    id.present = true;
    id.dev = dev;
    id.ino = ino;
    return true;
}

struct Rename {
    std::string from, to;   // absolute paths
    Identity from_id, to_id;
};

struct Removal {
    std::string path;   // absolute
    Identity id;
};

struct Plan {
    bool identified = false;   // a record of the first layout carries no states
    std::string target;        // absolute path of the file replaced; empty: not recorded
    std::vector<Rename> renames;
    std::vector<Removal> removals;
};

std::string encode(const Plan& plan) {
    std::string text = kRecordMagic;
    text += "target " + plan.target + "\n";
    for (const auto& r : plan.renames)
        text += "rename " + r.from + "\nas " + encode_identity(r.from_id) + "\nto " + r.to + "\nas " +
                encode_identity(r.to_id) + "\n";
    for (const auto& r : plan.removals) text += "remove " + r.path + "\nas " + encode_identity(r.id) + "\n";
    char end[32];
    std::snprintf(end, sizeof end, "end %08x\n", static_cast<unsigned>(fnv1a(text)));
    return text + end;
}

// Decodes a replacement record (this layout, or the first one without the
// target and the states); false when it is not one or not complete.
bool decode(const std::string& text, Plan& plan) {
    const std::size_t end_at = text.rfind("end ");
    const std::string magic = text.compare(0, std::string(kRecordMagic).size(), kRecordMagic) == 0
                                  ? kRecordMagic : kRecordMagicFirst;
    if (text.compare(0, magic.size(), magic) != 0 || end_at == std::string::npos ||
        end_at + 13 != text.size() || text.back() != '\n')
        return false;
    char want[16];
    std::snprintf(want, sizeof want, "%08x", static_cast<unsigned>(fnv1a(text.substr(0, end_at))));
    if (text.compare(end_at + 4, 8, want) != 0) return false;
    plan.identified = magic == kRecordMagic;
    std::vector<std::string> lines;
    for (std::size_t at = magic.size(); at < end_at;) {
        const std::size_t nl = text.find('\n', at);
        if (nl == std::string::npos || nl > end_at) return false;
        lines.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    std::size_t i = 0;
    // The value of line i when it begins with word and a space.
    auto value = [&](const char* word, std::string& out) {
        if (i >= lines.size()) return false;
        const std::string w = std::string(word) + " ";
        if (lines[i].compare(0, w.size(), w) != 0 || lines[i].size() == w.size()) return false;
        out = lines[i++].substr(w.size());
        return true;
    };
    auto state = [&](Identity& id) {
        std::string v;
        return !plan.identified || (value("as", v) && decode_identity(v, id));
    };
    if (plan.identified && !value("target", plan.target)) return false;
    while (i < lines.size()) {
        Rename r;
        Removal m;
        if (value("rename", r.from)) {
            if (!state(r.from_id) || !value("to", r.to) || !state(r.to_id)) return false;
            plan.renames.push_back(r);
        } else if (value("remove", m.path)) {
            if (!state(m.id)) return false;
            plan.removals.push_back(m);
        } else {
            return false;
        }
    }
    return !plan.renames.empty();
}

// Writes text to path through "<path>.new", committed before and after the
// rename that puts it in place. Returns false after print_errno.
//
// The record is locked (byte 0) for as long as the run that wrote it is
// carrying it out: *live receives the descriptor that holds the lock, to be
// closed once the record is settled. A record that nobody holds was left by
// a run that ended early; one that is held is a replacement in progress,
// which other runs wait for (wait_for_live_replacement) instead of taking it
// for an interrupted one.
bool write_record_file(const std::string& path, const std::string& text, int* live) {
    const std::string fresh = path + ".new";
    const int fd = os_open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) {
        print_errno(fresh.c_str());
        return false;
    }
    os_lock_byte(fd, 0, 2);   // a file nobody else knows yet: never refused
    const long wrote = os_write(fd, text.data(), text.size());
    const bool ok = wrote == static_cast<long>(text.size()) && os_fsync(fd) == 0;
    if (!ok && wrote >= 0 && wrote < static_cast<long>(text.size())) errno = ENOSPC;
    if (!ok || os_rename(fresh.c_str(), path.c_str()) != 0 ||
        os_sync_path(parent_dir(absolute_path(path)).c_str()) != 0) {
        const int saved = errno;
        os_close(fd);
        errno = saved;
        print_errno(fresh.c_str());
        os_unlink(fresh.c_str());
        return false;
    }
    *live = fd;
    return true;
}

// Waits while another run holds the replacement record at path (it is
// carrying the replacement out; see write_record_file).
void wait_for_live_replacement(const std::string& path) {
    const int fd = os_open(path.c_str(), O_RDONLY);
    if (fd < 0) return;
    if (os_lock_byte(fd, 0, 2) != 0 && errno == EAGAIN) os_lock_byte(fd, 0, 1);
    os_close(fd);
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

// Carries out a plan; safe to repeat after any interruption. The renames
// stop at the first that fails, so that those done are always the first
// ones. A removal is done only while the file is in the state recorded: a
// piece that changed since (a writer that took the name) is left and named.
// Returns true when every step is done and on disk.
bool carry_out(const Plan& plan, const char* target_name) {
    std::set<std::string> dirs;
    for (const auto& r : plan.renames) {
        dirs.insert(parent_dir(r.to));
        if (!exists(r.from)) continue;   // done before
        if (os_rename(r.from.c_str(), r.to.c_str()) != 0) {
            print_errno(r.to.c_str());
            return false;   // nothing old goes while a new piece is missing
        }
    }
    bool ok = true;
    for (const auto& m : plan.removals) {
        dirs.insert(parent_dir(m.path));
        if (plan.identified) {
            Identity now;
            if (!identity_of(m.path, now)) {
                print_errno(m.path.c_str());
                ok = false;   // checked again by the next run
                continue;
            }
            if (!now.present) continue;
            if (!same_state(now, m.id)) {
                msg_eprintf(973, "%s: %s is left in place: it changed after the replacement was recorded\n",
                            target_name, m.path.c_str());
                continue;
            }
        }
        if (os_unlink(m.path.c_str()) != 0 && errno != ENOENT) {
            print_errno(m.path.c_str());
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

bool forget_record(const std::string& record) {
    if (os_unlink(record.c_str()) != 0 && errno != ENOENT) {
        print_errno(record.c_str());
        return false;
    }
    os_sync_path(parent_dir(absolute_path(record)).c_str());
    return true;
}

bool finish_plan(const Plan& plan, const std::string& record, const char* target_name) {
    return carry_out(plan, target_name) && forget_record(record);
}

// Holds every piece of the new file that still waits under its temporary
// name against all other processes (os_share_hold), so that none of them
// opens the file while some of its pieces have their new names and others
// not: a writer let in then would find pieces of two files, or write into
// the old one just before it goes. The holds end with
// os_share_release_holds (or are taken over by this process's own next
// open of the file). False after the report when a piece is open elsewhere;
// nothing is held then.
bool hold_new_pieces(const Plan& plan) {
    for (const auto& r : plan.renames) {
        const int fd = os_open(r.from.c_str(), O_RDONLY);
        if (fd < 0) {
            if (errno == ENOENT) continue;   // renamed before
            print_errno(r.from.c_str());
            os_share_release_holds();
            return false;
        }
        if (os_share_hold(fd) == 0) {
            os_share_release_holds();
            ix_fail(IX_FILELOCKED);
            ix_report_error(r.from.c_str());
            return false;
        }
    }
    return true;
}

// What the header of an existing file says of its pieces.
}  // namespace

int read_pieces_header(const std::string& name, PiecesHeader& h) {
    h = PiecesHeader{};
    std::uint8_t block[kBlockSize];
    const int got = read_block0(name, block);
    if (got < 0) return 0;
    if (got == 0) return 1;
    h.version = header_version(block);
    if (h.version == 4) {
        HeaderFields fields;
        decode_changing(4, block, fields);
        h.high_data = fields.high_data_segment;
        h.high_index = fields.high_index_segment;
    }
    return 1;
}

namespace {

// Adds to `out` the segment files of kind, from number `first` on, that
// exist beside the version-4 file `name`: every one up to the highest its
// header names, and further ones up to the first missing.
void existing_segments(const std::string& name, int kind, int first, int high, std::vector<std::string>& out) {
    for (int n = first; n <= 65535; ++n) {
        const std::string piece = ix_segment_name(name.c_str(), kind, n);
        if (exists(piece)) out.push_back(piece);
        else if (n > high) break;
    }
}

// Every file that makes up the indexed file `name` as it is on disk. False
// after print_errno(name) when its header could not be read.
bool pieces_on_disk(const std::string& name, std::vector<std::string>& pieces) {
    PiecesHeader h;
    if (!read_pieces_header(name, h)) {
        print_errno(name.c_str());
        return false;
    }
    if (exists(name)) pieces.push_back(name);
    if (h.version == 4) {
        existing_segments(name, SEG_DATA, 1, h.high_data, pieces);
        existing_segments(name, SEG_INDEX, 0, h.high_index, pieces);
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

void report_owner_not_kept(const char* name, const std::string& piece, const OsFileOwner& owner) {
    const std::string reason = std::strerror(errno);
    char mode[16];
    std::snprintf(mode, sizeof mode, "%04o", owner.mode);
    msg_eprint(msg(1300, 0, "%1: %2 cannot be given the owner, group and mode of the file it replaces "
                            "(%3:%4, %5): %6; the file is not replaced\n"),
               name, piece.c_str(), std::to_string(owner.uid).c_str(), std::to_string(owner.gid).c_str(), mode,
               reason.c_str());
}

// Gives each piece of the plan the owner, group and mode of the file under
// its new name, or of `reference` for a piece new under its name (nothing
// when that does not exist either). False after the report.
bool keep_owners(const Plan& plan, const std::string& reference, const char* name) {
    OsFileOwner fallback;
    const bool have_fallback = !reference.empty() && os_path_owner(reference.c_str(), &fallback);
    for (const auto& r : plan.renames) {
        OsFileOwner owner;
        if (!os_path_owner(r.to.c_str(), &owner)) {
            if (!have_fallback) continue;
            owner = fallback;
        }
        if (os_set_owner(r.from.c_str(), owner) != 0) {
            report_owner_not_kept(name, r.from, owner);
            return false;
        }
    }
    return true;
}

}  // namespace

bool claim_for_copy(const char* new_name, const char* old_name, const char* name) {
    OsFileOwner owner;
    if (!os_path_owner(old_name, &owner)) return true;
    OsFileOwner while_copied = owner;
    while_copied.mode = 0600;
    std::vector<std::string> pieces;
    PiecesHeader h;
    if (!read_pieces_header(new_name, h)) h = PiecesHeader{};
    pieces.push_back(new_name);
    if (h.version == 4) {
        existing_segments(new_name, SEG_DATA, 1, h.high_data, pieces);
        existing_segments(new_name, SEG_INDEX, 0, h.high_index, pieces);
    }
    for (const auto& piece : pieces) {
        if (!exists(piece)) continue;
        if (os_set_owner(piece.c_str(), while_copied) != 0) {
            report_owner_not_kept(name, piece, owner);
            return false;
        }
    }
    return true;
}

// ---- warning question ----------------------------------------------------------

int confirm_destroy() {
    std::FILE* console = std::fopen("/dev/tty", "r");
    if (console == nullptr) {
        // No terminal (cron, a service, ssh without one): nobody can answer,
        // and the question has no answer that would let the run go on.
        eputs(msg(1707, 0,
                  "convert: no terminal to ask whether to go on; give -a to convert without the question\n"));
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

namespace {

// The replacement proper, while the pieces of the new file are held.
int replace_held(Plan& plan, const std::string& record, const char* target_name) {
    if (plan.renames.size() == 1 && plan.removals.empty()) {
        // One file over one file: the rename itself is the whole replacement.
        const Rename& r = plan.renames.front();
        if (os_rename(r.from.c_str(), r.to.c_str()) != 0) {
            print_errno(r.to.c_str());
            return 0;
        }
        if (os_sync_path(parent_dir(r.to).c_str()) != 0) {
            print_errno(r.to.c_str());
            return 0;
        }
        return 1;
    }
    // The state of every piece, so that a later run can tell whether the
    // files are still the ones this plan was made for.
    std::vector<std::pair<const std::string*, Identity*>> states;
    for (auto& r : plan.renames) states.insert(states.end(), {{&r.from, &r.from_id}, {&r.to, &r.to_id}});
    for (auto& m : plan.removals) states.emplace_back(&m.path, &m.id);
    for (const auto& [path, id] : states) {
        if (!identity_of(*path, *id)) {
            print_errno(path->c_str());
            return 0;
        }
    }
    int live = -1;
    if (!write_record_file(record, encode(plan), &live)) return 0;
    const bool done = finish_plan(plan, record, target_name);
    os_close(live);
    return done ? 1 : 0;
}

}  // namespace

int replace_file(const char* temp_name, const char* target_name, bool remove_target, bool keep_held) {
    std::vector<std::pair<int, int>> pieces;
    if (!pieces_of_new_file(temp_name, pieces)) return 0;

    // The destination: the target's base names in the temporary file's directory.
    const std::string dest_dir = dir_part(temp_name);
    const std::string dest_name = dest_dir + base_name(target_name);
    const std::string record = record_path_in(dest_dir, target_name);
    if (exists(record)) {
        // Settled by finish_replacement before a new file is made; one that
        // stands here now is another run's, and is never written over.
        msg_eprintf(974, "%s: a replacement recorded in %s is pending; the file is not replaced\n",
                    target_name, record.c_str());
        return 0;
    }
    Plan plan;
    plan.identified = true;
    plan.target = absolute_path(target_name);
    std::set<std::string> destinations;
    for (const auto& [kind, n] : pieces) {
        Rename r;
        const std::string from = ix_segment_name(temp_name, kind, n);
        r.from = absolute_path(from);
        r.to = absolute_path(dir_part(from) + base_name(ix_segment_name(target_name, kind, n)));
        destinations.insert(r.to);
        plan.renames.push_back(r);
    }
    std::vector<std::string> old;
    if (!pieces_on_disk(dest_name, old)) return 0;
    if (remove_target && absolute_path(target_name) != absolute_path(dest_name) &&
        !pieces_on_disk(target_name, old)) {
        return 0;
    }
    for (const auto& path : old) {
        const std::string a = absolute_path(path);
        const bool listed = std::any_of(plan.removals.begin(), plan.removals.end(),
                                        [&](const Removal& m) { return m.path == a; });
        if (destinations.count(a) == 0 && !listed) plan.removals.push_back(Removal{a, Identity{}});
    }
    std::vector<std::string> paths = {plan.target};
    for (const auto& r : plan.renames) paths.insert(paths.end(), {r.from, r.to});
    for (const auto& m : plan.removals) paths.push_back(m.path);
    for (const auto& path : paths) {
        if (path.find('\n') != std::string::npos) {
            errno = EINVAL;
            print_errno(path.c_str());
            return 0;
        }
    }
    // The new file is used as the old one was: same owner, group and mode.
    const std::string owner_from = exists(dest_name) ? dest_name : remove_target ? std::string(target_name) : "";
    if (!keep_owners(plan, owner_from, target_name)) return 0;

    // The new file reaches the disk before anything of the old one changes.
    for (const auto& r : plan.renames) {
        if (os_sync_path(r.from.c_str()) != 0) {
            print_errno(r.from.c_str());
            return 0;
        }
    }
    if (os_sync_path(parent_dir(plan.renames.front().from).c_str()) != 0) {
        print_errno(temp_name);
        return 0;
    }

    if (!hold_new_pieces(plan)) return 0;
    const int done = replace_held(plan, record, target_name);
    if (!done || !keep_held) os_share_release_holds();
    return done;
}


namespace {

// Carries out a recorded plan while the pieces still to be renamed are
// held. 1 when done, 0 after the report.
int finish_held(const Plan& plan, const std::string& record, const char* target_name) {
    if (!hold_new_pieces(plan)) return 0;
    const bool done = finish_plan(plan, record, target_name);
    os_share_release_holds();
    return done ? 1 : 0;
}

// The record that a replacement of target_name would use, given the
// current work directory.
std::string pending_record(const char* target_name) {
    const std::string dir = g_work_dir.empty() ? dir_part(target_name) : g_work_dir + "/";
    return record_path_in(dir, target_name);
}

// 1 when every piece is as it was when the plan was recorded, that is
// before any step of it: the old file untouched, the new one too; 0 when
// one changed; -1 after print_errno when one could not be read.
int untouched_since_recorded(const Plan& plan) {
    if (!plan.identified) return 0;
    std::vector<std::pair<const std::string*, const Identity*>> states;
    for (const auto& r : plan.renames) states.insert(states.end(), {{&r.from, &r.from_id}, {&r.to, &r.to_id}});
    for (const auto& m : plan.removals) states.emplace_back(&m.path, &m.id);
    for (const auto& [path, recorded] : states) {
        Identity now;
        if (!identity_of(*path, now)) {
            print_errno(path->c_str());
            return -1;
        }
        if (!same_state(now, *recorded)) return 0;
    }
    return 1;
}

}  // namespace

int finish_replacement(const char* target_name) {
    const std::string record = pending_record(target_name);
    wait_for_live_replacement(record);
    if (!exists(record)) return kNoReplacement;
    std::string text;
    Plan plan;
    if (!read_record_file(record, text)) {
        print_errno(record.c_str());
        return kReplacementFailed;
    }
    if (!decode(text, plan)) {
        eprintf("%s: not a complete replacement record; nothing done\n", record.c_str());
        return kReplacementFailed;
    }
    if (plan.identified && plan.target != absolute_path(target_name)) {
        // The destination is this name, the file replaced another one (a
        // rebuild into a work directory): only a run for that file settles it.
        msg_eprintf(975, "%s: the replacement of %s by this file is pending (%s); run the same command "
                         "for %s again to complete it\n",
                    target_name, plan.target.c_str(), record.c_str(), plan.target.c_str());
        return kReplacementOfOther;
    }
    const Rename& first = plan.renames.front();
    if (exists(first.from)) {
        // Nothing replaced yet: the old file stands whole. It is replaced
        // only when nothing changed since; otherwise the record is stale (the
        // file was written after the run that made it ended).
        const int untouched = untouched_since_recorded(plan);
        if (untouched < 0) return kReplacementFailed;
        if (untouched == 1) return finish_held(plan, record, target_name);
        if (!forget_record(record)) return kReplacementFailed;
        msg_eprintf(976, "%s: the file changed after its replacement was recorded; the replacement is "
                         "discarded and the new copy kept as %s\n",
                    target_name, first.from.c_str());
        return kReplacementDiscarded;
    }
    if (plan.identified && !same_file(identity_of(first.to), first.from_id)) {
        // The first piece neither waits under its temporary name nor stands
        // in its place: the files are no longer those of this plan.
        if (!forget_record(record)) return kReplacementFailed;
        msg_eprintf(977, "%s: the files are no longer those of the replacement recorded in %s; it is "
                         "discarded and nothing was changed\n",
                    target_name, record.c_str());
        return kReplacementDiscarded;
    }
    // Begun: the old file is already replaced in part, so the rest follows.
    return finish_held(plan, record, target_name);
}

bool replacement_pending(const char* target_name) { return exists(pending_record(target_name)); }

bool report_pending_replacement(const char* name) {
    const std::string record = record_path_in(dir_part(name), name);
    wait_for_live_replacement(record);
    if (!exists(record)) return false;
    std::string text;
    Plan plan;
    if (read_record_file(record, text) && decode(text, plan) && plan.identified &&
        plan.target != absolute_path(name)) {
        msg_eprintf(978, "%s: the replacement of %s by this file is pending (%s); run the same command "
                         "for %s again to complete it\n",
                    name, plan.target.c_str(), record.c_str(), plan.target.c_str());
    } else {
        msg_eprintf(979, "%s: an interrupted replacement of this file is pending (%s); run the rebuild or "
                         "convert of it again to complete it\n",
                    name, record.c_str());
    }
    return true;
}

bool read_update_counter(const char* name, long long& counter) {
    Identity id;
    if (!identity_of(name, id)) return false;
    counter = id.counter;
    return true;
}

void discard_new_file(const char* name) {
    if (ix_remove(name)) return;
    for (int n = 0;; ++n) {
        const bool data = os_unlink(std::string(ix_segment_name(name, SEG_DATA, n)).c_str()) == 0;
        const bool index = os_unlink(std::string(ix_segment_name(name, SEG_INDEX, n)).c_str()) == 0;
        if (!data && !index) return;
    }
}

}  // namespace tessel
