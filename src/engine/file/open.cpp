// Opening and closing indexed files.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "engine/format/engine.h"
#include "engine/format/engine_switches.h"
#include "engine/format/header.h"
#include "engine/format/header_bracket.h"
#include "engine/format/segments.h"
#include "engine/indexed_file.h"
#include "engine/records/record_internal.h"
#include "engine/records/record_store.h"
#include "engine/storage/bio.h"
#include "engine/storage/errors.h"
#include "engine/storage/lock.h"
#include "engine/storage/phys.h"
#include "engine/tree/bulk_build.h"
#include "platform/os_file.h"

namespace tessel {

namespace {

// Closes everything an open has opened so far and frees the FCB. ix_errno
// (the reason of the failure) is kept.
void abandon(FCB* f) {
    const std::int16_t code = ix_errno, broken = ix_broken_code;
    if (f->header_held) {
        unlock_file_header(f->data_fd);
        f->header_held = false;
    }
    close_segments(*f);   // a failed open stamps nothing
    if (f->data_fd >= 0) bio_close(f->data_fd);
    if (op.fcb == f) op.fcb = nullptr;
    delete f;
    ix_errno = code;
    ix_broken_code = broken;
}

bool key_is_sound(const FCB& f, const KeyEntry& key) {
    const int limit = f.version == 4 ? v4::kMaxSegments : v3::kMaxSegments;
    if (key.segment_count < 1 || key.segment_count > limit || key.duplicates > 1) return false;
    int length = 0;
    for (int i = 0; i < key.segment_count; ++i) {
        if (key.seg_size[i] == 0 || key.seg_offset[i] + key.seg_size[i] > f.max_record) return false;
        length += key.seg_size[i];
    }
    return length == key.length && length <= f.max_key_length;
}

// Static description and key table from the header (step 8 and 9 of open).
int load_description(FCB& f, const std::uint8_t* block0) {
    FileDescription d;
    decode_static(f.version, block0, d);
    f.max_record = d.max_record;
    f.min_record = d.min_record;
    f.compression = d.compression;
    f.header_compression = d.compression;
    f.scrambled = d.scrambled;
    f.record_header_size = d.record_header_size;
    f.segment_size = d.segment_size;
    f.comment = d.comment;
    const int max_keys = f.version == 2 ? v2::kMaxKeys : kMaxKeys;
    const int key_count = f.version == 2 ? block0[v2::kKeys] : static_cast<int>(d.keys.size());
    if (d.max_key_length > kMaxKeyBytes || key_count < 1 || key_count > max_keys || d.max_record < 1 || d.min_record < 1 ||
        d.min_record > d.max_record || d.compression > 100 ||
        (f.version != 2 && d.record_header_size != 4 && d.record_header_size != 8))
        return ix_fail(IX_BADTYPE);
    f.key_count = key_count;
    if (f.version == 2) {
        f.keys = d.keys;
        f.max_key_length = d.max_key_length;
        for (KeyEntry& key : f.keys) key.root = FileAddress{f.hdr.v2_root, 0};
    } else {
        f.max_key_length = d.max_key_length;
        f.keys.resize(static_cast<std::size_t>(key_count));
        const int size = f.version == 4 ? v4::kDescriptorSize : v3::kDescriptorSize;
        std::uint8_t bytes[v4::kDescriptorSize];
        for (int k = 0; k < key_count; ++k) {
            if (!read_at(f.data_fd, bytes, descriptor_offset(f.version, k),
                         static_cast<std::uint32_t>(size)))
                return ix_broken(8);
            f.keys[k] = decode_descriptor(f.version, bytes);
        }
        const std::uint32_t table =
            get_be32(block0 + (f.version == 4 ? v4::kCollating : v3::kCollating));
        f.collating_offset = table;
        f.has_collating = table != 0;
        if (table != 0 && (table > 0xFFFFFFFFu - kCollatingTable ||
                           !read_at(f.data_fd, f.collating.data(), table + kCollatingTable, 256)))
            return ix_broken(9);
    }
    for (const KeyEntry& key : f.keys)
        if (f.version != 2 ? !key_is_sound(f, key)
                           : (key.seg_size[0] == 0 || key.seg_size[0] > v2::kMaxKeyLength ||
                              key.duplicates > 1 ||
                              key.seg_offset[0] + key.seg_size[0] > f.max_record))
            return ix_broken(8);
    f.key_changes_seen = f.hdr.key_table_changes;
    const std::size_t primary = f.keys[0].length;
    f.current_key.assign(static_cast<std::size_t>(f.max_key_length) + primary + 2, 0);
    f.work_key.assign(static_cast<std::size_t>(f.max_key_length) + primary + 2, 0);
    return 1;
}

// File sizes against the recorded ends, and nothing written beyond the
// append position (step 13 of open). The check command makes the same
// tests (engine/verify).
int check_damage(FCB& f) {
    if (segment_size_mismatches(f, nullptr) != 0) return ix_broken(1);
    const int place = append_place_fault(f, nullptr);
    if (place < 0) return 0;
    if (place > 0) return ix_broken(2);
    return 1;
}

}  // namespace

namespace {

// Tries of an open whose file is replaced under it before it holds.
constexpr int kOpenAttempts = 50;

// Whether the failure just met is the file's replacement under a descriptor
// that waited for it (see lock_file_header).
bool replaced_while_waiting() { return ix_errno == IX_IO && errno == ESTALE; }

// Whether the data file that d has open is still the file at its name.
bool still_at_name(int d) {
    const DescEntry* e = phys_entry(d);
    return e == nullptr || e->at_path.empty() || os_same_file(e->os_fd, e->at_path.c_str()) != 0;
}

FCB* open_once(const char* name, int mode, bool& replaced);

}  // namespace

// An open that finds its file replaced while it waited (a rebuild renamed
// its new copy over the name), or its data file replaced while it opened
// the further segments, starts again at the name: its pieces must all be
// of the one file that the name stands for.
FCB* ix_open(const char* name, int mode) {
    for (int attempt = 1;; ++attempt) {
        bool replaced = false;
        FCB* f = open_once(name, mode, replaced);
        if (f != nullptr || !replaced) return f;
        if (attempt >= kOpenAttempts) {
            errno = ESTALE;
            ix_fail(IX_IO);
            return nullptr;
        }
    }
}

namespace {

FCB* open_once(const char* name, int mode, bool& replaced) {
    ix_errno = 0;
    if (!ix_initialised && !ix_init()) return nullptr;
    int access = mode & OM_ACCESS;
    if (access == OM_OUTPUT || access == OM_EXTEND) access = OM_IO;
    const int physical = (mode & ~OM_ACCESS) | access;

    std::string path(ix_segment_name(name, SEG_DATA, 0));
    ix_trace_line("opening data segment (#0): %s\n", path.c_str());
    const int d = bio_open(path.c_str(), static_cast<std::uint16_t>(physical));
    if (d < 0) return nullptr;
    bio_set_cached(d, 0);

    FCB* f = new (std::nothrow) FCB;
    if (!f) {
        bio_close(d);
        ix_fail(IX_NOMEM);
        return nullptr;
    }
    f->name = name;
    f->data_fd = d;
    f->open_mode = static_cast<std::uint16_t>(mode);
    // The access as requested: output and extend keep their meaning for the
    // record operations, though the files are opened for input-output.
    f->access = static_cast<std::uint16_t>(mode & OM_ACCESS);
    f->lock_mode = static_cast<std::uint16_t>(mode & OM_LOCKMODE);
    f->data_only = ix_data_only != 0;

    std::uint8_t block0[kBlockSize];
    if (lock_file_header(d, 1) < 0) {
        replaced = replaced_while_waiting();
        abandon(f);
        return nullptr;
    }
    if (!read_at(d, block0, 0, kBlockSize)) {
        // A short block 0, or a directory or device that cannot be read as a
        // file, is no indexed file.
        DescEntry* e = phys_entry(d);
        if (ix_errno == IX_BROKEN || !e || !e->name || !e->name->disk) ix_fail(IX_BADTYPE);
        abandon(f);
        return nullptr;
    }
    f->version = check_header_block(block0);
    if (f->version == 0) {
        ix_fail(IX_BADTYPE);
        abandon(f);
        return nullptr;
    }
    f->magic = header_magic(f->version, block0);
    f->blocks_per_node = f->version == 2 ? static_cast<int>(get_le32(block0 + v2::kBlocksPerNode))
                                         : block0[v4::kBlocksPerNode];
    f->node_size = kBlockSize * f->blocks_per_node;
    f->extension = f->version == 2 ? 1 : get_be16(block0 + v4::kExtension);
    if (f->version != 4) bio_set_cached(d, 1);
    const int changing = changing_size(f->version);
    std::memcpy(f->header_image.data(), block0, static_cast<std::size_t>(changing));
    unlock_file_header(d);

    // Read the header through the bracket; an input open tolerates a
    // recorded broken code.
    const std::int16_t saved_force = ix_force;
    if (access == OM_INPUT) ix_force = 1;
    const int locked = lock_header(f, HDR_UPDATE);
    ix_force = saved_force;
    if (!locked) {
        replaced = replaced_while_waiting();
        abandon(f);
        return nullptr;
    }
    if (!load_description(*f, block0)) {
        abandon(f);
        return nullptr;
    }
    if (f->version == 4) {
        f->data_segments.assign(1, d);
        f->data_seg_end.assign(1, f->hdr.data_seg0_end);
        if (!open_segments(*f, physical)) {
            // A segment of another file than the data file (a stamp that
            // does not match, a missing piece) is what a replacement in
            // progress looks like from here.
            replaced = replaced_while_waiting() || !still_at_name(d);
            abandon(f);
            return nullptr;
        }
    }
    if (!ix_grow_buffers(static_cast<std::size_t>(f->max_record))) {
        abandon(f);
        return nullptr;
    }
    // Every piece must be of the file now at the name: a replacement that
    // renamed its pieces while these were opened one by one would leave
    // this open with segments of two files.
    if (f->version == 4 && !still_at_name(d)) {
        replaced = true;
        abandon(f);
        return nullptr;
    }
    if (f->compression == 1) f->compression = 70;
    if (access != OM_INPUT) {
        bio_flush_all(2);
        if (!ix_force && !check_damage(*f)) {
            abandon(f);
            return nullptr;
        }
        ++f->hdr.user_count;
        op.changed = true;
        if (!write_header()) {
            abandon(f);
            return nullptr;
        }
    }
    op.fcb = f;
    release_header();
    f->position_state = 1;
    f->current_key_number = 0;
    return f;
}

}  // namespace

namespace {

// A close that failed before the header was written back. A file open for
// input has nothing to write back: its descriptors and memory are given back
// all the same, and the failure is reported. Returns 0.
int close_failed(FCB* f) {
    if (f->access == OM_INPUT) {
        const std::int16_t code = ix_errno;
        close_segments(*f);
        bio_close(f->data_fd);
        if (op.fcb == f) op.fcb = nullptr;
        delete f;
        ix_errno = code;
    }
    return 0;
}

}  // namespace

int ix_close(FCB* f) {
    ix_errno = 0;
    if (!f) return ix_fail(IX_BADPARAM);
    bulk_discard(*f);
    if (!unlock_records(f)) return close_failed(f);
    const std::int16_t saved_force = ix_force;
    ix_force = 1;
    const int locked = lock_header(f, HDR_UPDATE);
    ix_force = saved_force;
    if (!locked) return close_failed(f);
    f->lock_mode = 0;
    int ok = 1;
    int written = 1;
    if (f->access != OM_INPUT) {
        // Stamps first, under the header lock: once the header below shows
        // no writers, other opens compare them with the update counter.
        written = stamp_segments(*f);
        if (f->hdr.user_count > 0) --f->hdr.user_count;
        op.changed = false;
        ok = write_header();
    } else {
        release_header();
    }
    if (ix_trace >= 3) {
        ix_trace_line(">>Header accesses: %ld updates, %ld locked reads, %ld unlocked reads\n",
                      static_cast<long>(f->stat_updates), static_cast<long>(f->stat_locked_reads),
                      static_cast<long>(f->stat_unlocked_reads));
        ix_trace_line(">>%ld unlocked reads waited for update, %ld retried due to update\n",
                      static_cast<long>(f->stat_waited_reads), static_cast<long>(f->stat_retried_reads));
    }
    if (!close_segments(*f)) written = 0;
    ix_trace_line("closing data segment (#0): %s\n", ix_segment_name(f->name.c_str(), SEG_DATA, 0));
    if (!bio_close(f->data_fd)) written = 0;
    // A failed last write leaves its code in ix_errno; the FCB is gone either
    // way, so the result stays 1 and the caller never touches it again.
    if (!written && ok) {
        const bool full = errno == ENOSPC || errno == EDQUOT || errno == EFBIG;
        ix_fail(full ? IX_DISKFULL : IX_IO);
    }
    if (op.fcb == f) op.fcb = nullptr;
    delete f;
    return 1;
}

// ---- unlock_records: drops every record lock of a file, inside a header bracket

int unlock_records(FCB* fcb) {
    ix_errno = 0;
    if (fcb == nullptr) return ix_fail(IX_BADPARAM);
    if (!lock_header(fcb, HDR_NEXT)) return 0;
    release_all_record_locks(*fcb);
    release_header();
    return 1;
}

int unlock_other_records(FCB* fcb) {
    ix_errno = 0;
    if (fcb == nullptr) return ix_fail(IX_BADPARAM);
    if (!lock_header(fcb, HDR_NEXT)) return 0;
    release_record_locks_but(*fcb, fcb->last_read);
    release_header();
    return 1;
}

int ix_init_embedded(int max_files) {
    EngineSettings settings;
    settings.max_files = static_cast<std::int16_t>(max_files < 0 ? 0 : max_files > INT16_MAX ? INT16_MAX : max_files);
    ix_segment_variables = kSegmentVariablesWithExtension;
    return ix_init(settings);
}

}  // namespace tessel
