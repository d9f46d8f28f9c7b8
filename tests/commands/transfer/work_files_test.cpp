// Work directory, temporary names, the terminal question and the crash-safe
// replacement of an indexed file by its finished copy.
#include "commands/transfer/work_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "engine/index/engine_switches.h"
#include "engine/indexed_file.h"
#include "harness/temp_dir.h"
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
    tessel::ix_version = static_cast<std::int16_t>(version);
    tessel::ix_seg_size = 74240;
    ASSERT_EQ(tessel::ix_make(path.c_str(), nullptr, nullptr, "200,200,1", "1,0,6,0", nullptr), 1);
    tessel::FCB* f = tessel::ix_open(path.c_str(), tessel::OM_IO | tessel::OM_EXCLUSIVE);
    ASSERT_NE(f, nullptr);
    for (int k = first; k < first + count; ++k) {
        char record[201];
        std::snprintf(record, 7, "%06d", k);
        std::memset(record + 6, fill, 194);
        ASSERT_EQ(tessel::write_record(f, reinterpret_cast<std::uint8_t*>(record), 200), 1);
    }
    ASSERT_EQ(tessel::ix_close(f), 1);
}

// Every record of the file in key order, or "unreadable".
std::vector<std::string> read_all(const std::string& path) {
    tessel::FCB* f = tessel::ix_open(path.c_str(), tessel::OM_INPUT);
    if (f == nullptr) return {"unreadable"};
    std::vector<std::string> records;
    std::uint8_t buffer[200];
    int n = 0;
    while ((n = tessel::read_next(f, buffer)) > 0)
        records.emplace_back(reinterpret_cast<char*>(buffer), static_cast<std::size_t>(n));
    tessel::ix_close(f);
    return records;
}

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// Work directory and template are process-wide: every test starts from none
// and the default.
struct WorkFiles : ::testing::Test {
    TempDir dir;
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
    write_file(dir.file("AXXXA"), "keep");
    tessel::set_work_dir(dir.path().c_str());
    EXPECT_EQ(read_file(dir.file("AXXXA")), "keep");
}

TEST_F(WorkDir, directory_that_takes_no_file_ends_the_run_with_status_1) {
    const std::string missing = dir.file("none");
    EXPECT_EXIT(tessel::set_work_dir(missing.c_str()), ::testing::ExitedWithCode(1),
                "^Cannot access directory '" + missing + "'\n$");
}

TEST_F(TempName, beside_the_file_or_in_the_work_directory_from_the_template) {
    std::string name;
    ASSERT_TRUE(tessel::make_temp_name(name, "/u/cust.dat"));
    EXPECT_EQ(name.size(), std::string("/u/T123456").size());
    EXPECT_EQ(name.substr(0, 4), "/u/T");
    EXPECT_NE(name, "/u/TXXXXXX");  // the X's were replaced (an X may come back by chance)

    ASSERT_TRUE(tessel::set_temp_template("NEW.XXXXXX"));
    tessel::set_work_dir(dir.path().c_str());
    ASSERT_TRUE(tessel::make_temp_name(name, "/u/cust.dat"));
    EXPECT_EQ(name.substr(0, name.size() - 6), dir.path().string() + "/NEW.");

    // A template without X's still receives six unique characters.
    ASSERT_TRUE(tessel::set_temp_template("plain"));
    ASSERT_TRUE(tessel::make_temp_name(name, "cust"));
    EXPECT_EQ(name.size(), dir.path().string().size() + 1 + 5 + 6);
    EXPECT_FALSE(tessel::set_temp_template(std::string(256, 'X').c_str()));
    EXPECT_FALSE(tessel::set_temp_template(""));
}

TEST_F(WorkFiles, rename_into_keeps_the_directory_of_the_source) {
    write_file(dir.file("T1"), "new");
    write_file(target, "old");
    EXPECT_EQ(tessel::rename_into(dir.file("T1").c_str(), "/elsewhere/cust.dat"), 1);
    EXPECT_EQ(read_file(target), "new");
    EXPECT_FALSE(fs::exists(dir.file("T1")));
    EXPECT_EQ(tessel::rename_into(dir.file("T1").c_str(), "cust.dat"), 0);
}

TEST_F(WorkFiles, one_file_replaces_one_file) {
    make_file(target, 3, 0, 10, 'o');
    std::string temp;
    ASSERT_TRUE(tessel::make_temp_name(temp, target.c_str()));
    make_file(temp, 3, 100, 5, 'n');
    ASSERT_EQ(tessel::replace_file(temp.c_str(), target.c_str(), true), 1);
    auto records = read_all(target);
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[0].substr(0, 7), "000100n");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"cust.dat"});
}

TEST_F(WorkFiles, segmented_file_replaces_a_larger_one_and_its_leftovers_go) {
    make_file(target, 4, 0, 800, 'o');   // three data segments
    ASSERT_TRUE(fs::exists(dir.file("cust.d02")));
    std::string temp;
    ASSERT_TRUE(tessel::make_temp_name(temp, target.c_str()));
    make_file(temp, 4, 0, 400, 'n');     // two
    ASSERT_EQ(tessel::replace_file(temp.c_str(), target.c_str(), true), 1);
    EXPECT_EQ(read_all(target).size(), 400u);
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"cust.dat", "cust.d01", "cust.tix"}));
}

TEST_F(WorkFiles, version_3_copy_replaces_a_version_4_file) {
    make_file(target, 4, 0, 400, 'o');
    std::string temp;
    ASSERT_TRUE(tessel::make_temp_name(temp, target.c_str()));
    make_file(temp, 3, 0, 3, 'n');
    ASSERT_EQ(tessel::replace_file(temp.c_str(), target.c_str(), true), 1);
    EXPECT_EQ(read_all(target).size(), 3u);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"cust.dat"});
}

TEST_F(WorkFiles, work_directory_copy_takes_the_base_name_and_the_original_goes) {
    TempDir work;
    make_file(target, 4, 0, 400, 'o');
    tessel::set_work_dir(work.path().c_str());
    std::string temp;
    ASSERT_TRUE(tessel::make_temp_name(temp, target.c_str()));
    make_file(temp, 4, 0, 2, 'n');
    ASSERT_EQ(tessel::replace_file(temp.c_str(), target.c_str(), true), 1);
    EXPECT_TRUE(names_in(dir.path()).empty());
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
    ASSERT_EQ(tessel::replace_file(temp.c_str(), target.c_str()), 1);
    EXPECT_EQ(read_file(target), "foreign source");
    EXPECT_EQ(read_all(work.file("cust.dat")).size(), 2u);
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
    write_file(dir.file("cust.tix") + "/x", "");
    testing::internal::CaptureStderr();
    EXPECT_EQ(tessel::replace_file(temp.c_str(), target.c_str(), true), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("cust.tix: "), std::string::npos);

    const std::string d = fs::canonical(dir.path()).string() + "/";
    const std::string t = tessel::base_name(temp.c_str());
    const std::string body = "tessu replacement 1\n"
                             "rename " + d + t + "\nto " + d + "cust.dat\n"
                             "rename " + d + t + ".tix\nto " + d + "cust.tix\n"
                             "remove " + d + "cust.d01\n";
    const std::string record = read_file(dir.file("cust.dat.replacing"));
    ASSERT_EQ(record.substr(0, body.size()), body);
    ASSERT_EQ(record.size(), body.size() + 13);
    EXPECT_EQ(record.substr(body.size(), 4), "end ");

    fs::remove_all(dir.file("cust.tix"));
    EXPECT_EQ(tessel::finish_replacement(target.c_str()), 1);
    EXPECT_EQ(read_all(target).size(), 3u);
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"cust.dat", "cust.tix"}));
    EXPECT_EQ(tessel::finish_replacement(target.c_str()), -1);
}

TEST_F(WorkFiles, damaged_replacement_record_is_refused_and_kept) {
    write_file(target, "old");
    write_file(dir.file("T1"), "new");
    const std::string d = fs::canonical(dir.path()).string() + "/";
    const std::string body = "tessu replacement 1\nrename " + d + "T1\nto " + d + "cust.dat\n";
    for (const std::string& bad : {body + "end 00000000\n", body, body + "end 1234\n"}) {
        write_file(dir.file("cust.dat.replacing"), bad);
        testing::internal::CaptureStderr();
        EXPECT_EQ(tessel::finish_replacement(target.c_str()), 0);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(read_file(target), "old");
    }
}

// confirm_destroy reads the terminal: a child process gets a pseudo-terminal
// as its controlling terminal and the answer is typed on the master side.
int answer_on_terminal(const char* typed) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return -1;
    const std::string slave = ::ptsname(master);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        const int s = ::open(slave.c_str(), O_RDWR);   // becomes the controlling terminal
        if (s < 0) ::_exit(100);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        ::_exit(tessel::confirm_destroy());
    }
    if (typed) ::write(master, typed, std::strlen(typed));
    else ::write(master, "\x04", 1);   // end of input
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(master);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(ConfirmDestroy, first_letter_y_of_the_word_typed_means_yes) {
    struct Case {
        const char* typed;
        int want;
    } cases[] = {{"Yes\n", 1}, {"y\n", 1}, {"  yes please\n", 1}, {"n\n", 0}, {"ok\n", 0}, {nullptr, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(answer_on_terminal(c.typed), c.want) << (c.typed ? c.typed : "end of input");
}

TEST_F(ConfirmDestroy, without_a_terminal_the_run_ends_with_status_1) {
    EXPECT_EXIT(
        {
            ::setsid();
            tessel::confirm_destroy();
        },
        ::testing::ExitedWithCode(1), "^CON:: ");
}

}  // namespace
