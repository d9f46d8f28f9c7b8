// A hold of the header lock for a reader of the file's raw bytes (backup).
#include "engine/format/header_bracket.h"
#include "engine/indexed_file.h"
#include "engine/storage/errors.h"

namespace tessel {

int ix_hold_header(FCB* fcb, std::uint32_t* update_counter) {
    ix_errno = 0;
    if (fcb == nullptr) return ix_fail(IX_BADPARAM);
    if (!lock_header(fcb, HDR_NEXT)) return 0;
    if (update_counter != nullptr) *update_counter = fcb->hdr.update_counter;
    return 1;
}

void ix_release_hold(FCB* fcb) {
    if (fcb != nullptr && fcb->header_held) release_header();
}

}  // namespace tessel
