// The public operations of the Tessel indexed file engine.
//
// Commands call only these. Every operation sets ix_errno to 0 first and
// returns nonzero (or an FCB) on success, 0 (or nullptr) on failure with the
// reason in ix_errno (and ix_broken_code for code 6, ix_errname for code 15).
//
// File level (engine/file/): open, close, information, make, remove. Record
// level (engine/index/): positioning, reading, writing, rewriting, deleting,
// record locks, the tree listing and segment names.
//
// Layers: each folder includes only folders below it (cli; commands and
// convert; engine/file; engine/index; engine/storage; platform and support).
// This header sits just above engine/storage and includes nothing else of the
// engine, so that engine/file and engine/index can include it for the
// operations they implement. scripts/check-layers.sh keeps the rule.
#pragma once

#include <cstdint>

#include "engine/storage/errors.h"
#include "engine/storage/fcb.h"

namespace tessel {

// --- file level ------------------------------------------------------------

// Opens the indexed file `name` with the open-mode word `mode` (access
// OM_INPUT/OM_OUTPUT/OM_IO/OM_EXTEND plus OM_DENY_WRITE, OM_EXCLUSIVE,
// OM_BULK). Output and extend are opened as input-output; nothing is created.
// Returns the FCB, or nullptr with ix_errno: 15/11/16/3/1 from the open,
// 13 not an indexed file, 6 broken (codes 1, 2, 8, 9, 89, 90 or the code
// recorded in the header), 14 out of memory.
FCB* ix_open(const char* name, int mode);

// Closes a file opened by ix_open: releases its record locks, takes a writer
// off the header's user count, stamps and closes the segments and frees the
// FCB. Returns 1, or 0 (FCB not freed) when the record locks could not be
// released or the header could not be read.
int ix_close(FCB* fcb);

// Answers one question about an open file as text in `buffer` (at least 256
// bytes): item k >= 0 the description of key k, items -1 to -10 file-wide
// values (see file/info.cpp). Returns 1, or 0 with ix_errno 2 (unknown item,
// key number out of range, bad segment question), 17 (no collating table) or
// the read errors of the comment.
int ix_info(FCB* fcb, int item, char* buffer);

// Makes a new, empty indexed file. comment (up to 30 characters) and
// physical may be null; physical "bpn,prealloc,extension,compression,scramble",
// logical "max,min,keys[,ignored]", keys the key descriptions
// "segs,dups,size,offset[,size,offset...],segs,dups,...". collating is a
// 256-byte table or null. An existing file of that name is removed first.
// Returns 1, or 0 with ix_errno 2 (bad string), 17 (the version cannot hold
// the description), 14, 1 or 10 (failed or short write), or the open errors.
int ix_make(const char* name, const char* comment, const char* physical,
            const char* logical, const char* keys, const std::uint8_t* collating);

// Makes a file from the short description "max,keys,psize,poff[,size,off,D...]
// [flags...][comment]"; `first` is "blocks per node,preallocation".
// Returns as ix_make (2 for a malformed description).
int ix_make_short(const char* name, const char* first, const char* description);

// Makes a file from the oldest description "prealloc,unused,bpn,rest" and a
// comment. Returns as ix_make.
int ix_make_short_old(const char* name, const char* description, const char* comment);

// Deletes an indexed file with all its segment files. Returns 1, or 0 with the
// open errors (nothing deleted) or the deletion errors (15, 16, 1; the files
// deleted so far stay deleted).
int ix_remove(const char* name);

// Returns the file name of segment `n` of kind `kind` (SEG_DATA, SEG_INDEX)
// of the indexed file `name`, honouring the per-segment override variable.
// The text lives until the next call.
const char* ix_segment_name(const char* name, int kind, int n);

// Tells whether `path` names the same file (device and inode, symbolic links
// followed) as a segment file of the indexed file `name`: its data file, and
// for version 4 (or a name whose data file holds no readable header) every
// data and index segment the header counts plus further ones present on disk;
// a name not made yet counts its data file and index segment 0. Ask it before
// creating or truncating a file that the user named. Returns 1 when it does,
// 0 when it does not or `path` does not exist. Takes no lock.
int ix_is_segment_file(const char* name, const char* path);

// ix_report_error (engine/storage/errors.h) turns ix_errno into a line on
// standard error.

// --- record level ------------------------------------------------------------

// Positions the file on key `key` by the key value built from `record`;
// `key_length` > 0 and below the key's length makes a partial key. Mode:
// 0 equal, 1 not less, 2 greater, 3 less, 4 not greater. Reads nothing.
// Returns 1, or 0 with ix_errno (2, 4, 6, 8, ...).
int start_key(FCB* fcb, std::uint8_t* record, int key, int key_length, int mode);

// Positions the file on key `key` at the first record whose key is not less
// than the first `length` bytes of the key value built from `record`, the
// rest of the key counting as the lowest key string (after collation too);
// length 0 positions at the first record of the key. Returns as start_key.
int start_from(FCB* fcb, std::uint8_t* record, int key, int length);

// Reads the next (previous) record in the order of the key of reference into
// `record` (room for the maximum record size). Returns the record length, or
// 0 with ix_errno (4, 5, 6, 8, 9, ...); 101 is a notice after success.
int read_next(FCB* fcb, std::uint8_t* record);
int read_previous(FCB* fcb, std::uint8_t* record);

// Adds a record of `size` bytes (0 = the maximum record size). Returns 1
// (ix_errno 0 or notice 101), or 0 with ix_errno (7 duplicate key, ...).
int write_record(FCB* fcb, const std::uint8_t* record, int size);

// Replaces the record with the same primary key value. Returns as write_record.
int rewrite_record(FCB* fcb, const std::uint8_t* record, int size);

// Deletes the record with the primary key value of `record`. Returns 1 or 0.
int delete_record(FCB* fcb, const std::uint8_t* record);

// Releases every record lock of the file. Returns 1 or 0.
int unlock_records(FCB* fcb);

// Chooses how the following reads (read_next, read_previous) of any file
// open for input-output treat record locks: 0 lock the record read and keep
// the lock until the next operation on the file (the automatic lock);
// greater than 0 read without locking, so that a record held by another
// process is read all the same; less than 0 lock only to test that no other
// process holds it. write_record and delete_record set 0, rewrite_record
// sets -1. Returns the option that was in force.
int set_read_lock_option(int option);

// Bottom-up tree build for a file that is being filled from scratch. On a
// file opened OM_IO + OM_EXCLUSIVE + OM_BULK that holds no records and whose
// trees are empty, bulk_begin raises the header's user count by one more (so
// that check and rebuild see an unfinished file should the process stop) and
// makes write_record store each record as usual but collect its key entries
// instead of inserting them; the entries are sorted in bounded memory, with
// sorted runs in unlinked files in `run_dir` (null or empty: the directory of
// the file; when no file can be made there, $TMPDIR or /tmp). Returns 1, or 0
// with ix_errno 2 (no FCB, build already active), 4 (not opened exclusively
// for bulk update), 17 (the file is not empty, or no run file can be made;
// the caller simply writes as usual), or the header errors.
int bulk_begin(FCB* fcb, const char* run_dir);

// Called for each record that a key refused when bulk_finish found equal
// values in a key without duplicates: ix_errno holds the error (7), and
// accepted_before the number of records written successfully before it.
using BulkRefused = void (*)(void* context, long accepted_before);

// Ends the build: merges the runs and builds every key's tree bottom-up, then
// lowers the user count again and writes the header. When a key without
// duplicates received a value twice, the trees are instead filled by one
// insert per record in write order, and each refused record is taken out
// again (its space goes to the deleted chain) and reported through `refused`
// (may be null), exactly as write_record would have refused it. Returns 1, or
// 0 with ix_errno (1, 10, 14, 6, ...): the user count then stays raised. The
// build is over either way.
int bulk_finish(FCB* fcb, BulkRefused refused, void* context);

// Proves, without reading the records in key order, that reading the file
// by key `key` from its first record to its last would give exactly
// `expected` records, each readable: the key's tree is walked once with its
// order, parent entries, high keys and depth checked, and the data segments
// are read once front to back, every live record read as a read by key
// reads it. The two walks must name the same (record address, key string)
// pairs. For a version-4 file opened for input and held against writers
// (OM_DENY_WRITE or OM_EXCLUSIVE). Returns 1 when proven; 0 with ix_errno 17
// when not (a difference, damage, a failed read, another version or mode):
// reading by key then finds what is wrong.
int census_records(FCB* fcb, int key, unsigned long expected);
// Writes the listing of every index node into "t_tree" in the current
// directory. Returns 1, or 0 with ix_errno 1 (cannot create) or the header
// read errors.
int print_tree(FCB* fcb);

}  // namespace tessel
