#include "commands/inspect/inspect_fixture.h"

#include <gtest/gtest.h>

#include "engine/file/engine_switches.h"
#include "engine/indexed_file.h"

namespace tessel::testing {

void make_file(const std::string& path, int version, const char* physical, const char* logical,
               const char* keys, const char* comment) {
    ix_version = static_cast<std::int16_t>(version);
    EXPECT_EQ(ix_make(path.c_str(), comment, physical, logical, keys, nullptr), 1)
        << path << " errno " << ix_errno;
    ix_version = 4;
}

}  // namespace tessel::testing
