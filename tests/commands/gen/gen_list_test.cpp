// The gen command in list mode, run as the real program.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/gen/gen.h"
#include "harness/run_tessu.h"
#include "harness/temp_dir.h"
#include "support/byte_order.h"

using namespace tessel;
using testing_support::read_file;
using testing_support::run_tessu;
using testing_support::RunOptions;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

RunOptions in_dir(const TempDir& dir, const std::string& input = "") {
    RunOptions options;
    options.cwd = dir.path().string();
    options.input = input;
    return options;
}

// Runs `tessu -gen [option] list out` in dir, with `out` made first.
testing_support::RunResult gen_list(const TempDir& dir, const std::string& list,
                                    const std::string& option = "") {
    std::filesystem::create_directories(dir.path() / "out");
    write_file(dir.file("list"), list);
    std::vector<std::string> args = {"-gen"};
    if (!option.empty()) args.push_back(option);
    args.push_back("list");
    args.push_back("out");
    return run_tessu(args, in_dir(dir));
}

std::vector<std::uint8_t> bytes_of(const std::string& path) {
    std::string s = read_file(path);
    return std::vector<std::uint8_t>(s.begin(), s.end());
}

// The version-4 data file that CUST,1,1,1,0,0;100,0,1;1,0,10,0 describes:
// one 512-byte header block, one key of 10 bytes at offset 0, fixed 100-byte
// records, no table.
std::vector<std::uint8_t> cust_data_file() {
    std::vector<std::uint8_t> b(512);
    put_be32(&b[0], 0x10121419);   // magic
    put_be16(&b[4], 4);            // version
    b[7] = 1;                      // blocks per node
    put_be16(&b[8], 1);            // preallocation
    put_be16(&b[10], 1);           // extension
    put_address(&b[12], {512, 0}); // data end
    put_address(&b[18], {512, 0}); // data next-free
    b[85] = 4;                     // record header size
    put_address(&b[92], {512, 0}); // index next-free
    put_be32(&b[102], 2147482112); // segment size: default rounded down to 512
    put_be32(&b[106], 512);        // end of data segment 0
    put_address(&b[110], {512, 0});// index end
    put_be16(&b[116], 100);        // maximum record size
    put_be16(&b[118], 100);        // minimum record size
    b[120] = 1;                    // keys
    b[123] = 10;                   // maximum key length
    b[160 + 7] = 1;                // key 0: one segment
    b[160 + 9] = 10;               //        key length
    b[160 + 11] = 10;              //        segment 0 size (offset 0)
    return b;
}

std::vector<std::uint8_t> cust_index_segment() {
    std::vector<std::uint8_t> b(512);
    put_be32(&b[0], 0x10121418);
    b[5] = 4;
    put_be32(&b[8], 512);
    return b;
}

}  // namespace

TEST(GenList, FullFormLineMakesExactlyTheDescribedFileOnce) {
    TempDir dir;
    auto r = gen_list(dir, "CUST,1,1,1,0,0;100,0,1;1,0,10,0\n");
    EXPECT_EQ(r.out, "CUST\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(bytes_of(dir.file("out/CUST")), cust_data_file());
    EXPECT_EQ(bytes_of(dir.file("out/CUST.tix")), cust_index_segment());

    // The file now opens: a second run says nothing and changes nothing.
    r = gen_list(dir, "CUST,1,1,1,0,0;100,0,1;1,0,10,0\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(bytes_of(dir.file("out/CUST")), cust_data_file());
}

TEST(GenList, EachFormOfEntry) {
    TempDir dir;
    std::string list =
        "# made by hand\n"
        "\n"
        "   \n"
        "LOG,S   \n"
        "REL,R\n"
        "low,s\n"
        "NOCOMMA\n"
        "SHORT  words here,1,1,100,2,10,0,8,10,Y,N,N,N,my file\n"
        "OLD,old file,3,0,1,100,1,10,0\n"
        "BADKEYS,1,1,1,0,0;100,0,1;1,0,10,95\n"
        "TWOFIELDS,1,1\n"
        "nodir/CUST,1,1,1,0,0;100,0,1;1,0,10,0\n";
    auto r = gen_list(dir, list);
    // Standard output names the files made, and only those.
    EXPECT_EQ(r.out, "LOG\nREL\nSHORT\nOLD\n");
    EXPECT_EQ(r.err,
              "low: bad entry\n"
              "NOCOMMA: bad entry\n"
              "BADKEYS: Invalid function parameter\n"
              "TWOFIELDS: bad entry\n"
              "nodir/CUST: No such file\n");  // the make's own error, not a short-form retry's
    EXPECT_EQ(r.status, 2);   // entries that made nothing

    EXPECT_EQ(read_file(dir.file("out/LOG")), "");
    EXPECT_EQ(read_file(dir.file("out/REL")), "");
    EXPECT_FALSE(std::filesystem::exists(dir.file("out/low")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("out/BADKEYS")));

    // Short form: two keys, the alternate one with duplicates, and a comment.
    auto s = bytes_of(dir.file("out/SHORT"));
    ASSERT_GE(s.size(), 512u);
    EXPECT_EQ(get_be16(&s[116]), 100);
    EXPECT_EQ(get_be16(&s[118]), 100);
    EXPECT_EQ(s[120], 2);
    EXPECT_EQ(s[85], 8);  // a key with duplicates makes 8-byte record headers
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&s[128])), "my file");
    EXPECT_EQ(s[160 + 59 + 8], 1);   // key 1 allows duplicates
    EXPECT_EQ(s[160 + 59 + 11], 8);  // key 1 size
    EXPECT_EQ(get_be16(&s[160 + 59 + 12]), 10);

    // Old form: preallocation 3, blocks per node 1, the comment before it.
    auto o = bytes_of(dir.file("out/OLD"));
    ASSERT_EQ(o.size(), 3u * 512);
    EXPECT_EQ(get_be16(&o[8]), 3);
    EXPECT_EQ(o[7], 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&o[128])), "old file");

    // Again: the indexed files open and are skipped; plain entries and bad
    // entries are seen again, and the plain files stay as they are.
    write_file(dir.file("out/LOG"), "kept");
    r = gen_list(dir, list);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(read_file(dir.file("out/LOG")), "kept");
}

TEST(GenList, CollatingTableFileIsStoredWithTheFile) {
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "out");
    write_file(dir.file("out/fold.txt"), "| fold case\na&A b&B c&C");
    auto r = gen_list(dir,
                      "CUST,1,1,1,0,0;100,0,1;1,0,10,0;fold.txt;with table\n"
                      "PLAIN,1,1,1,0,0;100,0,1;1,0,10,0;missing.txt;a;b\n"
                      "DIR,1,1,1,0,0;100,0,1;1,0,10,0;.;\n");
    EXPECT_EQ(r.out, "CUST\nPLAIN\nDIR\n");
    EXPECT_EQ(r.err, "missing.txt: No such file or directory\n.: Is a directory\n");

    auto c = bytes_of(dir.file("out/CUST"));
    ASSERT_EQ(c.size(), 1024u);  // header block and table block
    EXPECT_EQ(get_be32(&c[68]), 512u);
    CollatingTable want = build_collating_table("a&A b&B c&C");
    EXPECT_TRUE(std::equal(want.begin(), want.end(), c.begin() + 512 + 16));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&c[128])), "with table");

    // A table file that cannot be read: the file is made without a table.
    auto p = bytes_of(dir.file("out/PLAIN"));
    ASSERT_EQ(p.size(), 512u);
    EXPECT_EQ(get_be32(&p[68]), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&p[128])), "a;b");
    EXPECT_EQ(bytes_of(dir.file("out/DIR")).size(), 512u);
}

// Neither a file of another kind under the name nor one under the name of
// the new file's index segment (here the index of an indexed file SEG.dat)
// is replaced; a version-3 file has no index segment to make.
TEST(GenList, NeverReplacesAFileThatExists) {
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "out");
    write_file(dir.file("out/TEXT"), "somebody's data\n");
    write_file(dir.file("out/SEG.tix"), "index of SEG.dat\n");
    auto r = gen_list(dir, "TEXT,1,1,1,0,0;100,0,1;1,0,10,0\nSEG,1,1,1,0,0;100,0,1;1,0,10,0\n"
                           "NEXT,1,1,1,0,0;100,0,1;1,0,10,0\n");
    EXPECT_EQ(r.out, "NEXT\n");
    EXPECT_EQ(r.err,
              "TEXT: Incorrect file type\n"
              "TEXT: exists but does not open as an indexed file; left unchanged\n"
              "SEG: segment file SEG.tix exists already; nothing made\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(read_file(dir.file("out/TEXT")), "somebody's data\n");
    EXPECT_EQ(read_file(dir.file("out/SEG.tix")), "index of SEG.dat\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("out/SEG")));
    EXPECT_TRUE(std::filesystem::exists(dir.file("out/NEXT")));

    r = gen_list(dir, "SEG,1,1,1,0,0;100,0,1;1,0,10,0\n", "-3");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(std::filesystem::exists(dir.file("out/SEG")));
    EXPECT_EQ(read_file(dir.file("out/SEG.tix")), "index of SEG.dat\n");
}

TEST(GenList, VersionOptionSelectsTheFormat) {
    TempDir dir;
    auto r = gen_list(dir, "V3,1,1,1,0,0;100,0,1;1,0,10,0\n", "-43");
    EXPECT_EQ(r.status, 0);
    auto b = bytes_of(dir.file("out/V3"));
    ASSERT_GE(b.size(), 512u);
    EXPECT_EQ(get_be32(&b[0]), 0x10121416u);
    EXPECT_EQ(get_be16(&b[4]), 3);
    EXPECT_FALSE(std::filesystem::exists(dir.file("out/V3.tix")));
}

TEST(GenList, FailuresAndTheirStatus) {
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "out");
    write_file(dir.file("list"), "sub/LOG,S\nAFTER,S\n");
    const RunOptions options = in_dir(dir);
    struct Case {
        std::vector<std::string> args;
        std::string out, err;
        int status;
    };
    const Case cases[] = {
        {{"-gen", "-5", "list", "out"}, "", "", 255},
        {{"-gen", "list"}, "", "", 255},
        // Nothing is made when the list or the directory cannot be used.
        {{"-gen", "nolist", "out"}, "", "nolist: No such file or directory\n", 255},
        {{"-gen", "list", "nodir"}, "", "nodir: No such file or directory\n", 255},
        {{"-gen", "list", "list"}, "", "list: Not a directory\n", 255},
        // A plain file that cannot be made ends the run.
        {{"-gen", "list", "out"}, "", "sub/LOG: No such file or directory\n", 255},
    };
    for (const auto& c : cases) {
        auto r = run_tessu(c.args, options);
        std::string what = c.args[1] + " " + (c.args.size() > 2 ? c.args[2] : "");
        EXPECT_EQ(r.status, c.status) << what;
        EXPECT_EQ(r.out, c.out) << what;
        if (c.status == 255 && c.err.empty()) {
            EXPECT_NE(r.err.find("\nusage: tessu -gen [-234j] filelist directory\n"), std::string::npos) << what;
        } else {
            EXPECT_EQ(r.err, c.err) << what;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("out/AFTER")));
}

// A directory that takes no new files is refused before any entry: no name
// is printed as if its file were made, and the status says it failed.
TEST(GenList, DirectoryThatTakesNoFilesMakesNothing) {
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "out");
    write_file(dir.file("list"), "CUST,1,1,1,0,0;100,0,1;1,0,10,0\nLOG,S\n");
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    std::filesystem::permissions(dir.path() / "list", std::filesystem::perms(0644));
    std::filesystem::permissions(dir.path() / "out", std::filesystem::perms(0555));
    RunOptions options = in_dir(dir);
    if (::geteuid() == 0) options.uid = 65534;   // the superuser writes anywhere
    auto r = run_tessu({"-gen", "list", "out"}, options);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "out: Permission denied\n");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "out"));
    std::filesystem::permissions(dir.path() / "out", std::filesystem::perms(0755));
}

namespace {

// T_SEG_SIZE below one node is below the smallest segment size, not unset:
// the file gets the smallest size (before: the largest).
TEST(GenList, SegmentSizeBelowOneNodeIsTheSmallest) {
    struct Case {
        const char* seg_size;   // nullptr: not set
        int blocks_per_node;
        const char* want;
    } cases[] = {
        {"1000", 2, "74240"},   {"1000", 1, "74240"},     {"511", 1, "74240"},
        {"100000", 2, "99328"}, {nullptr, 2, "2147481600"}, {"0", 1, "2147482623"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        RunOptions o = in_dir(dir);
        if (c.seg_size) o.env["T_SEG_SIZE"] = c.seg_size;
        write_file(dir.file("list"), "X," + std::to_string(c.blocks_per_node) + ",0,1,0,0;100,0,1;1,0,4,0\n");
        ASSERT_EQ(run_tessu({"-gen", "list", "."}, o).status, 0);
        const std::string info = run_tessu({"-info", "X"}, o).out;
        EXPECT_NE(info.find(std::string("segment size:") + std::string(18 - std::strlen(c.want), ' ') + c.want + "\n"),
                  std::string::npos)
            << (c.seg_size ? c.seg_size : "unset") << " " << c.blocks_per_node << "\n" << info;
    }
}

}  // namespace
