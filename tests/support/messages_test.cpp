#include "support/messages.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "harness/temp_dir.h"
#include "support/catalog_writer.h"

using namespace tessel;
using testing_support::CatalogWriter;
using testing_support::TempDir;

namespace {

// Loads the catalog at path through the variable TEST_CATALOG; the default
// path is a file that does not exist unless a test says otherwise.
std::string load(const std::string& path, const std::string& default_path = "/nonexistent/default.msg") {
    setenv("TEST_CATALOG", path.c_str(), 1);
    testing::internal::CaptureStderr();
    load_messages(10, "TEST_CATALOG", default_path.c_str());
    return testing::internal::GetCapturedStderr();
}

}  // namespace

TEST(CatalogFormat, WriterProducesExactBytes) {
    std::string want("\x51\x54\x01\x6D\x01\x05"  // magic, version
                     "\0\0\0\0\0\0"              // entry 0, never read
                     "\0\0\0\x1E\0\x02"          // 1: offset 30, 2 strings
                     "\xFF\xFF\xFF\xFF\0\0"      // 2: missing
                     "\x01\x02\x03\x04\0\x07"    // 3: raw entry
                     "ab\0c\\n\0",
                     37);
    EXPECT_EQ(CatalogWriter().add(1, {"ab", "c\\n"}).entry(3, 0x01020304, 7).bytes(), want);
    EXPECT_EQ(testing_support::catalog_escape("a\n\t\"\x1b%"), "a\\n\\t\\\"\\033%");
}

TEST(CatalogLookup, WithoutCatalogDefaultsAndFallbacks) {
    load("/nonexistent/catalog.msg");
    const char* text = "*** Out of Memory! ***\n";
    EXPECT_EQ(msg(175, 0, text), text);  // the caller's own pointer
    EXPECT_STREQ(msg(175, 0, nullptr), "#175");
    EXPECT_STREQ(msg(0, 0, "x"), "x");
}

TEST(CatalogLookup, TableOfCases) {
    TempDir dir;
    std::string path = dir.file("cat.msg");
    std::string long_string(2000, 'L');
    CatalogWriter()
        .add(1, {"A\\n\\\\"})                       // escapes: \n, a kept backslash pair
        .add(2, {"x\\033y"})                         // octal escape -> byte 27
        .add(3, {"\\t\\\"q\\"})                       // tab, quote, final backslash
        .add(4, {"first", "second"})
        .add(5, {"only"}, 0)                           // count 0: no bound on the index
        .add(6, {"cut\\0"})                            // \0 cut short at the end
        .add(7, {"cut\\01"})
        .add(8, {"\\q\\%"})                            // other pairs unchanged
        .add(9, {long_string})                         // longer than a result buffer
        .add(11, {"a\\\\nb\\\\\\t"})                      // kept pairs; the n is no escape
        .entry(10, 0x7FFFFFF0, 1)                      // offset past the end of the file
        .entry(175, 0xFFFFFFFF, 0)                     // marked missing
        .add(177, {})                                  // count 0, no strings: tail follows
        .tail("no zero byte")
        .write(path);
    // 177's offset points at the tail, which ends without its zero byte.
    ASSERT_EQ(load(path), "");

    struct Case {
        int number, index;
        const char* fallback;
        std::string want;
    } cases[] = {
        {1, 0, "d", "A\n\\\\"},
        {2, 0, "d", std::string("x\x1by")},
        {3, 0, "d", "\t\"q\\"},
        {4, 0, "d", "first"},
        {4, 1, "d", "second"},
        {4, 2, "d", "d"},                    // index past the count
        {4, 2, nullptr, "#4,2"},
        {5, 0, "d", "only"},
        {5, 1, "d", "cut\\0"},              // the next string in the file
        {6, 0, "d", "cut\\0"},
        {7, 0, "d", "cut\\01"},
        {8, 0, "d", "\\q\\%"},
        {9, 0, "d", std::string(1023, 'L')},
        {11, 0, "d", "a\\\\nb\\\\\t"},
        {10, 0, "d", "d"},
        {175, 0, "*** Out of Memory! ***\n", "\"Message #175 missing\""},
        {3, 0, "d", "\t\"q\\"},
        {0, 0, "d", "\"Message %s missing\""},
        {-3, 0, "d", "\"Message #-3 missing\""},
        {177, 0, "d", "no zero byte"},
        {100000, 0, "d", "d"},               // entry past the end of the file
        {100000, 0, nullptr, "#100000"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(std::string(msg(c.number, c.index, c.fallback)), c.want)
            << "message " << c.number << "," << c.index;
    }
}

TEST(CatalogLookup, EleventhResultOverwritesTheFirst) {
    TempDir dir;
    CatalogWriter w;
    for (int n = 1; n <= 11; ++n) w.add(n, {"text " + std::to_string(n)});
    w.write(dir.file("cat.msg"));
    load(dir.file("cat.msg"));
    const char* first = msg(1, 0, "d");
    const char* results[11] = {first};
    for (int n = 2; n <= 10; ++n) results[n - 1] = msg(n, 0, "d");
    EXPECT_STREQ(first, "text 1");  // ten results held at once
    results[10] = msg(11, 0, "d");
    EXPECT_EQ(results[10], first);
    EXPECT_STREQ(first, "text 11");
}

TEST(CatalogLoad, RejectedFilesAreReportedOnceAndDefaultsUsed) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* message;
    } cases[] = {
        {"short", std::string("\x51\x54\x01", 3), "Corrupted message file '%s'\n"},
        {"empty", "", "Corrupted message file '%s'\n"},
        {"magic", CatalogWriter().magic(0x5154016E).add(1, {"x"}).bytes(),
         "Incorrect format for message file '%s'\n"},
        {"version", CatalogWriter().version(0x0104).add(1, {"x"}).bytes(),
         "Incorrect version for message file '%s'\n"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        std::string path = dir.file("cat.msg");
        testing_support::write_file(path, c.bytes);
        char want[512];
        std::snprintf(want, sizeof want, c.message, path.c_str());
        EXPECT_EQ(load(path), want) << c.name;
        EXPECT_STREQ(msg(1, 0, "default"), "default") << c.name;
    }
}

TEST(CatalogLoad, MissingFileFallsBackToTheDefaultPath) {
    TempDir dir;
    std::string default_path = dir.file("default.msg");
    // Neither file: silence, defaults.
    EXPECT_EQ(load(dir.file("none.msg"), default_path), "");
    EXPECT_STREQ(msg(1, 0, "default"), "default");
    // The named file is missing, the default exists: the default is used.
    CatalogWriter().add(1, {"from default"}).write(default_path);
    EXPECT_EQ(load(dir.file("none.msg"), default_path), "");
    EXPECT_STREQ(msg(1, 0, "d"), "from default");
    // The variable unset: the default path.
    close_messages();
    unsetenv("TEST_CATALOG");
    load_messages(10, "TEST_CATALOG", default_path.c_str());
    EXPECT_STREQ(msg(1, 0, "d"), "from default");
}

TEST(MessageFormat, PositionalPlaceholders) {
    struct Case {
        const char* text;
        std::string want;
    } cases[] = {
        {"%2 before %1", "b before a"},
        {"%1%2%3%4%5%6", "abcdef"},
        {"100%% of %1", "100% of a"},
        {"%s %d %n %7 %0 %", "%s %d %n %7 %0 %"},  // only %1..%6 and %% are special
        {"", ""},
    };
    for (const Case& c : cases) {
        char out[kMsgTextSize];
        msg_format(out, sizeof out, c.text, "a", "b", "c", "d", "e", "f");
        EXPECT_EQ(std::string(out), c.want) << c.text;
    }
}

TEST(MessageFormat, ResultIsCutToTheBuffer) {
    std::string big(3000, 'x');
    char out[kMsgTextSize];
    msg_format(out, sizeof out, "%1%1", big.c_str());
    EXPECT_EQ(std::string(out), std::string(1023, 'x'));
    char small[4];
    msg_format(small, sizeof small, "%1", "abcdef");
    EXPECT_STREQ(small, "abc");
}

TEST(MessagePrint, FallbackShapeAndPlainTexts) {
    struct Case {
        const char* text;
        const char* a1;
        const char* want;
    } cases[] = {
        {"#175", "", "Message #175\n"},
        {"#4,2", "", "Message #4\n"},
        {"'%1' value\n", "-k", "'-k' value\n"},
        {"#x", "", "#x"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        msg_eprint(c.text, c.a1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.want) << c.text;
    }
}

// A catalog is outside input: its texts become printf formats only when their
// conversions are those of the built-in default.
TEST(MessagePrintf, CatalogFormatUsedOnlyWhenConversionsMatch) {
    struct Case {
        const char* stored;
        const char* want;  // printed with default "%s: File broken (code %d)\n", "f", 89
    } cases[] = {
        {"%s: kaputt (%d)\\n", "f: kaputt (89)\n"},
        {"%-10s|%5d\\n", "f         |   89\n"},            // flags and widths may differ
        {"%s only\\n", "f only\n"},                         // a leading part of the arguments
        {"no conversions\\n", "no conversions\n"},
        {"%s%s%s%n", "f: File broken (code 89)\n"},        // more, and %n
        {"%d: %s\\n", "f: File broken (code 89)\n"},       // other types
        {"%s: %ld\\n", "f: File broken (code 89)\n"},      // other length
        {"%2$d %1$s\\n", "f: File broken (code 89)\n"},    // positional
        {"%s: %99999d\\n", "f: File broken (code 89)\n"},  // absurd width
        {"%s: %*d\\n", "f: File broken (code 89)\n"},      // a '*' takes an argument
        {"%s: %", "f: File broken (code 89)\n"},           // cut short
    };
    for (const Case& c : cases) {
        TempDir dir;
        CatalogWriter().add(291, {c.stored}).write(dir.file("cat.msg"));
        load(dir.file("cat.msg"));
        testing::internal::CaptureStderr();
        msg_eprintf(291, "%s: File broken (code %d)\n", "f", 89);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.want) << c.stored;
    }
}

TEST(ErrnoText, SymbolicErrorsAndCatalogTexts) {
    struct Case {
        int code;
        const char* want;
    } cases[] = {
        {ENOENT, "No such file or directory"}, {E2BIG, "Argument list too long"},
        {ENOEXEC, "Exec format error"},        {EBADF, "Bad file number"},
        {ENOMEM, "Not enough memory"},         {EACCES, "Permission denied"},
        {EEXIST, "File exists"},               {EXDEV, "Cross-device link"},
        {EINVAL, "Invalid argument"},          {EMFILE, "Too many open files"},
        {ENOSPC, "No space left on device"},   {EDOM, "Math argument"},
        {ERANGE, "Result too large"},          {EDEADLK, "Resource deadlock would occur"},
        {EPIPE, "Broken pipe"},   // no text in the catalog: the system's own
        {0, "Unknown error"},
    };
    for (const Case& c : cases) EXPECT_STREQ(errno_text(c.code), c.want) << c.code;
    errno = EEXIST;
    EXPECT_STREQ(errno_text(-1), "File exists");

    TempDir dir;
    CatalogWriter().add(705, {"Datei fehlt"}).write(dir.file("cat.msg"));
    load(dir.file("cat.msg"));
    errno = ENOENT;
    testing::internal::CaptureStderr();
    print_errno("x.dat");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "x.dat: Datei fehlt\n");
}
