// Segment names, opening, finding, creating and closing segment files.
#include "engine/format/segments.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/format/engine_switches.h"
#include "engine/format/header.h"
#include "engine/indexed_file.h"
#include "engine/storage/bio.h"
#include "engine/storage/errors.h"
#include "engine/storage/lock.h"
#include "engine/storage/phys.h"
#include "platform/os_file.h"

namespace tessel {

// Tests ix_trace before touching the arguments, so a silent run formats nothing. The caller still
// evaluates them: a trace call that passes ix_segment_name replaces that function's shared text
// even when tracing is off.
void ix_trace_line(const char* format, ...) {
    if (ix_trace == 0) return;
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
}

const char* ix_segment_name(const char* name, int kind, int n) {
    static std::string result;
    std::string path(name ? name : "");
    std::size_t base_at = path.find_last_of("/\\:");
    base_at = base_at == std::string::npos ? 0 : base_at + 1;
    std::string dir = path.substr(0, base_at);
    std::string base = path.substr(base_at);
    if (kind == SEG_INDEX || n > 0) {
        std::size_t dot = base.rfind('.');
        if (dot != std::string::npos) base.erase(dot);
        char ext[16];
        const char letter = kind == SEG_INDEX ? 't' : 'd';
        if (kind == SEG_INDEX && n == 0)
            std::snprintf(ext, sizeof ext, ".tix");
        else if (n < 256)
            std::snprintf(ext, sizeof ext, ".%c%02x", letter, n);
        else
            std::snprintf(ext, sizeof ext, ".%c%04x", letter, n);
        base += ext;
    }
    std::string var = base;
    const std::size_t dot = base.rfind('.');
    if (ix_segment_variables == kSegmentVariablesWithExtension &&
        (dot == std::string::npos || dot == 0 || dot + 1 == base.size())) {
        var.clear();
    }
    for (char& c : var) {
        unsigned char u = static_cast<unsigned char>(c);
        c = u < 128 && std::isalnum(u) ? static_cast<char>(std::toupper(u)) : '_';
    }
    const char* override_path = var.empty() ? nullptr : std::getenv(var.c_str());
    result = override_path ? std::string(override_path) : dir + base;
    return result.c_str();
}

namespace {

const char* kind_word(int kind) { return kind == SEG_INDEX ? "index" : "data"; }

std::vector<int>& descriptors(FCB& f, int kind) {
    return kind == SEG_INDEX ? f.index_segments : f.data_segments;
}
std::vector<std::uint32_t>& ends(FCB& f, int kind) {
    return kind == SEG_INDEX ? f.index_seg_end : f.data_seg_end;
}

// Makes slot n usable in both parallel vectors, with -1 for not opened and 0 as the end. It never
// shrinks them, so descriptors already held survive.
bool grow(FCB& f, int kind, int n) {
    std::vector<int>& d = descriptors(f, kind);
    std::vector<std::uint32_t>& e = ends(f, kind);
    if (static_cast<int>(d.size()) > n) return true;
    d.resize(static_cast<std::size_t>(n) + 1, -1);
    e.resize(static_cast<std::size_t>(n) + 1, 0);
    return true;
}

// Reads and checks the segment header block of segment n. Returns 1, or 0
// with 13 (short block, wrong magic, version or number) or the read error.
int read_segment_header(FCB& f, int d, int kind, int n, bool whole_version,
                        std::uint8_t* block) {
    if (!read_at(d, block, 0, kBlockSize)) {
        if (ix_errno == IX_BROKEN) return ix_fail(IX_BADTYPE);
        return 0;
    }
    std::uint32_t magic = get_be32(block + seghdr::kMagic);
    // Without whole_version just the low byte of the version field counts, so 0x0104 would pass
    // for version 4. open_one checks this way, while seg_detect compares both bytes.
    int version = whole_version ? get_be16(block + seghdr::kVersion) : block[seghdr::kVersion + 1];
    if (magic != (kind == SEG_INDEX ? kMagicIndexSeg : kMagicDataSeg) || version != f.version ||
        get_be16(block + seghdr::kNumber) != n)
        return ix_fail(IX_BADTYPE);
    return 1;
}

int open_one(FCB& f, int kind, int n, int mode) {
    const char* name = ix_segment_name(f.name.c_str(), kind, n);
    ix_trace_line("opening %s segment (#%d): %s\n", kind_word(kind), n, name);
    int d = bio_open(name, static_cast<std::uint16_t>(mode));
    if (d < 0) return 0;
    // Stored before the lock and the header check can fail, so that close_segments, called by
    // open_segments on failure, finds this descriptor and closes it.
    descriptors(f, kind)[n] = d;
    if (lock_file_header(d, 1) < 0) return 0;
    if (kind == SEG_DATA) bio_set_cached(d, 0);
    std::uint8_t block[kBlockSize];
    int ok = read_segment_header(f, d, kind, n, false, block);
    if (ok && f.hdr.user_count == 0 && get_be32(block + seghdr::kStamp) != f.hdr.update_counter)
        ok = ix_broken(kind == SEG_INDEX ? 90 : 89);
    if (ok) ends(f, kind)[n] = get_be32(block + seghdr::kEnd);
    unlock_file_header(d);
    return ok;
}

}  // namespace

int open_segments(FCB& f, int mode) {
    // The data walk of rebuild reads every data segment file itself and
    // skips the missing ones: a data-only open holds the data file alone.
    if (f.data_only) {
        f.index_segments.clear();
        f.index_seg_end.clear();
        return 1;
    }
    // Even when there is no further data segment this makes slot 0, which seg_set_end needs to
    // accept an end for the data file.
    grow(f, SEG_DATA, f.hdr.high_data_segment);
    for (int n = 1; n <= f.hdr.high_data_segment; ++n) {
        if (!open_one(f, SEG_DATA, n, mode)) {
            close_segments(f);
            return 0;
        }
    }
    grow(f, SEG_INDEX, f.hdr.high_index_segment);
    for (int n = 0; n <= f.hdr.high_index_segment; ++n) {
        if (!open_one(f, SEG_INDEX, n, mode)) {
            close_segments(f);
            return 0;
        }
    }
    return 1;
}

int stamp_segments(FCB& f) {
    int ok = 1;
    std::uint8_t stamp[4];
    put_be32(stamp, f.hdr.update_counter);
    for (std::vector<int>* kind : {&f.index_segments, &f.data_segments}) {
        // Data slot 0 stands for the data file, which begins with the file header and not with a
        // segment header block, so no stamp may be written there.
        const std::size_t lowest = kind == &f.data_segments ? 1 : 0;
        for (std::size_t n = lowest; n < kind->size(); ++n)
            if ((*kind)[n] >= 0 && !write_at((*kind)[n], stamp, seghdr::kStamp, 4)) ok = 0;
    }
    return ok;
}

int close_segments(FCB& f) {
    int ok = 1;
    auto close_kind = [&](int kind, int lowest) {
        std::vector<int>& d = descriptors(f, kind);
        for (int n = static_cast<int>(d.size()) - 1; n >= lowest; --n) {
            if (d[n] < 0) continue;
            ix_trace_line("closing %s segment (#%d): %s\n", kind_word(kind), n,
                          ix_segment_name(f.name.c_str(), kind, n));
            if (!bio_close(d[n])) ok = 0;
            // The slot is reset even when bio_close fails, so a second call passes over it and
            // cannot close the same descriptor number twice.
            d[n] = -1;
        }
    };
    close_kind(SEG_INDEX, 0);
    close_kind(SEG_DATA, 1);
    return ok;
}

namespace {

// Make writes index segment 0 as the whole preallocation of zero blocks and
// records their end in its segment header, while the header's index end
// starts at the first node: the first index extension records its own end,
// below the preallocated size, and the zero blocks past it stay. Files in
// that state are what every writer has left; they are sound when the file
// is exactly the preallocated size and holds nothing but zero bytes past
// the recorded end (no node was written there).
bool preallocated_tail(FCB& f, int d, long long size, std::uint32_t recorded) {
    if (recorded < kBlockSize || size <= static_cast<long long>(recorded)) return false;
    const std::uint32_t made = preallocated_blocks(f.version, static_cast<int>(f.keys.size()), f.has_collating,
                                                   f.blocks_per_node,
                                                   get_be16(f.header_image.data() + v4::kPrealloc),
                                                   f.segment_size);
    if (size != static_cast<long long>(made) * kBlockSize) return false;
    const std::int16_t code = ix_errno;
    const std::int16_t broken = ix_broken_code;
    std::vector<std::uint8_t> chunk(64 * kBlockSize);
    bool zeros = true;
    for (std::uint32_t at = recorded; zeros && at < size;) {
        const std::uint32_t n =
            static_cast<std::uint32_t>(std::min<long long>(size - at, static_cast<long long>(chunk.size())));
        if (!read_at(d, chunk.data(), at, n)) {
            zeros = false;
            break;
        }
        for (std::uint32_t i = 0; i < n && zeros; ++i) zeros = chunk[i] == 0;
        at += n;
    }
    ix_errno = code;
    ix_broken_code = broken;
    return zeros;
}

}  // namespace

int segment_size_mismatches(FCB& f, std::vector<SegmentSizeMismatch>* out) {
    int found = 0;
    const auto compare = [&](int kind, int n, int d, std::uint32_t recorded) {
        DescEntry* e = phys_entry(d);
        const long long size = e ? os_file_size(e->os_fd) : -1;
        if (size == static_cast<long long>(recorded)) return;
        if (f.version == 4 && kind == SEG_INDEX && n == 0 && preallocated_tail(f, d, size, recorded)) return;
        ++found;
        if (out != nullptr) out->push_back(SegmentSizeMismatch{kind, n, size, recorded});
    };
    if (f.version != 4) {
        compare(SEG_DATA, 0, f.data_fd, f.hdr.data_end.offset);
        return found;
    }
    for (int kind : {SEG_DATA, SEG_INDEX}) {
        const std::vector<int>& d = descriptors(f, kind);
        const std::vector<std::uint32_t>& e = ends(f, kind);
        for (std::size_t n = 0; n < d.size() && n < e.size(); ++n)
            if (d[n] >= 0) compare(kind, static_cast<int>(n), d[n], e[n]);
    }
    return found;
}

int seg_detect(FCB& f, int kind, int n) {
    grow(f, kind, n);
    const char* name = ix_segment_name(f.name.c_str(), kind, n);
    ix_trace_line("detected new %s segment, opening (#%d): %s\n", kind_word(kind), n, name);
    const int access = f.access == OM_INPUT ? OM_INPUT : OM_IO;
    int d = bio_open(name, static_cast<std::uint16_t>(access));
    if (d < 0) return 0;
    if (kind == SEG_DATA) bio_set_cached(d, 0);
    std::uint8_t block[kBlockSize];
    // Unlike in open_one, the descriptor enters its slot only after this check, so a rejected file
    // is closed here and the slot stays as it was.
    if (!read_segment_header(f, d, kind, n, true, block)) {
        bio_close(d);
        return 0;
    }
    descriptors(f, kind)[n] = d;
    ends(f, kind)[n] = get_be32(block + seghdr::kEnd);
    return 1;
}

namespace {

// A new segment belongs to whom the file belongs: it gets the owner, group
// and mode of data segment 0, not the writer's and the writer's umask.
// Where they cannot be given (a writer other than root, the file owned by
// someone else), it keeps the writer's, as before; the write goes on.
void give_file_owner(const FCB& f, int d, const char* name) {
    const DescEntry* from = phys_entry(f.data_fd);
    const DescEntry* to = phys_entry(d);
    if (from == nullptr || to == nullptr) return;
    const int err = errno;
    OsFileOwner owner;
    if (os_owner(from->os_fd, &owner) && os_give_owner(to->os_fd, owner) != 0)
        ix_trace_line("new segment %s keeps the writer's owner and mode: %s\n", name, std::strerror(errno));
    errno = err;
}

}  // namespace

int seg_create(FCB& f, int kind) {
    std::uint16_t& high = kind == SEG_INDEX ? f.hdr.high_index_segment : f.hdr.high_data_segment;
    if (high >= kMaxSegmentNumber) return -2;
    const int n = high + 1;
    high = static_cast<std::uint16_t>(n);
    grow(f, kind, n);
    const char* name = ix_segment_name(f.name.c_str(), kind, n);
    ix_trace_line("creating new %s segment (#%d): %s\n", kind_word(kind), n, name);
    std::string path(name);
    // A segment that cannot be made whole (a full device) is removed again
    // and the highest number goes back, so that no header names a segment
    // file without its header block: the file would no longer open.
    auto undo = [&](int d) {
        const std::int16_t code = ix_errno;
        const int reason = ix_full_reason;
        const int err = errno;
        // Only a file this call made (opened for output) is removed.
        if (d >= 0) {
            bio_close(d);
            os_unlink(path.c_str());
        }
        descriptors(f, kind)[n] = -1;
        high = static_cast<std::uint16_t>(n - 1);
        ix_errno = code;
        ix_full_reason = reason;
        errno = err;
        return 0;
    };
    int d = bio_open(path.c_str(), OM_OUTPUT);
    if (d < 0) return undo(-1);
    give_file_owner(f, d, path.c_str());
    if (f.access != OM_OUTPUT) {
        bio_close(d);
        d = bio_open(path.c_str(), f.access);
        if (d < 0) {
            undo(-1);
            os_unlink(path.c_str());   // made empty just now
            return 0;
        }
    }
    if (kind == SEG_DATA) bio_set_cached(d, 0);
    descriptors(f, kind)[n] = d;
    std::uint8_t block[kBlockSize];
    encode_segment_header(block, kind, f.version, n, kBlockSize, 0);
    if (!write_at(d, block, 0, kBlockSize)) return undo(d);
    ends(f, kind)[n] = kBlockSize;
    return 1;
}

int seg_set_end(FCB& f, int kind, FileAddress end) {
    std::vector<int>& d = descriptors(f, kind);
    if (end.segment >= d.size()) return ix_broken(9);
    ends(f, kind)[end.segment] = end.offset;
    std::uint8_t bytes[4];
    put_be32(bytes, end.offset);
    if (kind == SEG_DATA && end.segment == 0) {
        // The end of the data file also lives in the decoded header and in the raw header image.
        // Both change along with the vector, so that none of the copies in memory keeps an
        // outdated end.
        f.hdr.data_seg0_end = end.offset;
        put_be32(f.header_image.data() + v4::kDataSeg0End, end.offset);
        return write_at(f.data_fd, bytes, v4::kDataSeg0End, 4);
    }
    return write_at(d[end.segment], bytes, seghdr::kEnd, 4);
}

}  // namespace tessel
