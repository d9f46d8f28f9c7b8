/*
 * Replaces the name, or the part before its first slash, by an environment variable's value, and
 * turns to COB_FILE_PATH only when no variable matched.
 */
#include "cobol/file_name.h"

#include <cstdlib>

namespace tessel::cobol {

namespace {

// The value of DD_<name>, dd_<name> or <name>, or nullptr.
const char* variable_for(const std::string& name) {
    if (name.empty()) return nullptr;
    for (const char* prefix : {"DD_", "dd_", ""}) {
        const std::string var = prefix + name;
        const char* v = std::getenv(var.c_str());
        // A variable set to nothing counts as not set, and the next prefix is tried.
        if (v != nullptr && *v != '\0') return v;
    }
    return nullptr;
}

}  // namespace

std::string map_file_name(const std::string& name) {
    std::string result = name;
    bool mapped = false;
    const std::size_t slash = name.find('/');
    if (slash == std::string::npos) {
        const std::string bare = !name.empty() && name[0] == '$' ? name.substr(1) : name;
        if (const char* v = variable_for(bare)) {
            result = v;
            mapped = true;
        }
    } else if (slash > 0) {
        // With DATA set to /srv and no DD_DATA or dd_DATA, $DATA/cust.dat becomes /srv/cust.dat. A
        // name that starts with a slash does not get here and stays as it is.
        const std::string first = name.substr(0, slash);
        const std::string bare = first[0] == '$' ? first.substr(1) : first;
        if (const char* v = variable_for(bare)) {
            result = std::string(v) + name.substr(slash);
            mapped = true;
        }
    }
    if (!mapped && !result.empty() && result[0] != '/') {
        const char* path = std::getenv("COB_FILE_PATH");
        if (path != nullptr && *path != '\0') result = std::string(path) + "/" + result;
    }
    return result;
}

}  // namespace tessel::cobol
