// The tree listing: every index node of an open file, key by key, with the
// fields of each entry and its full key string.
#pragma once

#include <cstdio>

#include "engine/storage/fcb.h"

namespace tessel {

// Writes the listing of the file's trees to `out` (the header must be
// current: print_tree takes and releases the header lock first). Nodes that
// cannot be read are listed as such. Returns 1.
int write_tree_listing(std::FILE* out, FCB& fcb);

// print_tree into a listing the caller opened (and closes, checking its
// write errors): the header bracket, then the listing. Returns 1, or 0 with
// the header read errors.
int print_tree_to(FCB* fcb, std::FILE* out);

}  // namespace tessel
