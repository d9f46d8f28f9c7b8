// Files that take the place of other files: load -n's empty file, gen's new
// files, rebuild's and convert's copies. Each keeps the owner, group and
// mode of the file it replaces, a kill at any step leaves a whole file that
// the same command completes, and an existing file is replaced only when
// the user asks and nobody has it open.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli/entry.h"
#include "convert/foreign_files.h"
#include "engine/format/engine_switches.h"
#include "engine/indexed_file.h"
#include "harness/run_tessu.h"
#include "harness/temp_dir.h"
#include "platform/os_file.h"

namespace {

namespace fs = std::filesystem;
using foreign_files::read_converted;
using testing_support::read_file;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::write_file;

std::string record_of(int k) {
    char text[48];
    std::snprintf(text, sizeof text, "%06dG%03d record %d", k, k % 7, k);
    return text;
}

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// Where a run in a child process is stopped, by a real SIGKILL it sends
// itself: before its n-th change of a directory (rename, removal), its n-th
// write, or its n-th commit of a directory. With signal set it sends itself
// that signal there instead and goes on.
struct Stop {
    long changes = -1;
    long writes = -1;
    long path_syncs = -1;
    int signal = 0;
};

// Runs tessu args in a child of this process in cwd (output to /dev/null,
// standard error to err when given), stopped as `stop` says. Returns the
// exit status, 128 + signal when killed.
int run_stopped(const Stop& stop, const std::vector<std::string>& args, const std::string& cwd,
                const std::string& err = "") {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(err.empty() ? null : ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
        for (int sig : {SIGHUP, SIGINT, SIGTERM}) ::signal(sig, SIG_DFL);
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::setenv("T_SEG_SIZE", "74240", 1);
        ::setenv("Q_MESSAGE", "/nonexistent", 1);
        tessel::platform_faults.kill_by_signal = true;
        tessel::platform_faults.exit_after_changes = stop.changes;
        tessel::platform_faults.exit_after_writes = stop.writes;
        tessel::platform_faults.exit_after_path_syncs = stop.path_syncs;
        tessel::platform_faults.stop_signal = stop.signal;
        std::vector<std::string> strings = {"tessu"};
        strings.insert(strings.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& s : strings) argv.push_back(s.data());
        tessel::tessu_main(static_cast<int>(argv.size()), argv.data());
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// The owner, group and mode of a file.
struct Owner {
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0;
    bool operator==(const Owner&) const = default;
};

Owner owner_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return {st.st_uid, st.st_gid, st.st_mode & 07777};
}

std::ostream& operator<<(std::ostream& out, const Owner& o) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(o.mode));
    return out << o.uid << ":" << o.gid << " " << mode;
}

// nobody:nogroup, when this process may give files to them.
bool nobody(Owner& o) {
    const passwd* user = ::getpwnam("nobody");
    const group* grp = ::getgrnam("nogroup");
    if (user == nullptr || grp == nullptr || ::geteuid() != 0) return false;
    o = {user->pw_uid, grp->gr_gid, 0660};
    return true;
}

void give(const std::string& path, const Owner& o) {
    ASSERT_EQ(::chown(path.c_str(), o.uid, o.gid), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), o.mode), 0) << path;
}

struct Replacement : ::testing::Test {
    TempDir dir;
    std::string name = dir.file("cust.dat");
    std::string index = dir.file("cust.tix");
    std::map<std::string, std::string> env = {{"T_SEG_SIZE", "74240"}};

    void make(int version, int count, const std::string& path = "") {
        const std::string file = path.empty() ? name : path;
        tessel::ix_version = static_cast<std::int16_t>(version);
        tessel::ix_seg_size = 74240;
        ASSERT_EQ(tessel::ix_make(file.c_str(), "customers", "1,0,1,0,0", "48,10,2", "1,0,6,0,1,1,4,6",
                                  nullptr), 1);
        tessel::FCB* f = tessel::ix_open(file.c_str(), tessel::OM_IO | tessel::OM_EXCLUSIVE);
        ASSERT_NE(f, nullptr);
        for (int k = 0; k < count; ++k) {
            const std::string r = record_of(k);
            ASSERT_EQ(tessel::write_record(f, reinterpret_cast<const std::uint8_t*>(r.data()),
                                           static_cast<int>(r.size())), 1);
        }
        ASSERT_EQ(tessel::ix_close(f), 1);
    }

    RunResult run(const std::vector<std::string>& args, const std::string& input = "", int uid = -1) {
        RunOptions o;
        o.cwd = dir.path().string();
        o.env = env;
        o.input = input;
        o.uid = uid;
        return testing_support::run_tessu(args, o);
    }

    // The pieces of the file `path` that exist (data file and .tix).
    std::vector<std::string> pieces(const std::string& path) const {
        std::vector<std::string> out;
        for (int kind : {tessel::SEG_DATA, tessel::SEG_INDEX}) {
            const std::string piece = tessel::ix_segment_name(path.c_str(), kind, 0);
            if (fs::exists(piece)) out.push_back(piece);
        }
        return out;
    }
};

std::vector<std::string> records(int from, int to) {
    std::vector<std::string> out;
    for (int k = from; k < to; ++k) out.push_back(record_of(k));
    return out;
}

std::string text_lines(int from, int to) {
    std::string text;
    for (int k = from; k < to; ++k) text += record_of(k) + "\n";
    return text;
}

foreign_files::RmFile rm_source() {
    foreign_files::RmFile f;
    f.record_size = 16;
    f.keys = {{0, 4, false}};
    f.blocks = {{6, {"K001", "K002", "K003"}}};
    return f;
}

std::vector<std::string> rm_records() {
    return {"K001            ", "K002            ", "K003            "};
}

// ---- load -n ----------------------------------------------------------------------

// load -n stopped by SIGKILL at every rename, removal and write in turn:
// the name always holds a file with its description, holding the old
// records or none (or a recorded replacement that completes it), and the
// same command run again loads exactly the source.
TEST_F(Replacement, load_n_killed_at_every_step_leaves_the_file_and_the_same_command_completes) {
    for (int version : {3, 4}) {
        SCOPED_TRACE(version);
        const std::string source = dir.file("src.txt");
        const std::vector<std::string> args = {"-load", "-n", "-t", source, name};
        long kills = 0;
        for (const char* kind : {"changes", "writes"}) {
            // The writes of interest are those that make the empty file.
            const long last = kind[0] == 'c' ? 50 : 8;
            bool completed = false;
            for (long at = 0; !completed && at < last; ++at) {
                SCOPED_TRACE(std::string(kind) + " " + std::to_string(at));
                fs::remove_all(dir.path());
                fs::create_directory(dir.path());
                make(version, 30);
                write_file(source, text_lines(100, 140));
                const auto before = read_converted(name);
                Stop stop;
                (kind[0] == 'c' ? stop.changes : stop.writes) = at;
                const int status = run_stopped(stop, args, dir.path().string());
                completed = status == 0;
                if (!completed) {
                    ASSERT_EQ(status, 128 + SIGKILL);
                    ++kills;
                    // Between the renames of a recorded replacement the
                    // record says how the file is completed.
                    if (fs::exists(name + ".replacing")) {
                        const RunResult again = run(args);
                        ASSERT_EQ(again.status, 0) << again.err;
                        const std::string line =
                            name + ": an interrupted replacement of this file was completed first\n";
                        EXPECT_EQ(again.err.substr(0, line.size()), line);
                        ASSERT_EQ(read_converted(name).records, records(100, 140));
                        continue;
                    }
                    const auto left = read_converted(name);
                    EXPECT_EQ(left.sizes, before.sizes);
                    EXPECT_EQ(left.keys, before.keys);
                    EXPECT_EQ(left.comment, before.comment);
                    EXPECT_TRUE(left.records == before.records || left.records.size() <= 40u)
                        << left.records.size();
                    const RunResult again = run(args);
                    ASSERT_EQ(again.status, 0) << again.err;
                }
                const auto after = read_converted(name);
                ASSERT_EQ(after.records, records(100, 140));
                EXPECT_EQ(after.keys, before.keys);
                for (const auto& n : names_in(dir.path()))
                    EXPECT_TRUE(n == "cust.dat" || n == "cust.tix" || n == "src.txt" || n[0] == 'T') << n;
            }
            if (kind[0] == 'c') {
                EXPECT_TRUE(completed);
            }
        }
        EXPECT_GE(kills, 8);
    }
}

// ---- owner, group and mode -----------------------------------------------------

// A file of nobody:nogroup 0660 comes back as it was from every command
// that replaces it: rebuild (beside it, through a spool), load -n.
TEST_F(Replacement, owner_group_and_mode_are_kept_by_every_replacement) {
    Owner app;
    if (!nobody(app)) GTEST_SKIP() << "needs root and the user nobody, group nogroup to give files away";
    const std::string spool = dir.file("spool");
    write_file(dir.file("src.txt"), text_lines(0, 5));
    const std::vector<std::vector<std::string>> commands = {
        {"-rebuild", "-a", name},
        {"-rebuild", "-a", "-s", spool, name},
        {"-load", "-n", "-t", dir.file("src.txt"), name},
    };
    for (int version : {3, 4}) {
        for (const auto& args : commands) {
            SCOPED_TRACE(std::to_string(version) + " " + args[0] + " " + args[2]);
            make(version, 20);
            for (const auto& piece : pieces(name)) give(piece, app);
            const RunResult r = run(args);
            ASSERT_EQ(r.status, 0) << r.err;
            ASSERT_EQ(pieces(name).size(), version == 4 ? 2u : 1u);
            for (const auto& piece : pieces(name)) EXPECT_EQ(owner_of(piece), app) << piece;
            fs::remove(spool);
        }
    }
}

// A segment that a writer adds to a version-4 file gets the owner, group
// and mode of its data file, whoever the writer is. A writer that may not
// give them (not root, the file owned by another) keeps its own there, and
// its writes go on.
TEST_F(Replacement, new_segments_get_the_owner_group_and_mode_of_the_file) {
    Owner app;
    if (!nobody(app)) GTEST_SKIP() << "needs root and the user nobody, group nogroup to give files away";
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    const std::string source = dir.file("src.txt");
    write_file(source, text_lines(20, 4000));
    ::chmod(source.c_str(), 0644);
    const struct {
        const char* what;
        Owner file;   // of every piece before the load
        int writer;   // -1: root
        Owner added;  // of every piece the load adds; mode ~0 (any) when the writer's
    } cases[] = {
        {"root writes into nobody's file", app, -1, app},
        {"nobody writes into root's file", {0, 0, 0666}, static_cast<int>(app.uid), {app.uid, app.gid, ~0u}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(name);
        fs::remove(index);
        make(4, 20);
        const std::set<std::string> before = names_in(dir.path());
        for (const auto& piece : before)
            if (piece != "src.txt") give(dir.file(piece), c.file);
        const RunResult r = run({"-load", "-l", "-t", source, name}, "", c.writer);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_converted(name).records, records(0, 4000));
        std::set<std::string> added;
        for (const auto& piece : names_in(dir.path()))
            if (!before.count(piece)) added.insert(piece);
        ASSERT_TRUE(added.count(fs::path(tessel::ix_segment_name(name.c_str(), tessel::SEG_DATA, 1)).filename()))
            << "the load added no data segment";
        for (const auto& piece : added) {
            Owner o = owner_of(dir.file(piece));
            if (c.added.mode == ~0u) o.mode = ~0u;
            EXPECT_EQ(o, c.added) << piece;
        }
        for (const auto& piece : before)
            if (piece != "src.txt") EXPECT_EQ(owner_of(dir.file(piece)), c.file) << piece;
        for (const auto& piece : added) fs::remove(dir.file(piece));
    }
}

// A user who may not give the new file the old one's owner gets a refusal
// before anything is copied; the file stays as it was and no copy is left.
TEST_F(Replacement, owner_that_cannot_be_kept_refuses_the_replacement) {
    Owner app;
    if (!nobody(app)) GTEST_SKIP() << "needs root and the user nobody, group nogroup to run as another user";
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    write_file(dir.file("src.txt"), text_lines(0, 5));
    const Owner root_file = {0, 0, 0666};
    struct Case {
        std::vector<std::string> args;
        std::string message;   // after "cust.dat: <piece> "
    } cases[] = {
        {{"-rebuild", "-a", name}, "rebuild"},
        {{"-load", "-n", "-t", dir.file("src.txt"), name}, "load"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        make(4, 20);
        for (const auto& piece : pieces(name)) give(piece, root_file);
        const std::string before = read_file(name);
        const RunResult r = run(c.args, "", static_cast<int>(app.uid));
        EXPECT_EQ(r.status, 255) << r.err;
        EXPECT_NE(r.err.find(name + ": "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(" cannot be given the owner, group and mode of the file it replaces (0:0, 0666): "
                             "Operation not permitted; the file is not replaced\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(read_file(name), before);
        EXPECT_EQ(owner_of(name), root_file);
        EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"cust.dat", "cust.tix", "src.txt"}));
    }
}

// The same for the files that take another's place elsewhere: rebuild -d
// (the copy in the work directory keeps the original's), convert of an
// RM/COBOL-85 file in place (the source's) and convert -o over an earlier
// conversion (that file's).
TEST_F(Replacement, owner_group_and_mode_are_kept_by_rebuild_d_and_convert) {
    Owner app;
    if (!nobody(app)) GTEST_SKIP() << "needs root and the user nobody, group nogroup to give files away";
    const std::string work = dir.file("work");
    fs::create_directory(work);
    {
        SCOPED_TRACE("rebuild -d");
        make(4, 20);
        for (const auto& piece : pieces(name)) give(piece, app);
        const RunResult r = run({"-rebuild", "-d", work, name});
        ASSERT_EQ(r.status, 0) << r.err;
        const auto made = pieces(work + "/cust.dat");
        ASSERT_EQ(made.size(), 2u);
        for (const auto& piece : made) EXPECT_EQ(owner_of(piece), app) << piece;
    }
    {
        SCOPED_TRACE("convert in place");
        write_file(dir.file("cust"), rm_source().bytes());
        give(dir.file("cust"), app);
        const RunResult r = run({"-convert", "-a", "cust"});
        ASSERT_EQ(r.status, 0) << r.err;
        for (const auto& piece : pieces(dir.file("cust"))) EXPECT_EQ(owner_of(piece), app) << piece;
    }
    {
        SCOPED_TRACE("convert -o");
        fs::remove_all(work);
        fs::create_directory(work);
        write_file(dir.file("cust"), rm_source().bytes());
        ASSERT_EQ(run({"-convert", "-a", "-d", "work", "cust"}).status, 0);
        for (const auto& piece : pieces(work + "/cust")) give(piece, app);
        const RunResult r = run({"-convert", "-a", "-o", "-d", "work", "cust"});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(pieces(work + "/cust").size(), 2u);
        for (const auto& piece : pieces(work + "/cust")) EXPECT_EQ(owner_of(piece), app) << piece;
    }
}

// ---- a rebuild nobody answers ----------------------------------------------------

// "Replace original file with new one?" met by the end of input (cron, or
// -a after losses): the run ends with 255, the file as it was, and the copy
// is removed, not left behind unnamed.
TEST_F(Replacement, rebuild_question_at_end_of_input_removes_the_copy) {
    make(4, 20);
    const std::string before = read_file(name);
    const RunResult r = run({"-rebuild", name});
    EXPECT_EQ(r.status, 255);
    const std::string tail = "Replace original file with new one? EOF found on standard input.  Processing terminated.\n";
    ASSERT_NE(r.err.find(tail), std::string::npos) << r.err;
    const std::string after = r.err.substr(r.err.find(tail) + tail.size());
    const std::string head = name + ": not replaced; the new file " + dir.path().string() + "/T";
    EXPECT_EQ(after.substr(0, head.size()), head) << after;
    EXPECT_EQ(after.size(), head.size() + 6 + 12) << after;
    EXPECT_EQ(after.substr(after.size() - 12), " is removed\n") << after;
    EXPECT_EQ(read_file(name), before);
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"cust.dat", "cust.tix"}));
}

// ---- a rebuild interrupted after its copy ------------------------------------------

// Ctrl-C, SIGTERM or SIGHUP while "Replace original file with new one?"
// waits for its answer: the copy is removed, the file left as it was, and
// the run ends as interrupted.
TEST_F(Replacement, rebuild_interrupted_at_its_question_removes_the_copy) {
    const struct {
        int signal;
        int status;
        const char* ending;
    } cases[] = {
        {SIGINT, 1, "\n*** Aborted ***\n"},
        {SIGTERM, 128 + SIGTERM, ""},
        {SIGHUP, 128 + SIGHUP, ""},
    };
    TempDir logs;
    const std::string out = logs.file("out"), err = logs.file("err");
    const std::string question = "Replace original file with new one? ";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signal);
        fs::remove_all(dir.path());
        fs::create_directory(dir.path());
        make(4, 400);
        const std::set<std::string> before_names = names_in(dir.path());
        const std::string before = read_file(name);
        std::remove(err.c_str());
        int input = -1;
        const int pid = testing_support::start_tessu({"-rebuild", name}, dir.path().string(), out, err, &input);
        for (int i = 0; i < 12000 && read_file(err).find(question) == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));   // in its read of the answer
        ::kill(pid, c.signal);
        const int status = testing_support::wait_tessu(pid);
        ::close(input);
        const std::string said = read_file(err);
        EXPECT_EQ(status, c.status) << said;
        const std::size_t at = said.find(question);
        ASSERT_NE(at, std::string::npos) << said;
        const std::string after = said.substr(at + question.size());
        const std::string head = "\n" + name + ": not replaced; the new file " + dir.path().string() + "/T";
        EXPECT_EQ(after.substr(0, head.size()), head) << after;
        EXPECT_EQ(after.size(), head.size() + 6 + 12 + std::strlen(c.ending)) << after;
        EXPECT_EQ(after.substr(after.size() - 12 - std::strlen(c.ending)), std::string(" is removed\n") + c.ending)
            << after;
        EXPECT_EQ(read_file(name), before);
        EXPECT_EQ(names_in(dir.path()), before_names);
    }
}

// Ctrl-C at each write, rename, removal and directory commit of a rebuild
// in turn (a real SIGINT the run sends itself there): every interrupted run
// ends non-zero and leaves no copy behind, the name holding all the records
// (the old file, or the rebuilt one when the interrupt came once its
// replacement had begun, which then completes). In the record loop the run
// asks whether to terminate, and meets the end of its input.
TEST_F(Replacement, rebuild_interrupted_at_any_step_leaves_no_copy_behind) {
    TempDir logs;
    const std::string err = logs.file("err");
    for (int version : {3, 4}) {
        long removed = 0, replaced = 0;
        for (const char* kind : {"writes", "changes", "path_syncs"}) {
            bool completed = false;
            for (long at = 0; !completed && at < 400; ++at) {
                SCOPED_TRACE(std::to_string(version) + " " + kind + " " + std::to_string(at));
                fs::remove_all(dir.path());
                fs::create_directory(dir.path());
                make(version, 20);
                const std::set<std::string> before_names = names_in(dir.path());
                Stop stop;
                stop.signal = SIGINT;
                (std::string(kind) == "writes" ? stop.writes : std::string(kind) == "changes" ? stop.changes
                                                                                                : stop.path_syncs) = at;
                const int status = run_stopped(stop, {"-rebuild", "-a", name}, dir.path().string(), err);
                const std::string said = read_file(err);
                completed = status == 0;
                if (!completed) {
                    ASSERT_TRUE(status == 1 || status == 255) << status << "\n" << said;
                    if (status == 1) {
                        ASSERT_EQ(said.substr(said.size() - 17), "\n*** Aborted ***\n") << said;
                        removed += said.find(": not replaced; the new file") != std::string::npos;
                        replaced += said.find("the rebuilt file took its place") != std::string::npos;
                    }
                }
                ASSERT_EQ(read_converted(name).records, records(0, 20)) << said;
                ASSERT_EQ(names_in(dir.path()), before_names) << said;
            }
            EXPECT_TRUE(completed) << kind;
        }
        EXPECT_GE(removed, 1) << version;
        EXPECT_GE(replaced, 1) << version;
    }
}

// ---- gen ---------------------------------------------------------------------------

// gen stopped by SIGKILL at every rename and removal, and at each write
// that makes the file: no half-made file stands under the name, and gen
// run again makes the file (or has nothing left to do).
TEST_F(Replacement, gen_killed_while_it_makes_a_file_the_next_run_completes) {
    write_file(dir.file("list"), "CUST,1,1,1,0,0;48,10,2;1,0,6,0,1,1,4,6;;customers\n");
    const std::string out = dir.file("out");
    const std::string cust = out + "/CUST";
    for (const char* version : {"-3", "-4"}) {
        long kills = 0;
        for (const char* kind : {"changes", "writes"}) {
            bool completed = false;
            for (long at = 0; !completed && at < 40; ++at) {
                SCOPED_TRACE(std::string(version) + " " + kind + " " + std::to_string(at));
                fs::remove_all(out);
                fs::create_directory(out);
                Stop stop;
                (kind[0] == 'c' ? stop.changes : stop.writes) = at;
                const std::vector<std::string> args = {"-gen", version, dir.file("list"), out};
                const int status = run_stopped(stop, args, dir.path().string());
                completed = status == 0;
                if (!completed) {
                    ASSERT_EQ(status, 128 + SIGKILL);
                    ++kills;
                    const RunResult again = run(args);
                    ASSERT_EQ(again.status, 0) << again.err;
                    EXPECT_EQ(again.err, "");
                    EXPECT_TRUE(again.out == "CUST\n" || again.out == "") << again.out;
                }
                const auto made = read_converted(cust);
                EXPECT_EQ(made.sizes, "00048,00010,002");
                EXPECT_EQ(made.keys, (std::vector<std::string>{"01,0,006,00000", "01,1,004,00006"}));
                EXPECT_EQ(made.comment, "customers");
                for (const auto& n : names_in(out))
                    EXPECT_TRUE(n == "CUST" || n == "CUST.tix" || n[0] == 'T') << n;
            }
            EXPECT_TRUE(completed);
        }
        EXPECT_GE(kills, 3);
    }
}

// ---- an existing output ---------------------------------------------------------

// Holds an indexed file open in a second process (as a program using it
// would) until release().
struct Holder {
    pid_t pid = -1;
    int release_fd = -1;

    explicit Holder(const std::string& path) {
        int ready[2], release[2];
        EXPECT_EQ(::pipe(ready), 0);
        EXPECT_EQ(::pipe(release), 0);
        std::fflush(nullptr);
        pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            tessel::FCB* f = tessel::ix_open(path.c_str(), tessel::OM_IO);
            const char said = f != nullptr ? 'y' : 'n';
            if (::write(ready[1], &said, 1) != 1) ::_exit(1);
            char c;
            while (::read(release[0], &c, 1) > 0) {
            }
            if (f != nullptr) tessel::ix_close(f);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_fd = release[1];
        char said = 0;
        EXPECT_EQ(::read(ready[0], &said, 1), 1);
        EXPECT_EQ(said, 'y') << path << " did not open in the second process";
        ::close(ready[0]);
    }
    void release() {
        if (pid < 0) return;
        ::close(release_fd);
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
    }
    ~Holder() { release(); }
};

void add_record(const std::string& path, const std::string& record) {
    tessel::FCB* f = tessel::ix_open(path.c_str(), tessel::OM_IO);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(tessel::write_record(f, reinterpret_cast<const std::uint8_t*>(record.data()),
                                   static_cast<int>(record.size())), 1);
    ASSERT_EQ(tessel::ix_close(f), 1);
}

// convert into an existing file of the output name, and rebuild -d into a
// directory that holds a file of the name: without -o the file is left as
// it is, records added to it since included; with -o it is replaced, but
// never while another program has it open.
TEST_F(Replacement, existing_output_is_replaced_only_when_asked_and_never_while_open) {
    const std::string work = dir.file("work");
    fs::create_directory(work);
    {
        SCOPED_TRACE("convert");
        write_file(dir.file("cust"), rm_source().bytes());
        const std::string output = work + "/cust";
        ASSERT_EQ(run({"-convert", "-a", "-d", "work", "cust"}).status, 0);
        add_record(output, "K009 added since");
        std::vector<std::string> added = rm_records();
        added.push_back("K009 added since");

        RunResult r = run({"-convert", "-a", "-d", "work", "cust"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "cust: work/cust exists already; it is not replaced (-o converts into its place)\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(read_converted(output).records, added);
        {
            Holder program(output);
            r = run({"-convert", "-a", "-o", "-d", "work", "cust"});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "cust: work/cust is open in another program; it is not replaced\n");
        }
        EXPECT_EQ(read_converted(output).records, added);
        r = run({"-convert", "-a", "-o", "-d", "work", "cust"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_converted(output).records, rm_records());
    }
    {
        SCOPED_TRACE("rebuild -d");
        const std::string there = work + "/cust.dat";
        make(4, 20);
        make(4, 5, there);
        const std::string before = read_file(name);
        RunResult r = run({"-rebuild", "-d", work, name});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, name + ": " + there + " exists already; it is not replaced (-o replaces it)\n");
        {
            Holder program(there);
            r = run({"-rebuild", "-o", "-d", work, name});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, name + ": " + there + " is open in another program; it is not replaced\n");
        }
        EXPECT_EQ(read_file(name), before);
        EXPECT_EQ(read_converted(there).records, records(0, 5));
        r = run({"-rebuild", "-o", "-d", work, name});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_converted(there).records, records(0, 20));
        EXPECT_FALSE(fs::exists(name));
    }
}

// ---- a run after a finished job ---------------------------------------------------

// Stopped by SIGKILL at each commit of a directory in turn, the last one
// after everything was done included: the same command run again ends with
// 0 and the complete file, and says when the job had been finished.
TEST_F(Replacement, rerun_after_a_kill_at_any_flush_completes_or_says_it_was_done) {
    const std::string work = dir.file("work");
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string result;
        std::vector<std::string> records;
        int version;   // of the rebuilt file; 0: a conversion
    } cases[] = {
        {"convert in place", {"-convert", "-a", "cust"}, dir.file("cust"), rm_records(), 0},
        {"convert -d", {"-convert", "-a", "-d", "work", "cust"}, work + "/cust", rm_records(), 0},
        {"rebuild -d v3", {"-rebuild", "-a", "-d", work, name}, work + "/cust.dat", records(0, 20), 3},
        {"rebuild -d v4", {"-rebuild", "-a", "-d", work, name}, work + "/cust.dat", records(0, 20), 4},
    };
    for (const auto& c : cases) {
        long finished = 0;
        bool completed = false;
        for (long at = 0; !completed && at < 40; ++at) {
            SCOPED_TRACE(std::string(c.what) + " at " + std::to_string(at));
            fs::remove_all(dir.path());
            fs::create_directory(dir.path());
            fs::create_directory(work);
            if (c.version == 0) write_file(dir.file("cust"), rm_source().bytes());
            else make(c.version, 20);
            Stop stop;
            stop.path_syncs = at;
            const int status = run_stopped(stop, c.args, dir.path().string());
            completed = status == 0;
            if (!completed) {
                ASSERT_EQ(status, 128 + SIGKILL);
                const RunResult again = run(c.args);
                ASSERT_EQ(again.status, 0) << again.err;
                const bool said_done = again.err.find("was done before") != std::string::npos ||
                                       again.err.find("a Tessel file already") != std::string::npos ||
                                       again.err.find("exists already") != std::string::npos ||
                                       again.err.find("completed") != std::string::npos;
                finished += said_done;
            }
            ASSERT_EQ(read_converted(c.result).records, c.records);
            EXPECT_FALSE(fs::exists(c.result + ".replacing"));
        }
        EXPECT_TRUE(completed) << c.what;
        EXPECT_GE(finished, 1) << c.what;
    }
}

}  // namespace
