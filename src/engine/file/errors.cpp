/*
 * Keeps the last error in globals; both helpers set the code and return 0 for callers to pass on.
 */
#include "engine/file/errors.h"

namespace tessel {

std::int16_t ix_errno = 0;
std::int16_t ix_broken_code = 0;
char ix_errname[101] = {};

int ix_broken(int code) {
    ix_errno = IX_BROKEN;
    ix_broken_code = static_cast<std::int16_t>(code);
    return 0;
}

int ix_fail(int code) {
    ix_errno = static_cast<std::int16_t>(code);
    return 0;
}

}  // namespace tessel
