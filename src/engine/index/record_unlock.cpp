// unlock_records: the public operation that drops every record lock of a
// file, inside a header bracket.
#include "engine/storage/errors.h"
#include "engine/index/header_bracket.h"
#include "engine/index/record_store.h"

namespace tessel {

int unlock_records(FCB* fcb) {
    ix_errno = 0;
    if (fcb == nullptr) return ix_fail(IX_BADPARAM);
    if (!lock_header(fcb, HDR_NEXT)) return 0;
    release_all_record_locks(*fcb);
    release_header();
    return 1;
}

}  // namespace tessel
