// The public operations of the Tessel indexed file engine.
//
// Commands call only these. Every operation sets ix_errno to 0 first and
// returns nonzero (or an FCB) on success, 0 (or nullptr) on failure with the
// reason in ix_errno (and ix_broken_code for code 6, ix_errname for code 15).
//
// File level (engine/file/): open, close, information, make, remove, record
// unlock. Record level (engine/tree/ over engine/records/): positioning,
// reading, writing, rewriting, deleting, record locks, the tree listing;
// segment names (engine/format/); the check of every key (engine/verify/).
//
// Layers: each folder includes only folders below it (cli; commands and
// convert; engine/file; engine/verify; engine/tree; engine/records;
// engine/format; engine/storage; platform and support). This header sits just
// above engine/storage and includes nothing else of the engine, so that the
// engine's rooms can include it for the operations they implement.
// scripts/check-layers.sh keeps the rule.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/storage/errors.h"
#include "engine/storage/fcb.h"

namespace tessel {

// --- file level ------------------------------------------------------------

// Starts the engine for a program that embeds it (the COBOL file handler)
// rather than through tessu's front end: a descriptor table of max_files
// entries (segment files open at once; the record lock table gets as many
// entries, at least 32), and segment-name variables only of segment names
// with an extension (CUST_TIX, CUST_DAT; never VICTIM for a file "victim").
// Counts only before the first open or make. Returns 1, or 0 with
// ix_errno 14.
int ix_init_embedded(int max_files);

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

// Holds the file still for a reader of its raw bytes: takes the header lock
// as every operation does (waiting while another process holds it),
// re-reads the changing part of the header and gives its update counter.
// While the hold lasts no other process starts or completes a change of any
// segment file, and every change completed before raised the counter.
// The hold ends with ix_release_hold; no record operation on the file may
// come in between. Returns 1, or 0 with ix_errno (the lock or read errors).
int ix_hold_header(FCB* fcb, std::uint32_t* update_counter);
void ix_release_hold(FCB* fcb);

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

// Releases every record lock of the file but the one on the record read
// last with a kept lock (none: every lock goes). For a file opened with
// OM_MULTILOCK that holds one record at a time: the lock moves to the
// record just locked only once it is had. Returns 1 or 0.
int unlock_other_records(FCB* fcb);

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

// While a BulkRefused callback runs: the refused record's bytes (room for the
// maximum record size) with its length in *length. Null at any other time.
const std::uint8_t* bulk_refused_record(int* length);

// --- verification of a whole file ------------------------------------------

// What verify_file found wrong. Faults of one key's tree (VerifyFinding.key
// >= 0, `at` the node) come first; the others concern the file as a whole
// (key -1).
enum VerifyFault : int {
    // the tree of a key; the walk of that tree stops at the first
    VF_NODE_UNREADABLE = 1,   // a node cannot be read (code: the broken code)
    VF_NODE_HEADER,           // no index node: kind byte or used count wrong
    VF_ENTRY,                 // an entry's size or pre count out of range (code 20, 21, 22)
    VF_NODE_TWICE,            // a node reached twice, or also on the free chain
    VF_NODE_OUTSIDE,          // a child pointer outside the claimed index space
    VF_ORDER,                 // entries not ascending within a node or leaf to leaf
    VF_KEY_FORM,              // a key string of the wrong length or key number
    VF_HIGH_KEY,              // the high key not last at the right edge, or leading somewhere
    VF_SEPARATOR,             // a node's last entry differs from its parent entry
    VF_LEVELS,                // leaves not all at the tree's height
    VF_HEIGHT,                // root and height disagree
    VF_NO_RECORD,             // a leaf entry without a record address
    // a key against the records (the walk of the tree and of the data ended)
    VF_ENTRIES,               // expected: live records, found: leaf entries
    VF_MISMATCH,              // same number, but (address, key string, uniq) pairs differ
    // the file
    VF_RECORD_COUNT,          // expected: the header's count, found: live records
    VF_DELETED_COUNT,         // expected: the header's count, found: deleted records
    VF_DELETED_CHAIN,         // at: the chain member; code: VC_*
    VF_FREE_CHAIN,            // at: the free node; code: VC_*
    VF_FREE_COUNT,            // expected: the header's count, found: nodes on the chain
    VF_NODE_COUNT,            // expected: the header's count, found: nodes in the trees
    VF_BYTE_COUNT,            // expected: the header's count, found: entry bytes in the trees
    VF_RECORD_UNREADABLE,     // at: the record; code: the broken code
    VF_RECORD_LENGTH,         // at: the record; stored or plain length out of its limits
    VF_DATA_BROKEN,           // at: where the walk of the records cannot go on; code: VC_*
    VF_APPEND,                // at: where the records end; the header's append position differs
    VF_SPACE,                 // a next-free position outside the written space (code SEG_*)
    VF_SEQUENCE,              // at: a record whose sequence number (found) is not below the counter (expected)
    VF_SIZE,                  // kind, at.segment: a segment file; expected: its recorded end, found: its size (-1: unknown)
    VF_NEW_SPACE,             // at: a byte that is not zero where new records go (past the last record)
    VF_DESCRIPTION,           // the key's description disagrees with its index and records;
                              // code: DF_* of engine/verify/description_check.h
                              // + kDescriptionSegment * the segment (DF_KEY_VALUES),
                              // expected: what the description says, found: what they show
};

constexpr int kDescriptionSegment = 16;   // VF_DESCRIPTION: code = fault + this * segment

// Details of the chain faults (VerifyFinding.code).
enum VerifyChainFault : int {
    VC_NOT_DELETED = 1,   // deleted chain: a live record
    VC_NOT_A_RECORD,      // deleted chain: no record of the data starts there
    VC_LOOP,              // a chain that comes back to itself
    VC_OUTSIDE,           // an address outside the file's space
    VC_NO_MARK,           // free chain: a node without the free mark
    VC_IN_USE,            // free chain: a node that a tree uses or the chain met before
    VC_HEADER,            // data: a record header that cannot be right
    VC_LINK,              // data: a node link that leads nowhere
    VC_NODE,              // data: the chain of data nodes meets an index node or itself
};

struct VerifyFinding {
    int key = -1;
    int fault = 0;
    int kind = SEG_DATA;         // where `at` lies: SEG_DATA or SEG_INDEX
    FileAddress at;
    long long expected = 0, found = 0;
    int code = 0;
};

struct VerifyReport {
    std::vector<VerifyFinding> findings;   // the first kVerifyFindings
    long more = 0;                         // findings beyond those
};

constexpr int kVerifyFindings = 30;

// Verifies a file as reading, writing and rebuilding rely on it: every
// key's tree node by node (or only key `key` when it is 0 or more), the
// (record address, key string, uniq) pairs of each tree against those built
// from the records in one walk of the data, the free-node and deleted-record
// chains, the header's counts and positions, what verify_writable tests and,
// in version 4, that the space where new records go holds nothing yet. For a file opened for input
// and held against writers (OM_DENY_WRITE or OM_EXCLUSIVE). Memory does not
// grow with the number of records, only with the length of the deleted
// chain (one address per member) and the size of the index (one bit per
// node). Returns 1 with the findings in `report`
// (none: the file is sound), or 0 with ix_errno: 2 (no FCB or report, a key
// the file does not have), 17 (not held against writers), 1 (a read
// failed), 14 (no memory), or the header errors.
//
// step (may be null: then nothing is counted) is called as the walks go on
// with the records verified so far, counted so that the whole run comes to
// the header's record count: every walk over the records (each tree walked,
// a leaf entry one step; the data, a live record one step) covers them
// once, and the steps of all walks are divided by the number of walks. It is
// called once per record so counted; verify_file itself writes nothing.
using VerifyStep = void (*)(void* context, std::uint64_t records);
int verify_file(FCB* fcb, int key, VerifyReport* report, VerifyStep step = nullptr, void* context = nullptr);

// The cheap part of verify_file, the tests an open for writing makes before
// it lets records be added: the size of every segment file against the end
// the header records for it (VF_SIZE), and the place of the next new record
// (VF_SPACE past the data end, VF_NEW_SPACE a byte after it that is not
// zero). For a file opened for input; reads the header and two bytes.
// Returns 1 with the findings in `report` (none: a writer may open the
// file), or 0 with ix_errno 2 (no FCB or report), 1 (a read failed) or the
// header errors.
int verify_writable(FCB* fcb, VerifyReport* report);

// The index nodes in use and on the free chain. The header keeps 16 bits of
// each count: when the claimed index space holds fewer than 65,536 nodes
// they are the header's; otherwise, in version 4, the free chain is walked
// and the nodes in use are those of the index segments not on it, and in
// versions 2 and 3 (whose data nodes share the space), or when those counts
// disagree with the header's 16 bits, every tree and the free chain are
// walked and counted (one read of each index node). *exact tells whether the counts
// are the true ones: it is false when the walk met damage (or a change by a
// writer), and the header's counts are given. Returns 1, or 0 with ix_errno
// 2 (no FCB), 1 (a read failed), 14 (no memory) or the header errors.
int count_index_nodes(FCB* fcb, std::uint64_t* in_use, std::uint64_t* free_nodes, bool* exact);

// Writes the listing of every index node into "t_tree" in the current
// directory. Returns 1, or 0 with ix_errno 1 (cannot create) or the header
// read errors.
int print_tree(FCB* fcb);

}  // namespace tessel
