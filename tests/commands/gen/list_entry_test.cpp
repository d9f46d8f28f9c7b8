/*
 * Checks how lines of a gen list are taken apart and how session lines are put together, by
 * calling the functions directly without running the command. A line is first classified and split
 * into name and rest; the rest then goes to the splitter for the full, short or old form. The
 * short form is tried when the full one fails, on the text before the first semicolon. The last
 * two tests send built lines back through these steps, so writer and reader must change together.
 */
#include <gtest/gtest.h>

#include "commands/gen/gen.h"

using namespace tessel;

TEST(ListEntry, ClassifiesLinesByTheirForm) {
    struct Case {
        const char* line;
        EntryKind kind;
        const char* name;
        const char* rest;
    };
    // The name ends at the first blank or comma, and the rest starts after the first comma with
    // trailing white space removed. A final field of capital S or R makes a line plain. Otherwise
    // the text up to the next comma decides: 1 is numeric, but "12;100" is not a pure number and
    // gives the old form. An entirely empty rest still counts as numeric.
    const Case cases[] = {
        {"", EntryKind::skip, "", ""},
        {" \t\r\n", EntryKind::skip, "", ""},
        {"# CUST,1,1", EntryKind::skip, "", ""},
        {"CUST", EntryKind::bad, "CUST", ""},
        {"CUST only words", EntryKind::bad, "CUST", ""},
        {",S", EntryKind::bad, "", ""},
        {"LOG,S", EntryKind::plain, "LOG", "S"},
        {"REL,R   \r\n", EntryKind::plain, "REL", "R"},
        {"A,1,1,S", EntryKind::plain, "A", "1,1,S"},
        {"LOG,s", EntryKind::old_form, "LOG", "s"},
        {"CUST,1,1,1,0,0;100,0,1;1,0,10,0", EntryKind::numeric, "CUST",
         "1,1,1,0,0;100,0,1;1,0,10,0"},
        {"CUST  ignored words ,1,1,100,1,10,0", EntryKind::numeric, "CUST", "1,1,100,1,10,0"},
        {"CUST\tx,7", EntryKind::numeric, "CUST", "7"},
        {"E,", EntryKind::numeric, "E", ""},
        {"E,,1,1", EntryKind::old_form, "E", ",1,1"},
        {"N,12;100,0,1;1,0,10,0", EntryKind::old_form, "N", "12;100,0,1;1,0,10,0"},
        {"OLD,my file,3,0,1,100,1,10,0", EntryKind::old_form, "OLD", "my file,3,0,1,100,1,10,0"},
    };
    for (const auto& c : cases) {
        ListEntry e = parse_list_line(c.line);
        EXPECT_EQ(e.kind, c.kind) << '"' << c.line << '"';
        if (c.kind == EntryKind::skip) continue;
        EXPECT_EQ(e.name, c.name) << '"' << c.line << '"';
        // For bad lines the name alone is compared, so their rest column has no effect.
        if (c.kind != EntryKind::bad) {
            EXPECT_EQ(e.rest, c.rest) << '"' << c.line << '"';
        }
    }
}

TEST(ListEntry, FullFormFieldsAndTheirAbsence) {
    struct Case {
        const char* rest;
        bool ok;
        const char *physical, *logical, *keys, *table, *comment;
        bool has_comment;
    };
    // Two semicolons are the minimum, so "P;L;" passes with empty keys and "P;L" fails. A fourth
    // semicolon sets has_comment even when nothing follows it, and later semicolons belong to the
    // comment.
    const Case cases[] = {
        {"1,1,1,0,0;100,0,1;1,0,10,0", true, "1,1,1,0,0", "100,0,1", "1,0,10,0", "", "", false},
        {"P;L;", true, "P", "L", "", "", "", false},
        {"P;L;K;coll.txt", true, "P", "L", "K", "coll.txt", "", false},
        {"P;L;K;;", true, "P", "L", "K", "", "", true},
        {"P;L;K;t;a;b; c", true, "P", "L", "K", "t", "a;b; c", true},
        {"P;L", false, "", "", "", "", "", false},
        {"1,1,100,1,10,0", false, "", "", "", "", "", false},
    };
    for (const auto& c : cases) {
        FullEntry f;
        ASSERT_EQ(split_full_entry(c.rest, f), c.ok) << c.rest;
        if (!c.ok) continue;
        EXPECT_EQ(f.physical, c.physical) << c.rest;
        EXPECT_EQ(f.logical, c.logical) << c.rest;
        EXPECT_EQ(f.keys, c.keys) << c.rest;
        EXPECT_EQ(f.table_file, c.table) << c.rest;
        EXPECT_EQ(f.comment, c.comment) << c.rest;
        EXPECT_EQ(f.has_comment, c.has_comment) << c.rest;
    }
}

TEST(ListEntry, ShortAndOldFormsSplitAtTheirCommas) {
    std::string first, description;
    // The cut is at the second comma, so "1,1" alone fails for lack of a description.
    ASSERT_TRUE(split_short_entry("1,1,100,2,10,0,8,10,Y,N,N,N,my file", first, description));
    EXPECT_EQ(first, "1,1");
    EXPECT_EQ(description, "100,2,10,0,8,10,Y,N,N,N,my file");
    EXPECT_FALSE(split_short_entry("1,1", first, description));
    EXPECT_FALSE(split_short_entry("", first, description));

    // After a failed full form the short form sees the text before the first
    // semicolon only.
    EXPECT_EQ(short_form_text("1,1,100,1,10,0;junk;more"), "1,1,100,1,10,0");
    EXPECT_EQ(short_form_text("1,1,100,1,10,0"), "1,1,100,1,10,0");

    std::string comment;
    // The old form is cut at its first comma, so its leading comment cannot contain one.
    ASSERT_TRUE(split_old_entry("old file,3,0,1,100,1,10,0", comment, description));
    EXPECT_EQ(comment, "old file");
    EXPECT_EQ(description, "3,0,1,100,1,10,0");
    EXPECT_FALSE(split_old_entry("no comma", comment, description));
}

TEST(SessionLine, FullLineReadsBackAsTheSameFields) {
    std::string line = full_session_line("CUST", "1,1,0,0,0", "100,100,1", "1,0,10,0", "", "");
    // Empty table and comment fields keep their semicolons.
    EXPECT_EQ(line, "CUST,1,1,0,0,0;100,100,1;1,0,10,0;;\n");

    // The comment may hold semicolons because it is the last field. The reader must also drop the
    // newline, or the comment would not compare equal below.
    line = full_session_line("ORD", "2,5,1,70,1", "200,20,2", "1,0,8,0,2,1,4,8,4,20", "tab.txt",
                             "semi;colons; kept");
    ListEntry e = parse_list_line(line);
    ASSERT_EQ(e.kind, EntryKind::numeric);
    EXPECT_EQ(e.name, "ORD");
    FullEntry f;
    ASSERT_TRUE(split_full_entry(e.rest, f));
    EXPECT_EQ(f.physical, "2,5,1,70,1");
    EXPECT_EQ(f.logical, "200,20,2");
    EXPECT_EQ(f.keys, "1,0,8,0,2,1,4,8,4,20");
    EXPECT_EQ(f.table_file, "tab.txt");
    EXPECT_EQ(f.comment, "semi;colons; kept");
}

TEST(SessionLine, VersionTwoLineIsAShortFormEntry) {
    std::string line = v2_session_line("CUST", "1,1", "100,1,10,0,N,N,N");
    EXPECT_EQ(line, "CUST,1,1,100,1,10,0,N,N,N\n");
    ListEntry e = parse_list_line(line);
    ASSERT_EQ(e.kind, EntryKind::numeric);
    FullEntry f;
    // The line has no semicolon, so the full form must refuse it before the short form is tried.
    EXPECT_FALSE(split_full_entry(e.rest, f));
    std::string first, description;
    ASSERT_TRUE(split_short_entry(short_form_text(e.rest), first, description));
    EXPECT_EQ(first, "1,1");
    EXPECT_EQ(description, "100,1,10,0,N,N,N");
}
