// The tree command and the listing it writes into "t_tree".
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <cstdio>
#include <string>
#include <vector>

#include "commands/inspect/inspect_fixture.h"
#include "engine/file/file_fixture.h"
#include "harness/run_tessu.h"

namespace tessel {
namespace {

using namespace tessel::testing;
using testing_support::read_file;
using testing_support::run_tessu;
using testing_support::RunOptions;

// Fixture for the tests below. The framework builds a new object for each test, so each one starts
// in an empty temporary directory of its own and a listing from one test can't be read by another.
class TreeCommand : public ::testing::Test {
protected:
    testing_support::TempDir dir;
    RunOptions here() {
        RunOptions o;
        // The command writes "t_tree" into its working directory, so it has to run inside the
        // temporary one. It also lets the tests pass bare names, and the messages compared below
        // hold those same bare names.
        o.cwd = dir.path().string();
        return o;
    }
    // Runs the tree command on `name` and returns the listing.
    std::string listing(const std::string& name) {
        // The checks are EXPECT and not ASSERT because ASSERT needs a function that returns void.
        // After a failed run the caller therefore still gets whatever "t_tree" holds, which may be
        // the listing of an earlier call in the same test.
        auto r = run_tessu({"-tree", name}, here());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "File tree printed in 't_tree'\n");
        EXPECT_EQ(r.err, "");
        return read_file(dir.file("t_tree"));
    }
};

TEST_F(TreeCommand, EmptyFilesListOnlyTheNodeSizeAndEmptyTrees) {
    make_file(dir.file("v4"), 4, nullptr, "20,20,2", "1,0,4,0,1,1,4,5");
    // The first physical number is the blocks per node: 2 blocks of 512 bytes give the 1024
    // expected below, while the two files made with nullptr show 512.
    make_file(dir.file("v3"), 3, "2,0,1,0,0", "20,20,2", "1,0,4,0,1,1,4,5");
    make_file(dir.file("v2"), 2, nullptr, "20,20,2", "1,0,4,0,1,1,4,5");
    EXPECT_EQ(listing("v4"),
              "Tree blocksize = 512\n"
              "\n*** Key 0 ***\n\nTree empty\n"
              "\n*** Key 1 ***\n\nTree empty\n");
    EXPECT_EQ(listing("v3"),
              "Tree blocksize = 1024\n"
              "\n*** Key 0 ***\n\nTree empty\n"
              "\n*** Key 1 ***\n\nTree empty\n");
    // Version 2 holds all its keys in one tree, so there is no key heading and "Tree empty" comes
    // once although the file has two keys.
    EXPECT_EQ(listing("v2"), "Tree blocksize = 512\n\nTree empty\n");
}

// Two keys: the primary key in bytes 0-3, a key allowing duplicates in bytes
// 5-8. The key strings show the key-number byte, a tab and bytes above 127 in
// hexadecimal, everything printable as it is, and the prefix compression in
// the size and pre columns.
const std::vector<std::string> kThreeRecords = {"0002 AbC xx", "0001 AbC\txx", "0003 \xE9t\xE9.."};

// The records are written as 0002, 0001, 0003 and listed in key order. Left/Rec in a leaf is the
// record's position, negated: in version 4 they lie at 512, 531 and 550, so 0001 comes first with
// -531. Uniq numbers follow the order of writing: in key 1 record 0002 has 0, 0001 has 1 and 0003
// has 2. The tab (0x9) sorts before the space, which puts 0001 ahead of 0002 there too.
TEST_F(TreeCommand, SingleLeafFilesOfEachVersion) {
    struct Case {
        int version;
        std::string want;
    };
    // Size and Pre add up to the key string's length: 6 for the key-number byte, 4 key bytes and
    // one more. 0002 shares 4 bytes with 0001, so its size is 2. In version 3 the total is the
    // sizes plus 5 bytes an entry, or 9 with uniq numbers: 12 + 4 * 5 = 32 and 15 + 4 * 9 = 51.
    // Version 4 totals are 8 higher; version 2 has 25 + 7 * 9 = 88.
    const Case cases[] = {
        {4,
         "Tree blocksize = 512\n"
         "\n*** Key 0 ***\n\n"
         "*** Node 0 512, Depth 1 ***\n\n"
         "Total space used = 40\n"
         "  Seg Left/Rec  Uniq Size Pre Key\n"
         "    0     -531     0    6   0  0x0 0001\n"
         "    0     -512     0    2   4  0x0 0002\n"
         "    0     -550     0    2   4  0x0 0003\n"
         "    0        0     0    2   0  0x7F \n"
         "\n"
         "\n*** Key 1 ***\n\n"
         "*** Node 0 1024, Depth 1 ***\n\n"
         "Total space used = 59\n"
         "  Seg Left/Rec  Uniq Size Pre Key\n"
         "    0     -531     1    6   0  0x1 AbC 0x9 \n"
         "    0     -512     0    2   4  0x1 AbC \n"
         "    0     -550     2    5   1  0x1  0xE9 t 0xE9 .\n"
         "    0        0     0    2   0  0x7F \n"
         "\n"},
        {3,
         "Tree blocksize = 512\n"
         "\n*** Key 0 ***\n\n"
         "*** Node 0 1024, Depth 1 ***\n\n"
         "Total space used = 32\n"
         "  Seg Left/Rec  Uniq Size Pre Key\n"
         "    0     -532     0    6   0  0x0 0001\n"
         "    0     -513     0    2   4  0x0 0002\n"
         "    0     -551     0    2   4  0x0 0003\n"
         "    0        0     0    2   0  0x7F \n"
         "\n"
         "\n*** Key 1 ***\n\n"
         "*** Node 0 1536, Depth 1 ***\n\n"
         "Total space used = 51\n"
         "  Seg Left/Rec  Uniq Size Pre Key\n"
         "    0     -532     1    6   0  0x1 AbC 0x9 \n"
         "    0     -513     0    2   4  0x1 AbC \n"
         "    0     -551     2    5   1  0x1  0xE9 t 0xE9 .\n"
         "    0        0     0    2   0  0x7F \n"
         "\n"},
        // Version 2 keeps every key in one tree, with uniq numbers throughout.
        {2,
         "Tree blocksize = 512\n"
         "*** Node 0 1024, Depth 1 ***\n\n"
         "Total space used = 88\n"
         "  Seg Left/Rec  Uniq Size Pre Key\n"
         "    0     -532     0    6   0  0x0 0001\n"
         "    0     -512     0    2   4  0x0 0002\n"
         "    0     -552     0    2   4  0x0 0003\n"
         "    0     -532     1    6   0  0x1 AbC 0x9 \n"
         "    0     -512     0    2   4  0x1 AbC \n"
         "    0     -552     2    5   1  0x1  0xE9 t 0xE9 .\n"
         "    0        0     0    2   0  0x7F \n"
         "\n"},
    };
    for (const Case& c : cases) {
        const std::string name = "v" + std::to_string(c.version);
        make_file(dir.file(name), c.version, nullptr, "20,10,2", "1,0,4,0,1,1,4,5");
        write_records(dir.file(name), kThreeRecords);
        EXPECT_EQ(listing(name), c.want) << "version " << c.version;
    }
}

TEST_F(TreeCommand, MultiLevelTreeListsParentsBeforeChildren) {
    // 120-byte keys that differ in their first byte: three entries fill a
    // 512-byte node, so seven records need a root over three leaves.
    make_file(dir.file("deep"), 3, nullptr, "120,120,1", "1,0,120,0");
    std::vector<std::string> records;
    // The order is mixed on purpose of the expectation: leaves must come out sorted whatever the
    // order of writing.
    for (char c : std::string("AFDBGEC")) records.push_back(c + std::string(119, '.'));
    write_records(dir.file("deep"), records);
    const std::string dots(119, '.');
    // A positive Left/Rec is the position of a child node, and the children follow in the root's
    // order: 1536, 3072, 1024. A root key repeats the last key of its child, so B stands over A
    // and B, and E over C to E. The 0x7F entry leads to the last child, and only that leaf ends
    // with a 0x7F entry of its own.
    EXPECT_EQ(listing("deep"),
              "Tree blocksize = 512\n"
              "\n*** Key 0 ***\n\n"
              "*** Node 0 2048, Depth 1 ***\n\n"
              "Total space used = 260\n"
              "  Seg Left/Rec  Uniq Size Pre Key\n"
              "    0     1536     0  122   0  0x0 B" + dots + "\n"
              "    0     3072     0  121   1  0x0 E" + dots + "\n"
              "    0     1024     0    2   0  0x7F \n"
              "\n"
              "*** Node 0 1536, Depth 2 ***\n\n"
              "Total space used = 253\n"
              "  Seg Left/Rec  Uniq Size Pre Key\n"
              "    0     -513     0  122   0  0x0 A" + dots + "\n"
              "    0     -885     0  121   1  0x0 B" + dots + "\n"
              "\n"
              "*** Node 0 3072, Depth 2 ***\n\n"
              "Total space used = 379\n"
              "  Seg Left/Rec  Uniq Size Pre Key\n"
              "    0    -2798     0  122   0  0x0 C" + dots + "\n"
              "    0     -761     0  121   1  0x0 D" + dots + "\n"
              "    0    -2674     0  121   1  0x0 E" + dots + "\n"
              "\n"
              "*** Node 0 1024, Depth 2 ***\n\n"
              "Total space used = 260\n"
              "  Seg Left/Rec  Uniq Size Pre Key\n"
              "    0     -637     0  122   0  0x0 F" + dots + "\n"
              "    0    -1009     0  121   1  0x0 G" + dots + "\n"
              "    0        0     0    2   0  0x7F \n"
              "\n");
}

TEST_F(TreeCommand, WrongArgumentsAndMissingFiles) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-tree"}, std::vector<std::string>{"-tree", "a", "b"}}) {
        auto r = run_tessu(args, here());
        EXPECT_EQ(r.status, 255) << args.size();
        // The newline before "usage" makes the test demand another line of text ahead of it.
        EXPECT_NE(r.err.find("\nusage: tessu -tree file\n"), std::string::npos) << r.err;
    }
    // A missing file ends with 255 here, not with the 3 that info, size, zero and check give it.
    auto r = run_tessu({"-tree", "missing"}, here());
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "missing: No such file\n");
    EXPECT_FALSE(exists(dir.file("t_tree")));
}

// "t_tree" is the listed file's data file, or (a hard link) its index
// segment: the listing is refused and the file left as it was.
TEST_F(TreeCommand, ListingIsNeverWrittenOverTheFileListed) {
    make_file(dir.file("t_tree"), 3, nullptr, "20,20,1", "1,0,4,0");
    std::filesystem::create_directory(dir.file("sub"));
    make_file(dir.file("sub/f"), 4, nullptr, "20,20,1", "1,0,4,0");
    // The link needs the .tix that make_file has just made. Its name has nothing in common with
    // the index segment's, so comparing names would not find the clash. Without the link the
    // second case would have nothing to protect, hence ASSERT.
    ASSERT_EQ(::link(dir.file("sub/f.tix").c_str(), dir.file("sub/t_tree").c_str()), 0);
    struct Case {
        std::string cwd, name;
    } cases[] = {{dir.path().string(), "t_tree"}, {dir.file("sub"), "f"}};
    for (const Case& c : cases) {
        const Bytes before = file_bytes(c.cwd + "/t_tree");
        RunOptions o;
        o.cwd = c.cwd;
        auto r = run_tessu({"-tree", c.name}, o);
        EXPECT_EQ(r.status, 255) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_EQ(r.err, "Error: t_tree is a file of the indexed file " + c.name + "\n");
        EXPECT_EQ(file_bytes(c.cwd + "/t_tree"), before) << c.name;
    }
}

// A listing that cannot be created or written whole is a failure of the
// listing: reported under the name t_tree, never as done.
TEST_F(TreeCommand, UnwritableListingIsReported) {
    make_file(dir.file("f"), 4, nullptr, "20,20,1", "1,0,4,0");
    write_records(dir.file("f"), {"0001 aaaaaaaaaaaaaaa", "0002 bbbbbbbbbbbbbbb"});
    struct Case {
        const char* what;
        // A plain function pointer is enough, since the lambdas capture nothing.
        void (*make_listing)(const std::string& path);
        std::string err;
    } cases[] = {
        {"a directory", [](const std::string& p) { std::filesystem::create_directory(p); },
         "t_tree: Is a directory\n"},   // the catalog has no text of its own for EISDIR
        {"a full disk", [](const std::string& p) { std::filesystem::create_symlink("/dev/full", p); },
         "t_tree: write error\nt_tree: No space left on device\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // This removes a symbolic link itself and not its target, so /dev/full is left alone; on
        // the first pass there is nothing to remove, which is no error.
        std::filesystem::remove_all(dir.file("t_tree"));
        c.make_listing(dir.file("t_tree"));
        auto r = run_tessu({"-tree", "f"}, here());
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        // symlink_status looks at the entry itself without following it, so the test proves that
        // the link is still there, not just /dev/full.
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(dir.file("t_tree"))))
            << "what was there is left";
    }
    // Past the file-size limit the listing cut short is removed.
    std::filesystem::remove_all(dir.file("t_tree"));
    std::vector<std::string> records;
    // Numbers start at 3 because 0001 and 0002 are already in the file and the key takes no
    // duplicates. Each record is 4 + 1 + 15 = 20 characters, exactly the record length.
    for (int i = 3; i < 3000; ++i) {
        char r[24];
        std::snprintf(r, sizeof r, "%04d %015d", i, i);
        records.push_back(r);
    }
    write_records(dir.file("f"), records);
    // The limit is set in a child shell, so the test's own writes are not bound by it. The last
    // argument becomes $0, and exec puts tessu in the shell's place, so the status is tessu's own.
    // The expected message needs the write to return an error, so the signal for passing the limit
    // must not end the process.
    auto r = testing_support::run_program(
        {"/bin/sh", "-c", "ulimit -f 8 && exec \"$0\" -tree f", testing_support::tessu_binary()}, here());
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_EQ(r.err, "t_tree: write error\nt_tree: File too large\n");
    // Here the command created "t_tree" itself, so a partial one must go, unlike the directory and
    // the link above, which were there before it ran.
    EXPECT_FALSE(std::filesystem::exists(dir.file("t_tree")));
}

}  // namespace
}  // namespace tessel
