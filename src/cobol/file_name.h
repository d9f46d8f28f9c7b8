// The name of the file behind a program's ASSIGN name, mapped as GnuCOBOL
// maps the names of its own files (the handler receives the name raw).
#pragma once

#include <string>

namespace tessel::cobol {

// name: the ASSIGN name with trailing blanks removed.
//   1. A name without '/' that names a set environment variable DD_<name>,
//      dd_<name> or <name> (tried in this order; a leading '$' is dropped
//      first) is replaced by that variable's value.
//   2. A name with '/' whose first element is "$VAR" (or names a set DD_,
//      dd_ or plain variable) has that element replaced by the value.
//   3. When COB_FILE_PATH is set and not empty, it and a '/' go before a
//      name that is still relative and was not mapped by a variable.
std::string map_file_name(const std::string& name);

}  // namespace tessel::cobol
