// Texts of the findings of the key description check.
#include "commands/description_texts.h"

#include "engine/verify/description_check.h"
#include "support/messages.h"

namespace tessel {

// The meaning of `found` follows `fault`: a flag for duplicates, a length in bytes, or an offset
// in the record. `described` is the matching value of the description, and `segment` counts from
// 0.
void report_description_finding(const char* name, int key, int fault, int described, int found, int segment) {
    switch (fault) {
    case DF_DUPLICATES:
        // Only `found` is tested: nonzero means the index holds duplicates, so the description
        // must have ruled them out. `described` is not read in this case.
        if (found != 0)
            msg_eprintf(1316, "%s: key %d allows no duplicates by its description; its index holds "
                              "entries of a key with duplicates\n", name, key);
        else
            msg_eprintf(1317, "%s: key %d allows duplicates by its description; its index holds "
                              "entries of a key without them\n", name, key);
        break;
    case DF_KEY_LENGTH:
        msg_eprintf(1318, "%s: key %d is %d bytes long by its description; its index holds keys of %d bytes\n",
                    name, key, described, found);
        break;
    // Any fault but the two above is reported as a wrong start. Segment 0 is worded as the start
    // of the key itself; segment 1 is printed as "segment 2".
    default:
        if (segment == 0)
            msg_eprintf(1319, "%s: key %d begins at byte %d of the record by its description; the values "
                              "in its index are the bytes at %d\n", name, key, described, found);
        else
            msg_eprintf(1320, "%s: key %d: its segment %d begins at byte %d of the record by its description; "
                              "the values in its index hold the bytes at %d\n", name, key, segment + 1, described,
                        found);
    }
}

// The text puts the sizes found before those described, in the order of the parameters.
void report_record_sizes(const char* name, int low, int high, int min_record, int max_record) {
    msg_eprintf(1315, "%s: the records are %d to %d bytes long; the description says %d to %d\n", name, low,
                high, min_record, max_record);
}

}  // namespace tessel
