// The tree printer on damaged trees: the listing ends, whatever the pointers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "commands/inspect/inspect_fixture.h"
#include "engine/file/file_fixture.h"
#include "engine/indexed_file.h"
#include "harness/run_tessu.h"

namespace tessel {
namespace {

using namespace tessel::testing;

// A version-3 file whose single key needs a root (at 2048) over three
// leaves; the root's first entry points to the leaf at 1536.
class DamagedTree : public ::testing::Test {
protected:
    testing_support::TempDir dir;
    std::string path = dir.file("deep");
    void SetUp() override {
        make_file(path, 3, nullptr, "120,120,1", "1,0,120,0");
        std::vector<std::string> records;
        for (char c : std::string("AFDBGEC")) records.push_back(c + std::string(119, '.'));
        write_records(path, records);
        ASSERT_EQ(file_bytes(path)[2048 + 3 + 3], 0x00);   // low byte of 1536
        ASSERT_EQ(file_bytes(path)[2048 + 3 + 2], 0x06);
    }
    // Lists the file's trees the way the tree command does.
    std::string listing() {
        EXPECT_EQ(chdir(dir.path().c_str()), 0);
        FCB* f = ix_open(path.c_str(), OM_INPUT);
        EXPECT_NE(f, nullptr) << ix_errno;
        if (f == nullptr) return "";
        EXPECT_EQ(print_tree(f), 1) << ix_errno;
        EXPECT_EQ(ix_close(f), 1);
        return testing_support::read_file(dir.file("t_tree"));
    }
    static int count(const std::string& text, const std::string& what) {
        int n = 0;
        for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
};

TEST_F(DamagedTree, ChildOutsideTheFileIsListedAsUnreadable) {
    patch(path, 2048 + 3, {0x00, 0x10, 0x00, 0x00});
    const std::string text = listing();
    EXPECT_NE(text.find("*** Node 0 1048576, Depth 2 ***\n\n*** Unable to find node! ***\n"
                        "*** Node 0 3072, Depth 2 ***\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(count(text, "*** Node "), 4);
}

TEST_F(DamagedTree, ChildPointingBackToItsParentEnds) {
    patch(path, 2048 + 3, {0x00, 0x00, 0x08, 0x00});   // the root lists itself as a child
    const std::string text = listing();
    EXPECT_NE(text.find("*** Unable to find node! ***\n"), std::string::npos);
    EXPECT_NE(text.find("*** Node 0 2048, Depth 2 ***\n"), std::string::npos);
    EXPECT_LT(count(text, "*** Node "), 100);
}

TEST_F(DamagedTree, DamagedEntryEndsItsNodesList) {
    // The middle leaf's second entry claims more shared bytes than a key has.
    patch(path, 3072 + 3 + 4 + 122 + 1 + 4 + 1, {252});
    const std::string text = listing();
    const std::size_t leaf = text.find("*** Node 0 3072, Depth 2 ***\n");
    ASSERT_NE(leaf, std::string::npos) << text;
    const std::size_t next = text.find("*** Node 0 1024, Depth 2 ***\n", leaf);
    ASSERT_NE(next, std::string::npos) << text;
    EXPECT_EQ(count(text.substr(leaf, next - leaf), "\n    0 "), 1) << text.substr(leaf, next - leaf);
}

}  // namespace
}  // namespace tessel
