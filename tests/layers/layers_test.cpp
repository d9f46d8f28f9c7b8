// Each folder under src/ includes only its own layer and the layers below it;
// scripts/check-layers.sh checks that, and these tests run it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "harness/run_tessu.h"
#include "harness/temp_dir.h"

using testing_support::run_program;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// The script takes the tree to check as its argument, so the same rules run on the real sources
// and on the small trees made below.
const std::string kScript = std::string(TESSU_SOURCE_DIR) + "/scripts/check-layers.sh";

}  // namespace

// A clean tree must give status 0 and no output at all; a violation shows up in the failure
// message as the text the script printed.
TEST(Layers, SourceTreeIncludesOnlyDownward) {
    auto r = run_program({"/bin/bash", kScript, std::string(TESSU_SOURCE_DIR) + "/src"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

// One file with one include in an otherwise empty tree: allowed or reported.
TEST(Layers, UpwardIncludesAreReported) {
    struct Case {
        const char* file;
        const char* include;
        bool allowed;
    } cases[] = {
        {"engine/storage/phys.cpp", "engine/file/fcb.h", false},
        {"engine/storage/cache.cpp", "cli/config.h", false},
        {"engine/storage/bio.cpp", "engine/indexed_file.h", false},
        {"engine/tree/node.h", "engine/file/params.h", false},
        {"engine/indexed_file.h", "engine/format/header.h", false},
        // The engine's rooms, top down: file, verify, tree, records, format.
        {"engine/verify/verify_file.cpp", "engine/file/params.h", false},
        {"engine/tree/node.cpp", "engine/verify/verify.h", false},
        {"engine/records/record_io.cpp", "engine/tree/node.h", false},
        {"engine/format/header_bracket.cpp", "engine/records/record_store.h", false},
        {"engine/format/header_bracket.cpp", "engine/tree/node.h", false},
        {"engine/file/open.cpp", "engine/verify/verify.h", true},
        {"engine/verify/verify_data.cpp", "engine/tree/node.h", true},
        {"engine/tree/positioning.cpp", "engine/records/record_store.h", true},
        {"engine/records/record_store.h", "engine/format/engine.h", true},
        {"commands/inspect/info.cpp", "cli/entry.h", false},
        {"support/util.cpp", "engine/storage/errors.h", false},
        {"tools/x.cpp", "support/util.h", false},   // a folder in no layer
        {"engine/file/open.cpp", "engine/format/header_bracket.h", true},
        {"engine/format/segments.cpp", "engine/indexed_file.h", true},
        {"engine/indexed_file.h", "engine/storage/fcb.h", true},
        {"convert/convert.cpp", "commands/transfer/work_files.h", true},
        {"engine/tree/node.cpp", "node.h", true},   // the file's own folder
        {"engine/storage/phys.cpp", "platform/os_file.h", true},
        // The COBOL file handler sits on the engine's public operations
        // alone, and nothing includes it.
        {"cobol/records.cpp", "engine/indexed_file.h", true},
        {"cobol/records.cpp", "cobol/open_file.h", true},
        {"cobol/records.cpp", "open_file.h", true},
        {"cobol/records.cpp", "support/util.h", true},
        {"cobol/records.cpp", "engine/format/header_bracket.h", false},
        {"cobol/records.cpp", "engine/storage/lock.h", false},
        {"cobol/records.cpp", "commands/commands.h", false},
        {"cobol/records.cpp", "cli/config.h", false},
        {"cli/entry.cpp", "cobol/open_file.h", false},
        {"engine/file/open.cpp", "cobol/description.h", false},
        // The SQLite module stands where the file handler does, with the
        // record layouts besides; neither includes the other.
        {"sql/tessel_sqlite.cpp", "engine/indexed_file.h", true},
        {"sql/tessel_sqlite.cpp", "engine/storage/fcb.h", true},
        {"sql/tessel_sqlite.cpp", "layout/copybook.h", true},
        {"sql/tessel_sqlite.cpp", "sql/columns.h", true},
        {"sql/tessel_sqlite.cpp", "engine/tree/node.h", false},
        {"sql/tessel_sqlite.cpp", "commands/commands.h", false},
        {"sql/tessel_sqlite.cpp", "cobol/open_file.h", false},
        {"cobol/records.cpp", "sql/columns.h", false},
        {"cobol/records.cpp", "layout/copybook.h", false},
        {"commands/frontend.cpp", "sql/columns.h", false},
        // Record layouts stand on support alone; the commands use them.
        {"commands/transfer/unload.cpp", "layout/record_text.h", true},
        {"layout/record_text.cpp", "layout/field_codec.h", true},
        {"layout/copybook.cpp", "support/util.h", true},
        {"layout/copybook.cpp", "engine/storage/fcb.h", false},
        {"layout/copybook.cpp", "commands/commands.h", false},
    };
    for (const Case& c : cases) {
        TempDir dir;
        std::filesystem::path file = dir.path() / c.file;
        std::filesystem::create_directories(file.parent_path());
        write_file(file.string(), std::string("#pragma once\n\n#include <cstdint>\n#include \"") +
                                      c.include + "\"\n");
        auto r = run_program({"/bin/bash", kScript, dir.path().string()});
        std::string what = std::string(c.file) + " -> " + c.include;
        if (c.allowed) {
            EXPECT_EQ(r.status, 0) << what;
            EXPECT_EQ(r.out, "") << what;
        } else {
            EXPECT_EQ(r.status, 1) << what;
            EXPECT_NE(r.out.find(c.file), std::string::npos) << what << ": " << r.out;
        }
    }
}
