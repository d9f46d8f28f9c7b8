// write_record: stores the data, then inserts one entry per key. A key that
// refuses the record (duplicate value, I/O failure) takes the entries of the
// earlier keys and the stored data away again, so a refused write leaves no
// trace in the trees.
#include <vector>

#include "engine/format/header_bracket.h"
#include "engine/indexed_file.h"
#include "engine/records/record_store.h"
#include "engine/storage/errors.h"
#include "engine/tree/bulk_build.h"
#include "engine/tree/node.h"

namespace tessel {

int write_record(FCB* fcb, const std::uint8_t* record, int size) {
    ix_errno = 0;
    FCB& f = *fcb;
    f.next_entry_cache.fill(FileAddress{});
    if (!lock_header(fcb, HDR_UPDATE)) return 0;
    op.changed = true;
    ix_lock_option = 0;
    release_read_lock(f);
    if (f.access == OM_INPUT) {
        release_header();
        return ix_fail(IX_BADMODE);
    }
    if (size == 0) size = f.max_record;
    if (!record || size > f.max_record || size < f.min_record) {
        release_header();
        return ix_fail(IX_BADPARAM);
    }
    index_begin(f);
    if (f.bulk) return bulk_write_record(f, record, size);
    int allocated = 0;
    FileAddress address = store_plain_record(f, record, size, &allocated);
    if (address.none()) return fail_released();

    const std::uint32_t sequence = f.hdr.dup_sequence;
    // The header reaches the disk before the record enters any tree: a writer
    // killed from here on leaves a record count one too high (the record
    // being written is missing), never one too low, and a sequence number
    // that was not handed out yet. The counter stays moved on from here, so
    // that every later header write of this operation (a node split counts
    // its new node) keeps it past the record's number; only a refusal that
    // took the record out again gives the number back.
    f.hdr.dup_sequence = sequence + 1;
    if (!write_header_now()) return fail_released();
    bool notice = false;
    std::vector<KeyString> keys(static_cast<std::size_t>(f.key_count));
    for (int k = 0; k < f.key_count; ++k) {
        KeyString& key = keys[static_cast<std::size_t>(k)];
        select_key(k);
        build_key(f, k, record, key.data());
        const bool dups = ix_index.duplicates;
        ix_index.equal_key = false;
        if (insert_key(key.data(), dups ? sequence : 0, address, dups)) {
            notice = notice || ix_index.equal_key;
            continue;
        }
        const int error = ix_errno;
        if (error == IX_BROKEN) return fail_released();
        // Take the record out of the trees it already entered, then free it.
        for (int j = k - 1; j >= 0; --j) {
            select_key(j);
            if (!delete_key(keys[static_cast<std::size_t>(j)].data(),
                            ix_index.duplicates ? sequence : 0)) {
                return fail_released();
            }
        }
        if (!free_record_space(f, address, allocated)) return fail_released();
        f.hdr.dup_sequence = sequence;
        if (!write_header()) return 0;
        return ix_fail(error);
    }
    if (!write_header()) return 0;
    ix_errno = notice ? IX_DUPNOTICE : 0;
    return 1;
}

}  // namespace tessel
