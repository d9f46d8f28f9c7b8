// The check command: tests indexed files for damage without changing them.
//
//   tessu -check [-afhj] [-k key] [-c copybook] [files]
//
// Level 0 (no option): the header can be read, the file opens with every
// damage check applied, its user count is 0, and it passes the tests an
// open for writing makes (segment sizes, the place of the next record). Level 1 (-a): as level 0,
// and when the user count is not 0 also the record check. Level 2 (-f): as
// level 0 and always the record check: every key's index is verified node
// by node and against the records, in one walk of each index and one of the
// records (-k: only that key's index), with the chains of free nodes and
// deleted records and the header's counts (engine verify_file). A sound
// file gives no output at all; findings end with the advice to rebuild. On
// a terminal the record check shows the progress line of load and unload.
// -j writes one JSON object per file instead (commands/inspect/check_report.h).
//
// -h: once a file passed its check, the SHA-256 of its records in primary
// key order, exactly the bytes `tessu -unload FILE DEST` writes (each record
// padded with zero bytes to the maximum record size), as the line
// "FILE: sha256 <64 hex digits>" on standard output ("records_sha256" with
// -j). A file that failed its check gets no digest. Without libcrypto in the
// build the option is refused (status 255).
//
// Exit status, the worst over all files: 1 a file locked by another process,
// 2 a user count that is not 0, 3 a broken file, a failed check, a file that
// could not be read (or may not be), a header lost beside its index segment,
// or a name that does not exist.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>
#include <algorithm>

#include "commands/commands.h"
#include "commands/fields/fields.h"
#include "commands/description_texts.h"
#include "engine/verify/description_check.h"
#include "commands/frontend.h"
#include "commands/progress.h"
#include "commands/inspect/check_report.h"
#include "commands/inspect/probe.h"
#include "commands/options.h"
#include "commands/transfer/backup.h"
#include "commands/transfer/work_files.h"
#include "engine/format/engine_switches.h"
#include "engine/indexed_file.h"
#include "platform/os_file.h"
#include "engine/tree/position.h"
#include "support/messages.h"
#include "support/sha256.h"
#include "support/util.h"

namespace tessel {

namespace {

enum CheckLevel : int { LEVEL_OPEN = 0, LEVEL_RECORDS_IF_IN_USE = 1, LEVEL_RECORDS = 2 };

enum CheckStatus : int { STATUS_LOCKED = 1, STATUS_IN_USE = 2, STATUS_BROKEN = 3 };

bool g_digest = false;   // -h
bool g_json = false;     // -j: the digest goes into the JSON object

int check_records(FCB* file, const char* name, int key);
struct DigestChild {
    pid_t pid = -1;
    int pipe_in = -1;
};
DigestChild start_digest(FCB* file);
std::string end_digest(FCB* file, DigestChild& child);
std::string records_sha256(FCB* file);
int report_digest(const char* name, const std::string& hex);
int check_writable(FCB* file, const char* name);
void advise_rebuild(const char* name);

// The probe found no header in the data file `name`. With the file's index
// segment beside it, the name is an indexed file whose header is damaged or
// gone: reported, with the advice to rebuild. Returns false when there is
// no index segment (the file is no indexed file).
bool report_lost_header(const char* name) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(name, error)) return false;   // a directory, a device
    const std::string index = ix_segment_name(name, SEG_INDEX, 0);
    if (os_exists(index.c_str()) != 1) return false;
    OsFileFacts facts;
    const long long size = os_path_facts(name, &facts) ? facts.size : -1;
    if (size >= 0 && size < kBlockSize)
        msg_eprint(msg(1060, 0, "%1: the data file is %2 bytes long, too short for its header, but the index "
                               "segment %3 exists\n"),
                   name, std::to_string(size).c_str(), index.c_str());
    else
        msg_eprint(msg(1061, 0, "%1: the data file holds no indexed file header, but the index segment %2 exists\n"),
                   name, index.c_str());
    advise_rebuild(name);
    return true;
}

// A number with a comma between each group of three digits: 2,000,000.
std::string grouped(std::uint64_t n) {
    std::string digits = std::to_string(n), out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

// "CUST: sound, 2,000,000 records, 3 keys checked".
void report_sound(FCB* file, const char* name, int key) {
    char text[256] = {};
    int max_record = 0, min_record = 0, key_count = 0;
    if (ix_info(file, -1, text)) std::sscanf(text, "%d,%d,%d", &max_record, &min_record, &key_count);
    const int keys = key >= 0 && key < key_count ? 1 : key_count;
    const std::string records = grouped(file->hdr.record_count), checked = std::to_string(keys);
    if (keys == 1)
        msg_print(stdout, msg(1708, 0, "%1: sound, %2 records, %3 key checked\n"), name, records.c_str(), checked.c_str());
    else
        msg_print(stdout, msg(1709, 0, "%1: sound, %2 records, %3 keys checked\n"), name, records.c_str(), checked.c_str());
    std::fflush(stdout);
}

// A file that other programs have open for writing refuses the check's
// deny-write open. When the records are to be checked, a copy of one moment
// of it is checked instead: the copy backup makes (commands/transfer/
// backup.h), read in slices under the header lock that hold writers up for
// 50 ms at most, and started again whenever a change came in between. What
// the check finds is then what the file held at that moment: never a change
// seen half made. The copy is made in a new directory under $TMPDIR (or
// /tmp), which is removed as soon as the copy is open.
struct MomentCopy {
    std::string dir, file;
    ~MomentCopy() {
        std::error_code ignored;
        if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
    }
};

FCB* open_moment(const char* name, MomentCopy& copy) {
    FCB* shared = ix_open(name, OM_INPUT);
    if (shared == nullptr) return nullptr;   // held exclusively: locked as before
    ix_close(shared);
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/tessu-check-XXXXXX";
    std::vector<char> path(pattern.begin(), pattern.end());
    path.push_back('\0');
    if (::mkdtemp(path.data()) == nullptr) {
        print_errno(pattern.c_str());
        return nullptr;
    }
    copy.dir = path.data();
    copy.file = copy.dir + "/" + std::filesystem::path(name).filename().string();
    if (!snapshot_copy(name, copy.file.c_str())) return nullptr;
    long long counter = -1;
    if (!read_update_counter(copy.file.c_str(), counter)) counter = -1;
    ix_force = 0;
    FCB* file = ix_open(copy.file.c_str(), OM_INPUT | OM_DENY_WRITE);
    ix_force = 1;
    if (file == nullptr) {
        ix_report_error(name);
        return nullptr;
    }
    // The open holds every segment file of the copy: its names go at once,
    // so that nothing of it is left behind when the check is interrupted.
    std::error_code ignored;
    std::filesystem::remove_all(copy.dir, ignored);
    copy.dir.clear();
    msg_printf(stdout, 1389, "%s: open in other programs; checked as one state, at update counter %s\n", name,
               std::to_string(counter).c_str());
    return file;
}

void check_file(const char* name, int level, int key) {
    // A replacement cut short: the file may be the old one or half replaced.
    report_pending_replacement(name);
    if (!probe_header(name)) {
        // A file that is no indexed file is passed over in silence (lists of
        // names may hold other files), and so is an empty line of the list.
        // Anything else was not checked at all, which must not pass for a
        // sound file: a name that does not exist (mistyped), a file the user
        // may not read, one that another process holds exclusively, one that
        // could not be read, and one whose header is lost while its index
        // segment is there.
        const int code = ix_errno;
        if (name[0] == '\0') return;
        if (code == IX_BADTYPE) {
            if (report_lost_header(name)) raise_exit_status(STATUS_BROKEN);
            return;
        }
        ix_report_error(name);
        raise_exit_status(code == IX_FILELOCKED ? STATUS_LOCKED : STATUS_BROKEN);
        return;
    }
    // This open, and only this one, applies every damage check.
    ix_force = 0;
    FCB* file = ix_open(name, OM_INPUT | OM_DENY_WRITE);
    ix_force = 1;
    MomentCopy moment;
    if (file == nullptr && ix_errno == IX_FILELOCKED && level != LEVEL_OPEN) {
        file = open_moment(name, moment);
        if (file == nullptr) {
            // Held exclusively (reported as locked), or the copy could not
            // be made (it said why): the file was not checked.
            if (moment.file.empty()) {
                ix_errno = IX_FILELOCKED;
                ix_report_error(name);
            }
            raise_exit_status(STATUS_LOCKED);
            return;
        }
    }
    if (file == nullptr) {
        const int code = ix_errno;
        ix_report_error(name);
        // Whatever else kept the file from opening (a segment file missing
        // or unreadable, no memory, no descriptor), it was not checked.
        raise_exit_status(code == IX_FILELOCKED ? STATUS_LOCKED : STATUS_BROKEN);
        return;
    }
    // An input open reads past the broken-file code that an earlier failing
    // operation recorded in the header; for the check it is damage found.
    if (file->hdr.broken_code != 0) {
        ix_errno = IX_BROKEN;
        ix_broken_code = static_cast<std::int16_t>(file->hdr.broken_code);
        ix_report_error(name);
        raise_exit_status(STATUS_BROKEN);
        ix_close(file);
        return;
    }
    if (hdr_summary.user_count != 0) {
        msg_printf(stdout, 484, "%s: non-zero user count\n", name);
        raise_exit_status(STATUS_IN_USE);
        if (level == LEVEL_RECORDS_IF_IN_USE) level = LEVEL_RECORDS;
    }
    // The record check makes the tests of an open for writing too; the
    // digest is taken beside it.
    DigestChild digest;
    if (g_digest && level == LEVEL_RECORDS) digest = start_digest(file);
    const bool checked = level == LEVEL_RECORDS ? check_records(file, name, key) : check_writable(file, name);
    std::string hex;
    if (g_digest) hex = end_digest(file, digest);
    bool sound = checked && hdr_summary.user_count == 0;
    if (!checked) raise_exit_status(STATUS_BROKEN);
    else if (g_digest && !report_digest(name, hex)) {
        raise_exit_status(STATUS_BROKEN);
        sound = false;
    }
    // Where a person watches, the record check that found nothing says so;
    // to a pipe or a file it stays silent, as scripts expect.
    if (sound && level == LEVEL_RECORDS && !g_json && os_is_terminal(1)) report_sound(file, name, key);
    ix_close(file);
}

// Where a finding lies, in the user's terms: a byte of one of the file's
// segment files.
std::string place(const FCB* file, const char* name, const VerifyFinding& v) {
    const std::string segment = file->version >= 4 ? ix_segment_name(name, v.kind, v.at.segment) : name;
    char text[64];
    std::snprintf(text, sizeof text, "byte %lu of ", static_cast<unsigned long>(v.at.offset));
    return text + segment;
}

std::string number(long long n) { return std::to_string(n); }

// What is wrong with a tree, a chain or the records, as a phrase.
const char* tree_fault_text(int fault) {
    switch (fault) {
    case VF_NODE_UNREADABLE: return msg(1002, 0, "a node cannot be read");
    case VF_NODE_HEADER: return msg(1003, 0, "a node is not an index node");
    case VF_ENTRY: return msg(1004, 0, "an entry is malformed");
    case VF_NODE_TWICE: return msg(1005, 0, "a node is used twice");
    case VF_NODE_OUTSIDE: return msg(1006, 0, "a node lies outside the index's space");
    case VF_ORDER: return msg(1007, 0, "keys out of order");
    case VF_KEY_FORM: return msg(1008, 0, "an entry holds a key of the wrong length or of another key");
    case VF_HIGH_KEY: return msg(1009, 0, "the entry that closes the index is missing, misplaced or leads somewhere");
    case VF_SEPARATOR: return msg(1010, 0, "a node's last key differs from its entry in the level above");
    case VF_LEVELS: return msg(1011, 0, "the levels of the index do not agree with its height");
    case VF_HEIGHT: return msg(1012, 0, "the header's root and height of the index disagree");
    default: return msg(1013, 0, "an entry leads to no record");
    }
}

const char* chain_fault_text(int code) {
    switch (code) {
    case VC_NOT_DELETED: return msg(1024, 0, "it leads to a record in use");
    case VC_NOT_A_RECORD: return msg(1025, 0, "it leads to no record");
    case VC_LOOP: return msg(1026, 0, "it comes back to itself");
    case VC_NO_MARK: return msg(1029, 0, "a node without the free mark");
    case VC_IN_USE: return msg(1030, 0, "a node that an index uses, or met twice");
    case VC_HEADER: return msg(1038, 0, "a record header is damaged");
    case VC_LINK: return msg(1039, 0, "a link between data nodes leads nowhere");
    case VC_NODE: return msg(1040, 0, "the data nodes meet an index node or themselves");
    default: return msg(1027, 0, "it leads outside the file's space");
    }
}

// Writes one finding of the record check.
void report_finding(const FCB* file, const char* name, const VerifyFinding& v) {
    const std::string key = number(v.key), expected = number(v.expected), found = number(v.found);
    const std::string at = place(file, name, v), code = number(v.code);
    switch (v.fault) {
    case VF_ENTRIES:
        msg_eprint(msg(1020, 0, "%1: key %2: the index holds %3 entries for %4 records\n"), name, key.c_str(),
                   found.c_str(), expected.c_str());
        break;
    case VF_MISMATCH:
        msg_eprint(msg(1021, 0, "%1: key %2: the index does not match the records (a key value, record address "
                               "or sequence number differs)\n"),
                   name, key.c_str());
        break;
    case VF_RECORD_COUNT:
        if (v.found < v.expected) msg_eprint(msg(481, 0, "%1: expected %2 records, found %3\n"), name, expected.c_str(), found.c_str());
        else msg_printf(stdout, 483, "%s: found more records than expected\n", name);
        break;
    case VF_DELETED_COUNT:
        msg_eprint(msg(1022, 0, "%1: the header counts %2 deleted records, the data holds %3\n"), name,
                   expected.c_str(), found.c_str());
        break;
    case VF_DELETED_CHAIN:
        msg_eprint(msg(1023, 0, "%1: the chain of deleted records is damaged at %2: %3\n"), name, at.c_str(),
                   chain_fault_text(v.code));
        break;
    case VF_FREE_CHAIN:
        msg_eprint(msg(1028, 0, "%1: the chain of free index nodes is damaged at %2: %3\n"), name, at.c_str(),
                   chain_fault_text(v.code));
        break;
    case VF_FREE_COUNT:
        msg_eprint(msg(1032, 0, "%1: the header counts %2 free index nodes, the chain holds %3\n"), name,
                   expected.c_str(), found.c_str());
        break;
    case VF_NODE_COUNT:
        msg_eprint(msg(1033, 0, "%1: the header counts %2 index nodes, the indexes use %3\n"), name,
                   expected.c_str(), found.c_str());
        break;
    case VF_BYTE_COUNT:
        msg_eprint(msg(1034, 0, "%1: the header counts %2 bytes of index entries, the indexes hold %3\n"), name,
                   expected.c_str(), found.c_str());
        break;
    case VF_RECORD_UNREADABLE:
        msg_eprint(msg(1035, 0, "%1: the record at %2 cannot be read (code %3)\n"), name, at.c_str(), code.c_str());
        break;
    case VF_RECORD_LENGTH:
        msg_eprint(msg(1036, 0, "%1: the record at %2 is longer than its space\n"), name, at.c_str());
        break;
    case VF_DATA_BROKEN:
        msg_eprint(msg(1037, 0, "%1: the records cannot be followed past %2: %3\n"), name, at.c_str(),
                   chain_fault_text(v.code));
        break;
    case VF_APPEND:
        msg_eprint(msg(1041, 0, "%1: the records end at %2, not where the header places the next record\n"), name,
                   at.c_str());
        break;
    case VF_SPACE:
        msg_eprint(msg(1042, 0, "%1: the header places new %2 outside the file\n"), name,
                   v.kind == SEG_INDEX ? msg(1044, 0, "index nodes") : msg(1043, 0, "records"));
        break;
    case VF_SIZE: {
        const std::string segment = file->version >= 4 ? ix_segment_name(name, v.kind, v.at.segment) : name;
        msg_eprint(msg(1062, 0, "%1: %2 is %3 bytes long, the header says %4\n"), name, segment.c_str(),
                   found.c_str(), expected.c_str());
        break;
    }
    case VF_NEW_SPACE:
        msg_eprint(msg(1063, 0, "%1: the space for new records is not empty at %2\n"), name, at.c_str());
        break;
    case VF_SEQUENCE:
        msg_eprint(msg(1045, 0, "%1: the record at %2 has sequence number %3, which the header has not handed out "
                               "yet\n"),
                   name, at.c_str(), found.c_str());
        break;
    case VF_DESCRIPTION:
        if (v.code == DF_RECORD_SIZE)
            report_record_sizes(name, static_cast<int>(v.found), static_cast<int>(v.found), file->min_record,
                                file->max_record);
        else
            report_description_finding(name, v.key, v.code % kDescriptionSegment, static_cast<int>(v.expected),
                                       static_cast<int>(v.found), v.code / kDescriptionSegment);
        break;
    default:
        // A fault of a tree: of one key, or of the single tree of a
        // version-2 file.
        if (v.key >= 0)
            msg_eprint(msg(1000, 0, "%1: key %2: the index is damaged at %3: %4\n"), name, key.c_str(), at.c_str(),
                       tree_fault_text(v.fault));
        else
            msg_eprint(msg(1001, 0, "%1: the index is damaged at %2: %3\n"), name, at.c_str(),
                       tree_fault_text(v.fault));
    }
}

// Writes the findings of a verification; 1 when there are none, else 0.
int report_findings(const FCB* file, const char* name, const VerifyReport& report) {
    if (report.findings.empty()) return 1;
    bool description = false;
    for (const VerifyFinding& v : report.findings) {
        report_finding(file, name, v);
        description = description || v.fault == VF_DESCRIPTION;
    }
    if (report.more > 0) msg_eprint(msg(1046, 0, "%1: and %2 more\n"), name, number(report.more).c_str());
    // A rebuild takes the description as it is, and refuses one that the
    // index and the records contradict.
    if (description)
        msg_eprint(msg(1322, 0, "%1: its key description is damaged; a rebuild refuses the file until the "
                               "description is put right\n"), name);
    else
        advise_rebuild(name);
    return 0;
}

// Verifies every key of the file, or only `key` when it is 0 or more: each
// key's index node by node and against the records, the chains of free
// nodes and deleted records, and the header's counts. Returns 1 when the
// file is sound, 0 otherwise (reported, with the advice to rebuild).
int check_records(FCB* file, const char* name, int key) {
    char text[256] = {};
    int max_record = 0, min_record = 0, key_count = 0;
    if (!ix_info(file, -1, text)) {
        ix_report_error(name);
        return 0;
    }
    std::sscanf(text, "%d,%d,%d", &max_record, &min_record, &key_count);
    if (key >= key_count) {
        // Every key is checked instead.
        msg_eprintf(480, "%s: key %d does not exist in this file, '-k' ignored\n", name, key);
        key = -1;
    }
    VerifyReport report;
    // On a terminal, a progress line while the walks run, against the
    // records the header counts; gone before anything else is written.
    Progress progress(std::string("check ") + name, file->hdr.record_count);
    const VerifyStep step = [](void* context, std::uint64_t records) {
        static_cast<Progress*>(context)->tick(records, records);
    };
    const int verified = verify_file(file, key, &report, progress.active() ? step : nullptr, &progress);
    progress.erase();
    if (!verified) {
        ix_report_error(name);
        return 0;
    }
    return report_findings(file, name, report);
}

// What an open for writing tests (the check without -f): the size of each
// segment file against its recorded end, and the place of the next new
// record. Returns 1 when they pass, 0 otherwise (reported, with the advice
// to rebuild).
int check_writable(FCB* file, const char* name) {
    VerifyReport report;
    if (!verify_writable(file, &report)) {
        ix_report_error(name);
        return 0;
    }
    return report_findings(file, name, report);
}

// The SHA-256 of the records as unload writes them: in primary key order,
// each padded with zero bytes to the maximum record size. The file is open
// against writers, so the records are those the check passes. Returns the
// 64 hex digits, or an empty string with ix_errno set.
std::string records_sha256(FCB* file) {
    char text[256] = {};
    int max_record = 0;
    if (!ix_info(file, -1, text) || std::sscanf(text, "%d", &max_record) != 1 || max_record < 1) {
        if (ix_errno == 0) ix_errno = IX_BADPARAM;
        return {};
    }
    const std::size_t size = static_cast<std::size_t>(max_record);
    std::vector<std::uint8_t> record(size + 1, 0), zeros(size, 0);
    ix_read_ahead_bytes = std::size_t{32} << 20;   // as unload reads
    Sha256 digest;
    int n = start_from(file, record.data(), 0, 0);
    if (n == 0 && ix_errno != IX_NOTFOUND) return {};
    ix_errno = 0;
    while (n != 0 && (n = read_next(file, record.data())) > 0) {
        const std::size_t length = std::min(static_cast<std::size_t>(n), size);
        digest.update(record.data(), length);
        digest.update(zeros.data(), size - length);
    }
    if (ix_errno != IX_NOTFOUND && ix_errno != 0) return {};
    std::string hex = digest.hex();
    if (hex.empty()) ix_errno = IX_NOMEM;
    return hex;
}

// The digest's pass over the records runs in a child process beside the
// record check, which reads the file in its own order: the file is open
// deny-write, so neither takes a lock and both see the same records, and
// the child has its own copy of the engine's state. The child sends the
// digest, or its error code, through a pipe and ends without touching the
// file or the streams again. Where no child can be made the digest is
// taken after the check.
DigestChild start_digest(FCB* file) {
    DigestChild child;
    int fds[2];
    std::fflush(nullptr);
    if (::pipe(fds) != 0) return child;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return child;
    }
    if (pid == 0) {
        ::close(fds[0]);
        const std::string hex = records_sha256(file);
        const std::string answer = hex.empty() ? "E" + std::to_string(ix_errno) + " " + std::to_string(ix_broken_code)
                                               : "H" + hex;
        ssize_t ignored = ::write(fds[1], answer.data(), answer.size());
        (void)ignored;
        ::_exit(0);
    }
    ::close(fds[1]);
    child.pid = pid;
    child.pipe_in = fds[0];
    return child;
}

// The child's answer (empty with ix_errno set on its failure); without a
// child, the digest taken here.
std::string end_digest(FCB* file, DigestChild& child) {
    if (child.pid < 0) return records_sha256(file);
    std::string answer;
    char chunk[128];
    ssize_t got;
    while ((got = ::read(child.pipe_in, chunk, sizeof chunk)) > 0 || (got < 0 && errno == EINTR))
        if (got > 0) answer.append(chunk, static_cast<std::size_t>(got));
    ::close(child.pipe_in);
    int status = 0;
    while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    child.pid = -1;
    if (answer.size() == 65 && answer[0] == 'H') return answer.substr(1);
    int code = IX_IO, broken = 0;
    if (answer.size() > 1 && answer[0] == 'E') std::sscanf(answer.c_str() + 1, "%d %d", &code, &broken);
    ix_errno = static_cast<std::int16_t>(code);
    ix_broken_code = static_cast<std::int16_t>(broken);
    return {};
}

// Reports the digest; 0 when it could not be taken (reported).
int report_digest(const char* name, const std::string& hex) {
    if (hex.empty()) {
        ix_report_error(name);
        return 0;
    }
    if (g_json)
        check_records_sha256 = hex;
    else
        msg_printf(stdout, 1390, "%s: sha256 %s\n", name, hex.c_str());
    return 1;
}

void advise_rebuild(const char* name) {
    msg_eprint(msg(1047, 0, "%1: the file needs a rebuild (tessu -rebuild %1)\n"), name);
}

}  // namespace

void cmd_check(int count, char** args) {
    // -c COPYBOOK: every field of every record too (commands/fields).
    if (check_fields(count, args)) return;
    int level = LEVEL_OPEN;
    int key = -1;   // every key
    bool json = false;
    int first = 0;
    for (; first < count && args[first][0] == '-'; ++first) {
        const char* word = args[first];
        for (const char* p = word + 1; *p; ++p) {
            switch (*p) {
            case 'a': case 'A':
                if (level < LEVEL_RECORDS_IF_IN_USE) level = LEVEL_RECORDS_IF_IN_USE;
                break;
            case 'f': case 'F':
                level = LEVEL_RECORDS;
                break;
            case 'h': case 'H':
                if (!sha256_available()) {
                    eputs(msg(1391, 0, "-h: this tessu was built without libcrypto, which the digest of the "
                                       "records needs\n"));
                    finish(255);
                }
                g_digest = true;
                break;
            case 'j': case 'J':
                json = true;
                break;
            case 'k': case 'K':
                ++first;
                key = option_value(args, count, first, "-k", 0, 120);
                break;
            default:
                unknown_option(*p);
            }
        }
    }
    g_json = json;
    FileList names(count - first, args + first);
    while (const char* name = names.next()) {
        if (json)
            check_json(name, level, key, check_file);
        else
            check_file(name, level, key);
        std::fflush(stdout);
    }
}

}  // namespace tessel
