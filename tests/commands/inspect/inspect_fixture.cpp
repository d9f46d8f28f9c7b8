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

namespace tessel::testing {

void write_records(const std::string& path, const std::vector<std::string>& records) {
    FCB* f = ix_open(path.c_str(), OM_IO);
    ASSERT_NE(f, nullptr) << path << " errno " << ix_errno;
    for (const std::string& r : records) {
        EXPECT_EQ(write_record(f, reinterpret_cast<const std::uint8_t*>(r.data()), static_cast<int>(r.size())), 1)
            << r << " errno " << ix_errno << " code " << ix_broken_code;
    }
    EXPECT_EQ(ix_close(f), 1) << ix_errno;
}

}  // namespace tessel::testing
