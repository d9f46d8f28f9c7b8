// Building the index trees of an empty file bottom-up from sorted keys.
//
// While a build is active (bulk_begin, engine/indexed_file.h), write_record
// stores each record as usual and hands its key entries to the build instead
// of inserting them. The entries are gathered in a bounded arena, sorted and
// written as sorted runs to an unlinked file in the run directory; bulk_finish
// merges the runs (in several passes when there are many), fills leaves left
// to right and builds each level above from the last keys of the level below.
//
// Run entry (host byte order; the run files live only in this process):
//   OFFSET  SIZE  DESCRIPTION
//      0      1   L, the key string length (1 to 251)
//      1      L   key string bytes 1..L (key number, then the key value)
//    1+L      4   uniq number (the record's sequence number for keys that
//                 allow duplicates, else 0)
//    5+L      4   record offset
//    9+L      2   record segment
//
// Room on the device: before a record is taken, the room its place in the
// data and the trees of every record taken so far can need is reserved, so
// that a full device (or the file-size limit) refuses that record with
// nothing changed and the trees of the records taken can always be built. A
// run that cannot be written keeps its batch in memory and ends the taking
// of records; the trees are then built from the runs written and the
// batches held.
//
// Node fill: a node is closed when the next entry would take its used bytes
// beyond kBulkFillPercent of its room, so that later inserts find space
// without splitting every node at once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/storage/fcb.h"

namespace tessel {

constexpr int kBulkFillPercent = 90;

// Bytes of collected entries held in memory before a sorted run is written
// (8 MiB; their sort items take at most half as much again). Tests lower it
// to make many runs from few records.
extern std::size_t bulk_arena_bytes;

// Threads that sort the entries of a run (and write them), each taking one
// key at a time: 0 (the default) takes two where the machine has two
// processors or more, else one. The trees come out the same either way.
extern int bulk_sort_threads;

// Called by write_record inside its header bracket, after the size checks,
// when fcb.bulk is set: stores the record, collects its key entries and
// writes the header. Returns as write_record (never the notice 101).
int bulk_write_record(FCB& fcb, const std::uint8_t* record, int size);

// Frees the build of a file that is closed without bulk_finish (its run
// files go with it; the raised user count stays in the header).
void bulk_discard(FCB& fcb);

}  // namespace tessel
