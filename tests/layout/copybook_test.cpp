// The copybook reader: sizes and offsets of items as GnuCOBOL lays them out,
// the source forms, COPY with REPLACING, and errors with their positions.
#include <gtest/gtest.h>

#include <string>

#include "harness/temp_dir.h"
#include "layout/copybook.h"

using testing_support::TempDir;
using testing_support::write_file;

namespace {

// A failed parse is recorded with EXPECT, since ASSERT cannot be used in a function that returns a
// value. The caller then goes on with whatever layout was filled.
tessel::Layout parse(const std::string& text, const std::string& path = "t.cpy") {
    tessel::Layout layout;
    tessel::LayoutError error;
    EXPECT_TRUE(tessel::parse_copybook(path, text, layout, &error)) << error.text;
    return layout;
}

std::string parse_error(const std::string& text) {
    tessel::Layout layout;
    tessel::LayoutError error;
    EXPECT_FALSE(tessel::parse_copybook("cust.cpy", text, layout, &error));
    return error.text;
}

// Gives the first item of that name as a reference into l.items, so the layout must outlive it. A
// missing name fails the test but still returns an empty item, so the remaining checks run.
const tessel::LayoutItem& item(const tessel::Layout& l, const std::string& name) {
    for (const auto& i : l.items)
        if (i.name == name) return i;
    // Static, so that the returned reference stays valid after the call.
    static tessel::LayoutItem none;
    ADD_FAILURE() << name << " not found";
    return none;
}

}  // namespace

TEST(Copybook, SizesAndOffsetsOfEveryUsage) {
    const auto l = parse(
        "       01 REC.\n"
        "          05 T        PIC X(5).\n"
        "          05 D        PIC S9(5)V99.\n"
        "          05 DS       PIC S9(3) SIGN LEADING SEPARATE.\n"
        "          05 P3       PIC S9(6) COMP-3.\n"
        "          05 P3O      PIC 9(5) PACKED-DECIMAL.\n"
        "          05 C6       PIC 9(5) COMP-6.\n"
        "          05 B2       PIC S9(2) COMP.\n"
        "          05 B4       PIC 9(4) BINARY.\n"
        "          05 B9       PIC S9(9) COMP-4.\n"
        "          05 B18      PIC S9(18) COMP-5.\n"
        "          05 X3       PIC 9(5) COMP-X.\n"
        "          05 XX       PIC X(2) COMP-X.\n"
        "          05 F1       COMP-1.\n"
        "          05 F2       USAGE IS COMP-2.\n"
        "          05 ED       PIC ZZ,ZZ9.99CR.\n"
        "          05 FILLER   PIC X.\n");
    // Each offset is the sum of the sizes before it. D has 5+2 digits at a byte each, with no byte
    // for V or the sign, so 7; DS adds a separate sign byte, 3+1=4. P3 packs 6 digits and a sign
    // into 7 half bytes, so 4 bytes; C6 has no sign half byte, so 5 digits take 3. X3 needs 3
    // bytes because 99999 exceeds 65535. ED counts every printed character, 11 with the comma, the
    // point and CR.
    struct Want {
        const char* name;
        std::size_t offset, size;
    } want[] = {{"T", 0, 5},    {"D", 5, 7},    {"DS", 12, 4}, {"P3", 16, 4}, {"P3O", 20, 3},
                {"C6", 23, 3},  {"B2", 26, 1},  {"B4", 27, 2}, {"B9", 29, 4}, {"B18", 33, 8},
                {"X3", 41, 3},  {"XX", 44, 2},  {"F1", 46, 4}, {"F2", 50, 8}, {"ED", 58, 11}};
    for (const Want& w : want) {
        EXPECT_EQ(item(l, w.name).offset, w.offset) << w.name;
        EXPECT_EQ(item(l, w.name).size, w.size) << w.name;
    }
    // ED ends at 58+11=69 and the FILLER adds the last byte, so unnamed items count too.
    EXPECT_EQ(item(l, "REC").size, 70u);
    EXPECT_EQ(item(l, "D").scale, 2);
    EXPECT_TRUE(item(l, "DS").sign_leading && item(l, "DS").sign_separate);
    EXPECT_EQ(item(l, "ED").kind, tessel::ItemKind::text);
}

TEST(Copybook, ScalingOccursRedefinesAndInheritedUsage) {
    const auto l = parse(
        "01 REC.\n"
        "   05 HUNDREDS PIC 9(3)PP.\n"
        "   05 SMALL    PIC VPP99.\n"
        "   05 AMOUNTS  COMP-3.\n"
        "      10 AMT   PIC S9(3) OCCURS 4 TIMES INDEXED BY AX.\n"
        "   05 ALT REDEFINES AMOUNTS PIC X(8).\n"
        "   05 N        PIC 99.\n"
        "   05 TAB OCCURS 1 TO 5 DEPENDING ON N.\n"
        "      10 TA    PIC X(2).\n"
        "      10 TB    PIC 9.\n");
    // Each P is a digit position that takes no storage: the three stored digits 123 stand for
    // 12300, hence scale -2 and size 3. In SMALL the Ps follow the point, so stored 12 stands for
    // 0.0012, scale 4.
    EXPECT_EQ(item(l, "HUNDREDS").scale, -2);
    EXPECT_EQ(item(l, "HUNDREDS").size, 3u);
    EXPECT_EQ(item(l, "SMALL").scale, 4);
    EXPECT_EQ(item(l, "SMALL").size, 2u);
    EXPECT_EQ(item(l, "AMT").usage, tessel::Usage::packed);
    // The size of a repeated item is that of one occurrence: 3 digits and a sign make 2 bytes. Its
    // group counts all four, 8 bytes, and passes COMP-3 down to it.
    EXPECT_EQ(item(l, "AMT").size, 2u);
    EXPECT_EQ(item(l, "AMOUNTS").size, 8u);
    EXPECT_EQ(item(l, "ALT").offset, 5u);
    // ALT shares AMOUNTS' bytes from offset 5 and adds none, so N follows at 5+8=13.
    EXPECT_EQ(item(l, "N").offset, 13u);
    EXPECT_EQ(item(l, "TAB").offset, 15u);
    EXPECT_EQ(item(l, "TAB").occurs_min, 1);
    EXPECT_EQ(item(l, "TAB").occurs_max, 5);
    EXPECT_GE(item(l, "TAB").depending, 0);
    // A variable table is counted at its maximum: 15 + 5 times 3 = 30.
    EXPECT_EQ(item(l, "REC").size, 30u);
}

TEST(Copybook, FixedFormFreeFormAndBodyWithoutRecord) {
    // Sequence numbers, comment lines and text past column 72 of fixed form.
    const auto fixed = parse(
        "000100* A COMMENT LINE\n"
        "000200 01  REC.                                                         IGNORED\n"
        "000300     05  A   PIC X(3).                                            12345678\n"
        "000400/    05  B   PIC X(9).\n");
    // Only A counts. The slash in column 7 makes the line of B a comment, just as the asterisk
    // does.
    EXPECT_EQ(item(fixed, "REC").size, 3u);
    // Free form: code from column 1, floating comments.
    const auto free_form = parse("01 REC. *> the record\n  05 A PIC 9(4) COMP.\n  05 B PIC X.\n");
    EXPECT_EQ(item(free_form, "REC").size, 3u);
    // Tabs move to the next multiple of 8 columns: this is fixed form.
    const auto tabs = parse("\t01 REC.\n\t    05 A PIC X(3).\n      *\tcomment\n\t    05 B PIC 9.\n");
    // A tab after nothing lands at column 9, past the indicator column, and the asterisk after six
    // spaces is in column 7. The two items make 3+1 bytes.
    EXPECT_EQ(item(tabs, "REC").size, 4u);
    // A body that starts at 05 is one record.
    const auto body = parse("       05 A PIC X(2).\n       05 B PIC 9(3).\n");
    // Stops the test before records[0] is read from an empty list. The values in records are
    // indexes into items.
    ASSERT_EQ(body.records.size(), 1u);
    EXPECT_EQ(body.items[static_cast<std::size_t>(body.records[0])].size, 5u);
}

TEST(Copybook, CopyWithReplacingFindsTheFileBeside) {
    TempDir dir;
    write_file((dir.path() / "PARTS.cpy").string(), "       05 :TAG:-ID   PIC 9(4).\n       05 :TAG:-NAME PIC X(6).\n");
    // COPY gives no extension and no folder, so PARTS.cpy must be found from the path of main.cpy.
    // The replaced text is only part of a word: :TAG:-ID becomes CUST-ID.
    write_file((dir.path() / "main.cpy").string(),
               "       01 REC.\n       COPY PARTS REPLACING ==:TAG:== BY ==CUST==.\n       05 TAIL PIC X.\n");
    tessel::Layout l;
    tessel::LayoutError e;
    ASSERT_TRUE(tessel::read_copybook((dir.path() / "main.cpy").string(), l, &e)) << e.text;
    EXPECT_EQ(item(l, "CUST-ID").offset, 0u);
    EXPECT_EQ(item(l, "CUST-NAME").offset, 4u);
    // TAIL follows the copied items, 4+6 bytes.
    EXPECT_EQ(item(l, "TAIL").offset, 10u);
}

TEST(Copybook, ErrorsNameFileLineAndColumn) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"01 REC.\n   05 A PICTURE.\n", "cust.cpy:2:9: picture string expected after PICTURE"},
        {"01 REC.\n   05 A PIC X(3)\n", "cust.cpy:2:17: period expected at the end of the entry"},
        {"01 REC.\n   05 A PIC Q.\n", "cust.cpy:2:13: a picture symbol expected in PIC Q, not 'Q'"},
        {"01 REC.\n   05 A.\n", "cust.cpy:2:4: PIC expected for the elementary item A"},
        {"01 REC.\n   05 A PIC 9 OCCURS 2 DEPENDING ON NOPE.\n",
         "cust.cpy:2:4: NOPE expected: the item that DEPENDING ON names"},
        {"01 REC.\n   05 A PIC 9 FROB.\n",
         "cust.cpy:2:15: a clause (PIC, USAGE, OCCURS, ...) or a period expected, not 'FROB'"},
        {"01 REC.\n   05 A PIC S9(19) COMP.\n", "cust.cpy:2:4: a binary item holds at most 18 digits"},
        {"", "cust.cpy:0:0: a data description entry (a level number) expected"},
    };
    // The whole message is compared, position included. Lines and columns count from 1: a bad word
    // is reported where it starts (FROB at 15), a missing period just after the text (17), and a
    // fault of the whole entry at its level number (4). Empty text has no position and gives 0:0.
    for (const Case& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

TEST(Copybook, PickRecordBySizeOrName) {
    const auto l = parse("01 SHORT-REC PIC X(4).\n01 LONG-REC PIC X(8).\n01 OTHER PIC X(8).\n");
    // LONG-REC and OTHER both have 8 bytes; without a name the first one wins.
    EXPECT_EQ(l.items[static_cast<std::size_t>(tessel::pick_record(l, 8, ""))].name, "LONG-REC");
    // The name is matched without regard to case.
    EXPECT_EQ(l.items[static_cast<std::size_t>(tessel::pick_record(l, 8, "other"))].name, "OTHER");
    // No record has 5 bytes, so the result is -1, which must be tested for before it is used as an
    // index.
    EXPECT_EQ(tessel::pick_record(l, 5, ""), -1);
}

// Offsets and sizes as cobc 3.1.2 lays out this record (23 bytes): SYNC
// aligns binary items to their size, COMP-X takes the fewest bytes for its
// digits, N two bytes a character.
TEST(Copybook, SynchronizedAndComputationalXAsGnuCobolLaysThemOut) {
    const auto l = parse(
        "       01 R.\n"
        "          05 H   PIC 9(3)PP COMP-3.\n"
        "          05 S1  PIC S9(4) COMP SYNC.\n"
        "          05 X1  PIC X.\n"
        "          05 S2  PIC S9(9) COMP SYNCHRONIZED.\n"
        "          05 CX7 PIC 9(7) COMP-X.\n"
        "          05 CX8 PIC 9(8) COMP-X.\n"
        "          05 NN  PIC N(2).\n");
    struct Want {
        const char* name;
        std::size_t offset, size;
    } want[] = {{"H", 0, 2}, {"S1", 2, 2}, {"X1", 4, 1}, {"S2", 8, 4}, {"CX7", 12, 3}, {"CX8", 15, 4}, {"NN", 19, 4}};
    // X1 ends at 5, so S2 moves up to 8 and leaves three unused bytes. CX7 fits in 3 bytes since
    // 9999999 is below 16777216, while CX8 needs 4. CX8 starts at 15, as items without SYNC are
    // not aligned.
    for (const Want& w : want) {
        EXPECT_EQ(item(l, w.name).offset, w.offset) << w.name;
        EXPECT_EQ(item(l, w.name).size, w.size) << w.name;
    }
    EXPECT_EQ(item(l, "R").size, 23u);
}
