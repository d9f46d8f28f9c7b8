// Verification of a whole file (verify_file): the shared state of its walks.
//
// A sound file keeps these invariants, which the walks check:
//   (1) each key's tree: every node read once, an index node whose entries
//       are well formed, ascend by (key string, uniq) within the node and
//       from leaf to leaf, hold key strings of the key's length and number;
//       the last entry of a node that is not the rightmost of its level
//       equals its parent entry; the rightmost node of a level ends with
//       the high key, whose leaf entry points nowhere; all leaves lie at the
//       tree's height;
//   (2) each key's leaf entries name exactly the live records, each with
//       the key string its bytes give and, for a key with duplicates, its
//       sequence number as uniq;
//   (3) no node is in two trees, twice in one, or in a tree and on the free
//       chain; in versions 2 and 3 no data node is an index or free node;
//   (4) the free chain holds free nodes only and as many as the header
//       counts; the trees hold the nodes and entry bytes the header counts;
//   (5) the records run from the first record position to the append
//       position; the header counts the live and the deleted ones; every
//       member of the deleted chain is a deleted record;
//   (6) no live record's sequence number has been handed out yet when a key
//       allows duplicates.
//
// The pairs of (2) are summed as two 64-bit hashes per pair with seeds drawn
// afresh per run, so that neither walk keeps a list of what it saw: equal
// counts and sums mean equal sets of pairs.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/indexed_file.h"
#include "engine/storage/fcb.h"

namespace tessel {

// A sum of (record address, key string, uniq) pairs.
struct PairTally {
    std::uint64_t seed_a = 0, seed_b = 0;
    std::uint64_t count = 0, sum_a = 0, sum_b = 0;

    // key: key string [L, bytes 1..L], or null for the address and uniq only.
    void add(FileAddress at, const std::uint8_t* key, std::uint32_t uniq);
    bool same(const PairTally& o) const { return count == o.count && sum_a == o.sum_a && sum_b == o.sum_b; }
};

// One bit per node of the index space (version 4: per index segment) or of
// the whole file (versions 2 and 3, where data nodes take bits too).
class NodeMap {
public:
    void reset(const FCB& f);
    // Whether `at` names a node of the claimed space: aligned, past the
    // header area, below the next-free position.
    bool inside(FileAddress at) const;
    // Marks the node; false when it was marked already.
    bool mark(FileAddress at);

private:
    int version_ = 4;
    std::uint32_t node_size_ = 512;
    std::uint32_t first_ = 512;          // versions 2, 3: first node past the header area
    FileAddress next_free_;
    std::vector<std::vector<std::uint64_t>> bits_;   // per segment
    std::vector<std::uint32_t> limit_;               // per segment: end of the claimed nodes
};

struct VerifyRun {
    VerifyRun(FCB& file, int only, VerifyReport& out) : f(file), only_key(only), report(out) {}

    FCB& f;
    int only_key;              // -1: every key
    VerifyReport& report;
    NodeMap nodes;
    // Per key: the pairs of its tree and of the records; for a key whose
    // bytes reach past the minimum record size also the pairs without key
    // strings, compared instead when a record ends before the key does.
    std::vector<PairTally> tree, data, tree_weak, data_weak;
    std::vector<bool> tree_whole;     // the key's tree was walked without a fault
    std::vector<bool> reaches_past;   // the key ends past the minimum record size
    std::vector<bool> short_record;   // a record ended before the key did
    std::uint64_t tree_nodes = 0, tree_bytes = 0;
    std::uint64_t free_nodes = 0;     // nodes on the free chain, as far as it was walked
    bool data_whole = false;          // the records were walked to their end without a fault
    std::uint64_t live = 0, deleted = 0;
    std::vector<FileAddress> deleted_chain;   // sorted after the chain walk
    std::vector<bool> chain_met;              // per deleted_chain entry: met by the data walk
    // The progress hook of verify_file (null: none), the walks over every
    // record and the steps taken in them.
    VerifyStep step = nullptr;
    void* step_context = nullptr;
    std::uint64_t walks = 1, steps = 0;

    bool wants(int key) const { return only_key < 0 || only_key == key; }
    // One leaf entry or live record more, for the progress hook.
    void stepped() {
        if (step != nullptr && ++steps % walks == 0) step(step_context, steps / walks);
    }
    // Records a finding (the first kVerifyFindings; the others are counted).
    void find(int fault, int key, int kind, FileAddress at, long long expected = 0, long long found = 0,
              int code = 0);
};

// The walks. Each returns false only when it cannot go on for a reason that
// is not the file's damage (ix_errno 1 or 14); damage becomes findings.
bool walk_trees(VerifyRun& run);
bool walk_free_chain(VerifyRun& run);
bool walk_deleted_chain(VerifyRun& run);
bool walk_records(VerifyRun& run);

}  // namespace tessel
