// The header bracket: every engine operation on an open file runs between
// lock_header and release_header (or write_header when it changed the file).
//
// lock_header takes the header lock (byte 0 of the data file), re-reads the
// changing part of the header into the FCB (unless the file is opened
// deny-write or exclusive, when the FCB's copy is authoritative), drops stale
// cached blocks when the update counter moved, opens segments that another
// process created and re-reads the key roots when the key-table change
// counter moved. write_header writes the changing part back with the update
// counter raised by 1 when the operation changed the file.
#pragma once

#include <cstdint>

#include "engine/storage/fcb.h"

namespace tessel {

// Engine-wide state of the operation in progress (one file at a time).
struct OperationState {
    FCB* fcb = nullptr;            // the file being operated on
    int version = 0;               // copied from the FCB by lock_header
    int node_size = 512;
    int record_header_size = 4;    // v3/v4: 4 or 8; v2: 9
    int node_header_size = 3;      // v3/v4: 3; v2: 2
    int free_marker = 3;           // v3/v4: 3; v2: 4
    bool changed = false;          // set by an operation that modified the file
    bool counter_raised = false;   // the update counter was raised by write_header_now
    // Raised by every release_header: a node the tree keeps in memory is
    // valid only within the bracket it was read in.
    std::uint64_t brackets = 0;
};
extern OperationState op;

// Header bracket modes.
enum : int {
    HDR_UPDATE = 0,     // the operation will modify the file (write, rewrite, delete, close, open)
    HDR_NEXT = 1,       // read_next and the tree printer
    HDR_PREVIOUS = 2,   // read_previous and start_key
};

// Starts an operation on `fcb`. Returns 1 (also for a nested call while the
// header is held), or 0 with ix_errno: the lock or read errors, 6 with the
// broken code recorded in the header (mode HDR_UPDATE, ix_force off), 13 for
// a new segment whose header does not match.
int lock_header(FCB* fcb, int mode);

// Ends an operation without writing the header. When the operation is failing
// with a broken file and the file is open for writing (versions 3 and 4), the
// broken code is recorded in the header first.
void release_header();

// Whether the file's update counter still equals the one the last header
// bracket of fcb read or wrote, looked at without the header lock. Every
// operation that changes the file raises the counter before it releases
// the lock, so an equal counter means no change has completed since; a
// change still in progress comes after this look. A file opened deny-write
// or exclusive cannot change under its open: its copy is taken as it is.
// 0 when the counter differs or cannot be read.
int header_unchanged(const FCB* fcb);

// Ends a failing operation: releases the header and returns 0 with ix_errno
// as the failure left it.
int fail_released();

// Ends a modifying operation: raises the update counter when op.changed is
// set, writes the changing part of the header (update flag 0) and releases
// the header. Skipped when nothing changed and the file is opened OM_BULK.
// Returns 1, or 0 with the write errors (the header is released either way).
int write_header();

// Writes the changing part of the header in the middle of a modifying
// operation and keeps the header lock: the update counter is raised once for
// the whole operation, by the first of these writes or by write_header.
// Shared writers use it to put the header on disk before a change that it
// must cover (a record count one too high, space already taken), so that a
// writer killed part-way leaves a header that errs on the safe side. Does
// nothing for a file whose writes are held back in memory (exclusive bulk,
// or bulk in single-user mode), where the order of writes is not kept.
// Returns 1, or 0 with the write errors (the header stays held).
int write_header_now();

// Whether the writes of this file reach the disk in the order they are made.
bool writes_in_order(const FCB& f);

}  // namespace tessel
