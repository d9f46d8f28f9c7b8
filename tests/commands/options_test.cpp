/*
 * Checks how numeric option values, yes/no answers, typed numbers and file names are parsed, and
 * what the user sees while they are. Typed input goes through the real stdin: feed() writes it to
 * a file and reopens stdin on that file, so it must run before the function that reads. Results
 * that return are compared along with the captured prompts. Results that end the process run as
 * death tests, where a child process must exit with 255 and exactly() matches its whole standard
 * error.
 */
#include "commands/options.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "harness/temp_dir.h"

using namespace tessel;

namespace {

// Standard input of this process reads input from now on.
class StdinFixture : public testing::Test {
protected:
    void feed(const std::string& input) {
        testing_support::write_file(dir_.file("stdin"), input);
        // Reopening drops whatever the previous case left unread and clears end of file, so feed()
        // can be called again within one test. ASSERT_NE needs a void function, and its failure
        // leaves feed() but not the calling test.
        ASSERT_NE(std::freopen(dir_.file("stdin").c_str(), "r", stdin), nullptr);
    }
    testing_support::TempDir dir_;
};

using OptionValue = StdinFixture;
using AskYesNo = StdinFixture;
using AskNumber = StdinFixture;
using FileNames = StdinFixture;

// A death-test pattern that matches text and nothing else.
std::string exactly(const std::string& text) {
    std::string re = "^";
    for (char c : text) {
        // Unescaped, the '?' in "Go? " would make the 'o' optional and the prompt itself would not
        // match; here it becomes "^Go\? $".
        if (std::string(".[]{}()\\*+?^$|").find(c) != std::string::npos) re += '\\';
        re += c;
    }
    // Death tests accept a match anywhere in the output, so without both anchors extra text before
    // or after would pass.
    return re + "$";
}

// The pointers lead into words, which must outlive the result and must not grow or change
// meanwhile. No null pointer ends the array, so callers pass the count separately.
std::vector<char*> argv_of(std::vector<std::string>& words) {
    std::vector<char*> v;
    for (auto& w : words) v.push_back(w.data());
    return v;
}

}  // namespace

TEST_F(OptionValue, AcceptedValues) {
    std::vector<std::string> words = {"-k", "7", "0", "120", "12abc", "007"};
    auto args = argv_of(words);
    int n = static_cast<int>(args.size());
    // Position 1 is the word after "-k". The next checks show that both limits are inclusive, that
    // text after the digits is ignored ("12abc" gives 12) and that leading zeros are accepted.
    EXPECT_EQ(option_value(args.data(), n, 1, "-k", 0, 120), 7);
    EXPECT_EQ(option_value(args.data(), n, 2, "-k", 0, 120), 0);
    EXPECT_EQ(option_value(args.data(), n, 3, "-k", 0, 120), 120);
    EXPECT_EQ(option_value(args.data(), n, 4, "-k", 0, 120), 12);
    EXPECT_EQ(option_value(args.data(), n, 5, "-k", 0, 120), 7);
}

TEST_F(OptionValue, MissingNotANumberOrOutOfRangeEndsTheRun) {
    struct Case {
        std::string value;  // "" = no argument at the position
        const char* want_err;
    } cases[] = {
        {"", "Missing value for '-k' option\n"},
        {"cust.dat", "'-k' value must be a number, not 'cust.dat'\n"},
        {"-5", "'-k' value must be between 0 and 120\n"},
        {"-", "'-k' value must be a number, not '-'\n"},
        {"121", "'-k' value must be between 0 and 120\n"},
        {"99999999999999999999", "'-k' value must be between 0 and 120\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> words = {"-k"};
        // An empty value adds no word, so the count is 1 and position 1 lies just past the end.
        // The other rows separate the two errors: "-5" and the 20-digit value are numbers out of
        // range, while a lone "-" is not a number.
        if (!c.value.empty()) words.push_back(c.value);
        auto args = argv_of(words);
        EXPECT_EXIT(option_value(args.data(), static_cast<int>(args.size()), 1, "-k", 0, 120),
                    testing::ExitedWithCode(255), exactly(c.want_err))
            << c.value;
    }
}

TEST_F(AskYesNo, Answers) {
    struct Case {
        const char* input;
        // A default of -1 means there is none, so an empty line asks again; a result of -1 means a
        // confirmed quit. Declining to quit waits for a new answer without repeating the question:
        // "q", "n", "Y" prints "Go? Really quit? " and gives 1.
        int quit_allowed, default_answer, want;
        const char* want_err;
    } cases[] = {
        {"\n", 0, 1, 1, "Go? "},
        {"\n", 0, 0, 0, "Go? "},
        {"  no thanks\n", 0, 1, 0, "Go? "},
        {"Yes\n", 0, -1, 1, "Go? "},
        {"\tn\n", 0, -1, 0, "Go? "},
        {"x\ny\n", 0, -1, 1, "Go? Please respond with 'Y' or 'N': "},
        {"\n\nn\n", 0, -1, 0, "Go? Please respond with 'Y' or 'N': Please respond with 'Y' or 'N': "},
        {"q\ny\n", 1, -1, -1, "Go? Really quit? "},
        {"q\nn\nY\n", 1, -1, 1, "Go? Really quit? "},
        {"q\nn\n\n", 1, 0, 0, "Go? Really quit? "},
        {"q\ny\n", 0, -1, 1, "Go? Please respond with 'Y' or 'N': "},  // q not allowed
        {"q\nq\ny\n", 1, -1, -1, "Go? Really quit? Please respond with 'Y' or 'N': "},
    };
    for (const Case& c : cases) {
        feed(c.input);
        testing::internal::CaptureStderr();
        int got = ask_yes_no("Go? ", c.quit_allowed, c.default_answer);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.want_err) << c.input;
        EXPECT_EQ(got, c.want) << c.input;
    }
}

TEST_F(AskYesNo, OverlongAnswerIsOneAnswer) {
    // The tail of a long line must not be taken as the next answer.
    feed(std::string(150, 'x') + "y\nn\n");
    testing::internal::CaptureStderr();
    // A null question prints nothing, leaving just the reprompt. If the tail of the long line
    // counted as an answer, there would be a second reprompt or a result of 1.
    EXPECT_EQ(ask_yes_no(nullptr, 0, -1), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Please respond with 'Y' or 'N': ");
}

TEST_F(AskYesNo, EndOfInputEndsTheRun) {
    feed("x\n");
    EXPECT_EXIT(ask_yes_no("Go? ", 0, -1), testing::ExitedWithCode(255),
                exactly("Go? Please respond with 'Y' or 'N': EOF found on standard input.  Processing terminated.\n"));
}

TEST_F(AskNumber, Answers) {
    struct Case {
        const char* input;
        // -1 is a confirmed quit. A 'q' after a nonzero number is ignored ("5q" gives 5) but "0q"
        // asks to quit, a leading blank gives 0, and a value too large becomes the largest int.
        // Unlike the yes/no question, declining to quit prints the prompt again.
        int want;
        const char* want_out;
        const char* want_err;
    } cases[] = {
        {"12\n", 12, "N? ", ""},
        {"12abc\n", 12, "N? ", ""},
        {"5q\n", 5, "N? ", ""},
        {" 7\n", 0, "N? ", ""},
        {"\n", 0, "N? ", ""},
        {"99999999999\n", 2147483647, "N? ", ""},
        {"q\ny\n", -1, "N? ", "Really quit? "},
        {"0q\ny\n", -1, "N? ", "Really quit? "},
        {"Q\nn\n8\n", 8, "N? N? ", "Really quit? "},
        {"42", 42, "N? ", ""},  // last line without its line end
    };
    for (const Case& c : cases) {
        feed(c.input);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int got = ask_number("N? ");
        // The number prompt goes to stdout and the quit question to stderr, so both are captured
        // and compared separately.
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.want_out) << c.input;
        EXPECT_EQ(err, c.want_err) << c.input;
        EXPECT_EQ(got, c.want) << c.input;
    }
}

TEST_F(AskNumber, EndOfInputEndsTheRun) {
    feed("");
    // The pattern leaves out "N? " because that prompt goes to stdout, while a death test matches
    // stderr.
    EXPECT_EXIT(ask_number("N? "), testing::ExitedWithCode(255),
                exactly("EOF found on standard input.  Processing terminated.\n"));
}

TEST_F(FileNames, ArgumentsOrLinesOfStandardInput) {
    std::vector<std::string> words = {"a.dat", "b.dat"};
    auto args = argv_of(words);
    // With names given as arguments, this waiting line must stay unused: the list ends after
    // "b.dat".
    feed("never read\n");
    FileList from_args(2, args.data());
    EXPECT_STREQ(from_args.next(), "a.dat");
    EXPECT_STREQ(from_args.next(), "b.dat");
    EXPECT_EQ(from_args.next(), nullptr);

    feed("one\n\nthree\r\n" + std::string(120, 'n') + "\nlast");
    FileList from_input(0, nullptr);
    std::vector<std::string> got;
    while (const char* name = from_input.next()) got.emplace_back(name);
    // An empty line is a name, not the end of the list, and the carriage return of "three" is
    // removed. The 120-character line is cut to 99, and its other 21 characters do not turn up as
    // another name.
    std::vector<std::string> want = {"one", "", "three", std::string(99, 'n'), "last"};
    EXPECT_EQ(got, want);

    feed(std::string(100, 's') + "\n");
    // The third argument lowers the length limit: 100 characters are cut to 79 and the rest of the
    // line is dropped, so the next call finds the end.
    FileList sizes(0, nullptr, kSizeNameLineMax);
    EXPECT_EQ(std::string(sizes.next()), std::string(79, 's'));
    EXPECT_EQ(sizes.next(), nullptr);
}
