// info -g: a file's description as the parameter list entry that makes it
// again, and info -t: its collating table as a collating sequence file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/gen/gen.h"
#include "engine/format/engine_switches.h"
#include "engine/indexed_file.h"
#include "harness/run_tessu.h"
#include "harness/temp_dir.h"

namespace {

using namespace tessel;
using testing_support::read_file;
using testing_support::run_tessu;
using testing_support::RunOptions;
using testing_support::TempDir;
using testing_support::write_file;

// Everything the information query says of a file's description (format
// version, record sizes, physical parameters, comment, collating table,
// every key), as bytes; the counters are left out.
std::string description(const std::string& path) {
    FCB* f = ix_open(path.c_str(), OM_INPUT);
    EXPECT_NE(f, nullptr) << path << " " << ix_errno;
    if (f == nullptr) return "";
    std::string all;
    char text[512] = {};
    for (int item : {-10, -1, -2, -3}) {
        std::fill(std::begin(text), std::end(text), 0);
        EXPECT_EQ(ix_info(f, item, text), 1) << item;
        all += std::to_string(item) + "=" + text + "\n";
    }
    std::fill(std::begin(text), std::end(text), 0);
    if (ix_info(f, -5, text)) all += "-5=" + std::string(text, 256) + "\n";
    int max = 0, min = 0, keys = 0;
    ix_info(f, -1, text);
    std::sscanf(text, "%d,%d,%d", &max, &min, &keys);
    for (int k = 0; k < keys; ++k) {
        std::fill(std::begin(text), std::end(text), 0);
        EXPECT_EQ(ix_info(f, k, text), 1);
        all += std::to_string(k) + "=" + text + "\n";
    }
    ix_close(f);
    return all;
}

CollatingTable table_of(const char* text) { return build_collating_table(text); }

// For every kind of file the suite makes (each format version; fixed and
// variable records; compression, scrambling, two-block nodes, extension;
// one and many keys, duplicates, keys of several segments; the example's
// collating table; a comment with semicolons and none), the printed entry,
// given to gen, makes a file whose description equals the original's.
TEST(GenEntry, GenFromThePrintedEntryMakesTheSameDescription) {
    struct Shape {
        const char* name;
        const char* physical;   // nullptr: the defaults
        const char* logical;
        const char* keys;
        const char* comment;
        const char* collating;  // collating sequence text, nullptr for none
        bool v2;                // version 2 can hold it (no compression, no table)
    } shapes[] = {
        {"CUSTOMER", "1,4,4,0,0", "120,0,2", "1,0,8,0,1,1,30,8", "customer master", "a&A b&B c&C 0-9", false},
        {"ORDERS", "2,8,4,70,0", "400,40,2", "1,0,12,0,2,1,8,12,6,20", "orders by customer and date", nullptr, false},
        {"PLAIN", nullptr, "10,0,1", "1,0,4,0", nullptr, nullptr, true},
        {"SECRET", "1,0,1,0,1", "20,5,1", "1,0,4,0", "a; b;c", nullptr, true},
        {"WIDE", "2,3,9,1,0",
         "200,0,12", "1,0,4,0,1,1,4,4,1,1,4,8,1,0,4,12,1,1,4,16,1,1,4,20,1,1,4,24,1,1,4,28,1,1,4,32,1,1,4,36,"
         "3,1,2,40,2,50,2,60,1,0,100,100", "", nullptr, false},
        {"ODD", "1,1,1,0,0", "50,0,1", "1,0,8,2", "odd order", "z-a \\038 \\045 9-0", false},
    };
    TempDir dir;
    RunOptions here;
    here.cwd = dir.path().string();
    for (int version : {2, 3, 4}) {
        for (const Shape& s : shapes) {
            if (version == 2 && !s.v2) continue;
            SCOPED_TRACE(std::string(s.name) + " v" + std::to_string(version));
            const std::string original = dir.file(std::string("orig") + std::to_string(version) + "/" + s.name);
            const std::string twins = dir.file(std::string("twin") + std::to_string(version));
            std::filesystem::create_directories(std::filesystem::path(original).parent_path());
            std::filesystem::create_directories(twins);
            CollatingTable table{};
            if (s.collating) table = table_of(s.collating);
            ix_version = static_cast<std::int16_t>(version);
            ASSERT_EQ(ix_make(original.c_str(), s.comment, s.physical, s.logical, s.keys,
                              s.collating ? table.data() : nullptr),
                      1)
                << ix_errno;
            auto entry = run_tessu({"-info", "-g", original}, here);
            ASSERT_EQ(entry.status, 0) << entry.err;
            EXPECT_EQ(entry.err, "");
            const std::string col = s.collating ? std::string(s.name) + ".col" : "";
            std::string want_head;
            if (version != 4)
                want_head += "# format version " + std::to_string(version) + ": make it with tessu -gen -" +
                             std::to_string(version) + "\n";
            if (s.collating)
                want_head += "# its collating table: tessu -info -t " + original + " > DIRECTORY/" + col + "\n";
            EXPECT_EQ(entry.out.substr(0, want_head.size()), want_head);
            EXPECT_EQ(entry.out.rfind(std::string(s.name) + ",", want_head.size()), want_head.size()) << entry.out;
            EXPECT_NE(entry.out.find(";" + col + ";" + (s.comment ? s.comment : "") + "\n"), std::string::npos)
                << entry.out;
            write_file(dir.file("list"), entry.out);
            if (s.collating) {
                auto c = run_tessu({"-info", "-t", original}, here);
                ASSERT_EQ(c.status, 0) << c.err;
                write_file(twins + "/" + col, c.out);
            }
            auto gen = run_tessu({"-gen", "-" + std::to_string(version), "list", twins}, here);
            ASSERT_EQ(gen.status, 0) << gen.err;
            EXPECT_EQ(gen.err, "");
            EXPECT_EQ(description(twins + "/" + s.name), description(original));
        }
    }
    ix_version = 4;
}

// The collating sequence text gives back every table a file can hold
// through gen, '&' and '-' bytes, shared weights and descending runs
// included; a table that skips a weight has no such text.
TEST(GenEntry, CollatingFileTextGivesTheSameTable) {
    for (const char* text : {"", "a&A b&B c&C", "0-9", "z-a", "\\038 \\045", "\\255-\\000", "-&x&y - \\038",
                             "\\044 - \\046 &\\038"}) {
        const CollatingTable table = table_of(text);
        const std::optional<std::string> back = collating_file_text(table);
        ASSERT_TRUE(back.has_value()) << text;
        EXPECT_EQ(build_collating_table(*back), table) << text;
    }
    CollatingTable gap = table_of("");
    gap[0] = 200;   // weight 0 is then no byte's: no file gives it
    EXPECT_FALSE(collating_file_text(gap).has_value());
}

// What the entry cannot carry is said, with a failure status; the other
// files of the list still get their entries.
TEST(GenEntry, FilesThatNoEntryDescribesAreRefused) {
    ix_version = 4;
    TempDir dir;
    RunOptions here;
    here.cwd = dir.path().string();
    ASSERT_EQ(ix_make(dir.file("a b").c_str(), nullptr, nullptr, "10,0,1", "1,0,4,0", nullptr), 1);
    ASSERT_EQ(ix_make(dir.file("trail").c_str(), "ends in a blank ", nullptr, "10,0,1", "1,0,4,0", nullptr), 1);
    ASSERT_EQ(ix_make(dir.file("ok").c_str(), nullptr, nullptr, "10,0,1", "1,0,4,0", nullptr), 1);
    auto r = run_tessu({"-info", "-g", "a b", "trail", "missing", "ok"}, here);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "a b: its name cannot be written in a parameter list\n"
                     "trail: its comment cannot be written in a parameter list\n"
                     "missing: No such file\n");
    EXPECT_EQ(r.out.substr(0, 3), "ok,");
    auto c = run_tessu({"-info", "-t", "ok"}, here);
    EXPECT_EQ(c.status, 255);
    EXPECT_EQ(c.err, "ok: it has no collating table\n");
    EXPECT_EQ(c.out, "");
}

}  // namespace
