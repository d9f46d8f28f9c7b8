// The info command: exact reports, options and failures.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>

#include "commands/inspect/inspect_fixture.h"
#include "engine/file/file_fixture.h"
#include "engine/indexed_file.h"
#include "harness/run_tessu.h"

namespace tessel {
namespace {

using namespace tessel::testing;
using testing_support::run_tessu;
using testing_support::RunOptions;

// Each test gets its own object of this class from GoogleTest, and so its own directory. The
// commands run inside it, which lets the tests pass bare names such as cust.dat and compare whole
// reports without any path in them.
class InfoCommand : public ::testing::Test {
protected:
    testing_support::TempDir dir;
    // Returned by value, so a test can add input or environment variables to its copy without
    // touching another run's options.
    RunOptions here() {
        RunOptions o;
        o.cwd = dir.path().string();
        return o;
    }
};

// The part of the version 4 report down to the key count. Its figures follow from the strings
// given to make_file below: "100,60,2" gives 60/100 and 2 keys, the 50 and the last 1 of
// "1,2,1,50,1" give compressed(50%) and encrypted, and the total is 1024 + 1024 = 2048.
const char* const kV4Report =
    "cust.dat  (A comment)  [tessel version 4]\n"
    "\n"
    "# of records:                 0\n"
    "# of deleted records:         0\n"
    "file size:                 1024 (cust.dat)\n"
    "file size:                 1024 (cust.tix)\n"
    "total file size:           2048\n"
    "segment size:        2147482112\n"
    "record size (min/max):       60/100 compressed(50%) encrypted\n"
    "# of keys:                    2\n";

TEST_F(InfoCommand, Version4ReportWithEveryOption) {
    // A key is written as segment count, duplicates flag, then size and offset of each segment. So
    // "2,1,8,10,4,20" is a key with duplicates, made of 8 bytes at 10 and 4 bytes at 20. The
    // report shows it as 12:02, that is 8 + 4 = 12 bytes in 2 segments, with the offset of its
    // first segment.
    make_file(dir.file("cust.dat"), 4, "1,2,1,50,1", "100,60,2", "1,0,10,0,2,1,8,10,4,20", "A comment");
    auto r = run_tessu({"-info", "-x", "-K", "cust.dat"}, here());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, std::string(kV4Report) +
                         "key size:                    10  12:02\n"
                         "key offset:                   0     10\n"
                         "duplicates okay:              N      Y\n"
                         "\n"
                         "block size:                 512\n"
                         "blocks per granule:           1\n"
                         "tree height:                  0/0/0.0\n"
                         "# of nodes:                   0\n"
                         "# of deleted nodes:           0\n"
                         "total node space:             0\n"
                         "node space used:              0 (0%)\n"
                         "user count:                   0\n"
                         "\n"
                         "Key  Dups   Seg-1     Seg-2     Seg-3     Seg-4     Seg-5     Seg-6\n"
                         "           (sz/of)   (sz/of)   (sz/of)   (sz/of)   (sz/of)   (sz/of)\n"
                         "\n"
                         "  0    N    10/0      \n"
                         "  1    Y    8/10      4/20      \n");
}

// These versions report one file size with no segment name, no total and no segment size. Two
// files in one run also pin the blank line that separates the reports.
TEST_F(InfoCommand, Version3And2Reports) {
    make_file(dir.file("three"), 3, "2,1,1,0,0", "100,0,1", "1,0,10,0");
    make_file(dir.file("two.dat"), 2, "1,1,1,1,0", "80,0,1", "1,0,10,0", "old");
    auto r = run_tessu({"-info", "three", "two.dat"}, here());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "three  [tessel version 3]\n\n"
              "# of records:                 0\n"
              "# of deleted records:         0\n"
              "file size:                 1024\n"
              "record size:                100\n"
              "# of keys:                    1\n"
              "user count:                   0\n"
              "\n"
              "two.dat  (old)  [tessel version 2]\n\n"
              "# of records:                 0\n"
              "# of deleted records:         0\n"
              "file size:                  512\n"
              "record size:                 80 compressed\n"
              "# of keys:                    1\n"
              "user count:                   0\n");
}

// The file has no records, so the figures expected here can come only from the patched header
// bytes. The key descriptions start at 160 and are 59 bytes apart, with the tree height at byte 6
// of each, hence the offsets 160, 160 + 59 and 160 + 118.
TEST_F(InfoCommand, StatisticsFromTheHeader) {
    make_file(dir.file("s.dat"), 4, nullptr, "30,0,3", "1,0,4,0,1,0,4,4,1,0,4,8");
    // Tree heights 2, 3 and 3; 4 index nodes with 1000 bytes in use; counts.
    patch(dir.file("s.dat"), 160 + 6, {2});
    patch(dir.file("s.dat"), 160 + 59 + 6, {3});
    patch(dir.file("s.dat"), 160 + 118 + 6, {3});
    // Header numbers are stored high byte first: 1 * 256 + 44 = 300 here, and 3 * 256 + 232 = 1000
    // in the next patch.
    patch(dir.file("s.dat"), 52, {0, 0, 1, 44, 0, 0, 0, 100});   // 300 records, 100 deleted
    patch(dir.file("s.dat"), 72, {0, 0, 3, 232});                 // index bytes 1000
    patch(dir.file("s.dat"), 78, {0, 2, 0, 4, 0, 1});             // users 2, nodes 4, free 1
    auto r = run_tessu({"-info", "-x", "s.dat"}, here());
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("# of records:               300\n# of deleted records:       100\n"), std::string::npos);
    // Highest, lowest and average height. The average is cut, not rounded: (2 + 3 + 3) / 3 = 2.66
    // prints as 2.6.
    EXPECT_NE(r.out.find("tree height:                  3/2/2.6\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("# of nodes:                   4\n# of deleted nodes:           1\n"), std::string::npos);
    // T = (512 - 3) * 4 = 2036; 1000 * 100 / 2036 rounds to 49.
    EXPECT_NE(r.out.find("total node space:          2036\nnode space used:           1000 (49%)\n"),
              std::string::npos) << r.out;
    EXPECT_NE(r.out.find("user count:                   2\n"), std::string::npos);
}

// The three sizes are chosen to add up to 2147482112 + 1024 + 512 = 2147483648, which is 2^31 and
// one more than a signed 32-bit number can hold. A total kept in such a number would come out
// wrong.
TEST_F(InfoCommand, TotalSizeBeyond31Bits) {
    make_file(dir.file("big.dat"), 4, nullptr, "10,0,1", "1,0,4,0");
    patch(dir.file("big.dat"), 98, {0, 1});                 // data segment 1
    patch(dir.file("big.dat"), 106, {0x7F, 0xFF, 0xFA, 0}); // data segment 0 ends at 2147482112
    // The second data segment is written by hand as a single 512-byte block, which spares the test
    // from filling the first segment with 2 GB of records.
    Bytes block(512, 0);
    block[0] = 0x10; block[1] = 0x12; block[2] = 0x14; block[3] = 0x17; block[5] = 4; block[7] = 1;
    block[10] = 4;   // end 1024
    write_bytes(dir.file("big.d01"), block);
    // The segment files as long as the header says (the data file sparse).
    ASSERT_EQ(::truncate(dir.file("big.dat").c_str(), 2147482112), 0);
    // The block written above is only 512 bytes long. Without this extension the size on disk
    // would differ from the recorded one, and an extra line would break up the text expected
    // below.
    ASSERT_EQ(::truncate(dir.file("big.d01").c_str(), 1024), 0);
    auto r = run_tessu({"-info", "big.dat"}, here());
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("file size:           2147482112 (big.dat)\n"
                         "file size:                 1024 (big.d01)\n"
                         "file size:                  512 (big.tix)\n"
                         "total file size:     2147483648\n"), std::string::npos) << r.out;
}

// A segment file of another size than its header records: the size on
// disk follows the recorded one (and the total on disk the total), in the
// report and in the JSON object; the lines of a file whose sizes agree stay
// as they are (the reports above).
TEST_F(InfoCommand, SizesOnDiskBesideTheHeaders) {
    make_file(dir.file("four"), 4, nullptr, "10,10,1", "1,0,4,0");
    make_file(dir.file("three"), 3, nullptr, "10,10,1", "1,0,4,0");
    // All three files grow past the 512 bytes their headers record, by different amounts, so that
    // a size printed for the wrong file shows. For the version 4 file the total on disk is 700 +
    // 3000 = 3700 against 1024 recorded.
    ASSERT_EQ(::truncate(dir.file("four").c_str(), 700), 0);
    ASSERT_EQ(::truncate(dir.file("four.tix").c_str(), 3000), 0);
    ASSERT_EQ(::truncate(dir.file("three").c_str(), 5000), 0);
    auto r = run_tessu({"-info", "four", "three"}, here());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "four  [tessel version 4]\n\n"
              "# of records:                 0\n"
              "# of deleted records:         0\n"
              "file size:                  512 (four)\n"
              "size on disk:               700 (four)\n"
              "file size:                  512 (four.tix)\n"
              "size on disk:              3000 (four.tix)\n"
              "total file size:           1024\n"
              "total on disk:             3700\n"
              "segment size:        2147482112\n"
              "record size:                 10\n"
              "# of keys:                    1\n"
              "user count:                   0\n"
              "\n"
              "three  [tessel version 3]\n\n"
              "# of records:                 0\n"
              "# of deleted records:         0\n"
              "file size:                  512\n"
              "size on disk:              5000\n"
              "record size:                 10\n"
              "# of keys:                    1\n"
              "user count:                   0\n");
    auto j = run_tessu({"-info", "-j", "four", "three"}, here());
    EXPECT_EQ(j.err, "");
    // Cuts the members from "files" up to the next one that is not about sizes. That is
    // "segment_size" where the object has it, as for version 4, and otherwise "index_nodes". If
    // "files" is absent, substr throws and the test fails.
    const auto files = [](const std::string& line) {
        const std::size_t at = line.find("\"files\"");
        return line.substr(at, line.find(",\"segment_size\"", at) == std::string::npos
                                   ? line.find(",\"index_nodes\"", at) - at
                                   : line.find(",\"segment_size\"", at) - at);
    };
    const std::size_t nl = j.out.find('\n');
    EXPECT_EQ(files(j.out.substr(0, nl)),
              "\"files\":[{\"name\":\"four\",\"kind\":\"data\",\"size\":512,\"disk_size\":700},"
              "{\"name\":\"four.tix\",\"kind\":\"index\",\"size\":512,\"disk_size\":3000}],"
              "\"total_size\":1024,\"total_disk_size\":3700");
    // The JSON object carries both totals even for a file of one segment, where the text report
    // prints none.
    EXPECT_EQ(files(j.out.substr(nl + 1)),
              "\"files\":[{\"name\":\"three\",\"kind\":\"data\",\"size\":512,\"disk_size\":5000}],"
              "\"total_size\":512,\"total_disk_size\":5000");
}

// The header keeps 16 bits of the counts of index nodes: an index of more
// than 65,535 nodes is counted. Records of 240 bytes with twelve keys of
// 120 random bytes fill about one node per two entries; the first 600
// records deleted empty some nodes, which go to the free chain.
TEST_F(InfoCommand, IndexNodesBeyondSixteenBits) {
    std::string records;
    // The fixed seed gives the same records, and so the same index shape, on each run.
    std::mt19937 random(7);
    for (int i = 0; i < 12000; ++i) {
        char number[16];
        // The ten digits make every record differ at the start, and 10 + 230 random bytes give the
        // 240 of a record.
        std::snprintf(number, sizeof number, "%010d", i);
        records += number;
        for (int b = 0; b < 230; ++b) records += static_cast<char>(random() & 0xFF);
    }
    testing_support::write_file(dir.file("records"), records);
    std::string keys;
    // The keys overlap, each starting 10 bytes after the one before; the last covers bytes 110 to
    // 229 and still fits the record. 12000 records with 12 keys make 144000 entries, at about two
    // per node some 72000 nodes: more than 65,535, but less than twice 65,536.
    for (int k = 0; k < 12; ++k) keys += (k ? ",1,0,120," : "1,0,120,") + std::to_string(10 * k);
    for (int version : {2, 3, 4}) {
        SCOPED_TRACE(version);
        const std::string name = "n" + std::to_string(version);
        // The two empty fields at the end are the collating sequence file and the comment.
        testing_support::write_file(dir.file("list"), name + ",1,4,64,0,0;240,240,12;" + keys + ";;\n");
        RunOptions o = here();
        // The gen command below names no version, so it is passed through a variable called after
        // the file, such as N2_VERSION=2 for n2.
        o.env[std::string("N") + std::to_string(version) + "_VERSION"] = std::to_string(version);
        ASSERT_EQ(run_tessu({"-gen", "list", "."}, o).status, 0);
        auto load = run_tessu({"-load", "records", name}, o);
        ASSERT_EQ(load.status, 0) << load.err;
        FCB* w = ix_open(dir.file(name).c_str(), OM_IO);
        ASSERT_NE(w, nullptr);
        for (int i = 0; i < 600; ++i)
            ASSERT_EQ(delete_record(w, reinterpret_cast<std::uint8_t*>(records.data()) + 240 * i), 1) << i;
        ASSERT_EQ(ix_close(w), 1);

        // The header's counts, and the nodes the written index space holds.
        FCB* f = ix_open(dir.file(name).c_str(), OM_INPUT);
        ASSERT_NE(f, nullptr);
        const unsigned long long stored = f->hdr.index_nodes, free = f->hdr.free_index_nodes;
        // In version 4 the index has its own file, and everything after its 512-byte header is
        // nodes. The older versions keep nodes and records in one file, so there this is only an
        // upper limit for the nodes. That is why equality is expected below for version 4 alone.
        const unsigned long long claimed =
            (version == 4 ? f->hdr.index_next_free.offset - 512 : f->hdr.data_next_free.offset) / 512;
        const unsigned long long bytes = f->hdr.index_bytes;
        ix_close(f);
        // Only one count of that remainder fits in the claimed space.
        const unsigned long long nodes = stored + 65536;
        // Together these two checks show that stored + 65536 is the largest candidate that fits:
        // it lies within the claimed space, and another 65536 would not. With 72000 nodes, for
        // example, the header would keep 72000 - 65536 = 6464. Changing the record count or key
        // sizes can break this, and the expected numbers would then mean nothing.
        ASSERT_LT(claimed, nodes + free + 65536);
        ASSERT_GE(claimed, nodes + free);
        // Makes sure the deletions really emptied some nodes; otherwise the free count would go
        // untested.
        EXPECT_GT(free, 0u);
        if (version == 4) {
            EXPECT_EQ(nodes + free, claimed);
        }

        auto r = run_tessu({"-info", "-x", name}, here());
        EXPECT_EQ(r.status, 0);
        // A 512-byte node has 510 usable bytes in version 2 and 509 in the later ones. Free nodes
        // are not part of the total.
        const unsigned long long total = (version == 2 ? 510 : 509) * nodes;
        char lines[256];
        // Adding half the total before the division rounds the percentage to the nearest whole
        // number.
        std::snprintf(lines, sizeof lines,
                      "# of nodes:            %8llu\n# of deleted nodes:    %8llu\n"
                      "total node space:      %8llu\nnode space used:       %8llu (%llu%%)\n",
                      nodes, free, total, bytes, (bytes * 100 + total / 2) / total);
        EXPECT_NE(r.out.find(lines), std::string::npos) << r.out;
        auto j = run_tessu({"-info", "-j", name}, here());
        // The comma at the end keeps a longer number that merely begins with the same digits from
        // matching.
        EXPECT_NE(j.out.find(",\"index_nodes\":" + std::to_string(nodes) + ",\"free_nodes\":" + std::to_string(free) +
                             ","),
                  std::string::npos)
            << j.out;
        // The record check agrees with the counts the header keeps.
        auto check = run_tessu({"-check", "-f", name}, here());
        EXPECT_EQ(check.status, 0) << check.err;
        // Only version 4 has a .tix file; for the others the second remove fails, and its result
        // is ignored.
        std::remove(dir.file(name).c_str());
        std::remove(dir.file(name + ".tix").c_str());
    }
}

// info -j of a file that opens broken gives the engine's text for it, as
// the report on standard error does.
TEST_F(InfoCommand, JsonOfABrokenFileGivesItsCode) {
    make_file(dir.file("b"), 4, nullptr, "10,10,1", "1,0,4,0");
    // The stamp in the index segment no longer agrees with the data file, so opening fails. The
    // object then has two numbers: 6 is the engine's error code, and 90 tells what is broken.
    patch(dir.file("b.tix"), 12, {0, 0, 0, 7});   // the index segment's stamp
    auto r = run_tessu({"-info", "-j", "b"}, here());
    EXPECT_EQ(r.status, 3);   // a damaged file, as check says
    EXPECT_EQ(r.err, "b: File broken (code 90)\n");
    EXPECT_EQ(r.out, "{\"name\":\"b\",\"error\":{\"code\":6,\"text\":\"File broken (code 90)\",\"broken_code\":90}}\n");
}

TEST_F(InfoCommand, FailuresGoToStandardErrorWithCheckStatuses) {
    make_file(dir.file("ok.dat"), 4, nullptr, "10,0,1", "1,0,4,0");
    // At 600 bytes the text is longer than a 512-byte header, so it cannot be refused merely for
    // being too short.
    testing_support::write_file(dir.file("text.txt"), std::string(600, 'x'));
    // Without its index segment ok.dat cannot be opened, and the message names the missing ok.tix
    // rather than the file that was asked for.
    std::remove(dir.file("ok.tix").c_str());
    auto r = run_tessu({"-info", "missing", "text.txt", "ok.dat", "."}, here());
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "\n\n\n");   // a line end before every file after the first
    EXPECT_EQ(r.err,
              "missing: No such file\n"
              "text.txt: Incorrect file type\n"
              "ok.tix: No such file\n"
              ".: Incorrect file type\n");
}

TEST_F(InfoCommand, UnknownOptionGivesTheUsage) {
    // Option letters may be joined: k is accepted and q is the one reported. The file x does not
    // exist either, but no message about it appears, since the command stops at the bad option.
    auto r = run_tessu({"-info", "-kq", "x"}, here());
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tessu: -info: unknown option -q\nusage: tessu -info [-gjkptx] [-c copybook] [files]\n");
}

TEST_F(InfoCommand, NamesFromStandardInputWithPauses) {
    make_file(dir.file("a"), 3, nullptr, "10,0,1", "1,0,4,0");
    RunOptions o = here();
    // The pause before the second file eats the line "ignored".
    o.input = "a\na\nignored\n";
    auto r = run_tessu({"-info", "-p"}, o);
    EXPECT_EQ(r.status, 0);
    const std::string one =
        "a  [tessel version 3]\n\n"
        "# of records:                 0\n"
        "# of deleted records:         0\n"
        "file size:                  512\n"
        "record size:                 10\n"
        "# of keys:                    1\n"
        "user count:                   0\n";
    EXPECT_EQ(r.out, one + "\nNext file = a: \n" + one);
    EXPECT_EQ(r.err, "");
}

TEST_F(InfoCommand, InterruptWhileWaitingForNamesAborts) {
    int to_child[2], from_child[2];
    // The parent keeps the write end of this pipe open until the end of the test. Closing it
    // sooner would give the child an end of input instead of a read that waits.
    ASSERT_EQ(pipe(to_child), 0);
    ASSERT_EQ(pipe(from_child), 0);
    const std::string binary = testing_support::tessu_binary();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(to_child[0], 0);
        dup2(from_child[1], 2);
        close(to_child[1]);
        close(from_child[0]);
        // Names a catalogue that does not exist, so that messages set up in the surrounding
        // environment cannot change the text compared below.
        setenv("Q_MESSAGE", "/nonexistent/catalog.msg", 1);
        execl(binary.c_str(), binary.c_str(), "-info", static_cast<char*>(nullptr));
        // Reached only when execl fails. _exit leaves without running the exit handlers or
        // flushing the buffers copied from the test process, and 127 then fails the status check.
        _exit(127);
    }
    close(to_child[0]);
    // The parent must give up its copy of the write end, or the read loop below would never see
    // the end of the child's output.
    close(from_child[1]);
    // Wait until the child catches the signal, then give it time to block
    // reading a name from standard input.
    const std::string status_file = "/proc/" + std::to_string(pid) + "/status";
    // SigCgt is a hexadecimal mask in which signal n is bit n - 1, so SIGINT, number 2, is the
    // value 2. A signal sent before the handler is in place would kill the child outright. The
    // wait ends after 200 * 50 ms, about 10 seconds, at the latest.
    for (int i = 0; i < 200; ++i) {
        const std::string st = testing_support::read_file(status_file);
        const std::size_t at = st.find("SigCgt:");
        if (at != std::string::npos &&
            (std::stoull(st.substr(at + 7), nullptr, 16) & (1ULL << (SIGINT - 1))))
            break;
        usleep(50 * 1000);
    }
    usleep(200 * 1000);
    kill(pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);
    std::string err;
    char buf[256];
    // Reading after the child has ended works because its short message fits in the pipe's buffer.
    for (long n; (n = read(from_child[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<std::size_t>(n));
    close(from_child[0]);
    close(to_child[1]);
    // The child must end by its own exit with status 1; death by the signal itself would fail
    // here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(err, "\n*** Aborted ***\n");
}

}  // namespace
}  // namespace tessel
