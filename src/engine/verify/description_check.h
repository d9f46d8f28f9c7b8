// The check of a file's key descriptions against what its index and its
// records show.
//
// A key description (offset and size of each segment, the duplicates flag)
// is nowhere else in the file, and one damaged byte of it gives a file that
// opens, reads and can be rebuilt, with the wrong key. What the description
// says is compared with the first leaf of each key's tree:
//   (1) the leaf entries decode in the entry format the duplicates flag
//       gives (versions 3 and 4: with or without a uniq number); when they
//       decode only in the other one, the flag is wrong;
//   (2) a key without duplicates holds no value twice;
//   (3) the key strings of the leaf have the key's length, and their values
//       are the bytes that the described segments take from the records
//       the entries name (through the collating table): a segment whose
//       bytes the values do not hold is wrong when another place of the
//       records holds them for every entry compared;
//   (4) the records that key 0 names are of sizes the description allows:
//       more than half of them with another plain length in their headers
//       (a file without compression) shows a wrong record size.
// A tree that decodes in neither format, or whose records cannot be read,
// shows nothing: only a tree whose entries all decode and name readable
// records, and that contradicts the description, makes a finding. A
// damaged index gives findings of its own (verify_file); a wrong
// description gives the same faults in every entry at once, so at most a
// quarter of the entries compared may agree with it.
#pragma once

#include <vector>

#include "engine/storage/fcb.h"

namespace tessel {

enum DescriptionFault : int {
    DF_DUPLICATES = 1,   // found 1: the index holds duplicates (or uniq numbers); 0: it has none
    DF_KEY_LENGTH,       // found: the length of the key strings in the index
    DF_KEY_VALUES,       // a segment's bytes in the key values are not the records' bytes
                         // at its offset (described); found: the offset where they are
    DF_RECORD_SIZE,      // the records the index names are of a size the description does
                         // not allow (a plain length in their headers); found: that size
};

struct DescriptionFinding {
    int key = 0;
    int fault = 0;
    int described = 0;   // what the description says (flag, length, offset of segment 0)
    int found = 0;
    int segment = 0;     // DF_KEY_VALUES: the segment
};

// Compares each key's description with its tree (version 2: the one tree)
// and the records it names. Needs the index (not a data-only open). Returns
// 1 with the findings in `out` (empty: nothing contradicts the
// description), 0 when the check could not run for a reason that is no
// damage (ix_errno 1 or 14).
int check_description(FCB* fcb, std::vector<DescriptionFinding>& out);

}  // namespace tessel
