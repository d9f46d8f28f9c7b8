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
    std::filesystem::create_directories(dir.path() / "path" / "sub");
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
        // COB_FILE_PATH goes before a relative name that a variable gave,
        // not before an absolute one.
        {{{"COB_FILE_PATH", dir.file("path")}, {"DD_custfile", dir.file("sub/f.dat")}},
         "sub/f.dat", "path/custlist"},
        {{{"COB_FILE_PATH", dir.file("path")}, {"DD_custfile", "g.dat"}}, "path/g.dat", "path/custlist"},
        {{{"COB_FILE_PATH", dir.file("path")}, {"custfile", "sub/h.dat"}}, "path/sub/h.dat",
         "path/custlist"},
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

// Names with '/': "$VAR" in any element is replaced by the value of DD_VAR,
// dd_VAR or VAR, keeping the '/' on both sides; a "$VAR" whose variable is
// not set is dropped with its '/'; COB_FILE_PATH goes before a result that
// is relative. Each name runs with tessel-cobc and plain cobc: GnuCOBOL's
// own files go to the same place, but for a "$VAR" after the first element,
// where GnuCOBOL 3.1.2 drops the '/' before the value.
TEST(CobolNames, DollarVariablesInAPathAndCobFilePath) {
    REQUIRE_COBOL();
    TempDir dir;
    std::string errors;
    const std::string tessel = compile_cobol(dir, "assign", &errors);
    ASSERT_NE(tessel, "") << errors;
    TempDir plain_dir;
    const std::string plain = compile_cobol(plain_dir, "assign", &errors, true);
    ASSERT_NE(plain, "") << errors;
    struct Case {
        std::string assign;
        std::map<std::string, std::string> env;
        std::string where;          // relative to the run's directory
        std::string plain_where;    // GnuCOBOL's, when it differs
    } cases[] = {
        {"$TOP/a.dat", {{"TOP", "out"}}, "out/a.dat", ""},
        {"$TOP/a.dat", {{"DD_TOP", "out"}, {"TOP", "elsewhere"}}, "out/a.dat", ""},
        {"$TOP/a.dat", {}, "a.dat", ""},
        {"top/a.dat", {{"top", "out"}}, "out/a.dat", ""},
        {"sub/$MID/b.dat", {{"MID", "mid"}}, "sub/mid/b.dat", "sub/midb.dat"},
        {"sub/$MID/b.dat", {}, "sub/b.dat", ""},
        {"$TOP/c.dat", {{"TOP", "out"}, {"COB_FILE_PATH", "fp"}}, "fp/out/c.dat", ""},
        {"d", {{"DD_d", "out/d.dat"}, {"COB_FILE_PATH", "fp"}}, "fp/out/d.dat", ""},
    };
    for (const Case& c : cases) {
        for (const bool with_plain : {false, true}) {
            const TempDir& where = with_plain ? plain_dir : dir;
            for (const char* d : {"out", "sub/mid", "fp/out"}) {
                std::filesystem::create_directories(where.path() / d);
            }
            const std::string expected = with_plain && !c.plain_where.empty() ? c.plain_where : c.where;
            auto r = run_cobol(where, with_plain ? plain : tessel, {c.assign}, c.env);
            const std::string trace = c.assign + (with_plain ? " (plain cobc)" : "") + "\n" + r.err;
            EXPECT_EQ(r.out,
                      "open output 00\nwrite 00\nclose 00\nopen input 00\nread 00 0001assigned\n")
                << trace;
            EXPECT_TRUE(std::filesystem::exists(where.path() / expected)) << trace << " at " << expected;
            if (!with_plain) {
                EXPECT_EQ(run_tessu({"-check", "-f", where.file(expected)}).status, 0) << trace;
            }
            std::filesystem::remove_all(where.path() / "out");
            std::filesystem::remove_all(where.path() / "sub");
            std::filesystem::remove_all(where.path() / "fp");
            for (const char* f : {"a.dat", "a.tix"}) std::filesystem::remove(where.path() / f);
        }
    }
}

// Variables that happen to be named after a file's upper-cased name never
// redirect it: with HOME, PATH and USER set, and VICTIM naming another
// file, ASSIGN "home", "path", "user" and "victim" make those files in the
// current directory, and the other file is untouched. A variable named
// after a segment with an extension (CUST_TIX) still places that segment.
TEST(CobolNames, VariablesNamedAfterAFileDoNotRedirectIt) {
    REQUIRE_COBOL();
    TempDir dir;
    std::string errors;
    const std::string tessel = compile_cobol(dir, "assign", &errors);
    ASSERT_NE(tessel, "") << errors;
    std::filesystem::create_directories(dir.path() / "home");
    std::filesystem::create_directories(dir.path() / "idx");
    testing_support::write_file(dir.file("other"), "keep me");
    std::map<std::string, std::string> env = {{"HOME", dir.file("home")},
                                              {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
                                              {"USER", "someone"},
                                              {"VICTIM", dir.file("other")},
                                              {"SOMEONE", dir.file("other")}};
    for (const char* name : {"home2", "path", "user", "victim", "someone"}) {
        std::map<std::string, std::string> e = env;
        if (std::string(name) == "home2") {
            e["HOME2"] = dir.file("other");
        }
        auto r = run_cobol(dir, tessel, {name}, e);
        EXPECT_EQ(r.out, "open output 00\nwrite 00\nclose 00\nopen input 00\nread 00 0001assigned\n")
            << name << "\n" << r.err;
        // (tessu itself, run by the administrator, takes every such
        // variable: the file is not checked with it here.)
        EXPECT_TRUE(std::filesystem::is_regular_file(dir.file(name))) << name;
        EXPECT_TRUE(std::filesystem::is_regular_file(dir.file(std::string(name) + ".tix"))) << name;
        EXPECT_EQ(read_file(dir.file("other")), "keep me") << name;
    }
    auto r = run_cobol(dir, tessel, {"cust.dat"}, {{"CUST_TIX", dir.file("idx/cust.tix")}});
    EXPECT_EQ(r.out, "open output 00\nwrite 00\nclose 00\nopen input 00\nread 00 0001assigned\n") << r.err;
    EXPECT_TRUE(std::filesystem::exists(dir.file("idx/cust.tix")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("cust.tix")));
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
