// The file behind an ASSIGN name: DD_name, dd_name or name in the
// environment, COB_FILE_PATH before a relative name, as GnuCOBOL maps the
// names of its own files; files of other organizations go to libcob.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cobol/cobol_harness.h"

using testing_support::compile_cobol;
using testing_support::read_file;
using testing_support::run_cobol;
using testing_support::run_tessu;
using testing_support::TempDir;

TEST(CobolNames, AssignNamesAreMappedAsGnuCobolMapsThem) {
    REQUIRE_COBOL();
    TempDir dir;
    std::string errors;
    const std::string names = compile_cobol(dir, "names", &errors);
    ASSERT_NE(names, "") << errors;
    std::filesystem::create_directories(dir.path() / "sub");
    std::filesystem::create_directories(dir.path() / "path");
    const std::string expected =
        "open indexed 00\nwrite 00\nopen line sequential 00\n";
    struct Case {
        std::map<std::string, std::string> env;
        std::string indexed;    // where the indexed file must be
        std::string listing;    // where the line sequential file must be
    } cases[] = {
        {{}, "custfile", "custlist"},
        {{{"DD_custfile", dir.file("sub/a.dat")}}, "sub/a.dat", "custlist"},
        {{{"dd_custfile", dir.file("sub/b.dat")}}, "sub/b.dat", "custlist"},
        {{{"custfile", dir.file("sub/c.dat")}}, "sub/c.dat", "custlist"},
        {{{"DD_custfile", dir.file("sub/d.dat")}, {"custfile", dir.file("sub/e.dat")}},
         "sub/d.dat", "custlist"},
        {{{"COB_FILE_PATH", dir.file("path")}}, "path/custfile", "path/custlist"},
        // A name mapped by a variable gets no COB_FILE_PATH.
        {{{"COB_FILE_PATH", dir.file("path")}, {"DD_custfile", dir.file("sub/f.dat")}},
         "sub/f.dat", "path/custlist"},
    };
    for (const Case& c : cases) {
        auto r = run_cobol(dir, names, {}, c.env);
        EXPECT_EQ(r.out, expected) << c.indexed << r.err;
        const std::string indexed = dir.file(c.indexed);
        EXPECT_TRUE(std::filesystem::exists(indexed)) << c.indexed;
        EXPECT_EQ(run_tessu({"-check", "-f", indexed}).status, 0) << c.indexed;
        EXPECT_EQ(read_file(dir.file(c.listing)), "text\n") << c.listing;
        std::filesystem::remove(indexed);
        std::filesystem::remove(dir.file(c.listing));
    }
}

// OPEN OUTPUT makes a version-4 file unless <NAME>_VERSION says otherwise.
TEST(CobolNames, TheVersionVariableOfTheFileIsHonoured) {
    REQUIRE_COBOL();
    TempDir dir;
    std::string errors;
    const std::string names = compile_cobol(dir, "names", &errors);
    ASSERT_NE(names, "") << errors;
    for (const char* version : {"", "3", "2"}) {
        std::map<std::string, std::string> env;
        if (*version != '\0') env["CUSTFILE_VERSION"] = version;
        auto r = run_cobol(dir, names, {}, env);
        EXPECT_EQ(r.out, "open indexed 00\nwrite 00\nopen line sequential 00\n") << r.err;
        auto info = run_tessu({"-info", dir.file("custfile")});
        const std::string expected = std::string("[tessel version ") + (*version ? version : "4") + "]";
        EXPECT_NE(info.out.find(expected), std::string::npos) << info.out;
    }
}
