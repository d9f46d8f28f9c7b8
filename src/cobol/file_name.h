// The name of the file behind a program's ASSIGN name, mapped as GnuCOBOL
// maps the names of its own files (the handler receives the name raw).
#pragma once

#include <string>

namespace tessel::cobol {

// name: the ASSIGN name with trailing blanks removed.
//   1. A name without '/' that names a set environment variable DD_<name>,
//      dd_<name> or <name> (tried in this order; a leading '$' is dropped
//      first) is replaced by that variable's value.
//   2. In a name with '/', the first element is replaced so when it names
//      such a variable (with or without '$'), and a later "$VAR" element
//      too; a "$VAR" element whose variable is not set is dropped with the
//      '/' after it (one that ends the name stays). The '/' before and
//      after a replaced element stay.
//   3. When COB_FILE_PATH is set and not empty, it and a '/' go before a
//      name that is still relative, whether a variable gave it or not.
std::string map_file_name(const std::string& name);

}  // namespace tessel::cobol
