/*
 * Gathers what a command did to one file in a single global record and prints it as one JSON line.
 * Enabling stores the command word, which doubles as the switch for the whole report. Begin resets
 * the record and sets the exit status aside, the calls in between fill the record, and end prints
 * it and merges the two statuses. One object is open at a time.
 */
#include "commands/command_json.h"

#include <chrono>
#include <cstdio>
#include <utility>
#include <vector>

#include "commands/frontend.h"
#include "commands/json_out.h"

namespace tessel {

namespace {

struct Report {
    const char* command = nullptr;
    std::FILE* out = stdout;
    bool open = false;
    std::string name;
    int saved_status = 0;
    long long read = -1, written = -1, refused = -1, lost = -1;
    std::vector<std::string> made, kept;
    // Holds the field names as bare pointers, so a name must stay valid until the object is
    // written; string literals do.
    std::vector<std::pair<const char*, long long>> numbers;
    std::chrono::steady_clock::time_point start;
};

Report g_report;

// The exit status says what went wrong, as each command's page tells.
const char* result_of(int status) { return status == 0 ? "done" : "failed"; }

void count_field(JsonLine& line, const char* name, long long value) {
    if (value < 0) line.null_field(name);
    else line.field(name, value);
}

}  // namespace

void command_json_enable(const char* command, std::FILE* out) {
    g_report.command = command;
    g_report.out = out;
}

bool command_json_enabled() { return g_report.command != nullptr; }

void command_json_stream(std::FILE* out) { g_report.out = out; }

void command_json_begin(const std::string& name) {
    if (!command_json_enabled()) return;
    // An object still open is written first, so that its status is merged before the next one is
    // set aside.
    if (g_report.open) command_json_end();
    g_report.open = true;
    g_report.name = name;
    // With 2 from an earlier file and 1 from this one, the object shows 1 and exit_status is 2
    // again after the end.
    g_report.saved_status = exit_status;
    exit_status = 0;
    g_report.read = g_report.written = g_report.refused = g_report.lost = -1;
    g_report.made.clear();
    g_report.kept.clear();
    g_report.numbers.clear();
    g_report.start = std::chrono::steady_clock::now();
}

bool command_json_open() { return g_report.open; }

// Does not test for an open object: counts given before a begin are lost, because begin sets them
// back to -1.
void command_json_counts(long long read, long long written, long long refused, long long lost) {
    g_report.read = read;
    g_report.written = written;
    g_report.refused = refused;
    g_report.lost = lost;
}

void command_json_made(const std::string& name) {
    if (g_report.open) g_report.made.push_back(name);
}

void command_json_kept(const std::string& name) {
    if (g_report.open) g_report.kept.push_back(name);
}

void command_json_number(const char* field, long long value) {
    if (g_report.open) g_report.numbers.emplace_back(field, value);
}

void command_json_end() {
    if (!g_report.open) return;
    // Cleared before anything is written, so that a further call of end returns at once and prints
    // no second object.
    g_report.open = false;
    const int status = exit_status;
    if (g_report.saved_status > exit_status) exit_status = g_report.saved_status;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - g_report.start).count();
    JsonLine line;
    line.begin_object().field("command", g_report.command).field("name", g_report.name);
    line.field("status", status).field("result", result_of(status));
    count_field(line, "records_read", g_report.read);
    count_field(line, "records_written", g_report.written);
    count_field(line, "records_refused", g_report.refused);
    count_field(line, "records_lost", g_report.lost);
    for (const auto& [field, value] : g_report.numbers) line.field(field, value);
    line.number_field("seconds", seconds);
    line.begin_array("files_made");
    for (const std::string& name : g_report.made) line.value(name);
    line.end_array().begin_array("files_kept");
    for (const std::string& name : g_report.kept) line.value(name);
    line.end_array().end_object();
    // Text still buffered goes out first, so that it comes before the JSON line when the streams
    // share a destination.
    std::fflush(stdout);
    std::fflush(stderr);
    std::fprintf(g_report.out, "%s\n", line.text().c_str());
    std::fflush(g_report.out);
}

}  // namespace tessel
