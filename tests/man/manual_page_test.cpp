// The manual page man/tessu.1: groff finds nothing to warn about in it, and
// its SYNOPSIS is exactly the usage text the program prints.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "harness/run_tessu.h"
#include "harness/temp_dir.h"

using testing_support::read_file;
using testing_support::run_program;
using testing_support::run_tessu;
using testing_support::RunOptions;

namespace {

const std::string kManual = std::string(TESSU_SOURCE_DIR) + "/man/tessu.1";

// The text lines between ".SH SYNOPSIS" and the next section, as the reader
// sees them: requests dropped, font changes removed, "\-" read as "-".
std::string synopsis_text(const std::string& page) {
    std::istringstream in(page);
    std::string line, text;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line.rfind(".SH", 0) == 0) {
            if (inside) break;
            inside = line == ".SH SYNOPSIS";
            continue;
        }
        if (!inside || line.rfind(".", 0) == 0) continue;
        std::string plain;
        for (std::size_t i = 0; i < line.size(); ++i) {
            if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '-') {
                plain += '-';
                ++i;
            } else if (line[i] == '\\' && i + 2 < line.size() && line[i + 1] == 'f') {
                i += 2;   // \fB, \fR, \fI: one-letter font names only
            } else {
                plain += line[i];
            }
        }
        text += plain + "\n";
    }
    return text;
}

}  // namespace

TEST(ManualPage, GroffReportsNoWarnings) {
    RunOptions options;
    options.env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}};
    auto r = run_program({"/usr/bin/env", "groff", "-man", "-ww", "-z", kManual}, options);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

TEST(ManualPage, SqlitePageHasNoGroffWarnings) {
    RunOptions options;
    options.env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}};
    auto r = run_program({"/usr/bin/env", "groff", "-man", "-ww", "-z",
                          std::string(TESSU_SOURCE_DIR) + "/man/tessel-sqlite.1"},
                         options);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

TEST(ManualPage, SynopsisIsTheUsageText) {
    auto usage = run_tessu({});
    ASSERT_EQ(usage.status, 255);
    ASSERT_NE(usage.err, "");
    EXPECT_EQ(synopsis_text(read_file(kManual)), usage.err);
}
