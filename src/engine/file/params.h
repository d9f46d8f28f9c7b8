// Parameter strings of file creation: physical parameters, logical
// parameters and key descriptions, and the two short descriptions of gen.
//
//   physical  "bpn,prealloc,extension,compression,scrambling"  (none: 1,1,1,0,0)
//   logical   "max,min,keys[,ignored]"                         (min 0 = max)
//   keys      per key "segments,dups" then per segment "size,offset", all
//             joined by commas: "1,0,10,0,2,1,8,10,4,20"
//
// ix_info gives the same three strings back for an existing file.
#pragma once

#include <string>

#include "engine/format/header.h"

namespace tessel {

// Decodes the three strings into a description of a file of `version`
// (which fixes the segment limit of a key: 16 in version 4, else 6).
// Fills d (blocks per node, preallocation, extension, compression,
// scrambling, record sizes, keys, maximum key length, record header size,
// duplicate key count). Returns 1, or 0 with ix_errno 2 for a string that
// breaks the rules or 17 for a description the version cannot hold.
int parse_make_params(int version, const char* physical, const char* logical,
                      const char* keys, FileDescription& d);

// The format version of a new file called `name`: the variable
// BASE_VERSION (base name without its extension, non-alphanumerics as '_',
// upper case) when it holds 2, 3 or 4, else `current`.
int version_for_file(const char* name, int current);

// The segment size of a new version-4 file from the configured value and the
// node size.
std::uint32_t new_segment_size(long configured, int node_size);

// Builds the physical, logical and key strings from the short description
// used by gen (see ix_make_short). Returns 1, or 0 with ix_errno 2.
int expand_short_description(const char* first, const char* description,
                             std::string& physical, std::string& logical,
                             std::string& keys, std::string& comment);

}  // namespace tessel
