// -j of load, unload, rebuild, convert, gen, zero and size: one JSON object
// per file, run through the real binary; every object is validated against
// schema/command-report.schema.json and compared whole (but for the time).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "engine/indexed_file.h"
#include "harness/run_tessu.h"
#include "harness/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::run_tessu;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::write_file;

const std::string kSchema = std::string(TESSU_SOURCE_DIR) + "/schema/command-report.schema.json";
const std::string kValidator = std::string(TESSU_SOURCE_DIR) + "/tests/commands/command_json_validate.py";

struct CommandJson : ::testing::Test {
    TempDir dir;

    RunResult run(const std::vector<std::string>& args) {
        RunOptions o;
        o.cwd = dir.path().string();
        return run_tessu(args, o);
    }

    // Runs the validator on `lines` (JSON Lines).
    RunResult validate(const std::string& lines) {
        write_file(dir.file("lines.jsonl"), lines);
        RunOptions o;
        o.cwd = dir.path().string();
        return run_program({"/usr/bin/env", "python3", kValidator, kSchema, dir.file("lines.jsonl")}, o);
    }

    // Records of at most 8 bytes, at least 4, keyed by their first 4.
    void make(const std::string& name) {
        ASSERT_EQ(tessel::ix_make(dir.file(name).c_str(), nullptr, nullptr, "8,4,1", "1,0,4,0", nullptr), 1);
    }
};

// The lines of `text` that are JSON objects, with the time taken written
// as "seconds":T.
std::vector<std::string> objects(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        if (!line.empty() && line[0] == '{')
            out.push_back(std::regex_replace(line, std::regex("\"seconds\":[0-9]+\\.[0-9]{3}"), "\"seconds\":T"));
        at = end + 1;
    }
    return out;
}

bool have_python() { return std::system("python3 -c '' >/dev/null 2>&1") == 0; }

// A run of each command, on success and on failure: the objects it writes,
// exactly, and each valid by the schema.
TEST_F(CommandJson, EveryCommandsObjectsAreExactAndValidBySchema) {
    if (!have_python()) GTEST_SKIP() << "python3 is not installed";
    make("cust");
    write_file(dir.file("src.txt"), "k001\nk002\nk001\n");
    fs::create_directories(dir.path() / "made");
    write_file(dir.file("list"), "new,1,1,1,0,0;8,4,1;1,0,4,0\ncust,1,1,1,0,0;8,4,1;1,0,4,0\n");
    write_file(dir.file("made/cust"), "not indexed");
    const std::string nulls = "\"records_read\":null,\"records_written\":null,\"records_refused\":null,"
                              "\"records_lost\":null,";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> want;   // the objects on standard output
    };
    const Case cases[] = {
        {{"-load", "-tj", "-w", "drop.txt", "src.txt", "cust"}, 0,
         {R"({"command":"load","name":"cust","status":0,"result":"done","records_read":3,"records_written":2,)"
          R"("records_refused":1,"records_lost":0,"seconds":T,"files_made":["drop.txt"],"files_kept":[]})"}},
        {{"-load", "-j", "nosuch", "cust"}, 255,
         {R"({"command":"load","name":"cust","status":255,"result":"failed","records_read":0,"records_written":0,)"
          R"("records_refused":0,"records_lost":0,"seconds":T,"files_made":[],"files_kept":[]})"}},
        {{"-unload", "-jt", "cust", "out.txt"}, 0,
         {R"({"command":"unload","name":"cust","status":0,"result":"done","records_read":2,"records_written":2,)"
          R"("records_refused":0,"records_lost":0,"seconds":T,"files_made":["out.txt"],"files_kept":[]})"}},
        {{"-rebuild", "-aj", "cust", "nosuch"}, 255,
         {R"({"command":"rebuild","name":"cust","status":0,"result":"done","records_read":2,"records_written":2,)"
          R"("records_refused":0,"records_lost":0,"seconds":T,"files_made":["cust"],"files_kept":[]})",
          R"({"command":"rebuild","name":"nosuch","status":255,"result":"failed",)" + nulls +
              R"("seconds":T,"files_made":[],"files_kept":[]})"}},
        {{"-convert", "-aj", "cust.tix"}, 255,
         {R"({"command":"convert","name":"cust.tix","status":255,"result":"failed",)" + nulls +
          R"("seconds":T,"files_made":[],"files_kept":[]})"}},
        {{"-gen", "-j", "list", "made"}, 2,
         {R"({"command":"gen","name":"new","status":0,"result":"done",)" + nulls +
              R"("seconds":T,"files_made":["new"],"files_kept":[]})",
          R"({"command":"gen","name":"cust","status":2,"result":"failed",)" + nulls +
              R"("seconds":T,"files_made":[],"files_kept":["cust"]})"}},
        {{"-zero", "-j", "cust"}, 0,
         {R"({"command":"zero","name":"cust","status":0,"result":"done",)" + nulls +
          R"("seconds":T,"files_made":[],"files_kept":[]})"}},
        {{"-size", "-j", "cust", "nosuch"}, 3,
         {R"({"command":"size","name":"cust","status":0,"result":"done",)" + nulls +
              R"("size":1024,"records":2,"deleted_records":0,"seconds":T,"files_made":[],"files_kept":[]})",
          R"({"command":"size","name":"nosuch","status":3,"result":"failed",)" + nulls +
              R"("seconds":T,"files_made":[],"files_kept":[]})"}},
    };
    std::string all;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        RunResult r = run(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(objects(r.out), c.want) << r.out;
        EXPECT_EQ(objects(r.err), std::vector<std::string>{});
        all += r.out;
    }
    std::string lines;
    for (const std::string& line : objects(all)) lines += std::regex_replace(line, std::regex("T"), "0.5") + "\n";
    // "T" in no name above; seconds made a number again.
    RunResult v = validate(lines);
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    EXPECT_EQ(v.out + v.err, "");
}

// The validator the test above relies on finds what breaks the schema.
TEST_F(CommandJson, ValidatorRefusesObjectsOutsideTheSchema) {
    if (!have_python()) GTEST_SKIP() << "python3 is not installed";
    const std::string good = R"({"command":"zero","name":"c","status":0,"result":"done","records_read":null,)"
                             R"("records_written":null,"records_refused":null,"records_lost":null,"seconds":0.0,)"
                             R"("files_made":[],"files_kept":[]})";
    struct Case {
        std::string from, to;   // replaced in `good`
    };
    const Case cases[] = {
        {"\"status\":0", "\"status\":\"0\""},                 // wrong type
        {"\"records_lost\":null,", ""},                       // missing field
        {"\"files_kept\":[]", "\"files_kept\":[],\"extra\":1"},   // unknown field
        {"\"records_read\":null", "\"records_read\":-1"},     // below the minimum
        {"\"result\":\"done\"", "\"result\":\"fine\""},       // not in the enum
        {"\"command\":\"zero\"", "\"command\":\"check\""},    // not one of the commands
        {"\"files_made\":[]", "\"files_made\":[1]"},          // items
    };
    EXPECT_EQ(validate(good + "\n").status, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.to);
        std::string bad = good;
        bad.replace(bad.find(c.from), c.from.size(), c.to);
        RunResult v = validate(bad + "\n");
        EXPECT_EQ(v.status, 1) << v.out << v.err;
        EXPECT_NE(v.out.find("line 1: "), std::string::npos) << v.out;
    }
}

// Records on standard output: the stream holds the records alone, the
// object goes to standard error after the counts.
TEST_F(CommandJson, UnloadToStandardOutputWritesTheObjectToStandardError) {
    make("cust");
    write_file(dir.file("src.txt"), "k001\nk002\n");
    ASSERT_EQ(run({"-load", "-t", "src.txt", "cust"}).status, 0);
    RunResult r = run({"-unload", "-tj", "cust", "-"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "k001\nk002\n");
    EXPECT_EQ(objects(r.err),
              std::vector<std::string>{
                  R"({"command":"unload","name":"cust","status":0,"result":"done","records_read":2,)"
                  R"("records_written":2,"records_refused":0,"records_lost":0,"seconds":T,"files_made":[],)"
                  R"("files_kept":[]})"});
    const std::string last = r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
    EXPECT_EQ(last[0], '{') << r.err;
}

}  // namespace
