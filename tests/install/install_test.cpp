// cmake --install puts the program and its manual page under the prefix,
// and the installed program runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "harness/run_tessu.h"
#include "harness/temp_dir.h"

using testing_support::read_file;
using testing_support::run_program;
using testing_support::TempDir;

TEST(Install, ProgramAndManualPageUnderThePrefix) {
    TempDir prefix;
    auto install = run_program({TESSU_CMAKE, "--install", TESSU_BUILD_DIR, "--prefix", prefix.path().string()});
    // The checks below read what this step put under the prefix, so a failed install ends the test
    // here and shows both output streams.
    ASSERT_EQ(install.status, 0) << install.out << install.err;

    auto version = run_program({prefix.file("bin/tessu"), "-version"});
    EXPECT_EQ(version.out, "QUORVANE file utility version 3.2.0\n");
    EXPECT_EQ(version.err, "");
    EXPECT_EQ(version.status, 0);
    // The page is compared byte for byte with the source, so an install step that compressed or
    // rewrote it would fail here.
    EXPECT_EQ(read_file(prefix.file("share/man/man1/tessu.1")),
              read_file(std::string(TESSU_SOURCE_DIR) + "/man/tessu.1"));
}

// The COBOL wrapper, the handler library and its manual page are installed
// too, and the installed wrapper links the installed handler.
TEST(Install, CobolWrapperHandlerAndItsPage) {
    if (std::string(TESSEL_COBC).empty()) GTEST_SKIP() << "the COBOL file handler was not built here";
    TempDir prefix;
    auto install = run_program({TESSU_CMAKE, "--install", TESSU_BUILD_DIR, "--prefix", prefix.path().string()});
    ASSERT_EQ(install.status, 0) << install.out << install.err;
    EXPECT_EQ(read_file(prefix.file("share/man/man1/tessel-cobc.1")),
              read_file(std::string(TESSU_SOURCE_DIR) + "/man/tessel-cobc.1"));
    const std::string wrapper = read_file(prefix.file("bin/tessel-cobc"));
    // The wrapper is read as text. This cobc option routes the compiled program's file operations
    // to the handler named TESSELFH.
    EXPECT_NE(wrapper.find("-fcallfh=TESSELFH"), std::string::npos);
    // A path into the build tree would still work on this machine and hide a broken install, so
    // its absence is checked directly.
    EXPECT_EQ(wrapper.find(TESSU_BUILD_DIR), std::string::npos) << "the installed wrapper names the build tree";

    TempDir work;
    testing_support::RunOptions o;
    o.cwd = work.path().string();
    // Compiling COBOL also runs a C compiler, so the limit is raised from the default 60 seconds;
    // the same options serve the runs below.
    o.timeout_seconds = 240;
    auto compiled = run_program({prefix.file("bin/tessel-cobc"), "-x", "-free", "-o", work.file("names"),
                                 std::string(TESSU_SOURCE_DIR) + "/tests/cobol/programs/names.cob"},
                                o);
    ASSERT_EQ(compiled.status, 0) << compiled.out << compiled.err;
    auto ran = run_program({work.file("names")}, o);
    // 00 is COBOL's file status for success, here for two opens and a write.
    EXPECT_EQ(ran.out, "open indexed 00\nwrite 00\nopen line sequential 00\n") << ran.err;
    auto ldd = run_program({"/usr/bin/ldd", work.file("names")}, o);
    // ldd prints the path each shared library resolves to. Finding the prefix there shows that the
    // program loads a library from this install.
    EXPECT_NE(ldd.out.find(prefix.path().string()), std::string::npos) << ldd.out;
}

// The SQLite module and its manual page are installed too, and the
// installed module loads into the sqlite3 shell.
TEST(Install, SqliteModuleAndItsPage) {
    if (std::string(TESSEL_SQLITE_MODULE).empty()) GTEST_SKIP() << "the SQLite module was not built here";
    if (!std::filesystem::exists("/usr/bin/sqlite3")) GTEST_SKIP() << "no sqlite3 shell (install sqlite3)";
    TempDir prefix;
    auto install = run_program({TESSU_CMAKE, "--install", TESSU_BUILD_DIR, "--prefix", prefix.path().string()});
    ASSERT_EQ(install.status, 0) << install.out << install.err;
    EXPECT_EQ(read_file(prefix.file("share/man/man1/tessel-sqlite.1")),
              read_file(std::string(TESSU_SOURCE_DIR) + "/man/tessel-sqlite.1"));
    std::string module;
    // The library directory differs between systems (lib, lib64 or a subdirectory), so the module
    // is searched for by file name in the whole prefix.
    for (const auto& e : std::filesystem::recursive_directory_iterator(prefix.path())) {
        if (e.path().filename() == "libtessel_sqlite.so") module = e.path().string();
    }
    ASSERT_NE(module, "");
    testing_support::RunOptions o;
    o.input = ".load " + module + "\nCREATE VIRTUAL TABLE t USING tessel('NOFILE');\n";
    auto shell = run_program({"/usr/bin/sqlite3", "-bail"}, o);
    EXPECT_EQ(shell.err, "Runtime error near line 2: NOFILE: No such file\n");
}
