// The backup command: a copy of an indexed file, with every segment file,
// as it was at one moment, taken while other programs keep using it.
//
//   tessu -backup [-o] [-s kilobytes] source-file dest-file
//
// The moment. Every change of any segment file is made by a process that
// holds the header lock (byte 0 of the data file) for the whole operation,
// and the operation raises the header's update counter before it lets the
// lock go. So while this process holds the lock nothing changes, and two
// holds that find the same counter saw the same file: no change completed
// between them, and none can have been under way during either. The copy is
// read in slices, each under one hold (at most `-s` kilobytes, and ended
// after kHoldMillis milliseconds whatever the size, so that a writer waits
// for one slice at most); the counter is read at the start of every hold.
// When every slice of a pass found the counter of the first, the bytes read
// are the file at that counter: the copy holds exactly the records of that
// moment. When the counter moved, the pass starts again from the first
// byte (up to kAttempts passes; a file that changed during each is reported
// and no backup is made). The bytes read under a hold are written to the
// copy after the hold ends: writers never wait for the destination's disk.
//
// The copy is made under a temporary name beside the destination, with the
// header's user count set to 0 (the writers' opens belong to the source),
// and then put in place as rebuild's new file is (work_files.h): committed
// to disk first, every piece at once under its name, an existing
// destination's owner, group and mode kept. A new destination takes the
// modes of the source's segment files. An existing destination is replaced
// only with -o, and never while a program has it open.
//
// Exit status: 0 the backup is in place; 1 the source is locked by another
// program (opened exclusively), the destination is open elsewhere, the
// source changed during every pass, or an interrupt stopped the copy (the
// partial copy is removed); 255 usage errors, a destination that exists
// without -o, and failed reads or writes (nothing is left under the
// destination's name that was not there before).
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "commands/frontend.h"
#include "commands/options.h"
#include "commands/transfer/backup.h"
#include "commands/transfer/work_files.h"
#include "engine/format/header.h"
#include "engine/indexed_file.h"
#include "platform/os_file.h"
#include "support/messages.h"

namespace tessel {

namespace {

constexpr int kHoldMillis = 50;                         // longest hold of the header lock
constexpr std::size_t kDefaultSliceKb = 32 * 1024;      // bytes read under one hold, at most
constexpr std::size_t kChunk = 1u << 20;                // read at once within a hold
constexpr int kAttempts = 20;                           // passes before giving up

// One segment file of the source and the piece of the copy it becomes.
struct Piece {
    int kind = SEG_DATA, number = 0;
    std::string from, to;
    int in = -1, out = -1;
    long long size = 0;    // bytes to copy, as found under the first hold
    mode_t mode = 0600;
};

struct Backup {
    const char* source = nullptr;
    const char* dest = nullptr;
    std::string temp;
    FCB* fcb = nullptr;
    std::vector<Piece> pieces;
    std::size_t slice = kDefaultSliceKb * 1024;
    std::vector<std::uint8_t> buffer;
    std::uint32_t counter = 0;
    int passes = 0;
    long long bytes = 0;
};

void close_pieces(Backup& b) {
    for (Piece& p : b.pieces) {
        if (p.in >= 0) os_close(p.in);
        if (p.out >= 0) os_close(p.out);
        p.in = p.out = -1;
    }
}

// Ends the run without a backup: the temporary copy goes.
[[noreturn]] void fail(Backup& b, int status) {
    close_pieces(b);
    if (b.fcb != nullptr) ix_close(b.fcb);
    for (const Piece& p : b.pieces) os_unlink(p.to.c_str());
    interrupt_state = -1;
    termination_caught = 0;
    finish(status);
}

[[noreturn]] void fail_errno(Backup& b, const char* name) {
    print_errno(name);
    fail(b, 255);
}

// Under a hold: the segment files the header names, opened for reading,
// with their sizes now. A piece of the copy is made for each new one.
void find_pieces(Backup& b) {
    PiecesHeader h;
    if (!read_pieces_header(b.source, h) || h.version == 0) fail_errno(b, b.source);
    std::vector<std::pair<int, int>> wanted = {{SEG_DATA, 0}};
    if (h.version >= 4) {
        for (int n = 1; n <= h.high_data; ++n) wanted.push_back({SEG_DATA, n});
        for (int n = 0; n <= h.high_index; ++n) wanted.push_back({SEG_INDEX, n});
    }
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        if (i == b.pieces.size()) {
            Piece p;
            p.kind = wanted[i].first;
            p.number = wanted[i].second;
            p.from = ix_segment_name(b.source, wanted[i].first, wanted[i].second);
            p.to = ix_segment_name(b.temp.c_str(), wanted[i].first, wanted[i].second);
            b.pieces.push_back(p);
        }
        Piece& p = b.pieces[i];
        if (p.in < 0 && (p.in = os_open(p.from.c_str(), O_RDONLY)) < 0) fail_errno(b, p.from.c_str());
        if (p.out < 0 && (p.out = os_open(p.to.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600)) < 0)
            fail_errno(b, p.to.c_str());
        struct stat st;
        if (::fstat(p.in, &st) != 0) fail_errno(b, p.from.c_str());
        p.size = st.st_size;
        p.mode = st.st_mode & 0777;
    }
}

// One pass over every byte of the file in slices, each under one hold.
// Returns true when every hold found the counter of the first: the copy is
// then the file at b.counter.
bool copy_pass(Backup& b) {
    using Clock = std::chrono::steady_clock;
    std::size_t piece = 0;
    long long at = 0;
    bool first = true;
    for (;;) {
        if (interrupt_state == 1) return false;
        std::uint32_t counter = 0;
        if (!ix_hold_header(b.fcb, &counter)) {
            ix_report_error(b.source);
            fail(b, 255);
        }
        if (first) {
            b.counter = counter;
            find_pieces(b);
            long long total = 0;
            for (const Piece& p : b.pieces) total += p.size;
            if (b.buffer.size() < b.slice && static_cast<long long>(b.buffer.size()) < total)
                b.buffer.resize(static_cast<std::size_t>(std::min<long long>(total, static_cast<long long>(b.slice))));
            first = false;
        } else if (counter != b.counter) {
            ix_release_hold(b.fcb);
            return false;
        }
        // Read into the buffer until it is full or the hold has lasted long
        // enough; the bytes are written out once the lock is let go.
        struct Span {
            std::size_t piece;
            long long at;
            std::size_t length, offset;
        };
        std::vector<Span> spans;
        std::size_t filled = 0;
        const Clock::time_point start = Clock::now();
        bool failed = false;
        while (piece < b.pieces.size() && filled < b.buffer.size()) {
            Piece& p = b.pieces[piece];
            if (at >= p.size) {
                ++piece;
                at = 0;
                continue;
            }
            const std::size_t want = static_cast<std::size_t>(
                std::min<long long>({p.size - at, static_cast<long long>(kChunk),
                                     static_cast<long long>(b.buffer.size() - filled)}));
            const long got = os_pread(p.in, b.buffer.data() + filled, want, at);
            if (got != static_cast<long>(want)) {
                failed = true;
                break;
            }
            spans.push_back({piece, at, want, filled});
            filled += want;
            at += static_cast<long long>(want);
            if (at >= p.size) {   // the piece is done: a full buffer ends no hold early
                ++piece;
                at = 0;
            }
            if (Clock::now() - start >= std::chrono::milliseconds(kHoldMillis)) break;
        }
        ix_release_hold(b.fcb);
        if (failed) {
            if (errno == 0) errno = EIO;
            fail_errno(b, b.pieces[piece].from.c_str());
        }
        for (const Span& s : spans) {
            const Piece& p = b.pieces[s.piece];
            errno = 0;
            if (os_pwrite(p.out, b.buffer.data() + s.offset, s.length, s.at) != static_cast<long>(s.length)) {
                if (errno == 0) errno = ENOSPC;
                fail_errno(b, p.to.c_str());
            }
        }
        if (piece >= b.pieces.size()) return true;
    }
}

// The copy's header: no program has the copy open, and every segment file
// is stamped with the update counter as a close stamps it (the source's
// stamps are those of its last close, older than the moment while
// programs have it open).
void close_copy(Backup& b) {
    Piece& data = b.pieces[0];
    std::uint8_t head[kBlockSize] = {};
    const long got = os_pread(data.out, head, sizeof head, 0);
    const int version = got == static_cast<long>(sizeof head) ? recognise_version(head) : 0;
    const int field = version == 2 ? v2::kUserCount : version == 3 ? v3::kUserCount : version == 4 ? v4::kUserCount : -1;
    if (field < 0) {
        errno = EIO;
        fail_errno(b, data.to.c_str());
    }
    const std::uint8_t zero[2] = {0, 0};
    if (os_pwrite(data.out, zero, 2, field) != 2) fail_errno(b, data.to.c_str());
    if (version != 4) return;
    const std::uint8_t stamp[4] = {static_cast<std::uint8_t>(b.counter >> 24), static_cast<std::uint8_t>(b.counter >> 16),
                                   static_cast<std::uint8_t>(b.counter >> 8), static_cast<std::uint8_t>(b.counter)};
    for (Piece& p : b.pieces) {
        if (p.kind == SEG_DATA && p.number == 0) continue;   // the header's own file
        if (os_pwrite(p.out, stamp, 4, seghdr::kStamp) != 4) fail_errno(b, p.to.c_str());
    }
}

// The names the pieces of the copy take must be free: not a file of the
// source (a destination "cust.bak" has the index segment "cust.tix"), nor a
// file that is no piece of the destination being replaced.
void check_names(Backup& b, bool replacing) {
    PiecesHeader old;
    if (replacing && !read_pieces_header(b.dest, old)) old.version = 0;
    for (const Piece& p : b.pieces) {
        if (p.kind == SEG_DATA && p.number == 0) continue;
        const std::string name = ix_segment_name(b.dest, p.kind, p.number);
        if (ix_is_segment_file(b.source, name.c_str()) == 1) {
            msg_eprintf(1393, "%s: %s is a file of the indexed file itself; no backup made\n", b.source, name.c_str());
            fail(b, 255);
        }
        if (os_exists(name.c_str()) != 1) continue;
        const int high = p.kind == SEG_DATA ? old.high_data : old.high_index;
        if (old.version == 4 && p.number <= high) continue;
        msg_eprintf(1399, "%s: segment file %s exists already; no backup made\n", b.source, name.c_str());
        fail(b, 255);
    }
}

void run_backup(Backup& b, bool overwrite, bool quiet);

}  // namespace

void cmd_backup(int count, char** args) {
    Backup b;
    bool overwrite = false;
    int first = 0;
    for (; first < count && args[first][0] == '-' && args[first][1] != '\0'; ++first) {
        for (const char* p = args[first] + 1; *p; ++p) {
            switch (*p) {
            case 'o': case 'O':
                overwrite = true;
                break;
            case 's': case 'S':
                ++first;
                b.slice = static_cast<std::size_t>(option_value(args, count, first, "-s", 1, 1 << 20)) * 1024;
                break;
            default:
                usage();
            }
        }
    }
    if (count - first != 2) usage();
    b.source = args[first];
    b.dest = args[first + 1];
    run_backup(b, overwrite, false);
}

int snapshot_copy(const char* source, const char* copy) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        print_errno(source);
        return 0;
    }
    if (pid == 0) {
        // The child ends through finish, whose closing of the streams
        // would set the offset of a standard input shared with the parent
        // (a list of names read from a file) back to where the child's copy
        // of its buffer stands: the child reads nothing from it.
        // A parent that ends first (killed) ends the copy too, which then
        // removes what it made, as on an interrupt.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() == 1) finish(1);
        const int null_input = os_open("/dev/null", O_RDONLY);
        if (null_input >= 0) {
            ::dup2(null_input, 0);
            os_close(null_input);
        }
        Backup b;
        b.source = source;
        b.dest = copy;
        run_backup(b, false, true);
        finish(exit_status);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

namespace {

void run_backup(Backup& b, bool overwrite, bool quiet) {
    if (!quiet) report_pending_replacement(b.source);
    b.fcb = ix_open(b.source, OM_INPUT);
    if (b.fcb == nullptr) {
        const int code = ix_errno;
        ix_report_error(b.source);
        finish(code == IX_FILELOCKED ? 1 : 255);
    }
    if (os_real_path(b.dest) == os_real_path(b.source) || ix_is_segment_file(b.source, b.dest)) {
        msg_eprintf(1393, "%s: %s is a file of the indexed file itself; no backup made\n", b.source, b.dest);
        ix_close(b.fcb);
        finish(255);
    }
    // A file of the destination's name is replaced only when asked, and
    // never while another program has it open: it is held until replaced.
    FCB* held = nullptr;
    if (os_exists(b.dest) == 1) {
        if (!overwrite) {
            msg_eprintf(1394, "%s: %s exists already; it is not replaced (-o backs up into its place)\n",
                        b.source, b.dest);
            ix_close(b.fcb);
            finish(255);
        }
        held = ix_open(b.dest, OM_INPUT | OM_EXCLUSIVE);
        if (held == nullptr && ix_errno == IX_FILELOCKED) {
            msg_eprintf(1395, "%s: %s is open in another program; it is not replaced\n", b.source, b.dest);
            ix_close(b.fcb);
            finish(1);
        }
    }
    if (!make_temp_name(b.temp, b.dest)) {
        print_errno(b.dest);
        fail(b, 255);
    }

    // An interrupt, SIGTERM or SIGHUP stops the copy between two slices and
    // removes it.
    termination_caught = 1;
    interrupt_state = 0;
    bool whole = false;
    while (!whole && b.passes < kAttempts && interrupt_state != 1) {
        ++b.passes;
        whole = copy_pass(b);
    }
    if (interrupt_state == 1) {
        close_pieces(b);
        ix_close(b.fcb);
        for (const Piece& p : b.pieces) os_unlink(p.to.c_str());
        msg_eprintf(1396, "%s: interrupted; no backup made\n", b.source);
        finish_interrupted();
    }
    interrupt_state = -1;
    termination_caught = 0;
    if (!whole) {
        msg_eprintf(1397, "%s: changed during each of %d passes; no backup made\n", b.source, kAttempts);
        fail(b, 1);
    }
    // The sizes of the pieces are those of the moment; a piece that held
    // more before (a pass that was started again) is cut to them.
    for (Piece& p : b.pieces)
        if (os_truncate(p.out, p.size) != 0) fail_errno(b, p.to.c_str());
    close_copy(b);
    check_names(b, held != nullptr);
    for (const Piece& p : b.pieces) b.bytes += p.size;
    for (Piece& p : b.pieces) ::fchmod(p.out, held != nullptr ? 0600 : p.mode);
    close_pieces(b);
    ix_close(b.fcb);
    b.fcb = nullptr;
    if (held != nullptr && !claim_for_copy(b.temp.c_str(), b.dest, b.source)) fail(b, 255);
    if (held != nullptr) ix_close(held);
    if (replace_file(b.temp.c_str(), b.dest) != 1) {
        if (!replacement_pending(b.dest)) discard_new_file(b.temp.c_str());
        finish(255);
    }
    if (quiet) return;
    msg_printf(stdout, 1398, "backup: %s copied to %s at update counter %s (%s bytes, %s passes)\n", b.source,
               b.dest, std::to_string(b.counter).c_str(), std::to_string(b.bytes).c_str(),
               std::to_string(b.passes).c_str());
}

}  // namespace

}  // namespace tessel
