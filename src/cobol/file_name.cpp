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
    std::string result;
    if (name.find('/') == std::string::npos) {
        const std::string bare = !name.empty() && name[0] == '$' ? name.substr(1) : name;
        const char* v = variable_for(bare);
        result = v != nullptr ? v : name;
    } else {
        // Element by element: the first is mapped with or without '$', a
        // later one only with it; a "$VAR" whose variable is not set goes
        // with the '/' after it.
        std::size_t at = 0;
        bool first = true;
        while (at <= name.size()) {
            std::size_t end = name.find('/', at);
            const bool last = end == std::string::npos;
            if (last) end = name.size();
            const std::string element = name.substr(at, end - at);
            const bool dollar = element.size() > 1 && element[0] == '$';
            const char* v = dollar || (first && !element.empty())
                                ? variable_for(dollar ? element.substr(1) : element)
                                : nullptr;
            if (v != nullptr) {
                result += v;
                if (!last) result += '/';
            } else if (!dollar || last) {
                result += element;
                if (!last) result += '/';
            }
            first = false;
            at = end + 1;
        }
    }
    if (!result.empty() && result[0] != '/') {
        const char* path = std::getenv("COB_FILE_PATH");
        if (path != nullptr && *path != '\0') result = std::string(path) + "/" + result;
    }
    return result;
}

}  // namespace tessel::cobol
