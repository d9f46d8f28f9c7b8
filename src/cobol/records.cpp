// READ, START, WRITE, REWRITE and DELETE over the engine's record
// operations, with the COBOL status of every outcome.
//
// Status and position rules kept here, beside the engine's own position:
//   1. READ and START need OPEN INPUT or I-O (47), WRITE needs OUTPUT or
//      EXTEND, or I-O in random or dynamic access (48), REWRITE and DELETE
//      need I-O (49).
//   2. After a READ or START that failed (at end, invalid key), READ NEXT
//      and READ PREVIOUS give 46 until a READ or START succeeds.
//   3. In sequential access, REWRITE and DELETE need a successful READ as the
//      file's last statement (43); REWRITE keeps the prime key of that record
//      (21), and WRITE takes prime keys in ascending order (21).
//   4. A record that another program holds locked gives 51 at once.
#include <cstring>

#include "cobol/open_file.h"

namespace tessel::cobol {

namespace {

bool can_read(const OpenFile* f) {
    return f != nullptr && (f->mode == OPEN_INPUT || f->mode == OPEN_IO);
}

int key_of_reference(const FCD3* fcd, const OpenFile& f) {
    const int k = static_cast<std::int16_t>(LDCOMPX2(fcd->refKey));
    return k >= 0 && k < static_cast<int>(f.description.keys.size()) ? k : 0;
}

// The record length in the FCD.
int record_length(const FCD3* fcd) { return static_cast<int>(LDCOMPX4(fcd->curRecLen)); }

bool length_in_range(const OpenFile& f, int length) {
    return length >= f.fcb->min_record && length <= f.fcb->max_record;
}

// Tells the engine whether the coming read keeps a lock on the record: in
// I-O mode, unless the file is held exclusively, a READ WITH LOCK does, and
// so does a plain READ in LOCK MODE AUTOMATIC (or without a LOCK MODE); a
// READ WITH NO LOCK and a plain READ in LOCK MODE MANUAL read without
// locking.
void choose_read_lock(const OpenFile& f, unsigned options) {
    bool keep = false;
    if (f.mode == OPEN_IO && f.lock != Lock::kExclusive) {
        keep = (options & COB_READ_LOCK) != 0 ||
               ((options & COB_READ_NO_LOCK) == 0 && f.lock != Lock::kManual);
    }
    set_read_lock_option(keep ? 0 : 1);
}

// The highest key value of key k, so that "not greater than" finds the last
// record: the byte that collates highest in every position.
void fill_highest(OpenFile& f, int k) {
    std::uint8_t high = 0xFF;
    if (f.fcb->has_collating) {
        for (int b = 0; b < 256; ++b) {
            if (f.fcb->collating[b] >= f.fcb->collating[high]) high = static_cast<std::uint8_t>(b);
        }
    }
    for (const KeyPart& p : f.description.keys[k].parts) {
        std::memset(f.buffer.data() + p.offset, high, static_cast<std::size_t>(p.length));
    }
}

// The prime key written last by the program, or for the first sequential
// WRITE of OPEN EXTEND the highest prime key in the file.
void load_highest_key(OpenFile& f) {
    if (f.written || f.mode != OPEN_EXTEND) return;
    fill_highest(f, 0);
    set_read_lock_option(1);
    if (start_key(f.fcb, f.buffer.data(), 0, 0, 4) && read_next(f.fcb, f.buffer.data()) > 0) {
        f.written_key = key_value(f.description, 0, f.buffer.data());
        f.written = true;
    }
}

// After a REWRITE or DELETE of record: in MANUAL mode, the lock on it goes.
bool release_manual_lock(OpenFile& f, const std::uint8_t* record) {
    if (!f.holds_lock || key_value(f.description, 0, record) != f.locked_key) return true;
    f.holds_lock = false;
    return unlock_records(f.fcb) != 0;
}

}  // namespace

const char* failure_status(const OpenFile& f) {
    switch (ix_errno) {
    case IX_LOCKED: return "51";
    case IX_FILELOCKED: return "61";
    default:
        ix_report_error(f.path.c_str());
        return "30";
    }
}

void read_record(FCD3* fcd, int how, unsigned options) {
    OpenFile* f = open_file_of(fcd);
    if (!can_read(f)) {
        set_status(fcd, "47");
        return;
    }
    f->read_done = false;
    const bool by_key = how == 0;
    if (!by_key && f->no_next) {
        set_status(fcd, "46");
        return;
    }
    if (f->fcb == nullptr) {   // OPTIONAL file missing at OPEN INPUT: at its end
        f->no_next = true;
        set_status(fcd, by_key ? "23" : "10");
        return;
    }
    std::uint8_t* record = fcd->recPtr;
    int length = 0;
    choose_read_lock(*f, options);
    if (by_key) {
        std::memcpy(f->buffer.data(), record, f->buffer.size());
        if (start_key(f->fcb, f->buffer.data(), key_of_reference(fcd, *f), 0, 0)) {
            length = read_next(f->fcb, f->buffer.data());
        }
    } else if (how > 0) {
        length = read_next(f->fcb, f->buffer.data());
    } else {
        length = read_previous(f->fcb, f->buffer.data());
    }
    if (length <= 0) {
        switch (ix_errno) {
        case IX_NOTFOUND:
            f->no_next = true;
            set_status(fcd, by_key ? "23" : "10");
            return;
        case IX_NOCURRENT:
            f->no_next = true;
            set_status(fcd, "46");
            return;
        default:
            set_status(fcd, failure_status(*f));
            return;
        }
    }
    const bool more_with_same_key = ix_errno == IX_DUPNOTICE;
    if (f->manual_locks && (options & COB_READ_LOCK) != 0) {
        // The lock moves to this record: the one held before is released
        // only now that this one is had.
        if (!unlock_other_records(f->fcb)) {
            set_status(fcd, failure_status(*f));
            return;
        }
        f->holds_lock = true;
        f->locked_key = key_value(f->description, 0, f->buffer.data());
    }
    std::memcpy(record, f->buffer.data(), static_cast<std::size_t>(length));
    STCOMPX4(length, fcd->curRecLen);
    f->no_next = false;
    f->read_done = true;
    if (f->sequential && f->mode == OPEN_IO) {
        f->read_key = key_value(f->description, 0, f->buffer.data());
    }
    set_status(fcd, more_with_same_key ? "02" : "00");
}

void start_file(FCD3* fcd, int how) {
    OpenFile* f = open_file_of(fcd);
    if (!can_read(f)) {
        set_status(fcd, "47");
        return;
    }
    f->read_done = false;
    if (f->fcb == nullptr) {
        f->no_next = true;
        set_status(fcd, "23");
        return;
    }
    const int k = key_of_reference(fcd, *f);
    const int effective = LDCOMPX2(fcd->effKeyLen);
    const int length = effective > 0 && effective < f->description.keys[k].length ? effective : 0;
    std::memcpy(f->buffer.data(), fcd->recPtr, f->buffer.size());
    int ok = 0;
    switch (how) {
    case OP_START_EQ:
    case OP_START_EQ_ANY: ok = start_key(f->fcb, f->buffer.data(), k, length, 0); break;
    case OP_START_GT: ok = start_key(f->fcb, f->buffer.data(), k, length, 2); break;
    case OP_START_GE: ok = start_key(f->fcb, f->buffer.data(), k, length, 1); break;
    case OP_START_LT: ok = start_key(f->fcb, f->buffer.data(), k, length, 3); break;
    case OP_START_LE: ok = start_key(f->fcb, f->buffer.data(), k, length, 4); break;
    case OP_START_FI: ok = start_from(f->fcb, f->buffer.data(), k, 0); break;
    default:   // OP_START_LA
        fill_highest(*f, k);
        ok = start_key(f->fcb, f->buffer.data(), k, 0, 4);
        break;
    }
    if (!ok) {
        f->no_next = true;
        set_status(fcd, ix_errno == IX_NOTFOUND ? "23" : failure_status(*f));
        return;
    }
    f->no_next = false;
    set_status(fcd, "00");
}

void write_record_of(FCD3* fcd) {
    OpenFile* f = open_file_of(fcd);
    if (f == nullptr || f->mode == OPEN_INPUT || (f->mode == OPEN_IO && f->sequential)) {
        set_status(fcd, "48");
        return;
    }
    f->read_done = false;
    const int length = record_length(fcd);
    if (!length_in_range(*f, length)) {
        set_status(fcd, "44");
        return;
    }
    const std::uint8_t* record = fcd->recPtr;
    std::vector<std::uint8_t> key;
    if (f->sequential) {
        load_highest_key(*f);
        key = key_value(f->description, 0, record);
        if (f->written && key <= f->written_key) {
            set_status(fcd, "21");
            return;
        }
    }
    ValueWatch::Outcome seen = ValueWatch::kNew;
    if (f->watch) {
        seen = f->watch->check(record);
        if (seen == ValueWatch::kUnsure && !end_bulk_build(*f)) {
            set_status(fcd, failure_status(*f));
            return;
        }
    }
    if (!write_record(f->fcb, record, length)) {
        switch (ix_errno) {
        case IX_DUPLICATE: set_status(fcd, "22"); return;
        case IX_DISKFULL: set_status(fcd, "24"); return;
        case IX_BADPARAM: set_status(fcd, "44"); return;
        case IX_BROKEN:
            if (ix_broken_code == 99) {   // no further segment file can be made
                set_status(fcd, "24");
                return;
            }
            [[fallthrough]];
        default: set_status(fcd, failure_status(*f)); return;
        }
    }
    bool duplicate = ix_errno == IX_DUPNOTICE;
    if (f->watch) {
        f->watch->add();
        duplicate = seen == ValueWatch::kDuplicateNotice;
    }
    if (f->sequential) {
        f->written_key = std::move(key);
        f->written = true;
    }
    set_status(fcd, duplicate ? "02" : "00");
}

void rewrite_record_of(FCD3* fcd) {
    OpenFile* f = open_file_of(fcd);
    if (f == nullptr || f->mode != OPEN_IO) {
        set_status(fcd, "49");
        return;
    }
    const bool was_read = f->read_done;
    f->read_done = false;
    const std::uint8_t* record = fcd->recPtr;
    if (f->sequential) {
        if (!was_read) {
            set_status(fcd, "43");
            return;
        }
        if (key_value(f->description, 0, record) != f->read_key) {
            set_status(fcd, "21");
            return;
        }
    }
    // libcob 3.1.2 passes the maximum length for REWRITE, whatever the
    // DEPENDING ON item says.
    const int length = record_length(fcd);
    if (!length_in_range(*f, length)) {
        set_status(fcd, "44");
        return;
    }
    if (!rewrite_record(f->fcb, record, length)) {
        switch (ix_errno) {
        case IX_NOTFOUND: set_status(fcd, "23"); return;
        case IX_DUPLICATE: set_status(fcd, "22"); return;
        case IX_DISKFULL: set_status(fcd, "24"); return;
        case IX_BADPARAM: set_status(fcd, "44"); return;
        default: set_status(fcd, failure_status(*f)); return;
        }
    }
    const bool notice = ix_errno == IX_DUPNOTICE;
    if (!release_manual_lock(*f, record)) {
        set_status(fcd, failure_status(*f));
        return;
    }
    set_status(fcd, notice ? "02" : "00");
}

void delete_record_of(FCD3* fcd) {
    OpenFile* f = open_file_of(fcd);
    if (f == nullptr || f->mode != OPEN_IO) {
        set_status(fcd, "49");
        return;
    }
    const bool was_read = f->read_done;
    f->read_done = false;
    std::memcpy(f->buffer.data(), fcd->recPtr, f->buffer.size());
    if (f->sequential) {
        if (!was_read) {
            set_status(fcd, "43");
            return;
        }
        // The record deleted is the one read, whatever the record area holds.
        std::size_t at = 0;
        for (const KeyPart& p : f->description.keys[0].parts) {
            std::memcpy(f->buffer.data() + p.offset, f->read_key.data() + at,
                        static_cast<std::size_t>(p.length));
            at += static_cast<std::size_t>(p.length);
        }
    }
    if (!delete_record(f->fcb, f->buffer.data())) {
        set_status(fcd, ix_errno == IX_NOTFOUND ? "23" : failure_status(*f));
        return;
    }
    if (!release_manual_lock(*f, f->buffer.data())) {
        set_status(fcd, failure_status(*f));
        return;
    }
    set_status(fcd, "00");
}

void unlock_file(FCD3* fcd) {
    OpenFile* f = open_file_of(fcd);
    if (f == nullptr) {
        set_status(fcd, "42");
        return;
    }
    if (f->fcb != nullptr && f->mode == OPEN_IO && !unlock_records(f->fcb)) {
        set_status(fcd, failure_status(*f));
        return;
    }
    f->holds_lock = false;
    set_status(fcd, "00");
}

}  // namespace tessel::cobol
