// The spool mark and the rules it sets for rebuilds through a spool
// (layout and life of a mark: spool_mark.h).
#include "commands/transfer/spool_mark.h"

#include <fcntl.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "commands/frontend.h"
#include "commands/inspect/probe.h"
#include "engine/format/header.h"
#include "engine/indexed_file.h"
#include "engine/storage/errors.h"
#include "platform/os_file.h"
#include "support/messages.h"
#include "support/util.h"

namespace tessel {

namespace {

constexpr const char* kMarkMagic = "tessu spool mark 1\n";
// At 12800 bytes spool_mark_read stops collecting text and reports the file as no mark, so a large
// file at the mark's name is not read whole.
constexpr std::size_t kMarkMax = 3 * kSpoolOriginNameMax + 512;

// The product wraps modulo 2^32, as the hash requires. The loop variable must stay unsigned: a
// signed char would extend bytes from 0x80 up into the high bits and change the sum for names that
// contain them.
std::uint32_t fnv1a(const std::string& bytes) {
    std::uint32_t h = 2166136261u;
    for (unsigned char c : bytes) h = (h ^ c) * 16777619u;
    return h;
}

// Cuts the last component off and keeps the slash: "/a/b.dat" gives "/a/", while "b.dat" leaves
// nothing and so gives ".".
std::string dir_of(const std::string& path) {
    const std::string dir = path.substr(0, path.size() - std::strlen(base_name(path.c_str())));
    return dir.empty() ? "." : dir;
}

// decode reads these lines in exactly this order, so a change here needs the same change there.
// The source line carries no name, because decode fills it in from the file line.
std::string encode(const SpoolMark& m) {
    char line[128];
    std::string text = kMarkMagic;
    text += m.filling ? "state filling\n" : "state spooled\n";
    text += "file " + m.file + "\n";
    text += "spool " + m.spool + "\n";
    std::snprintf(line, sizeof line, "identity %08" PRIx32 "\n", m.identity);
    text += line;
    // The longest possible source line, three numbers of 20 digits and one of 10, takes 81
    // characters and fits in the 128.
    std::snprintf(line, sizeof line, "source %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu32 "\n",
                  m.source.device, m.source.inode, m.source.size, m.source.update_counter);
    text += line;
    // The sum is taken before the end line is appended, so it covers the magic and all five lines.
    std::snprintf(line, sizeof line, "end %08" PRIx32 "\n", fnv1a(text));
    return text + line;
}

// The value of the line "<word> value\n" at `at`; moves `at` past it.
bool take_line(const std::string& text, std::size_t& at, const char* word, std::string& value) {
    const std::string w = std::string(word) + " ";
    const std::size_t nl = text.find('\n', at);
    // An empty value is refused too. For "state filling" at offset 19 the line end is at 32, the
    // value is the 7 bytes from 25, and the next line starts at 33.
    if (nl == std::string::npos || text.compare(at, w.size(), w) != 0 || nl <= at + w.size()) return false;
    value = text.substr(at + w.size(), nl - at - w.size());
    at = nl + 1;
    return true;
}

// Fields of `m` are filled as they are parsed, so after a false return it may be half set and must
// not be used.
bool decode(const std::string& text, SpoolMark& m) {
    const std::size_t magic = std::strlen(kMarkMagic);
    // The search runs from the back because a file or spool name may itself contain "end ". The
    // line found must be the last: 4 characters, 8 digits and the line end make the 13 tested
    // below.
    const std::size_t end_at = text.rfind("end ");
    if (text.compare(0, magic, kMarkMagic) != 0 || end_at == std::string::npos ||
        end_at + 13 != text.size() || text.back() != '\n')
        return false;
    char want[16];
    std::snprintf(want, sizeof want, "%08" PRIx32, fnv1a(text.substr(0, end_at)));
    if (text.compare(end_at + 4, 8, want) != 0) return false;
    std::size_t at = magic;
    std::string state, identity, source;
    // Reaching `end_at` exactly proves that no extra line stands between the source line and the
    // checksum.
    if (!take_line(text, at, "state", state) || !take_line(text, at, "file", m.file) ||
        !take_line(text, at, "spool", m.spool) || !take_line(text, at, "identity", identity) ||
        !take_line(text, at, "source", source) || at != end_at)
        return false;
    if (state != "spooled" && state != "filling") return false;
    m.filling = state == "filling";
    unsigned long long device = 0, inode = 0, size = 0;
    unsigned long counter = 0, id = 0;
    int used = 0;
    // %n gives the number of characters consumed: an identity with fewer than 8 digits fails, and
    // so does a source line with anything after its fourth number.
    if (std::sscanf(identity.c_str(), "%8lx%n", &id, &used) != 1 || used != 8 ||
        std::sscanf(source.c_str(), "%llu %llu %llu %lu%n", &device, &inode, &size, &counter, &used) != 4 ||
        static_cast<std::size_t>(used) != source.size())
        return false;
    m.identity = static_cast<std::uint32_t>(id);
    m.source.name = m.file;
    m.source.device = device;
    m.source.inode = inode;
    m.source.size = size;
    m.source.update_counter = static_cast<std::uint32_t>(counter);
    return true;
}

void refuse() { raise_exit_status(255); }

}  // namespace

// Only the directory is resolved; the last component is kept as given, so it need not exist and a
// link there is not followed. The root is special because "/" plus "/x" would give "//x", which
// would not compare equal to "/x".
std::string spool_absolute(const std::string& path) {
    const std::string real = os_real_path(dir_of(path).c_str());
    if (real.empty()) return path;
    return (real == "/" ? "" : real) + "/" + base_name(path.c_str());
}

std::string spool_mark_name(const char* file) { return std::string(file) + kSpoolMarkSuffix; }

int spool_mark_read(const char* file, SpoolMark& mark) {
    const std::string path = spool_mark_name(file);
    const int fd = os_open(path.c_str(), O_RDONLY);
    // Only ENOENT means that there is no mark. Any other failure to open counts as a broken mark,
    // so spool_check_rebuild refuses instead of going on as if no fill were pending.
    if (fd < 0) return errno == ENOENT ? -1 : 0;
    std::string text;
    char chunk[4096];
    long got = 0;
    while ((got = os_read(fd, chunk, sizeof chunk)) > 0 && text.size() <= kMarkMax)
        text.append(chunk, static_cast<std::size_t>(got));
    os_close(fd);
    // `got` is 0 only when the end of the file was reached; a read error leaves it negative and an
    // oversized text leaves it positive, and both give 0.
    return got == 0 && text.size() <= kMarkMax && decode(text, mark) ? 1 : 0;
}

bool spool_mark_write(const char* file, const SpoolMark& mark) {
    const std::string text = encode(mark);
    const std::string path = spool_mark_name(file);
    const std::string fresh = path + ".new";
    if (mark.file.find('\n') != std::string::npos || mark.spool.find('\n') != std::string::npos) {
        errno = EINVAL;   // a name with a line end has no place in the mark
        print_errno(file);
        return false;
    }
    const int fd = os_open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) {
        print_errno(fresh.c_str());
        return false;
    }
    const long wrote = os_write(fd, text.data(), text.size());
    const bool whole = wrote == static_cast<long>(text.size());
    // A short write sets no errno of its own, so one is supplied for the message below.
    if (!whole && wrote >= 0) errno = ENOSPC;
    // The contents must be on disk before the rename; otherwise a crash could leave the mark's
    // name on an incomplete text.
    const bool ok = whole && os_fsync(fd) == 0;
    // Closing may change errno, which print_errno still needs.
    const int saved = errno;
    os_close(fd);
    errno = saved;
    // Until the rename succeeds the previous mark stays in place, so a failure up to here loses
    // only the ".new" file.
    if (!ok || os_rename(fresh.c_str(), path.c_str()) != 0) {
        print_errno(fresh.c_str());
        os_unlink(fresh.c_str());
        return false;
    }
    // The rename itself lasts through a crash only once the directory is committed. A false return
    // from here does not mean that the old mark is still there: the new one already has its name.
    if (os_sync_path(dir_of(path).c_str()) != 0) {
        print_errno(dir_of(path).c_str());
        return false;
    }
    return true;
}

bool spool_mark_remove(const char* file) {
    const std::string path = spool_mark_name(file);
    // A mark that is already gone counts as removed. The directory is committed even then, which
    // settles a removal whose own commit did not happen.
    if (os_unlink(path.c_str()) != 0 && errno != ENOENT) {
        print_errno(path.c_str());
        return false;
    }
    if (os_sync_path(dir_of(path).c_str()) != 0) {
        print_errno(dir_of(path).c_str());
        return false;
    }
    return true;
}

bool spool_origin_of(const char* file, SpoolOrigin& origin) {
    // probe_header works through the process-wide summary, so it is copied first and put back
    // before any return; only the version is kept, because decode_changing needs it to read the
    // block.
    const HeaderSummary saved = hdr_summary;
    const int probed = probe_header(file);
    const int version = hdr_summary.version;
    hdr_summary = saved;
    if (!probed) {
        errno = EINVAL;
        return false;
    }
    const int fd = os_open(file, O_RDONLY);
    if (fd < 0) return false;
    std::uint8_t block[kBlockSize];
    std::uint64_t device = 0, inode = 0;
    const long long size = os_file_size(fd);
    const bool ok = os_identity(fd, &device, &inode) == 1 && size >= 0 &&
                    os_pread(fd, block, sizeof block, 0) == static_cast<long>(sizeof block);
    const int saved_errno = errno;
    os_close(fd);
    if (!ok) {
        // A header block that is read short may leave errno at 0, so EIO stands in for it.
        errno = saved_errno == 0 ? EIO : saved_errno;
        return false;
    }
    HeaderFields h;
    decode_changing(version, block, h);
    origin.name = spool_absolute(file);
    origin.device = device;
    origin.inode = inode;
    origin.size = static_cast<std::uint64_t>(size);
    origin.update_counter = h.update_counter;
    return true;
}

bool spool_fill_pending(const SpoolOrigin& origin, std::uint32_t identity, SpoolMark& mark) {
    if (origin.name.empty()) return false;
    // Read into a local, so the caller's `mark` is untouched on false. The identity has to match
    // as well: a volume left from an earlier spool of the same file is not the one its fill
    // depends on.
    SpoolMark found;
    if (spool_mark_read(origin.name.c_str(), found) != 1 || !found.filling || found.identity != identity)
        return false;
    mark = found;
    return true;
}

bool spool_sync_file(const char* file) {
    for (const int kind : {SEG_DATA, SEG_INDEX}) {
        for (int n = 0; n <= 65535; ++n) {
            const std::string piece = ix_segment_name(file, kind, n);
            // Data segment 0 is synced without an existence test, so its absence is not taken for
            // the end of the list. For the others the first missing number ends that kind: with
            // data 0 and 1 and index 0, the loop stops at data 2 and then at index 1.
            if (n > 0 || kind == SEG_INDEX) {
                if (os_exists(piece.c_str()) != 1) break;
            }
            if (os_sync_path(piece.c_str()) != 0) {
                print_errno(piece.c_str());
                return false;
            }
        }
    }
    return true;
}

void spool_refuse_foreign(const char* file, const char* spool, const std::string& origin_name) {
    msg_eprint(msg(883, 0, "%1: %2 holds the records of %3, not of this file; nothing was done\n"), file, spool,
               origin_name.empty() ? "an unnamed file" : origin_name.c_str());
    refuse();
}

void spool_refuse_changed(const char* file, const char* spool) {
    msg_eprint(msg(886, 0, "%1 has changed since it was spooled into %2; filling it from that spool would lose "
                           "the changes.  Nothing was done; run the command without -r\n"),
               file, spool);
    refuse();
}

// Sets `*identity` only when it returns fill. The mark is judged before the spool is looked at,
// since a broken mark cannot tell whether the file still lacks records.
SpoolStart spool_check_rebuild(const char* file, const std::string& spool, bool restart,
                               std::uint32_t* identity) {
    SpoolMark mark;
    const int have = spool_mark_read(file, mark);
    if (have == 0) {
        msg_eprintf(887, "%s: not a complete spool mark; nothing was done\n", spool_mark_name(file).c_str());
        refuse();
        return SpoolStart::refused;
    }
    // Both names are compared in resolved form, so another spelling of the same directory still
    // matches. With no spool given the name stays empty and never equals the mark's, which
    // take_line does not accept empty.
    const std::string spool_abs = spool.empty() ? std::string() : spool_absolute(spool);
    // This comes before the restart test because a plain rerun must end here too: a first pass
    // would read a file that is only partly filled.
    if (have == 1 && mark.filling) {
        if (spool_abs != mark.spool) {
            msg_eprint(msg(882, 0, "%1: the second pass of its rebuild, filling it from %2, was interrupted; "
                                   "its records are in that spool.  Nothing was done; run: "
                                   "tessu -rebuild -r -s %2 %1\n"),
                       file, mark.spool.c_str());
            refuse();
            return SpoolStart::refused;
        }
        if (!restart)
            msg_eprint(msg(881, 0, "%1: the second pass of its rebuild, filling it from %2, was interrupted; "
                                   "it is filled from the spool again\n"),
                       file, spool.c_str());
        *identity = mark.identity;
        return SpoolStart::fill;
    }
    // A mark in state "spooled" does not hinder a new first pass, as the file itself is still
    // complete.
    if (!restart) return SpoolStart::go;

    // A restart: the spool must be the finished spool of this very file.
    const std::string file_abs = spool_absolute(file);
    std::uint32_t found_identity = 0;
    int found_volume = 0;
    SpoolOrigin found;
    // An unreadable medium or one without a volume header does not refuse the restart by itself;
    // if the mark matches, the fill goes ahead and the volumes are asked for later.
    const bool volume = spool_peek(spool.c_str(), &found_identity, &found_volume, &found) == 1;
    if (volume && !found.name.empty() && found.name != file_abs) {
        spool_refuse_foreign(file, spool.c_str(), found.name);
        return SpoolStart::refused;
    }
    SpoolOrigin now;
    const bool known = spool_origin_of(file, now);
    if (have == 1 && mark.spool == spool_abs) {
        // The comparison covers name, device, inode, size and update counter. If the mark holds
        // counter 41 and the file now has 42, the restart is refused although everything else
        // agrees.
        if (!known || now != mark.source) {
            spool_refuse_changed(file, spool.c_str());
            return SpoolStart::refused;
        }
        *identity = mark.identity;
        return SpoolStart::fill;
    }
    // From here on every branch refuses and only the message differs: the mark names another
    // spool, the volume is of this file but the file has changed, the file is unchanged but has no
    // mark to prove the spool complete, or the volume names no file at all.
    if (have == 1) {
        msg_eprint(msg(888, 0, "%1: the finished spool of this file is %3, not %2; nothing was done\n"), file,
                   spool.c_str(), mark.spool.c_str());
    } else if (volume && found.name == file_abs && !(known && now == found)) {
        spool_refuse_changed(file, spool.c_str());
        return SpoolStart::refused;
    } else if (volume && found.name == file_abs) {
        msg_eprint(msg(884, 0, "%1: the first pass of its rebuild into %2 did not finish; the file was not "
                               "changed.  Run the command without -r\n"),
                   file, spool.c_str());
    } else {
        msg_eprint(msg(885, 0, "%1: %2 is not a finished spool of this file; nothing was done.  Run the "
                               "command without -r\n"),
                   file, spool.c_str());
    }
    refuse();
    return SpoolStart::refused;
}

}  // namespace tessel
