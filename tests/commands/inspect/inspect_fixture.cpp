/*
 * Makes the indexed files that the inspection tests examine, mostly by calling the engine in the
 * test process. A file is made empty first and then reopened to take its records. The customer
 * example gets its files from the program's generator and only its records through the engine.
 */
#include "commands/inspect/inspect_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "harness/run_tessu.h"

#include "engine/format/engine_switches.h"
#include "engine/indexed_file.h"

namespace tessel::testing {

void make_file(const std::string& path, int version, const char* physical, const char* logical,
               const char* keys, const char* comment) {
    // ix_make takes the format version from this global. Its result is checked with EXPECT, not
    // ASSERT, so the reset to 4 runs even after a failed make.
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

namespace tessel::testing {

void make_example_customers(const std::string& dir, const std::vector<std::string>& records) {
    const std::filesystem::path examples =
        std::filesystem::path(__FILE__).parent_path() / ".." / ".." / ".." / "examples";
    for (const char* name : {"files.lst", "names.col"}) {
        std::filesystem::copy_file(examples / name, std::filesystem::path(dir) / name,
                                   std::filesystem::copy_options::overwrite_existing);
    }
    testing_support::RunOptions o;
    o.cwd = dir;
    auto r = testing_support::run_tessu({"-gen", "files.lst", "."}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    write_records(dir + "/CUSTOMER", records);
}

std::string customer(const std::string& number, const std::string& name) {
    // The length stays 120 while the texts fit: customer("42", "Ann") gives 42, six spaces, Ann
    // and 109 spaces. A number over 8 bytes is partly overwritten by the name.
    std::string r(120, ' ');
    r.replace(0, number.size(), number);
    r.replace(8, name.size(), name);
    return r;
}

}  // namespace tessel::testing
