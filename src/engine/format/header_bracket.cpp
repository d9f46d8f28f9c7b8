// The header bracket of every engine operation.
#include "engine/format/header_bracket.h"

#include "engine/format/engine_switches.h"
#include "engine/format/header.h"
#include "engine/format/segments.h"
#include "engine/storage/bio.h"
#include "engine/storage/cache.h"
#include "engine/storage/errors.h"
#include "engine/storage/lock.h"
#include "engine/storage/phys.h"

namespace tessel {

// Surrounds each operation on an open file with a locked header: lock_header refreshes the FCB
// from disk, the operation changes the fields in memory, and write_header or release_header ends
// the bracket. The shared op record carries the current file, its version-dependent sizes and the
// changed flags between these calls, so one operation runs at a time. Two counters read from the
// header drive the refresh: the update counter decides whether cached blocks are still good, the
// key-table counter whether the roots must be read again.
OperationState op;

namespace {

// Re-reads the root address and height of every key after another writer
// changed a tree's shape.
int reread_roots(FCB& f) {
    const int size = f.version == 4 ? v4::kDescriptorSize : v3::kDescriptorSize;
    // Sized for the larger version-4 descriptor (59 bytes); version 3 fills only the first 32.
    std::uint8_t bytes[v4::kDescriptorSize];
    for (std::size_t k = 0; k < f.keys.size(); ++k) {
        if (!read_at(f.data_fd, bytes, descriptor_offset(f.version, static_cast<int>(k)),
                     static_cast<std::uint32_t>(size)))
            return 0;
        KeyEntry fresh = decode_descriptor(f.version, bytes);
        // Only the root and height are taken over; the rest of the key entry stays as it was
        // loaded.
        f.keys[k].root = fresh.root;
        f.keys[k].height = fresh.height;
    }
    return 1;
}

// Opens segments that the header shows and the FCB does not know yet.
int detect_new_segments(FCB& f) {
    if (f.data_only) return 1;
    // The array size is the first unknown number: with segments 0 and 1 known and a highest number
    // of 3, segments 2 and 3 are opened.
    for (int n = static_cast<int>(f.data_segments.size()); n <= f.hdr.high_data_segment; ++n)
        if (!seg_detect(f, SEG_DATA, n)) return 0;
    for (int n = static_cast<int>(f.index_segments.size()); n <= f.hdr.high_index_segment; ++n)
        if (!seg_detect(f, SEG_INDEX, n)) return 0;
    return 1;
}

// With set, marks the cached blocks as matching the current update counter; otherwise checks them
// against it. hdr.update_counter must therefore already hold the new value when this is called.
void stamp_cache(FCB& f, bool set) {
    auto apply = [&](int d) {
        if (d < 0) return;
        if (set)
            cache_set_stamp(d, f.hdr.update_counter);
        else
            cache_check_stamp(d, f.hdr.update_counter);
    };
    apply(f.data_fd);
    if (f.version == 4)
        for (int d : f.index_segments) apply(d);
}

}  // namespace

int lock_header(FCB* fcb, int mode) {
    FCB& f = *fcb;
    // A nested call leaves op alone, so the changed flags of the outer operation survive.
    if (f.header_held) return 1;
    op.fcb = fcb;
    if (lock_file_header(f.data_fd, 1) < 0) return 0;
    op.version = f.version;
    op.node_size = f.node_size;
    if (f.version == 2) {
        op.record_header_size = 9;
        op.node_header_size = 2;
        op.free_marker = 4;
    } else {
        op.record_header_size = f.record_header_size;
        op.node_header_size = 3;
        op.free_marker = 3;
    }
    op.changed = false;
    op.counter_raised = false;
    if (f.header_loaded && (f.lock_mode & (OM_DENY_WRITE | OM_EXCLUSIVE))) {
        f.header_held = true;
        ++f.stat_locked_reads;
        return 1;
    }
    // The changing part after the magic and version (all of it in version 2).
    const int start = f.version == 2 ? 0 : 4;
    const int size = changing_size(f.version);
    std::uint8_t image[v2::kChangingSize];
    // Version 4 reads 112 bytes from offset 4, version 3 reads 76, and version 2 all 144 from
    // offset 0. Reading into a local buffer keeps header_image intact if the read fails.
    if (!read_at(f.data_fd, image + start, static_cast<std::uint32_t>(start),
                 static_cast<std::uint32_t>(size - start))) {
        unlock_file_header(f.data_fd);
        return 0;
    }
    ++f.stat_locked_reads;
    std::copy(image + start, image + size, f.header_image.begin() + start);
    decode_changing(f.version, f.header_image.data(), f.hdr);
    f.header_loaded = true;
    if (f.version == 4 && !f.data_seg_end.empty()) f.data_seg_end[0] = f.hdr.data_seg0_end;
    stamp_cache(f, false);
    if (mode == HDR_UPDATE && f.hdr.broken_code != 0 && !ix_force) {
        ix_broken(f.hdr.broken_code);
        unlock_file_header(f.data_fd);
        return 0;
    }
    // During open the segment arrays do not exist yet; open fills them.
    if (f.version == 4 && !f.data_segments.empty() && !detect_new_segments(f)) {
        unlock_file_header(f.data_fd);
        return 0;
    }
    // The seen counter moves only after the roots were read, so a failed read is tried again in
    // the next bracket.
    if (f.hdr.key_table_changes != f.key_changes_seen && !f.keys.empty()) {
        if (f.version != 2 && !reread_roots(f)) {
            unlock_file_header(f.data_fd);
            return 0;
        }
        f.key_changes_seen = f.hdr.key_table_changes;
    }
    // Set last: until here release_header would return without unlocking, which is why the failure
    // paths above unlock directly.
    f.header_held = true;
    return 1;
}

void release_header() {
    ++op.brackets;   // cached nodes are valid for one operation only
    FCB* fcb = op.fcb;
    if (!fcb || !fcb->header_held) return;
    FCB& f = *fcb;
    if (ix_errno == IX_BROKEN && f.access != OM_INPUT && f.version >= 3 && ix_broken_code != 0) {
        const std::int16_t code = ix_broken_code;
        std::uint8_t bytes[2];
        put_be16(bytes, static_cast<std::uint16_t>(code));
        f.hdr.broken_code = static_cast<std::uint16_t>(code);
        const int at = f.version == 4 ? v4::kBroken : v3::kBroken;
        put_be16(f.header_image.data() + at, static_cast<std::uint16_t>(code));
        // Writes just the two bytes of the code, so the other header fields changed by the failing
        // operation do not reach the disk here.
        write_at(f.data_fd, bytes, static_cast<std::uint32_t>(at), 2);
        ix_errno = IX_BROKEN;   // the failure being reported stays the broken file
        ix_broken_code = code;
    }
    unlock_file_header(f.data_fd);
    f.header_held = false;
}

namespace {

// Raises the update counter once per operation and writes the changing part.
int put_header(FCB& f) {
    // If the counter was 7, write_header_now writes 8 and the closing write_header writes 8 again,
    // not 9.
    if (op.changed && !op.counter_raised) {
        ++f.hdr.update_counter;
        op.counter_raised = true;
    }
    stamp_cache(f, true);
    f.hdr.update_in_progress = 0;
    encode_changing(f.version, f.hdr, f.header_image.data());
    ++f.stat_updates;
    // The write starts at offset 0 and so includes the magic, which encode_changing leaves as
    // header_image holds it.
    return write_at(f.data_fd, f.header_image.data(), 0,
                    static_cast<std::uint32_t>(changing_size(f.version)));
}

}  // namespace

bool writes_in_order(const FCB& f) {
    // False only for a bulk file that is also exclusive or in single-user mode; bulk alone still
    // writes in order.
    return !(f.lock_mode & OM_BULK) || !(phys_single_user || (f.lock_mode & OM_EXCLUSIVE));
}

int write_header_now() {
    FCB* fcb = op.fcb;
    if (!fcb || !fcb->header_held || !writes_in_order(*fcb)) return 1;
    return put_header(*fcb);
}

int write_header() {
    FCB* fcb = op.fcb;
    if (!fcb) return 1;
    FCB& f = *fcb;
    // Without OM_BULK an unchanged operation still writes the header, but with the same counter.
    if (!op.changed && (f.lock_mode & OM_BULK)) {
        release_header();
        return 1;
    }
    int ok = put_header(f);
    op.changed = false;
    op.counter_raised = false;
    // Taken before the release, which may itself set ix_errno, so the caller sees the write error.
    const std::int16_t saved = ix_errno;
    release_header();
    if (!ok) ix_errno = saved;
    return ok;
}

int header_unchanged(const FCB* fcb) {
    const FCB& f = *fcb;
    if (!f.header_loaded) return 0;
    if (f.lock_mode & (OM_DENY_WRITE | OM_EXCLUSIVE)) return 1;
    const int at = f.version == 4 ? v4::kUpdateCounter : f.version == 3 ? v3::kUpdateCounter : v2::kUpdateCounter;
    std::uint8_t bytes[4];
    // A failed look only means "assume changed", so it must not disturb the caller's error state.
    const auto saved_errno = ix_errno;
    const auto saved_code = ix_broken_code;
    const int ok = read_at(f.data_fd, bytes, static_cast<std::uint32_t>(at), 4);
    ix_errno = saved_errno;
    ix_broken_code = saved_code;
    if (!ok) return 0;
    const std::uint32_t counter = f.version == 2 ? get_le32(bytes) : get_be32(bytes);
    return counter == f.hdr.update_counter;
}

int fail_released() {
    const int error = ix_errno;
    release_header();
    ix_errno = static_cast<decltype(ix_errno)>(error);
    return 0;
}

}  // namespace tessel
