// rewrite_record and delete_record: both find the record by its primary key
// (or take the record just read), read the old record for its old key
// values, and change the trees whose key value changed (rewrite) or all of
// them (delete).
//
// A rewrite that gives a key with duplicates a new value puts the record
// after the records that already hold that value, as a write of it would:
// the record takes the next sequence number. The sequence number is the
// uniq number of the record's entries in every key with duplicates, so each
// of those keys gets its entry anew, and in such a key whose value did not
// change the record moves behind its equal values as well.
#include <cstring>
#include <vector>

#include "engine/format/header_bracket.h"
#include "engine/indexed_file.h"
#include "engine/records/record_store.h"
#include "engine/storage/errors.h"
#include "engine/tree/node.h"

namespace tessel {

namespace {

int fail(int code) {
    release_header();
    return ix_fail(code);
}

// Leads the leaf entry (key, uniq) of the current key to another record.
int repoint_key(const std::uint8_t* key, std::uint32_t uniq, FileAddress record) {
    SearchResult r;
    const int res = descend(key, uniq, r);
    if (res == 0) return 0;
    if (res != 5) return ix_broken(6);
    const NodeFormat& f = ix_index.fmt;
    encode_pointer(f, ix_index.node.entries(f) + r.offset, pointer_to_record(record, uniq));
    return write_node(ix_index.node, r.node);
}

// Raw bytes of the primary key segments of a record.
std::vector<std::uint8_t> primary_bytes(const FCB& f, const std::uint8_t* record) {
    std::vector<std::uint8_t> out;
    const KeyEntry& k = f.keys[0];
    for (int s = 0; s < k.segment_count && s < kMaxKeySegments; ++s) {
        const std::uint8_t* from = record + k.seg_offset[static_cast<std::size_t>(s)];
        out.insert(out.end(), from, from + k.seg_size[static_cast<std::size_t>(s)]);
    }
    return out;
}

// Starts a rewrite or delete: header bracket, then the record's address from
// the last record read (same primary key value) or from the primary key's
// tree. Returns 1, or 0 with the header released and the error set.
int find_record(FCB& f, const std::uint8_t* record, FileAddress* address) {
    f.next_entry_cache.fill(FileAddress{});
    if (!lock_header(&f, HDR_UPDATE)) return 0;
    op.changed = true;
    *address = FileAddress{};
    if (!f.last_read.none() && f.last_read_key == primary_bytes(f, record)) {
        *address = f.last_read;
        release_read_lock(f);
    }
    if (f.access != OM_IO) return fail(IX_BADMODE);
    index_begin(f);
    if (address->none()) {
        select_key(0);
        KeyString key{};
        build_key(f, 0, record, key.data());
        SearchResult r;
        int res = descend(key.data(), 0, r);
        if (res == 0) return fail_released();
        if (res != 5) return fail(IX_NOTFOUND);
        *address = entry_pointer(r.offset).record();
    }
    return 1;
}

// Whether the file's records carry a sequence number (every file with a key
// with duplicates does).
bool has_sequence_number(const FCB& f) { return f.version == 2 || f.record_header_size >= 8; }

bool same_key_string(const KeyString& a, const KeyString& b) {
    return a[0] == b[0] && std::memcmp(a.data(), b.data(), a[0] + 1u) == 0;
}

}  // namespace

int delete_record(FCB* fcb, const std::uint8_t* record) {
    ix_errno = 0;
    FCB& f = *fcb;
    FileAddress address;
    if (!find_record(f, record, &address)) return 0;
    std::vector<std::uint8_t> old(static_cast<std::size_t>(f.max_record) + 1, 0);
    RecordHeader header;
    ix_lock_option = 0;
    if (read_record(f, old.data(), address, &header, nullptr, LOCK_BY_WRITE) <= 0) return fail_released();
    release_record_lock(f, address);
    for (int k = 0; k < f.key_count; ++k) {
        select_key(k);
        KeyString key{};
        build_key(f, k, old.data(), key.data());
        if (!delete_key(key.data(), ix_index.duplicates ? header.sequence : 0)) return fail_released();
    }
    if (!free_record_space(f, address, header.allocated)) return fail_released();
    return write_header();
}

int rewrite_record(FCB* fcb, const std::uint8_t* record, int size) {
    ix_errno = 0;
    FCB& f = *fcb;
    FileAddress address;
    if (!find_record(f, record, &address)) return 0;
    if (size == 0) size = f.max_record;
    if (size > f.max_record || size < f.min_record) return fail(IX_BADPARAM);
    std::vector<std::uint8_t> old(static_cast<std::size_t>(f.max_record) + 1, 0);
    RecordHeader header;
    ix_lock_option = -1;
    if (read_record(f, old.data(), address, &header, nullptr, LOCK_BY_WRITE) <= 0) return fail_released();

    // Old and new key strings; a changed key without duplicates must not
    // collide with another record before anything is changed.
    std::vector<KeyString> old_keys(static_cast<std::size_t>(f.key_count));
    std::vector<KeyString> new_keys(static_cast<std::size_t>(f.key_count));
    for (int k = 0; k < f.key_count; ++k) {
        build_key(f, k, old.data(), old_keys[static_cast<std::size_t>(k)].data());
        build_key(f, k, record, new_keys[static_cast<std::size_t>(k)].data());
        if (k == 0 || same_key_string(old_keys[static_cast<std::size_t>(k)],
                                      new_keys[static_cast<std::size_t>(k)])) {
            continue;
        }
        select_key(k);
        if (ix_index.duplicates) continue;
        SearchResult r;
        int res = descend(new_keys[static_cast<std::size_t>(k)].data(), 0, r);
        if (res == 0) return fail_released();
        // An equal key string that is this record's own entry (the values
        // differ only in trailing spaces) is no collision.
        if ((res == 4 || res == 5) && entry_pointer(r.offset).record() != address) {
            return fail(IX_DUPLICATE);
        }
    }

    // A changed value of a key with duplicates: a new sequence number. The
    // header with the counter moved on reaches the disk before the record
    // carries the number, so no record ever holds a number not handed out.
    bool renumber = false;
    for (int k = 1; k < f.key_count && has_sequence_number(f); ++k) {
        if (f.keys[static_cast<std::size_t>(k)].duplicates &&
            compare_keys(old_keys[static_cast<std::size_t>(k)].data(),
                         new_keys[static_cast<std::size_t>(k)].data()) != 0) {
            renumber = true;
        }
    }
    RecordHeader stored = header;
    if (renumber) {
        stored.sequence = f.hdr.dup_sequence;
        f.hdr.dup_sequence += 1;
        if (!write_header_now()) return fail_released();
    }

    FileAddress moved_to;
    int allocated = 0;
    if (!replace_record(f, address, stored, record, size, &moved_to, &allocated)) return fail_released();
    const bool moved = moved_to != address;
    if (moved) move_record_locks(f, address, moved_to);
    // The header covers the new place (its data end, in versions 2 and 3
    // the links into nodes claimed for it) before an index entry leads there.
    if (moved && !write_header_now()) return fail_released();

    bool notice = false;
    for (int k = 0; k < f.key_count; ++k) {
        const KeyString& before = old_keys[static_cast<std::size_t>(k)];
        const KeyString& after = new_keys[static_cast<std::size_t>(k)];
        select_key(k);
        const bool dups = ix_index.duplicates;
        if (dups && renumber) {
            // The new entry (a number nobody has) enters before the old one
            // leaves, so the record is always found by this key. Only a
            // changed value tells of records that had it already.
            const bool changed = compare_keys(before.data(), after.data()) != 0;
            ix_index.equal_key = false;
            if (!insert_key(after.data(), stored.sequence, moved_to, true)) return fail_released();
            notice = notice || (changed && ix_index.equal_key);
            if (!delete_key(before.data(), header.sequence)) return fail_released();
            continue;
        }
        if (!moved && same_key_string(before, after)) continue;
        const std::uint32_t uniq = dups ? header.sequence : 0;
        // Each step leaves the record found by this key: an unchanged key
        // string is led to the new place in its own entry (one node write);
        // a changed one enters the tree before the old entry leaves it,
        // unless the two compare equal and the new entry would meet the old.
        if (same_key_string(before, after)) {
            if (!repoint_key(before.data(), uniq, moved_to)) return fail_released();
            continue;
        }
        const bool meets_old = compare_keys(before.data(), after.data()) == 0;
        if (meets_old && !delete_key(before.data(), uniq)) return fail_released();
        ix_index.equal_key = false;
        if (!insert_key(after.data(), uniq, moved_to, dups)) return fail_released();
        notice = notice || ix_index.equal_key;
        if (!meets_old && !delete_key(before.data(), uniq)) return fail_released();
    }
    // The old place of a moved record is freed last: until every index
    // entry leads to the new place, a process killed here leaves the old
    // place live (unreferenced space) rather than entries on a freed place.
    if (moved) {
        if (!free_record_space(f, address, header.allocated)) return fail_released();
        f.hdr.record_count += 1;  // the record itself is still there
    }
    if (!write_header()) return 0;
    ix_errno = notice ? IX_DUPNOTICE : 0;
    return 1;
}

}  // namespace tessel
