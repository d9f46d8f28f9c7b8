// info -j and check -j: one JSON object per file on standard output, read
// back with a strict JSON parser (python3's json module).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/inspect/inspect_fixture.h"
#include "engine/file/file_fixture.h"
#include "engine/indexed_file.h"
#include "harness/run_tessu.h"

namespace tessel {
namespace {

using namespace tessel::testing;
using testing_support::run_program;
using testing_support::run_tessu;
using testing_support::RunOptions;

constexpr std::size_t kUserCount = 78;    // header offsets of a version-4 file
constexpr std::size_t kBrokenCode = 88;

// Parses every line of `json` strictly as one JSON object and prints, per
// object, the members at `paths` ("keys.1.segments.0.offset") as JSON,
// separated by " | ". A line that does not parse, or is no object, fails.
std::string parsed(const std::string& json, const std::vector<std::string>& paths) {
    static const char* script = R"(
import json, sys
text = sys.stdin.read()
assert text.endswith('\n'), 'no line end'
def strict(pairs):
    keys = [k for k, _ in pairs]
    assert len(keys) == len(set(keys)), 'repeated member'
    return dict(pairs)
for line in text[:-1].split('\n'):
    o = json.loads(line, object_pairs_hook=strict,
                   parse_constant=lambda c: (_ for _ in ()).throw(ValueError(c)))
    assert isinstance(o, dict)
    out = []
    for path in sys.argv[1:]:
        v = o
        for part in path.split('.'):
            if isinstance(v, list):
                v = v[int(part)]
            elif isinstance(v, dict):
                v = v.get(part, 'absent')
            else:
                v = 'absent'
                break
        out.append(json.dumps(v, ensure_ascii=False))
    print(' | '.join(out))
)";
    std::vector<std::string> argv = {"/usr/bin/python3", "-c", script};
    argv.insert(argv.end(), paths.begin(), paths.end());
    RunOptions o;
    o.input = json;
    auto r = run_program(argv, o);
    EXPECT_EQ(r.status, 0) << r.err << "\n" << json;
    return r.out;
}

class JsonReport : public ::testing::Test {
protected:
    testing_support::TempDir dir;
    RunOptions here(const std::string& input = "") {
        RunOptions o;
        o.cwd = dir.path().string();
        o.input = input;
        return o;
    }
    // Three records, two keys (bytes 0-3; bytes 5-8 with duplicates).
    std::string sound(const std::string& name, int version = 4, const char* comment = nullptr) {
        const std::string path = dir.file(name);
        make_file(path, version, nullptr, "20,10,2", "1,0,4,0,1,1,4,5", comment);
        write_records(path, {"0002 bbbb x", "0001 aaaa x", "0003 aaaa x"});
        return path;
    }
};

TEST_F(JsonReport, InfoDescribesEachFileOrItsError) {
    // A comment with a quote, a backslash, a tab and a byte that is no UTF-8.
    sound("v4", 4, "say \"hi\" \\ \t\xe9");
    sound("v2", 2);
    auto r = run_tessu({"-info", "-j", "v4", "missing", "v2"}, here());
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "missing: No such file\n");
    EXPECT_EQ(parsed(r.out, {"name", "version", "records", "user_count", "max_record_size", "min_record_size",
                             "keys.1.duplicates", "keys.1.segments", "files.0.kind", "error"}),
              "\"v4\" | 4 | 3 | 0 | 20 | 10 | true | [{\"size\": 4, \"offset\": 5}] | \"data\" | null\n"
              "\"missing\" | \"absent\" | \"absent\" | \"absent\" | \"absent\" | \"absent\" | "
              "\"absent\" | \"absent\" | \"absent\" | {\"code\": 15, \"text\": \"No such file\"}\n"
              "\"v2\" | 2 | 3 | 0 | 20 | 10 | true | [{\"size\": 4, \"offset\": 5}] | \"data\" | null\n");
    EXPECT_EQ(parsed(r.out.substr(0, r.out.find('\n') + 1), {"comment", "files.1.kind"}),
              "\"say \\\"hi\\\" \\\\ \\t\u00e9\" | \"index\"\n");
    // The sizes add up, and the file names are the segment files.
    EXPECT_EQ(parsed(r.out.substr(0, r.out.find('\n') + 1), {"files.0.name", "files.1.name"}),
              "\"v4\" | \"v4.tix\"\n");
}

// The statuses of check, one object per file from standard input, with what
// the check found; the run's exit status stays the worst of them.
TEST_F(JsonReport, CheckGivesStatusResultAndFindingsPerFile) {
    sound("sound");
    patch(sound("busy"), kUserCount, {0, 2});
    patch(sound("broken"), kBrokenCode, {0, 9});
    testing_support::write_file(dir.file("plain"), "no indexed file");
    auto r = run_tessu({"-check", "-j", "-f"}, here("sound\nbusy\nbroken\nplain\n"));
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(parsed(r.out, {"name", "level", "status", "result", "broken_code", "user_count", "findings"}),
              "\"sound\" | \"records\" | 0 | \"sound\" | \"absent\" | 0 | []\n"
              "\"busy\" | \"records\" | 2 | \"in use\" | \"absent\" | 2 | [\"busy: non-zero user count\"]\n"
              "\"broken\" | \"records\" | 3 | \"broken\" | 9 | 0 | [\"broken: File broken (code 9)\"]\n"
              "\"plain\" | \"records\" | 0 | \"not checked\" | \"absent\" | \"absent\" | []\n");
    // Without -j the same run reports as before.
    auto text = run_tessu({"-check", "-f"}, here("sound\nbusy\nbroken\nplain\n"));
    EXPECT_EQ(text.status, 3);
    EXPECT_EQ(text.out, "busy: non-zero user count\n");
    EXPECT_EQ(text.err, "broken: File broken (code 9)\n");
}

}  // namespace
}  // namespace tessel
