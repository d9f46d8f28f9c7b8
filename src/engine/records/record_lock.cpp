// The record lock list of an open file: locks taken by reads (the automatic
// lock) and by writes, each a region lock on the record's first byte.
#include <algorithm>

#include "engine/records/record_store.h"
#include "engine/storage/bio.h"
#include "engine/storage/errors.h"
#include "engine/storage/lock.h"

namespace tessel {

int ix_lock_option = 0;

namespace {

// Either mode bit lets the file hold several locks at once; without both, release_read_lock gives
// up the read's lock and the capacity is 1.
bool multiple_locks(const FCB& fcb) { return (fcb.open_mode & (OM_MULTILOCK | OM_TRANSACTION)) != 0; }

// The last entry fills the freed slot, so list order is not kept and index i may afterwards name a
// different lock. Callers must stop after one removal or walk from the end.
void remove_lock_at(FCB& fcb, std::size_t i) {
    const FileAddress a = fcb.record_locks[i].address;
    const int d = seg_desc(fcb, SEG_DATA, a.segment);
    if (d >= 0) lock_record_region(d, a.offset, 0);
    fcb.record_locks[i] = fcb.record_locks.back();
    fcb.record_locks.pop_back();
}

}  // namespace

int set_read_lock_option(int option) {
    const int previous = ix_lock_option;
    ix_lock_option = option;
    return previous;
}

int record_lock_capacity(const FCB& fcb) {
    return multiple_locks(fcb) ? std::max(ix_locks_per_file, 2) : 1;
}

// With multiple locks the region locks stay held and only the remembered read position and key are
// forgotten.
void release_read_lock(FCB& fcb) {
    if (!multiple_locks(fcb)) {
        for (std::size_t i = 0; i < fcb.record_locks.size(); ++i) {
            if (fcb.record_locks[i].flags & LOCK_BY_READ) {
                remove_lock_at(fcb, i);
                break;
            }
        }
    }
    fcb.last_read = FileAddress{};
    fcb.last_read_key.clear();
}

// Drops at most one entry for the address and leaves last_read as it is.
void release_record_lock(FCB& fcb, FileAddress address) {
    for (std::size_t i = 0; i < fcb.record_locks.size(); ++i) {
        if (fcb.record_locks[i].address == address) {
            remove_lock_at(fcb, i);
            return;
        }
    }
}

void move_record_locks(FCB& fcb, FileAddress old_address, FileAddress new_address) {
    if (old_address == new_address) return;
    for (std::size_t i = 0; i < fcb.record_locks.size();) {
        RecordLock& lock = fcb.record_locks[i];
        if (lock.address != old_address) {
            ++i;
            continue;
        }
        const int d_old = seg_desc(fcb, SEG_DATA, old_address.segment);
        if (d_old >= 0) lock_record_region(d_old, old_address.offset, 0);
        const int d_new = seg_desc(fcb, SEG_DATA, new_address.segment);
        // The old region is already released here, so if the new one cannot be locked the entry is
        // dropped and the record ends up unlocked.
        if (d_new >= 0 && lock_record_region(d_new, new_address.offset, 1) == 0) {
            lock.address = new_address;
            ++i;
        } else {
            // i stays put because the former last entry now sits in this slot and is still
            // unchecked.
            fcb.record_locks[i] = fcb.record_locks.back();
            fcb.record_locks.pop_back();
        }
    }
    // The read position follows the record even when its lock was lost.
    if (fcb.last_read == old_address) fcb.last_read = new_address;
}

void release_record_locks_but(FCB& fcb, FileAddress address) {
    // Going backwards, a removal only pulls in an entry already checked. With A, B, C and C kept,
    // removing B moves C to slot 1, then removing A moves it to slot 0.
    for (std::size_t i = fcb.record_locks.size(); i-- > 0;) {
        // A none address matches no entry to keep, so every lock goes.
        if (address.none() || fcb.record_locks[i].address != address) remove_lock_at(fcb, i);
    }
    if (fcb.last_read != address || address.none()) {
        fcb.last_read = FileAddress{};
        fcb.last_read_key.clear();
    }
}

void release_all_record_locks(FCB& fcb) {
    while (!fcb.record_locks.empty()) remove_lock_at(fcb, fcb.record_locks.size() - 1);
    fcb.last_read = FileAddress{};
    fcb.last_read_key.clear();
}

}  // namespace tessel
