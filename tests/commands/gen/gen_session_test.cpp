// The gen command's interactive session, driven through standard input.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "harness/run_tessu.h"
#include "harness/temp_dir.h"

using testing_support::read_file;
using testing_support::run_tessu;
using testing_support::RunOptions;
using testing_support::TempDir;

namespace {

// Bare names in the answers, such as CUST, resolve inside the temporary directory because it is
// the working directory of the run. The default empty input suits list mode, which asks nothing.
RunOptions in_dir(const TempDir& dir, const std::string& input = "") {
    RunOptions options;
    options.cwd = dir.path().string();
    options.input = input;
    return options;
}

// Every answer gets its own newline, so "" becomes an empty line that accepts a default, while an
// empty vector gives no input at all. The end-of-input test depends on that difference.
std::string lines(const std::vector<std::string>& answers) {
    std::string s;
    for (const auto& a : answers) s += a + "\n";
    return s;
}

// An empty option is left out of the arguments instead of being passed as an empty string. With
// "-2" the command line becomes -gen -2.
testing_support::RunResult session(const TempDir& dir, const std::vector<std::string>& answers,
                                   const std::string& option = "") {
    std::vector<std::string> args = {"-gen"};
    if (!option.empty()) args.push_back(option);
    return run_tessu(args, in_dir(dir, lines(answers)));
}

// Standard output from the file name to the maximum record size when no question is repeated. The
// yes/no question about encryption is answered between the compression factor and the maximum
// size, but it goes to standard error and so leaves no trace here.
const char* const kFullPrompts =
    "\nEnter filename: "
    "Enter the blocking factor [1]: "
    "Enter the # of blocks to pre-allocate [1]: "
    "Enter the # of blocks for extension [0]: "
    "Enter the compression factor (0-100) [0]: "
    "Enter the maximum record size (1-32767): ";

}  // namespace

TEST(GenSession, FullDialogueMakesTheFileAndItsReplayableLine) {
    TempDir dir;
    auto r = session(dir, {
                              "y", "cust.lst",
                              // a first file, abandoned with q at a number question
                              "A", "q", "n", "q", "y", "y",
                              // CUST with every default, one 10-byte key at offset 0
                              "CUST", "", "", "", "", "", "100", "", "",
                              "0", "17", "1", "10", "0", "", "",
                              "n",
                          });
    EXPECT_EQ(r.status, 0);
    // The blocking factor prompt appears twice for file A because the first q was taken back with
    // n; the second was confirmed. The segment prompt appears three times because 0 and 17 lie
    // outside 1-16 and are asked again without a message.
    EXPECT_EQ(r.out,
              std::string("Enter session filename: ") +
                  "\nEnter filename: Enter the blocking factor [1]: Enter the blocking factor [1]: " +
                  kFullPrompts +
                  "Enter the minimum record size (1-100) [100]: "
                  "Enter the # of keys [1]: "
                  "\n-- Primary key --\n"
                  "Enter number of segments (1-16): Enter number of segments (1-16): "
                  "Enter number of segments (1-16): "
                  "Enter segment size: Enter segment offset: "
                  "Enter translation table filename: "
                  "Enter file comment (30 char max): ");
    // Yes/no questions go to standard error, so both streams must be compared to cover the whole
    // dialogue.
    EXPECT_EQ(r.err,
              "Save this session [Y]? Really quit? Really quit? \nGenerate another file? "
              "Enable record encryption [N]? \nGenerate another file? ");
    EXPECT_FALSE(std::filesystem::exists(dir.file("A")));
    // The groups are 1,1,0,0,0 for blocking, pre-allocation, extension, compression and
    // encryption; 100,100,1 for maximum size, minimum size and keys; 1,0,10,0 for one segment, no
    // duplicates, size 10, offset 0. The last two semicolons enclose an empty table name and
    // precede an empty comment.
    EXPECT_EQ(read_file(dir.file("cust.lst")), "CUST,1,1,0,0,0;100,100,1;1,0,10,0;;\n");

    // List mode replays the saved line into the same bytes.
    std::filesystem::create_directories(dir.path() / "again");
    // The last argument is the directory that receives the file. No input is supplied, so the
    // replay has to get everything from the saved line.
    auto replay = run_tessu({"-gen", "cust.lst", "again"}, in_dir(dir));
    EXPECT_EQ(replay.out, "CUST\n");
    EXPECT_EQ(replay.err, "");
    // Without this check, two empty reads would compare equal below and prove nothing.
    ASSERT_FALSE(read_file(dir.file("CUST")).empty());
    EXPECT_EQ(read_file(dir.file("again/CUST")), read_file(dir.file("CUST")));
    EXPECT_EQ(read_file(dir.file("again/CUST.tix")), read_file(dir.file("CUST.tix")));
}

TEST(GenSession, SessionLinesAppendAndCarryTableAndComment) {
    TempDir dir;
    testing_support::write_file(dir.file("old.lst"), "# earlier\n");
    testing_support::write_file(dir.file("digits.txt"), "0-9");
    // The empty first answer accepts Y, and just the first word of the session file name counts.
    // The q is given at the encryption question; after n the same question takes y without
    // printing its prompt again.
    auto r = session(dir, {
                              "", "old.lst  ignored",
                              // q at a yes/no question, not confirmed: answer again
                              "ORD", "2", "4", "3", "150", "q", "n", "y",
                              "200", "300", "2",
                              "1", "8", "0",
                              "2", "y", "4", "8", "2", "20",
                              "digits.txt trailing", "orders; by customer",
                              "n",
                          });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err,
              "Save this session [Y]? Enable record encryption [N]? Really quit? "
              "Duplicates allowed [N]? \nGenerate another file? ");
    // The new line follows the old content. Out-of-range numbers are pulled to the limit instead
    // of being asked again: compression 150 is stored as 100, and minimum size 300 as 200, the
    // maximum. The second key reads 2,1,4,8,2,20: two segments, duplicates allowed, 4 bytes at 8
    // and 2 bytes at 20. The table name loses its second word, but the comment keeps its blanks
    // and semicolon.
    EXPECT_EQ(read_file(dir.file("old.lst")),
              "# earlier\n"
              "ORD,2,4,3,100,1;200,200,2;1,0,8,0,2,1,4,8,2,20;digits.txt;orders; by customer\n");
    std::string data = read_file(dir.file("ORD"));
    // The reads below reach byte 586, and substr throws if its start lies past the end.
    ASSERT_GE(data.size(), 1024u);
    EXPECT_EQ(data.substr(68, 4), std::string("\0\0\x02\0", 4));  // table block at 512
    // The character '0' is 48, so this reads ten bytes from 512 + 16 + 48 = 576. The range 0-9 in
    // digits.txt gives the digits the values 0 to 9. The explicit length keeps the leading zero
    // byte from ending the string.
    EXPECT_EQ(data.substr(512 + 16 + '0', 10), std::string("\0\x01\x02\x03\x04\x05\x06\x07\x08\x09", 10));
}

TEST(GenSession, AbandonedAndRejectedFilesWriteNoLine) {
    TempDir dir;
    testing_support::write_file(dir.file("TEXT"), "not mine to replace\n");
    // The y after each failed file answers the question about another one. An unusable name or a
    // maximum of 0 ends that file at once, so no further answers are supplied for it; a wrong key
    // is noticed after the whole dialogue.
    auto r = session(dir, {
                              "y", "s.lst",
                              "", "y",                          // empty name
                              " X", "y",                        // name begins with a blank
                              "ZERO", "", "", "", "", "", "0", "y",  // maximum 0
                              "BAD", "", "", "", "", "", "100", "50", "",
                              "1", "10", "45", "", "", "y",     // key ends past the minimum
                              "BAD", "", "", "", "", "", "100", "", "", "1", "10", "0", "", "", "y",
                              "TEXT", "y",                      // not an indexed file
                              "BAD", "n",                       // now it exists
                          });
    EXPECT_EQ(r.status, 0);
    // The first BAD has a minimum size of 50, but its key covers 10 bytes from offset 45 and would
    // end at 55.
    EXPECT_NE(r.err.find("BAD: Invalid function parameter\n"), std::string::npos);
    const std::string exists = "BAD: File already exists\n";
    ASSERT_GE(r.out.size(), exists.size());
    // This message goes to standard output and must be the last thing there, which shows that no
    // number question followed the existing name.
    EXPECT_EQ(r.out.substr(r.out.size() - exists.size()), exists);
    EXPECT_NE(r.err.find("TEXT: Incorrect file type\n"
                         "TEXT: exists but does not open as an indexed file; left unchanged\n"),
              std::string::npos);
    EXPECT_EQ(read_file(dir.file("TEXT")), "not mine to replace\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("ZERO")));
    // Of the three tries at BAD, the second alone succeeds. Its minimum is the default, 100, so
    // the rejected 50 must not appear.
    EXPECT_EQ(read_file(dir.file("s.lst")), "BAD,1,1,0,0,0;100,100,1;1,0,10,0;;\n");
}

TEST(GenSession, VersionTwoDialogue) {
    TempDir dir;
    auto r = session(dir,
                     {"y", "v2.lst", "CUST", "", "", "0", "100", "", "0", "10", "0", "", "", "", "n"},
                     "-2");
    EXPECT_EQ(r.status, 0);
    // This dialogue has one record size and one size and offset per key, with no extension,
    // minimum size or segment questions. The record size and key size prompts repeat because 0 is
    // refused for both.
    EXPECT_EQ(r.out,
              "Enter session filename: \nEnter filename: "
              "Enter the blocking factor [1]: Enter the # of blocks to pre-allocate [1]: "
              "Enter the record size: Enter the record size: Enter the # of keys [1]: "
              "-- Primary key --\n"
              "Enter key size: Enter key size: Enter key offset: "
              "Enter file comment (30 char max): ");
    EXPECT_EQ(r.err,
              "Save this session [Y]? Enable record compression [N]? "
              "Enable record encryption [N]? \nGenerate another file? ");
    EXPECT_EQ(read_file(dir.file("v2.lst")), "CUST,1,1,100,1,10,0,N,N,N\n");
    std::string data = read_file(dir.file("CUST"));
    ASSERT_GE(data.size(), 280u);
    EXPECT_EQ(data.substr(0, 8), std::string("\x16\x14\x12\x10\x02\0\0\0", 8));

    std::filesystem::create_directories(dir.path() / "again");
    // The replay needs -2 again, as the session did, to read the line in the same form.
    auto replay =
        run_tessu({"-gen", "-2", "v2.lst", "again"}, in_dir(dir));
    EXPECT_EQ(replay.out, "CUST\n");
    EXPECT_EQ(read_file(dir.file("again/CUST")), data);
}

TEST(GenSession, SegmentLimitFollowsTheVersion) {
    const struct {
        const char* option;
        const char* too_many;
        const char* prompt;
    } cases[] = {{"-4", "17", "Enter number of segments (1-16): "},
                 {"-3", "7", "Enter number of segments (1-6): "}};
    // Each count is one above its version's limit, 17 against 16 and 7 against 6, so the prompt
    // must come twice before the segment size is asked. The leading n declines saving, so no
    // session file name is expected.
    for (const auto& c : cases) {
        TempDir dir;
        auto r = session(dir,
                         {"n", "K", "", "", "", "", "", "100", "", "", c.too_many, "1", "10", "0", "", "", "n"},
                         c.option);
        EXPECT_EQ(r.status, 0) << c.option;
        std::string twice = std::string(c.prompt) + c.prompt + "Enter segment size: ";
        EXPECT_NE(r.out.find(twice), std::string::npos) << c.option << ": " << r.out;
        EXPECT_FALSE(read_file(dir.file("K")).empty()) << c.option;
    }
}

TEST(GenSession, EndOfInputEndsTheRun) {
    const char* const eof = "EOF found on standard input.  Processing terminated.\n";
    // Each list stops just before the question named beside it. The fifth, for example, ends with
    // offset 0, so the next read is for the table file name.
    const std::vector<std::vector<std::string>> cases = {
        {},                                                         // first yes/no question
        {"y"},                                                      // session file name
        {"n"},                                                      // file name
        {"n", "CUST"},                                              // a number question
        {"n", "CUST", "", "", "", "", "", "100", "", "", "1", "10", "0"},  // table file name
        {"n", "CUST", "", "", "", "", "", "100", "", "", "1", "10", "0", "", ""},  // another?
    };
    for (const auto& answers : cases) {
        TempDir dir;
        auto r = session(dir, answers);
        EXPECT_EQ(r.status, 255) << answers.size() << " answers";
        ASSERT_GE(r.err.size(), std::string(eof).size());
        // The prompts already printed to standard error differ by case, so just the end of the
        // text is compared.
        EXPECT_EQ(r.err.substr(r.err.size() - std::string(eof).size()), eof)
            << answers.size() << " answers";
    }
}

TEST(GenSession, SessionFileThatCannotBeOpenedEndsTheCommand) {
    TempDir dir;
    auto r = session(dir, {"y", "no/such/dir/s.lst", "CUST"});
    // The status stays 0 although the command stops. The answer CUST is there to show that no file
    // is begun after the failure.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Save this session [Y]? no/such/dir/s.lst: No such file or directory\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("CUST")));
}
