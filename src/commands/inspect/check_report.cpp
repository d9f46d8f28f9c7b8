/*
 * Runs a check callback with descriptors 1 and 2 pointed at temporary files, then turns the
 * captured lines and the resulting status into one JSON line. The callback returns nothing: its
 * outcome comes back through the globals exit_status, ix_broken_code and check_records_sha256,
 * reset before the call and read after it.
 */
#include "commands/inspect/check_report.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "commands/frontend.h"
#include "commands/inspect/probe.h"
#include "commands/json_out.h"
#include "engine/indexed_file.h"
#include "engine/storage/errors.h"
#include "platform/os_file.h"

namespace tessel {

namespace {

// The lines of a caught stream, without their line ends.
void read_lines(std::FILE* caught, std::vector<std::string>& lines) {
    if (caught == nullptr) return;
    std::rewind(caught);
    std::string line;
    int c;
    while ((c = std::fgetc(caught)) != EOF) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += static_cast<char>(c);
        }
    }
    // Keeps a last line that has no line end: "a\n\nb" gives "a", "" and "b".
    if (!line.empty()) lines.push_back(line);
    std::fclose(caught);
}

const char* result_word(int status, bool probed) {
    switch (status) {
    case 0: return probed ? "sound" : "not checked";
    case 1: return "locked";
    case 2: return "in use";
    default: return "broken";
    }
}

const char* level_word(int level) {
    return level == 0 ? "header" : level == 1 ? "records if in use" : "records";
}

}  // namespace

std::string check_records_sha256;

void check_json(const char* name, int level, int key, CheckOne check) {
    const bool probed = probe_header(name) != 0;
    // A copy, so the fields below keep the probe's values even if check changes hdr_summary.
    const HeaderSummary summary = hdr_summary;

    // Text still buffered from earlier output would otherwise land in the temporary files and show
    // up as findings.
    std::fflush(stdout);
    std::fflush(stderr);
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    const int saved_out = out ? os_redirect(1, fileno(out)) : -1;
    const int saved_err = err ? os_redirect(2, fileno(err)) : -1;
    const int saved_status = exit_status;
    exit_status = 0;
    ix_broken_code = 0;
    check_records_sha256.clear();
    check(name, level, key);
    const int status = exit_status;
    const int broken_code = ix_broken_code;
    // The run keeps its highest status: after an earlier 3, a file with 1 leaves exit_status at 3
    // while its JSON says 1.
    exit_status = std::max(saved_status, status);
    // Must precede the restore, or buffered report lines would miss the temporary files.
    std::fflush(stdout);
    std::fflush(stderr);
    os_restore(1, saved_out);
    os_restore(2, saved_err);

    std::vector<std::string> findings;
    read_lines(out, findings);
    read_lines(err, findings);

    JsonLine line;
    line.begin_object().field("name", name);
    if (probed) {
        line.field("version", static_cast<int>(summary.version));
        line.field("records", static_cast<unsigned long long>(summary.record_count));
        line.field("user_count", static_cast<int>(summary.user_count));
    }
    line.field("level", level_word(level)).field("status", status).field("result", result_word(status, probed));
    // A code left behind under any other status is not written.
    if (status == 3 && broken_code != 0) line.field("broken_code", broken_code);
    if (!check_records_sha256.empty()) line.field("records_sha256", check_records_sha256.c_str());
    check_records_sha256.clear();
    line.begin_array("findings");
    for (const std::string& finding : findings) line.value(finding);
    line.end_array().end_object();
    std::printf("%s\n", line.text().c_str());
    std::fflush(stdout);
}

}  // namespace tessel
