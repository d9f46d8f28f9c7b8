// Work directory, temporary names, the terminal question and the crash-safe
// replacement of an indexed file by its finished copy.
#include "commands/transfer/work_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "engine/format/engine_switches.h"
#include "engine/indexed_file.h"
#include "harness/temp_dir.h"
#include "platform/os_file.h"
#include "support/util.h"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Makes an indexed file of `version` holding records "<key 6 digits><fill>"
// of 200 bytes for keys first..first+count-1. Version-4 files use the
// smallest segment size, so that 400 records need two data segments.
void make_file(const std::string& path, int version, int first, int count, char fill) {
    // ix_make takes no version or segment size as arguments: both are process-wide and stay set
    // after this function, so each call sets them again before it makes a file.
    tessel::ix_version = static_cast<std::int16_t>(version);
    tessel::ix_seg_size = 74240;
    // A failed ASSERT in a helper returns from the helper alone. The test that called make_file
    // goes on, and its own checks then see an incomplete file.
    ASSERT_EQ(tessel::ix_make(path.c_str(), nullptr, nullptr, "200,200,1", "1,0,6,0", nullptr), 1);
    tessel::FCB* f = tessel::ix_open(path.c_str(), tessel::OM_IO | tessel::OM_EXCLUSIVE);
    ASSERT_NE(f, nullptr);
    for (int k = first; k < first + count; ++k) {
        // snprintf writes six digits and a NUL at index 6; memset starts at that NUL and fills up
        // to 6 + 194 = 200 bytes. The modulo keeps the key at six digits: 1000000 would come out
        // as 000000.
        char record[201];
        std::snprintf(record, sizeof record, "%06d", k % 1000000);
        std::memset(record + 6, fill, 194);
        ASSERT_EQ(tessel::write_record(f, reinterpret_cast<std::uint8_t*>(record), 200), 1);
    }
    ASSERT_EQ(tessel::ix_close(f), 1);
}

// Every record of the file in key order, or "unreadable".
std::vector<std::string> read_all(const std::string& path) {
    // Only for files with records of at most 200 bytes, as make_file writes them: the buffer has
    // no room for more.
    tessel::FCB* f = tessel::ix_open(path.c_str(), tessel::OM_INPUT);
    // The marker gives a list of size 1, a count that no test here expects, so a file that fails
    // to open fails the size checks too.
    if (f == nullptr) return {"unreadable"};
    std::vector<std::string> records;
    std::uint8_t buffer[200];
    int n = 0;
    // Zero and negative results both end the loop, so a read error shows up as a list that is too
    // short.
    while ((n = tessel::read_next(f, buffer)) > 0)
        records.emplace_back(reinterpret_cast<char*>(buffer), static_cast<std::size_t>(n));
    tessel::ix_close(f);
    return records;
}

// Lists the directory's direct entries, subdirectories included, so comparing the whole set finds
// left-over temporaries, segments and replacement records as well as missing files.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// Work directory and template are process-wide: every test starts from none
// and the default.
struct WorkFiles : ::testing::Test {
    TempDir dir;
    // Must stay declared after dir, since members are initialised in order of declaration and this
    // one calls dir.file.
    std::string target = dir.file("cust.dat");
    void SetUp() override {
        tessel::clear_work_dir();
        tessel::set_temp_template(tessel::kDefaultTemplate);
    }
};
using WorkDir = WorkFiles;
using TempName = WorkFiles;
using ConfirmDestroy = WorkFiles;

TEST_F(WorkDir, trailing_separator_dropped_and_test_file_removed) {
    tessel::set_work_dir((dir.path().string() + "/").c_str());
    EXPECT_EQ(tessel::work_dir(), dir.path().string());
    EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST_F(WorkDir, existing_test_file_of_someone_else_is_left_alone) {
    // The content is compared afterwards, not just the name, so a run that emptied and rewrote the
    // file would be noticed.
    write_file(dir.file("AXXXA"), "keep");
    tessel::set_work_dir(dir.path().c_str());
    EXPECT_EQ(read_file(dir.file("AXXXA")), "keep");
}

TEST_F(WorkDir, directory_that_takes_no_file_ends_the_run_with_status_1) {
    const std::string missing = dir.file("none");
    // EXPECT_EXIT runs the call in a child process, so the exit does not end the test program. The
    // pattern is matched against what the child wrote to stderr.
    EXPECT_EXIT(tessel::set_work_dir(missing.c_str()), ::testing::ExitedWithCode(1),
                "^Cannot access directory '" + missing + "'\n$");
}

TEST_F(TempName, beside_the_file_or_in_the_work_directory_from_the_template) {
    std::string name;
    ASSERT_TRUE(tessel::make_temp_name(name, "/u/cust.dat"));
    // With no work directory the name goes beside the file: "/u/" plus "T" plus six characters, 10
    // in all.
    EXPECT_EQ(name.size(), std::string("/u/T123456").size());
    EXPECT_EQ(name.substr(0, 4), "/u/T");
    EXPECT_NE(name, "/u/TXXXXXX");  // the X's were replaced (an X may come back by chance)

    ASSERT_TRUE(tessel::set_temp_template("NEW.XXXXXX"));
    tessel::set_work_dir(dir.path().c_str());
    ASSERT_TRUE(tessel::make_temp_name(name, "/u/cust.dat"));
    // Cutting off the six unique characters leaves the part that can be predicted. The directory
    // /u of the file no longer counts once a work directory is set.
    EXPECT_EQ(name.substr(0, name.size() - 6), dir.path().string() + "/NEW.");

    // A template without X's still receives six unique characters.
    ASSERT_TRUE(tessel::set_temp_template("plain"));
    ASSERT_TRUE(tessel::make_temp_name(name, "cust"));
    // The work directory set above still applies: its path, one separator, the 5 letters of
    // "plain" and the 6 added characters.
    EXPECT_EQ(name.size(), dir.path().string().size() + 1 + 5 + 6);
    EXPECT_FALSE(tessel::set_temp_template(std::string(256, 'X').c_str()));
    EXPECT_FALSE(tessel::set_temp_template(""));
}

TEST_F(WorkFiles, rename_into_keeps_the_directory_of_the_source) {
    write_file(dir.file("T1"), "new");
    write_file(target, "old");
    // Of the second argument only the base name is used: T1 becomes cust.dat in its own directory,
    // and /elsewhere plays no part.
    EXPECT_EQ(tessel::rename_into(dir.file("T1").c_str(), "/elsewhere/cust.dat"), 1);
    EXPECT_EQ(read_file(target), "new");
    EXPECT_FALSE(fs::exists(dir.file("T1")));
    // T1 was moved away by the first call, so there is nothing left to rename and the result is 0.
    EXPECT_EQ(tessel::rename_into(dir.file("T1").c_str(), "cust.dat"), 0);
}

TEST_F(WorkFiles, one_file_replaces_one_file) {
    make_file(target, 3, 0, 10, 'o');
    std::string temp;
    ASSERT_TRUE(tessel::make_temp_name(temp, target.c_str()));
    // Keys 100 to 104 with fill 'n' share nothing with the old file's keys 0 to 9 and fill 'o', so
    // the first seven bytes of a record tell which file is being read.
    make_file(temp, 3, 100, 5, 'n');
    ASSERT_EQ(tessel::replace_file(temp.c_str(), target.c_str(), true), 1);
    auto records = read_all(target);
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[0].substr(0, 7), "000100n");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"cust.dat"});
}

TEST_F(WorkFiles, segmented_file_replaces_a_larger_one_and_its_leftovers_go) {
    // 800 records of 200 bytes are 160000 bytes, more than two segments of 74240 (148480). The 400
    // of the copy are 80000 bytes, more than one segment but less than two.
    make_file(target, 4, 0, 800, 'o');   // three data segments
    // Checked beforehand, so that its absence at the end proves a removal and not that it was
    // never made.
    ASSERT_TRUE(fs::exists(dir.file("cust.d02")));
    std::string temp;
    ASSERT_TRUE(tessel::make_temp_name(temp, target.c_str()));
    make_file(temp, 4, 0, 400, 'n');     // two
    ASSERT_EQ(tessel::replace_file(temp.c_str(), target.c_str(), true), 1);
    EXPECT_EQ(read_all(target).size(), 400u);
    // cust.d01 and cust.tix now come from the copy; cust.d02 has no counterpart there and had to
    // be removed.
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"cust.dat", "cust.d01", "cust.tix"}));
}

TEST_F(WorkFiles, version_3_copy_replaces_a_version_4_file) {
    make_file(target, 4, 0, 400, 'o');
    std::string temp;
    ASSERT_TRUE(tessel::make_temp_name(temp, target.c_str()));
    // The version-3 copy is a single file, so both cust.d01 and cust.tix of the old file are left
    // without a successor and must go.
    make_file(temp, 3, 0, 3, 'n');
    ASSERT_EQ(tessel::replace_file(temp.c_str(), target.c_str(), true), 1);
    EXPECT_EQ(read_all(target).size(), 3u);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"cust.dat"});
}

TEST_F(WorkFiles, work_directory_copy_takes_the_base_name_and_the_original_goes) {
    TempDir work;
    make_file(target, 4, 0, 400, 'o');
    // Has to come before make_temp_name, which picks the directory of the copy. replace_file then
    // renames within that directory, so the result does not return to the original's place.
    tessel::set_work_dir(work.path().c_str());
    std::string temp;
    ASSERT_TRUE(tessel::make_temp_name(temp, target.c_str()));
    make_file(temp, 4, 0, 2, 'n');
    ASSERT_EQ(tessel::replace_file(temp.c_str(), target.c_str(), true), 1);
    EXPECT_TRUE(names_in(dir.path()).empty());
    // Two records fit one data segment, hence no cust.d01 here.
    EXPECT_EQ(names_in(work.path()), (std::set<std::string>{"cust.dat", "cust.tix"}));
    EXPECT_EQ(read_all(work.file("cust.dat")).size(), 2u);
}

TEST_F(WorkFiles, without_remove_target_the_source_in_its_own_directory_stays) {
    TempDir work;
    write_file(target, "foreign source");
    tessel::set_work_dir(work.path().c_str());
    std::string temp;
    ASSERT_TRUE(tessel::make_temp_name(temp, target.c_str()));
    make_file(temp, 3, 0, 2, 'n');
    // Without the third argument the original is kept. It need not be an indexed file either: here
    // it is plain text.
    ASSERT_EQ(tessel::replace_file(temp.c_str(), target.c_str()), 1);
    EXPECT_EQ(read_file(target), "foreign source");
    EXPECT_EQ(read_all(work.file("cust.dat")).size(), 2u);
}

// The state a replacement record gives a file: device, inode, size,
// modification time in ns, and the update counter of a version-4 header
// (bytes 64 to 67), -1 for anything else; "none" when there is no file.
std::string state_of(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return "none";
    long long counter = -1;
    const std::string head = read_file(path).substr(0, 512);
    // A file shorter than 512 bytes, or one that starts with other bytes, keeps the counter at -1.
    if (head.size() == 512 && head.compare(0, 4, "\x10\x12\x14\x19") == 0) {
        counter = 0;
        // Most significant byte first: bytes 0, 0, 1, 2 give 1 * 256 + 2 = 258. Without the cast a
        // byte above 127 could count as negative where char is signed.
        for (int i = 64; i < 68; ++i) counter = counter * 256 + static_cast<unsigned char>(head[i]);
    }
    return std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " + std::to_string(st.st_size) +
           " " + std::to_string(st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec) + " " +
           std::to_string(counter);
}

// A rename that cannot happen (a directory stands where the index segment
// goes) leaves the replacement record; once the obstacle is gone the next
// run completes it.
TEST_F(WorkFiles, interrupted_replacement_is_recorded_and_completed_later) {
    make_file(target, 4, 0, 400, 'o');
    std::string temp;
    ASSERT_TRUE(tessel::set_temp_template("TMPXXXXXX"));
    ASSERT_TRUE(tessel::make_temp_name(temp, target.c_str()));
    make_file(temp, 4, 0, 3, 'n');
    fs::remove(dir.file("cust.tix"));
    fs::create_directory(dir.file("cust.tix"));
    // The entry x keeps the directory from being empty, so a plain removal of it would fail as
    // well.
    write_file(dir.file("cust.tix") + "/x", "");
    // The record holds resolved paths, which differ from dir.path() when the temporary directory
    // is reached through a symbolic link.
    const std::string d = fs::canonical(dir.path()).string() + "/";
    const std::string t = tessel::base_name(temp.c_str());
    // Built before replace_file runs: after the first rename cust.dat would already be the copy,
    // and state_of would describe the wrong file. The order of the lines is the order of the
    // steps: data, index, then removals.
    const std::string body = "tessu replacement 2\n"
                             "target " + d + "cust.dat\n"
                             "rename " + d + t + "\nas " + state_of(d + t) + "\n"
                             "to " + d + "cust.dat\nas " + state_of(d + "cust.dat") + "\n"
                             "rename " + d + t + ".tix\nas " + state_of(d + t + ".tix") + "\n"
                             "to " + d + "cust.tix\nas " + state_of(d + "cust.tix") + "\n"
                             "remove " + d + "cust.d01\nas " + state_of(d + "cust.d01") + "\n";
    testing::internal::CaptureStderr();
    EXPECT_EQ(tessel::replace_file(temp.c_str(), target.c_str(), true), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("cust.tix: "), std::string::npos);

    const std::string record = read_file(dir.file("cust.dat.replacing"));
    ASSERT_EQ(record.substr(0, body.size()), body);
    // The last line takes 13 bytes, as long as "end 00000000\n" in the test of damaged records.
    // Beyond "end " its content is not compared.
    ASSERT_EQ(record.size(), body.size() + 13);
    EXPECT_EQ(record.substr(body.size(), 4), "end ");
    // The renames stop at the one that failed; nothing old is removed.
    EXPECT_TRUE(fs::exists(dir.file("cust.d01")));

    fs::remove_all(dir.file("cust.tix"));
    // The run has to cope with a half-done state: the data file was renamed before the failure,
    // and the place of cust.tix is empty now although a directory was recorded there.
    EXPECT_EQ(tessel::finish_replacement(target.c_str()), tessel::kReplacementCompleted);
    EXPECT_EQ(read_all(target).size(), 3u);
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"cust.dat", "cust.tix"}));
    // Completing the replacement also removed its record, so a second call finds nothing to do.
    EXPECT_EQ(tessel::finish_replacement(target.c_str()), tessel::kNoReplacement);
}

// Runs replace_file in a child that ends (status 137, as if killed) before
// its n-th rename or removal. Returns the child's exit status.
int replace_stopped_at_change(long n, const std::string& temp, const std::string& target) {
    // Output still buffered at the fork would exist in both processes and could be printed twice.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        // Set in the child's memory alone, so the parent's own renames and removals are not
        // stopped.
        tessel::platform_faults.exit_after_changes = n;
        ::_exit(tessel::replace_file(temp.c_str(), target.c_str(), true) == 1 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // 0 and 1 tell that replace_file ran to its end, with success or without; 137 that it was
    // stopped at the n-th change; -1 that the child died by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A replacement ended before its first rename (change 1, just after the
// record) or before its first removal (change 3): what happened to the
// files since decides how the record is settled. Only what is exactly as
// recorded is replaced or removed.
TEST_F(WorkFiles, pending_replacement_is_carried_out_only_over_what_it_was_made_for) {
    // Key 900 lies outside the old keys 0 to 799, so the write is no duplicate and the file then
    // has 801 records.
    const auto add_record = [this] {
        tessel::FCB* f = tessel::ix_open(target.c_str(), tessel::OM_IO);
        ASSERT_NE(f, nullptr);
        char record[201];
        std::snprintf(record, 7, "%06d", 900);
        std::memset(record + 6, 'm', 194);
        ASSERT_EQ(tessel::write_record(f, reinterpret_cast<std::uint8_t*>(record), 200), 1);
        ASSERT_EQ(tessel::ix_close(f), 1);
    };
    const std::string discarded = "D/cust.dat: the file changed after its replacement was recorded; the "
                                  "replacement is discarded and the new copy kept as COPY\n";
    struct Case {
        const char* what;
        int old_count, new_count;   // 800 records: three data segments, 400: two
        // A copy of 2 records has a data and an index file, so changes 1 and 2 are its renames and
        // change 3 is the first removal, that of cust.d01. Stopping there leaves cust.d02 still to
        // be removed.
        long stop_at;
        std::function<void()> meanwhile;
        int result;
        std::size_t records;            // in the target afterwards
        std::set<std::string> names;    // besides the copy's own
        std::string err;
    } cases[] = {
        {"nothing changed", 800, 2, 1, nullptr, tessel::kReplacementCompleted, 2, {"cust.dat", "cust.tix"}, ""},
        {"a record written into the old file", 800, 2, 1, add_record, tessel::kReplacementDiscarded, 801,
         {"cust.dat", "cust.d01", "cust.d02", "cust.tix"}, discarded},
        {"a file where a piece of the copy goes", 2, 400, 1,
         [this] { write_file(dir.file("cust.d01"), "grown since"); }, tessel::kReplacementDiscarded, 2,
         {"cust.dat", "cust.d01", "cust.tix"}, discarded},
        {"an old piece taken over after the renames", 800, 2, 3,
         [this] { write_file(dir.file("cust.d02"), "taken over"); }, tessel::kReplacementCompleted, 2,
         {"cust.dat", "cust.tix", "cust.d02"},
         "D/cust.dat: D/cust.d02 is left in place: it changed after the replacement was recorded\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        make_file(target, 4, 0, c.old_count, 'o');
        std::string temp;
        ASSERT_TRUE(tessel::make_temp_name(temp, target.c_str()));
        make_file(temp, 4, 0, c.new_count, 'n');
        // Any other status would mean that the replacement ended by itself and left no interrupted
        // state to test.
        ASSERT_EQ(replace_stopped_at_change(c.stop_at, temp, target), 137);
        ASSERT_TRUE(fs::exists(target + ".replacing"));
        // An empty std::function throws when called, so the case without a change has to be
        // skipped.
        if (c.meanwhile) c.meanwhile();
        testing::internal::CaptureStderr();
        EXPECT_EQ(tessel::finish_replacement(target.c_str()), c.result);
        std::string err = testing::internal::GetCapturedStderr();
        const std::string d = fs::canonical(dir.path()).string();
        const std::string copy = d + "/" + tessel::base_name(temp.c_str());
        // The copy's path begins with the directory's path, so it is replaced first; the other way
        // round it would become "D/" and a random name that no expected text could match.
        for (const auto& [from, to] : {std::pair<std::string, std::string>{copy, "COPY"}, {d, "D"}})
            for (std::size_t at; (at = err.find(from)) != std::string::npos;) err.replace(at, from.size(), to);
        EXPECT_EQ(err, c.err);
        EXPECT_FALSE(fs::exists(target + ".replacing"));
        EXPECT_EQ(read_all(target).size(), c.records);
        std::set<std::string> names;
        // A discarded replacement keeps the copy under its random temporary name. Those files are
        // filtered out by prefix, which leaves a set that can be written down in the table.
        for (const auto& n : names_in(dir.path()))
            if (n.rfind(tessel::base_name(temp.c_str()), 0) != 0) names.insert(n);
        EXPECT_EQ(names, c.names);
        // Segments and kept copies of this case would otherwise be counted in the next one.
        fs::remove_all(dir.path());
        fs::create_directory(dir.path());
    }
}

TEST_F(WorkFiles, damaged_replacement_record_is_refused_and_kept) {
    write_file(target, "old");
    write_file(dir.file("T1"), "new");
    const std::string d = fs::canonical(dir.path()).string() + "/";
    const std::string body = "tessu replacement 1\nrename " + d + "T1\nto " + d + "cust.dat\n";
    // Three endings that must be refused: eight zeros, no end line at all, and an end line with
    // just four digits.
    for (const std::string& bad : {body + "end 00000000\n", body, body + "end 1234\n"}) {
        write_file(dir.file("cust.dat.replacing"), bad);
        testing::internal::CaptureStderr();
        EXPECT_EQ(tessel::finish_replacement(target.c_str()), 0);
        // Ends the capture; the wording of the message is not checked here.
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(read_file(target), "old");
    }
}

// confirm_destroy reads the terminal: a child process gets a pseudo-terminal
// as its controlling terminal and the answer is typed on the master side.
int answer_on_terminal(const char* typed) {
    // O_NOCTTY keeps this terminal from becoming the controlling terminal of the test program
    // itself.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return -1;
    // ptsname returns a pointer to a static buffer, so the name is copied before anything else can
    // overwrite it.
    const std::string slave = ::ptsname(master);
    const pid_t pid = ::fork();
    // setsid has to precede the open: a new session has no controlling terminal, and the first one
    // its leader opens takes that role.
    if (pid == 0) {
        ::setsid();
        const int s = ::open(slave.c_str(), O_RDWR);   // becomes the controlling terminal
        // 100 differs from both answers, 0 and 1, so a terminal that failed to open cannot pass
        // for a reply.
        if (s < 0) ::_exit(100);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        ::_exit(tessel::confirm_destroy());
    }
    // There is no need to wait for the question, as the terminal holds the typed line until it is
    // read. Byte 4 at the start of a line is the terminal's end-of-input character.
    if (typed) ::write(master, typed, std::strlen(typed));
    else ::write(master, "\x04", 1);   // end of input
    // The master stays open until the child has ended; closing it earlier would hang up the
    // terminal while the question is still being read.
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(master);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(ConfirmDestroy, first_letter_y_of_the_word_typed_means_yes) {
    struct Case {
        const char* typed;
        // Leading blanks and upper case are accepted, and anything not starting with y means no,
        // as does the end of input.
        int want;
    } cases[] = {{"Yes\n", 1}, {"y\n", 1}, {"  yes please\n", 1}, {"n\n", 0}, {"ok\n", 0}, {nullptr, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(answer_on_terminal(c.typed), c.want) << (c.typed ? c.typed : "end of input");
}

TEST_F(ConfirmDestroy, without_a_terminal_the_run_ends_with_status_1) {
    // setsid runs in the child of the death test and detaches that child from any terminal, so the
    // result is the same whether the tests are started from a terminal or not.
    EXPECT_EXIT(
        {
            ::setsid();
            tessel::confirm_destroy();
        },
        ::testing::ExitedWithCode(1), "^convert: no terminal to ask whether to go on; give -a to convert without the question\n$");
}

}  // namespace
