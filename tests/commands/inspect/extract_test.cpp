// The extract command, driven through standard input.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "commands/inspect/inspect_fixture.h"
#include "engine/file/file_fixture.h"
#include "harness/run_tessu.h"

namespace tessel {
namespace {

using namespace tessel::testing;
using testing_support::run_tessu;
using testing_support::RunOptions;

// Runs the extract command as a separate process, with the answers to its questions on standard
// input, and compares exit status, standard output and standard error with exact text. Records
// come out on standard output; the file description, the prompts and the messages go to standard
// error. The fixture builds small indexed files in a temporary directory and makes it the working
// directory, so messages carry bare file names. Prompts end without a newline, so the expected
// strings run each one straight into the next prompt or message.
const std::string kEof = "EOF found on standard input.  Processing terminated.\n";

class ExtractCommand : public ::testing::Test {
protected:
    testing_support::TempDir dir;
    RunOptions here(const std::string& input) {
        RunOptions o;
        o.cwd = dir.path().string();
        o.input = input;
        return o;
    }
    // One key (bytes 0-3), records of 5 to 20 bytes.
    void one_key(const std::string& name) {
        make_file(dir.file(name), 4, nullptr, "20,5,1", "1,0,4,0", "Parts");
        // Written out of key order, so output in ascending order shows that the records are read
        // through the index.
        write_records(dir.file(name), {"0003 third", "0001 first", "0002 second record"});
    }
    // Key 1 has two segments: 3 bytes at offset 10, then 2 bytes at offset 4.
    void two_keys(const std::string& name) {
        // After "1,0,4,0" for key 0, "2,1,3,10,2,4" describes key 1: two segments, duplicates
        // allowed, then length and offset of each segment.
        make_file(dir.file(name), 4, nullptr, "14,14,2", "1,0,4,0,2,1,3,10,2,4");
        // The key 1 values are ABCDE, ABCAA and ABDZZ, so by key 1 the order is 0002, 0001, 0003,
        // which differs from the order of key 0.
        write_records(dir.file(name), {"0001DE....ABC.", "0002AA....ABC.", "0003ZZ....ABD."});
    }
};

std::string description(const std::string& name, const std::string& comment, int records, int size,
                        int keys) {
    // The fixed text and the three ten-digit numbers take 98 characters, which leaves 101 for name
    // and comment together before snprintf cuts the text. An empty comment still leaves two blanks
    // after the name.
    char text[200];
    std::snprintf(text, sizeof text,
                  "\n%s  %s\n\n# of records      = %10d\nrecord size       = %10d\n# of keys         = %10d\n",
                  name.c_str(), comment.c_str(), records, size, keys);
    return text;
}

TEST_F(ExtractCommand, OneKeyFileFromATypedValue) {
    one_key("one");
    auto r = run_tessu({"-extract", "one"}, here("0002\n2\n"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "0002 second record\n0003 third\n");   // each with its own length
    EXPECT_EQ(r.err, description("one", "Parts", 3, 20, 1) + "key value: # of records: ");

    // A shorter value is completed with zero bytes, below every digit.
    auto from_start = run_tessu({"-extract", "one"}, here("0\n1\n"));
    EXPECT_EQ(from_start.out, "0001 first\n");
    // A count of zero is valid: nothing is read and the run succeeds.
    auto none = run_tessu({"-extract", "one"}, here("0001\n0\n"));
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, "");
}

// A short value on a key with a collating table: the untyped rest counts
// as the lowest key value, whatever weight the zero byte has in the table.
TEST_F(ExtractCommand, ShortValueOnACollatedKeyStartsAtItsFirstMatch) {
    make_example_customers(dir.path().string(), {customer("00000002", "Baker"), customer("00000001", "adams"),
                                                 customer("00000003", "Abbot")});
    // The answers are key 1, value A, two records. If the zero bytes after A were weighed by the
    // table, the search would start beyond Abbot.
    auto r = run_tessu({"-extract", "CUSTOMER"}, here("1\nA\n2\n"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, customer("00000003", "Abbot") + "\n" + customer("00000001", "adams") + "\n");
    // An empty line is a value too: with nothing typed, reading starts at the lowest primary key.
    auto empty = run_tessu({"-extract", "CUSTOMER"}, here("0\n\n1\n"));
    EXPECT_EQ(empty.status, 0) << empty.err;
    EXPECT_EQ(empty.out, customer("00000001", "adams") + "\n");
}

TEST_F(ExtractCommand, RunningOutOfRecords) {
    one_key("one");
    // Without -x the first failed read ends the run.
    auto stop = run_tessu({"-extract", "one"}, here("0002\n4\n"));
    EXPECT_EQ(stop.status, 255);
    EXPECT_EQ(stop.out, "0002 second record\n0003 third\n");
    EXPECT_EQ(stop.err, description("one", "Parts", 3, 20, 1) + "key value: # of records: " +
                            "one: Record not found\n");
    // With -x every remaining count is reported as not found and the run
    // ends normally.
    auto go_on = run_tessu({"-extract", "-X", "one"}, here("0003\n4\n"));
    EXPECT_EQ(go_on.status, 0);
    EXPECT_EQ(go_on.out, "0003 third\n");
    EXPECT_EQ(go_on.err, description("one", "Parts", 3, 20, 1) + "key value: # of records: " +
                             "one: Record not found\none: Record not found\none: Record not found\n");
}

// Standard output appended to the file read would lengthen it with records.
TEST_F(ExtractCommand, RecordsAreNeverWrittenIntoTheFileRead) {
    one_key("one");
    const Bytes before = file_bytes(dir.file("one"));
    // A shell is needed here for the >> redirection, which makes the data file itself the
    // command's standard output. The doubled backslashes leave \n for printf to turn into line
    // ends.
    const std::string command = "cd '" + dir.path().string() +
                                "' && printf '0001\\n3\\n' | Q_MESSAGE=/nonexistent '" +
                                testing_support::tessu_binary() + "' -extract one >>one 2>err";
    // std::system returns a wait status, so the exit code has to be taken out with the macros.
    const int rc = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(rc));
    EXPECT_EQ(WEXITSTATUS(rc), 255);
    EXPECT_EQ(testing_support::read_file(dir.file("err")),
              "Error: standard output is a file of the indexed file one\n");
    EXPECT_EQ(file_bytes(dir.file("one")), before);
}

TEST_F(ExtractCommand, UnreadableRecordIsSteppedOverOnlyWithX) {
    const std::string path = dir.file("f");
    make_file(path, 4, nullptr, "20,20,1", "1,0,4,0");
    const std::string tail(16, '-');
    write_records(path, {"0001" + tail, "0002" + tail, "0003" + tail});
    const Bytes header = file_bytes(path);
    // Header bytes 30 to 33 hold the first record's address, high byte first. The top byte is
    // widened before the shift, since a value of 128 or more would not fit a signed int.
    const std::uint32_t first = static_cast<std::uint32_t>(header[30]) << 24 | header[31] << 16 |
                                header[32] << 8 | header[33];
    // Steps over the 4 bytes before the first record's data and its 20 data bytes, then 2 bytes
    // into the prefix of the second record, where its length lies.
    patch(path, first + 4 + 20 + 2, {0, 0});   // the second record no longer has its fixed length
    const std::string head = description("f", "", 3, 20, 1) + "key value: # of records: ";

    auto skip = run_tessu({"-extract", "-x", "f"}, here("0001\n3\n"));
    EXPECT_EQ(skip.status, 0);
    EXPECT_EQ(skip.out, "0001" + tail + "\n0003" + tail + "\n");
    // The unreadable record uses up one of the three reads. Otherwise a further read after 0003
    // would add a "Record not found" line.
    EXPECT_EQ(skip.err, head + "f: File broken (code 82)\n");
    auto stop = run_tessu({"-extract", "f"}, here("0001\n3\n"));
    EXPECT_EQ(stop.status, 255);
    EXPECT_EQ(stop.out, "0001" + tail + "\n");
    EXPECT_EQ(stop.err, head + "f: File broken (code 82)\n");
}

TEST_F(ExtractCommand, TwoKeyFileAsksForTheKeyAndCutsTheValueIntoSegments) {
    two_keys("two");
    // 7 is no key, -3 is asked again silently, x is no number; then key 1.
    // ABCDE goes to offset 10 (ABC) and offset 4 (DE).
    auto r = run_tessu({"-extract", "-x", "two"}, here("7\n-3\nx\n1\nABCDE\n2\n"));
    EXPECT_EQ(r.status, 0);
    // Reading starts at ABCDE and goes on to ABDZZ; record 0002 with ABCAA lies below the typed
    // value and is left out.
    EXPECT_EQ(r.out, "0001DE....ABC.\n0003ZZ....ABD.\n");
    // Four answers to the key question give four prompts; the two that stand side by side are the
    // silent repeat after -3.
    EXPECT_EQ(r.err, description("two", "", 3, 14, 2) +
                         "read on which key: That key does not exist\n"
                         "read on which key: read on which key: That key does not exist\n"
                         "read on which key: key value: # of records: ");
    // ABCA leaves a zero byte after A at offset 5, below ABCAA.
    auto partial = run_tessu({"-extract", "two"}, here("1\nABCA\n1\n"));
    EXPECT_EQ(partial.out, "0002AA....ABC.\n");
    auto primary = run_tessu({"-extract", "two"}, here("0\n0003\n1\n"));
    EXPECT_EQ(primary.out, "0003ZZ....ABD.\n");
}

TEST_F(ExtractCommand, ScrambledFilesAreRefusedBeforeAnyQuestion) {
    // The third argument, nullptr for the other files, makes this one scrambled.
    make_file(dir.file("s"), 4, "1,0,1,0,1", "20,5,1", "1,0,4,0");
    write_records(dir.file("s"), {"0001 secret"});
    auto r = run_tessu({"-extract", "s"}, here("0001\n1\n"));
    EXPECT_EQ(r.status, 255);   // as unload refuses it
    EXPECT_EQ(r.out, "");
    // This is the whole of standard error, so not even the description is printed before the
    // refusal.
    EXPECT_EQ(r.err, "s encrypted, extract not allowed\n");
}

TEST_F(ExtractCommand, EndOfInputAtAnyQuestionEndsTheRun) {
    one_key("one");
    two_keys("two");
    struct Case {
        const char* file;
        const char* input;
        // What follows the description, up to the end-of-input message.
        const char* prompts;
    };
    const Case cases[] = {
        {"two", "", "read on which key: "},
        {"two", "5\n", "read on which key: That key does not exist\nread on which key: "},
        {"one", "", "key value: "},
        {"one", "0001\n", "key value: # of records: "},
    };
    for (const Case& c : cases) {
        auto r = run_tessu({"-extract", c.file}, here(c.input));
        EXPECT_EQ(r.status, 255) << c.file << " " << c.input;
        EXPECT_EQ(r.out, "");
        const std::string head = std::string(c.file) == "one" ? description("one", "Parts", 3, 20, 1)
                                                               : description("two", "", 3, 14, 2);
        EXPECT_EQ(r.err, head + c.prompts + kEof) << c.file << " " << c.input;
    }
}

TEST_F(ExtractCommand, ArgumentsAndFilesThatDoNotOpen) {
    one_key("one");
    // The first element names its type because the list's element type cannot be deduced from
    // nested braces alone.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-extract"}, {"-extract", "-x"}, {"-extract", "one", "one"},
          {"-extract", "-y", "one"}}) {
        auto r = run_tessu(args, here(""));
        EXPECT_EQ(r.status, 255) << args.back();
        // Only the usage text is looked for, as these four calls fail for different reasons.
        EXPECT_NE(r.err.find("-extract [-x] file"), std::string::npos) << r.err;
    }
    auto missing = run_tessu({"-extract", "missing"}, here(""));
    EXPECT_EQ(missing.status, 255);
    // The open fails before the description, so the message stands alone.
    EXPECT_EQ(missing.err, "missing: No such file\n");
}

}  // namespace
}  // namespace tessel
