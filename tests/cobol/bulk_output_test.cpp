// A load by OPEN OUTPUT watches the key values in tables of a fixed size
// and, once a table is full or a value may be a duplicate, builds the trees
// and inserts every later WRITE. Wherever that happens, each WRITE gets its
// exact status and the file holds exactly the records accepted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cobol/cobol_harness.h"

using testing_support::compile_cobol;
using testing_support::read_file;
using testing_support::run_cobol;
using testing_support::run_tessu;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// 40-byte records for interop.cob: id 6, city 8 (the key with duplicates),
// name 10, rest 16. Record numbers count from 1, as the program does.
struct Load {
    std::vector<std::string> records;
    std::string statuses;                 // what the program displays
    std::vector<std::string> accepted;    // in id order
};

std::string record(int id, const std::string& city, int name, int n) {
    char text[64];
    std::snprintf(text, sizeof text, "%06d%-8s%-10s%-16d", id, city.c_str(),
                  ("N" + std::to_string(name)).c_str(), n);
    return std::string(text, 40);
}

// 3000 records. Cities: a few values on every third record, 300 on the
// others, so that equal cities (02) come from the first records on and the
// distinct ones fill a small table. Ids are new but for the records listed
// in kRepeats, which take the id of an earlier record (22) from record 1500
// on. Record 2000 is refused with a city nobody has; 2001 is accepted with
// it (00) and 2002 repeats it (02).
Load make_load() {
    static const std::map<int, int> kRepeats = {
        {1500, 3}, {1501, 1499}, {1800, 1500}, {2000, 17}, {2500, 2499}, {2999, 1}};
    Load load;
    std::uint64_t state = 12345;
    std::vector<int> ids;
    for (int n = 1; n <= 3000; ++n) {
        state = state * 48271 % 2147483647;
        char city[16];
        const auto pick = static_cast<int>(n % 3 == 0 ? state % 4 : state % 300);
        std::snprintf(city, sizeof city, "C%03d", pick);
        std::string c = city;
        if (n >= 2000 && n <= 2002) c = "NEWTOWN";
        int id = (n * 7919 + 13) % 100000;
        if (auto it = kRepeats.find(n); it != kRepeats.end()) id = ids[it->second - 1];
        ids.push_back(id);
        load.records.push_back(record(id, c, (n * 31) % 1000, n));
    }
    // The statuses: 22 for an id taken, else 02 for a city that an accepted
    // record has.
    std::set<std::string> taken, cities;
    for (std::size_t i = 0; i < load.records.size(); ++i) {
        const std::string& r = load.records[i];
        const char* status = "00";
        if (!taken.insert(r.substr(0, 6)).second) {
            status = "22";
        } else {
            load.accepted.push_back(r);
            if (!cities.insert(r.substr(6, 8)).second) status = "02";
        }
        if (std::string(status) != "00") {
            char line[32];
            std::snprintf(line, sizeof line, "%05zu %s\n", i + 1, status);
            load.statuses += line;
        }
    }
    load.statuses += "close 00\n";
    std::sort(load.accepted.begin(), load.accepted.end());
    return load;
}

// "" when the outputs are equal, else their first different line.
std::string first_difference(const std::string& want, const std::string& got) {
    std::size_t at = 0;
    while (at < want.size() && at < got.size() && want[at] == got[at]) ++at;
    if (at == want.size() && at == got.size()) return "";
    const std::size_t start = want.rfind('\n', at == 0 ? 0 : at - 1);
    const std::size_t from = start == std::string::npos || at == 0 ? 0 : start + 1;
    auto line = [from](const std::string& s) { return s.substr(from, s.find('\n', from) - from); };
    return "expected \"" + line(want) + "\", got \"" + line(got) + "\"";
}

std::string joined(const std::vector<std::string>& records) {
    std::string s;
    for (const std::string& r : records) s += r;
    return s;
}

}  // namespace

// The tables share the budget in equal parts: one for the ids, one for the
// cities (the name + id key is new whenever the id is). An 8-byte city takes
// (3 * 8 + 32) / 3 bytes per distinct value, a fingerprint 4 / 0.75 bytes per
// record.
TEST(CobolOutputLoad, EveryWriteHasItsStatusWhereverTheTreesAreBuilt) {
    REQUIRE_COBOL();
    TempDir dir;
    std::string errors;
    const std::string interop = compile_cobol(dir, "interop", &errors);
    ASSERT_NE(interop, "") << errors;
    const Load load = make_load();
    write_file(dir.file("in.seq"), joined(load.records));
    ASSERT_NE(load.statuses.find("02"), std::string::npos);
    ASSERT_NE(load.statuses.find("22"), std::string::npos);

    struct Case {
        const char* budget;   // TESSELFH_WATCH_BYTES; nullptr: unset
        const char* what;
    };
    const Case cases[] = {
        {"0", "no table: every WRITE inserts"},
        {"2000", "the city table is full after 53 distinct cities, among the first records"},
        {"12000", "the id table is full after 1125 records, before the first id taken"},
        {"20000", "the id table is full after 1875 records, after the first id taken"},
        {"x", "not a number: the default budget, the first id taken at 1500 builds the trees"},
        {nullptr, "the default budget"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::map<std::string, std::string> env;
        if (c.budget != nullptr) env["TESSELFH_WATCH_BYTES"] = c.budget;
        auto run = run_cobol(dir, interop, {"statuses", "in.seq"}, env);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(first_difference(load.statuses, run.out), "");

        auto check = run_tessu({"-check", "-f", dir.file("interop.dat")});
        EXPECT_EQ(check.status, 0) << check.out << check.err;
        auto unload = run_tessu({"-unload", dir.file("interop.dat"), dir.file("out.seq")});
        ASSERT_EQ(unload.status, 0) << unload.err;
        EXPECT_TRUE(read_file(dir.file("out.seq")) == joined(load.accepted))
            << "the file does not hold exactly the records accepted";
    }
}
