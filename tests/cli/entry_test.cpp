/*
 * Checks the command line tool from two sides. Most tests pass argument lists to run_tessu and
 * compare the returned output, error text and status exactly; the others call the command
 * selector, the out-of-memory exit, the signal handler and the configuration reader directly. The
 * direct tests share process-wide variables, so they set the state they need before acting.
 * Statements that end the process run inside EXPECT_EXIT, whose child process dies in place of the
 * test program.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "cli/config.h"
#include "cli/entry.h"
#include "commands/commands.h"
#include "commands/frontend.h"
#include "engine/format/engine_switches.h"
#include "harness/run_tessu.h"
#include "harness/temp_dir.h"
#include "support/catalog_writer.h"
#include "support/messages.h"

using namespace tessel;
using testing_support::CatalogWriter;
using testing_support::run_tessu;
using testing_support::RunOptions;
using testing_support::TempDir;

namespace {

// Compared as a whole, so a changed option letter or column must be changed here too. The usage
// errors test below holds its own copies of single lines, with one space after the command word
// instead of the padding, and they need the same edit.
const std::string kUsage =
    "tessu -info    [-gjkptx] [-c copybook] [files]\n"
    "      -check   [-afhj] [-k key] [-c copybook] [files]\n"
    "      -zero    [-j] [files]\n"
    "      -rebuild [-acdjlorst234] [-bfgkm #] [-w file] [+ce] [files]\n"
    "      -gen     [-234j] filelist directory\n"
    "      -size    [-j] [files]\n"
    "      -extract [-x] file\n"
    "      -load    [-(b|d|t)jlnrv] [-w file] [-c copybook] source-file dest-file\n"
    "      -unload  [-(b|t)jv] [-c copybook] source-file dest-file\n"
    "      -backup  [-o] [-s kb] source-file dest-file\n"
    "      -convert [-acdjo234] [-f #] [+c] [files]\n"
    "      -tree    file\n"
    "      -version\n";

}  // namespace

TEST(CommandWord, BadWordsGiveUsageAnd255) {
    // The empty list passes no word at all, while {""} passes one empty word; both must end in the
    // usage text.
    const std::vector<std::vector<std::string>> cases = {{}, {"-"}, {"info"}, {"-x"}, {"-9"}, {""}, {"--"}};
    for (const auto& args : cases) {
        auto r = run_tessu(args);
        // The case without arguments has no args[0] to name in a failure message.
        EXPECT_EQ(r.err, kUsage) << (args.empty() ? "(none)" : args[0]);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 255) << (args.empty() ? "(none)" : args[0]);
    }
}

// The words every program answers print on standard output with status 0.
TEST(CommandWord, HelpAndVersionWordsAnswerOnStandardOutput) {
    for (const char* word : {"--help", "-h", "-help"}) {
        auto r = run_tessu({word});
        EXPECT_EQ(r.out, kUsage) << word;
        EXPECT_EQ(r.err, "") << word;
        EXPECT_EQ(r.status, 0) << word;
    }
    auto v = run_tessu({"--version"});
    EXPECT_EQ(v.out, "QUORVANE file utility version 3.2.0\n");
    EXPECT_EQ(v.err, "");
    EXPECT_EQ(v.status, 0);
    // Other long words are no commands.
    EXPECT_EQ(run_tessu({"--info"}).err, kUsage);
}

// A usage error of a command names the error, then gives the command's own
// usage line (not the whole text), status 255.
TEST(CommandWord, UsageErrorsNameTheErrorAndTheCommandsLine) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"-unload", "-z", "a", "b"}, "tessu: -unload: unknown option -z\nusage: tessu -unload [-(b|t)jv] [-c copybook] source-file dest-file\n"},
        {{"-u", "-bt", "a", "b"}, "tessu: -unload: -b and -t cannot be used together\nusage: tessu -unload [-(b|t)jv] [-c copybook] source-file dest-file\n"},
        {{"-load", "a"}, "tessu: -load needs a source and a destination\nusage: tessu -load [-(b|d|t)jlnrv] [-w file] [-c copybook] source-file dest-file\n"},
        {{"-load", "a", "b", "c"}, "tessu: -load: too many file names\nusage: tessu -load [-(b|d|t)jlnrv] [-w file] [-c copybook] source-file dest-file\n"},
        {{"-info", "-q"}, "tessu: -info: unknown option -q\nusage: tessu -info [-gjkptx] [-c copybook] [files]\n"},
        {{"-check", "-Q"}, "tessu: -check: unknown option -Q\nusage: tessu -check [-afhj] [-k key] [-c copybook] [files]\n"},
        {{"-extract"}, "tessu: -extract needs a file name\nusage: tessu -extract [-x] file\n"},
        {{"-tree", "a", "b"}, "tessu: -tree: too many file names\nusage: tessu -tree file\n"},
        {{"-gen", "list"}, "tessu: -gen needs a list file and a directory\nusage: tessu -gen [-234j] filelist directory\n"},
        {{"-rebuild", "+z", "f"}, "tessu: -rebuild: unknown option +z\nusage: tessu -rebuild [-acdjlorst234] [-bfgkm #] [-w file] [+ce] [files]\n"},
        {{"-rebuild", "-s"}, "Missing value for '-s' option\n"},
        {{"-convert", "-x"}, "tessu: -convert: unknown option -x\nusage: tessu -convert [-acdjo234] [-f #] [+c] [files]\n"},
        {{"-size", "-k"}, "tessu: -size: unknown option -k\nusage: tessu -size [-j] [files]\n"},
        {{"-zero", "-k"}, "tessu: -zero: unknown option -k\nusage: tessu -zero [-j] [files]\n"},
    };
    TempDir dir;
    RunOptions o;
    // The cases use relative names such as a, b and f, so a temporary working directory keeps them
    // from meeting real files.
    o.cwd = dir.path().string();
    for (const Case& c : cases) {
        auto r = run_tessu(c.args, o);
        // The remainder keeps the index in range: for {"-extract"} it is 1 % 1 = 0, so the only
        // word is printed twice, and with two or more words it is 1.
        EXPECT_EQ(r.err, c.err) << c.args[0] << " " << c.args[1 % c.args.size()];
        EXPECT_EQ(r.out, "") << c.args[0];
        EXPECT_EQ(r.status, 255) << c.args[0];
    }
}

// Letter case does not matter, and the rest of the word is not checked: "-INFORM" still selects
// cmd_info. Only after a 'c' does the third character count: "-CONVERT" has an 'O' there and gives
// cmd_convert, while "-cx" and the bare "-c" give cmd_check. Without the leading '-' nothing is
// selected.
TEST(CommandWord, SecondCharacterSelectsAndThirdSplitsCheckFromConvert) {
    struct Case {
        const char* word;
        Command want;
    } cases[] = {
        {"-c", cmd_check},      {"-CHECK", cmd_check},    {"-cx", cmd_check},
        {"-co", cmd_convert},   {"-CONVERT", cmd_convert}, {"-cO", cmd_convert},
        {"-e", cmd_extract},    {"-gen", cmd_gen},         {"-i", cmd_info},
        {"-INFORM", cmd_info},  {"-l", cmd_load},          {"-rebuild", cmd_rebuild},
        {"-s", cmd_size},       {"-tree", cmd_tree},       {"-Unload", cmd_unload},
        {"-v", run_version},    {"-zero", cmd_zero},       {"-x", nullptr},
        {"-", nullptr},         {"i", nullptr},            {"", nullptr},
    };
    for (const Case& c : cases) EXPECT_EQ(select_command(c.word), c.want) << c.word;
}

TEST(Version, PrintsVersionLineAndIgnoresFurtherWords) {
    for (const char* word : {"-version", "-V", "-vx"}) {
        auto r = run_tessu({word, "extra", "words"});
        EXPECT_EQ(r.out, "QUORVANE file utility version 3.2.0\n") << word;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
}

TEST(Catalog, TextsOfTheRunComeFromTheCatalog) {
    TempDir dir;
    // The doubled backslash stores the two characters '\' and 'n', which msg decodes to a line end
    // when it looks the text up.
    CatalogWriter()
        .add(335, {"Aufruf: tessu -info\\n"})
        .add(345, {"      -baum\\n"})
        .add(346, {"Version %s\\n"})
        .write(dir.file("cat.msg"));
    RunOptions opts;
    opts.env["Q_MESSAGE"] = dir.file("cat.msg");
    auto v = run_tessu({"-version"}, opts);
    EXPECT_EQ(v.out, "Version 3.2.0\n");
    EXPECT_EQ(v.status, 0);
    auto u = run_tessu({"-q"}, opts);
    EXPECT_EQ(u.err.substr(0, 20), "Aufruf: tessu -info\n");
    // Number 340 lies in the gap between the added entries. It has to read as an entry marked
    // missing, because msg returns the default text when an entry is absent altogether.
    EXPECT_NE(u.err.find("\"Message #340 missing\""), std::string::npos);
    // The last 27 characters are the 12 of the catalog's "-baum" line and the 15 of the "-version"
    // line, each counted with its indent and line end. The catalog written here has no text for
    // the latter.
    EXPECT_EQ(u.err.substr(u.err.size() - 27), "      -baum\n      -version\n");
    EXPECT_EQ(u.status, 255);
}

// A catalog text that would make printf read or write arguments that are not
// there is never used as a format.
TEST(Catalog, HostileVersionFormatFallsBackToTheDefault) {
    // In msg_fmt, a text with %n is refused by conversion_signature itself. "%d%d %s" parses, but
    // its signature "i;i;s;" is no leading part of "s;", the signature of a format taking one
    // string.
    for (const char* stored : {"%s%s%s%n", "%d%d %s", "%n"}) {
        TempDir dir;
        CatalogWriter().add(346, {stored}).write(dir.file("cat.msg"));
        RunOptions opts;
        opts.env["Q_MESSAGE"] = dir.file("cat.msg");
        auto r = run_tessu({"-version"}, opts);
        EXPECT_EQ(r.out, "QUORVANE file utility version 3.2.0\n") << stored;
        EXPECT_EQ(r.status, 0) << stored;
    }
}

TEST(Catalog, RejectedCatalogIsReportedOnceAtStart) {
    TempDir dir;
    // load_messages closes a file with a wrong magic and does not go on to the default path, so
    // the run has no catalog and the stored "x" never appears.
    CatalogWriter().magic(0x12345678).add(346, {"x"}).write(dir.file("bad.msg"));
    RunOptions opts;
    opts.env["Q_MESSAGE"] = dir.file("bad.msg");
    auto r = run_tessu({"-version"}, opts);
    EXPECT_EQ(r.err, "Incorrect format for message file '" + dir.file("bad.msg") + "'\n");
    EXPECT_EQ(r.out, "QUORVANE file utility version 3.2.0\n");
    EXPECT_EQ(r.status, 0);
}

TEST(Finish, OutOfMemoryTextAndStatus) {
    // Has to come before load_messages below: once that catalog is open, number 175 is marked
    // missing and the built-in text is no longer used.
    EXPECT_EXIT(out_of_memory(), testing::ExitedWithCode(255), "^\\*\\*\\* Out of Memory! \\*\\*\\*\n$");
    TempDir dir;
    CatalogWriter().entry(175, 0xFFFFFFFF, 0).write(dir.file("cat.msg"));
    setenv("TEST_CATALOG", dir.file("cat.msg").c_str(), 1);
    // The default path does not exist, so only the file named by TEST_CATALOG can supply the
    // catalog.
    load_messages(10, "TEST_CATALOG", "/nonexistent/default.msg");
    // The missing-message text replaces the whole default, its line end included, so the pattern
    // ends right after the quote.
    EXPECT_EXIT(out_of_memory(), testing::ExitedWithCode(255), "^\"Message #175 missing\"$");
}

TEST(Interrupt, AbortsAtOnceWhenNotCaught) {
    // interrupt_state is not set in this test, so its value on entry must be one that does not ask
    // for catching.
    install_interrupt_handler();
    EXPECT_EXIT(std::raise(SIGINT), testing::ExitedWithCode(1), "^\n\\*\\*\\* Aborted \\*\\*\\*\n$");
}

TEST(Interrupt, CaughtInterruptsAreLeftForTheCommand) {
    install_interrupt_handler();
    // Zero asks the handler to record the signal and return instead of ending the process. raise
    // comes back only after the handler has run, so the state can be checked on the next line.
    interrupt_state = 0;
    std::raise(SIGINT);
    EXPECT_EQ(interrupt_state, 1);
    std::raise(SIGINT);  // the handler stays installed
    EXPECT_EQ(interrupt_state, 1);
    // Back to zero, as a command would do to wait for another interrupt; the handler must then
    // record again without being reinstalled.
    interrupt_state = 0;
    std::raise(SIGINT);
    EXPECT_EQ(interrupt_state, 1);
}

// SIGHUP and SIGTERM end the program by the signal, as without a handler,
// unless a command that writes in place catches them; then they are left
// for it with the signal's number.
TEST(Interrupt, TerminationIsCaughtOnlyByACommandThatAsks) {
    install_interrupt_handler();
    // The child must die by the signal itself, not exit with a status as for SIGINT, so that its
    // parent sees the real cause.
    EXPECT_EXIT(std::raise(SIGTERM), testing::KilledBySignal(SIGTERM), "^$");
    // Catching interrupts does not extend to termination: with interrupt_state 0 but
    // termination_caught not yet set, SIGHUP still kills.
    interrupt_state = 0;
    EXPECT_EXIT(std::raise(SIGHUP), testing::KilledBySignal(SIGHUP), "^$");
    // Now both conditions hold, so SIGTERM is only recorded and can be raised in the test process
    // itself.
    termination_caught = 1;
    std::raise(SIGTERM);
    EXPECT_EQ(interrupt_state, 1);
    EXPECT_EQ(interrupt_signal, SIGTERM);
    // interrupt_state is already 1 here, yet interrupt_signal still changes: it holds the latest
    // signal, not the first.
    std::raise(SIGINT);
    EXPECT_EQ(interrupt_signal, SIGINT);
    // termination_caught alone is not enough; with interrupt_state at -1 the signal kills again.
    interrupt_state = -1;
    EXPECT_EXIT(std::raise(SIGTERM), testing::KilledBySignal(SIGTERM), "^$");
    termination_caught = 0;
}

// Leading digits count and the rest is dropped: "74240x" gives 74240, "7 files" gives 7 and "abc"
// gives 0. Results are held to limits: buffers "-5" rises to -1 and "1000" drops to 254, while
// files "-3" rises to 0. The bound must apply before any narrowing: "65556" cut to 16 bits would
// be 20, but 32767 is expected.
TEST(Configuration, VariablesParsedAndBounded) {
    struct Case {
        const char* buffers;    // nullptr = not set
        const char* seg_size;
        const char* max_files;
        int want_buffers, want_seg_size, want_max_files;
    } cases[] = {
        {nullptr, nullptr, nullptr, -1, 2147482623, 128},
        {"1000", "100000", "20", 254, 100000, 20},
        {"254", "74240x", "0", 254, 74240, 0},
        {"0", "99999999999", "99999", 0, 2147483647, 32767},
        {"abc", "", "7 files", 0, 0, 7},
        {"-5", "-1", "-3", -1, -1, 0},
        {"65535", "3000000000", "65556", 254, 2147483647, 32767},
    };
    for (const Case& c : cases) {
        auto set = [](const char* name, const char* value) {
            // Unset and empty differ: an unset T_SEG_SIZE is expected to leave the default, an
            // empty one to give 0.
            if (value) setenv(name, value, 1); else unsetenv(name);
        };
        set("T_BUFFERS", c.buffers);
        set("T_SEG_SIZE", c.seg_size);
        set("MAX_FILES", c.max_files);
        // Reset for each case, so that a value left by the case before cannot pass for this one's
        // result.
        config_buffers = -1;
        config_max_files = kDefaultMaxFiles;
        ix_seg_size = kDefaultSegSize;
        read_configuration();
        std::string name = std::string(c.buffers ? c.buffers : "-") + "/" + (c.max_files ? c.max_files : "-");
        EXPECT_EQ(config_buffers, c.want_buffers) << name;
        EXPECT_EQ(ix_seg_size, c.want_seg_size) << name;
        EXPECT_EQ(config_max_files, c.want_max_files) << name;
    }
}
