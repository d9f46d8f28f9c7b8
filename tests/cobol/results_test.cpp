// COBOL programs compiled both ways, with tessel-cobc and with plain cobc
// (GnuCOBOL's own indexed files), where GnuCOBOL's own files give the
// results COBOL requires: the handler must give the same. The one
// difference allowed is the 02 of a READ that another record with the same
// key value follows (GnuCOBOL 3.1.2 gives 00 there).
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cobol/cobol_harness.h"

using testing_support::compile_cobol;
using testing_support::run_cobol;
using testing_support::TempDir;

namespace {

struct BothWays {
    std::string tessel;
    std::string plain;
};

// Compiles programs/<name>.cob both ways and runs each in its own directory.
BothWays run_both_ways(const std::string& name) {
    BothWays out;
    for (const bool plain : {false, true}) {
        TempDir dir;
        std::string errors;
        const std::string program = compile_cobol(dir, name, &errors, plain);
        EXPECT_NE(program, "") << errors;
        if (program.empty()) continue;
        auto r = run_cobol(dir, program);
        EXPECT_EQ(r.status, 0) << (plain ? "plain cobc: " : "tessel-cobc: ") << r.err;
        EXPECT_EQ(r.err, "") << (plain ? "plain cobc" : "tessel-cobc");
        (plain ? out.plain : out.tessel) = r.out;
    }
    return out;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Whether the handler's output is GnuCOBOL's, but for READ lines (their
// text has "read" or "next") where the handler says 02 and GnuCOBOL 00.
bool same_but_read_notices(const std::string& tessel, const std::string& plain) {
    const auto a = lines_of(tessel);
    const auto b = lines_of(plain);
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] == b[i]) continue;
        const std::size_t at = a[i].find(" 02");
        const bool read = a[i].find("read") != std::string::npos || a[i].find("next") != std::string::npos;
        if (!read || at == std::string::npos || a[i].size() != b[i].size() ||
            b[i].compare(at, 3, " 00") != 0 || a[i].substr(0, at) != b[i].substr(0, at) ||
            a[i].substr(at + 3) != b[i].substr(at + 3)) {
            return false;
        }
    }
    return true;
}

}  // namespace

// A REWRITE that moves a record into an alternate key value that others
// hold puts it after them: START on that value and READ NEXT find the
// records that had it first. A REWRITE of the data alone keeps the place.
TEST(CobolResults, RewriteIntoADuplicateValueGoesAfterTheRecordsThatHadIt) {
    REQUIRE_COBOL();
    const BothWays r = run_both_ways("dupkeys");
    EXPECT_EQ(r.tessel,
              "read 0001 00\n"
              "rewrite into BBBB 02\n"
              "start BBBB 00\n"
              "  next 02 0002BBBBsecond  \n"
              "  next 02 0003BBBBthird   \n"
              "  next 00 0001BBBBmoved   \n"
              "  next 00 0004CCCCfourth  \n"
              "read 0002 00\n"
              "rewrite data 00\n"
              "start low 00\n"
              "  next 02 0002BBBBsame    \n"
              "  next 02 0003BBBBthird   \n"
              "  next 00 0001BBBBmoved   \n"
              "  next 00 0004CCCCfourth  \n"
              "reopened read BBBB 02 0002BBBBsame    \n"
              "  next 02 0003BBBBthird   \n"
              "  next 00 0001BBBBmoved   \n");
    EXPECT_TRUE(same_but_read_notices(r.tessel, r.plain)) << r.plain;
}

// CLOSE WITH LOCK: the file's OPEN gives 38 for the rest of the run (another
// SELECT of the same file is not held). An OPTIONAL file missing at OPEN
// INPUT is at its end: READ NEXT gives 10, and then 46, also after a START
// that found nothing.
TEST(CobolResults, CloseWithLockAndAMissingOptionalFileAreRemembered) {
    REQUIRE_COBOL();
    const BothWays r = run_both_ways("remember");
    EXPECT_EQ(r.tessel,
              "open output 00\n"
              "write 00\n"
              "close with lock 00\n"
              "open input after lock 38\n"
              "open i-o after lock 38\n"
              "other select open 00\n"
              "  read next 00 0001one   \n"
              "  close 00\n"
              "optional input 05\n"
              "  read next 10\n"
              "  read next again 46\n"
              "  start 23\n"
              "  read next after start 46\n"
              "  close 00\n");
    EXPECT_EQ(r.tessel, r.plain);
}
