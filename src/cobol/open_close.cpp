// OPEN and CLOSE: the program's description becomes a new file (OUTPUT) or
// is compared with the file's (INPUT, I-O, EXTEND); the open files of the
// process are tracked, so that a handle in an FCD is only used when it is
// one of them, and closed when the program ends without closing them.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "cobol/file_name.h"
#include "cobol/held_signals.h"
#include "cobol/open_file.h"
#include "support/file_size_signal.h"
#include "support/util.h"

namespace tessel::cobol {

namespace {

// Never destroyed: the exit hook that closes the files still open runs
// after the destructors of objects made after it was registered.
std::set<OpenFile*>& open_files() {
    static auto* files = new std::set<OpenFile*>;
    return *files;
}

bool exit_hook_set = false;

// The files closed WITH LOCK: their OPEN gives 38 for the rest of the run.
// libcob hands the handler a new FCD at the OPEN after such a CLOSE, so a
// file is known by what stays: its record area and its ASSIGN name (two
// SELECTs share a record area only by SAME RECORD AREA). Never destroyed,
// as open_files.
using LockedFile = std::pair<const void*, std::string>;
std::set<LockedFile>& locked_files() {
    static auto* files = new std::set<LockedFile>;
    return *files;
}

// Entries of the engine's descriptor table when MAX_FILES is not set: a
// segment file each, so 512 version-4 files (a data file and its index
// each) or 1024 of versions 2 and 3. The record lock table has as many
// entries.
constexpr int kHandlerMaxFiles = 1024;

// The engine's settings for the handler, once, before its first file:
// MAX_FILES (a number from 0 to 32767; other values leave the default) and
// segment variables only of names with an extension.
void prepare_engine() {
    static bool done = false;
    if (done) return;
    done = true;
    int max_files = kHandlerMaxFiles;
    if (const char* v = std::getenv("MAX_FILES")) {
        char* end = nullptr;
        const long n = std::strtol(v, &end, 10);
        if (end != v && n >= 0 && n <= INT16_MAX) max_files = static_cast<int>(n);
    }
    ix_init_embedded(max_files);   // a failure shows at the first open
}

// The ASSIGN name as the FCD gives it, without trailing blanks and NULs.
std::string assign_name(const FCD3* fcd) {
    const int length = LDCOMPX2(fcd->fnameLen);
    std::string name = fcd->fnamePtr != nullptr ? std::string(fcd->fnamePtr, length) : "";
    while (!name.empty() && (name.back() == ' ' || name.back() == '\0')) name.pop_back();
    return name;
}

Lock lock_of(const FCD3* fcd) {
    if (fcd->lockMode & FCD_LOCK_EXCL_LOCK) return Lock::kExclusive;
    if (fcd->lockMode & FCD_LOCK_MANU_LOCK) return Lock::kManual;
    if (fcd->lockMode & FCD_LOCK_AUTO_LOCK) return Lock::kAutomatic;
    return Lock::kNone;
}

// The status of a failed ix_open or ix_make.
const char* open_failure(const OpenFile& f) {
    switch (ix_errno) {
    case IX_NOFILE: return "35";
    case IX_DENIED: return "37";
    case IX_FILELOCKED: return "61";
    case IX_BADTYPE:
        ix_report_error(f.path.c_str());
        return "39";
    default:
        ix_report_error(f.path.c_str());
        return "30";
    }
}

// Makes the file from the program's description; ix_errno on failure.
bool make_file(const OpenFile& f) {
    const std::string logical = logical_parameters(f.description);
    const std::string keys = key_descriptions(f.description);
    return ix_make(f.path.c_str(), nullptr, nullptr, logical.c_str(), keys.c_str(), nullptr) != 0;
}

}  // namespace

OpenFile* open_file_of(FCD3* fcd) {
    auto* f = static_cast<OpenFile*>(fcd->fileHandle);
    return f != nullptr && open_files().count(f) != 0 ? f : nullptr;
}

bool end_bulk_build(OpenFile& f) {
    if (!f.watch) return true;
    f.watch.reset();
    // Every value of a key without duplicates was new (the watch said so),
    // so the build refuses no record.
    return bulk_finish(f.fcb, nullptr, nullptr) != 0;
}

void close_all_files() {
    StatementInProgress closing;
    for (OpenFile* f : open_files()) {
        if (f->fcb != nullptr) {
            end_bulk_build(*f);
            ix_close(f->fcb);
        }
        delete f;
    }
    open_files().clear();
}

void open_file(FCD3* fcd, int mode) {
    if (open_file_of(fcd) != nullptr) {
        set_status(fcd, "41");
        return;
    }
    prepare_engine();
    if (locked_files().count(LockedFile(fcd->recPtr, assign_name(fcd))) != 0) {
        set_status(fcd, "38");
        return;
    }
    hold_ending_signals();
    // A write past the file-size limit fails (status 24) instead of ending
    // the program with the file in use.
    ignore_file_size_signal();
    auto f = std::make_unique<OpenFile>();
    f->path = map_file_name(assign_name(fcd));
    f->mode = mode;
    f->sequential = (fcd->accessFlags & 0x7F) == ACCESS_SEQ;
    f->lock = lock_of(fcd);
    const std::string problem = decode_description(
        static_cast<int>(LDCOMPX4(fcd->maxRecLen)), static_cast<int>(LDCOMPX4(fcd->minRecLen)),
        reinterpret_cast<const std::uint8_t*>(fcd->kdbPtr), f->description);
    if (!problem.empty()) {
        eprintf("%s: a Tessel file cannot have %s\n", f->path.c_str(), problem.c_str());
        set_status(fcd, "39");
        return;
    }
    f->buffer.assign(static_cast<std::size_t>(f->description.max_record), 0);
    const bool optional = (fcd->otherFlags & OTH_OPTIONAL) != 0;
    int sharing = f->lock == Lock::kExclusive ? OM_EXCLUSIVE : 0;
    const char* status = "00";

    if (mode == OPEN_OUTPUT) {
        // Nobody else may have the file open while it is replaced.
        if (FCB* old = ix_open(f->path.c_str(), OM_IO | OM_EXCLUSIVE)) {
            ix_close(old);
        } else if (ix_errno == IX_FILELOCKED || ix_errno == IX_DENIED) {
            set_status(fcd, open_failure(*f));
            return;
        }
        if (!make_file(*f)) {
            set_status(fcd, ix_errno == IX_NOFILE ? "30" : open_failure(*f));
            if (ix_errno == IX_NOFILE) ix_report_error(f->path.c_str());
            return;
        }
        f->fcb = ix_open(f->path.c_str(), OM_IO | OM_EXCLUSIVE | OM_BULK);
        if (f->fcb != nullptr && bulk_begin(f->fcb, nullptr)) {
            f->watch = std::make_unique<ValueWatch>(f->description,
                                                    ValueWatch::budget_from_environment());
        }
    } else {
        const int access = mode == OPEN_INPUT ? OM_INPUT : OM_IO;
        // Only a READ WITH LOCK takes a lock in MANUAL mode, and only the
        // handler releases it.
        f->manual_locks = mode == OPEN_IO && f->lock == Lock::kManual;
        if (f->manual_locks) sharing |= OM_MULTILOCK;
        f->fcb = ix_open(f->path.c_str(), access | sharing);
        if (f->fcb == nullptr && ix_errno == IX_NOFILE && optional) {
            status = "05";
            if (mode != OPEN_INPUT) {
                if (!make_file(*f)) {
                    set_status(fcd, open_failure(*f));
                    return;
                }
                f->fcb = ix_open(f->path.c_str(), access | sharing);
            }
        }
        if (f->fcb != nullptr && !same_description(f->description, *f->fcb)) {
            ix_close(f->fcb);
            set_status(fcd, "39");
            return;
        }
    }
    if (f->fcb == nullptr && !(mode == OPEN_INPUT && status[1] == '5')) {
        set_status(fcd, open_failure(*f));
        return;
    }
    if (!exit_hook_set) {
        std::atexit(close_all_files);
        exit_hook_set = true;
    }
    fcd->openMode = static_cast<unsigned char>(mode);
    fcd->fileHandle = f.get();
    open_files().insert(f.release());
    set_status(fcd, status);
}

void close_file(FCD3* fcd, bool with_lock) {
    OpenFile* f = open_file_of(fcd);
    if (f == nullptr) {
        set_status(fcd, "42");
        return;
    }
    const char* status = "00";
    if (f->fcb != nullptr && !end_bulk_build(*f)) {
        ix_report_error(f->path.c_str());
        status = "30";
        // The records stored go to the file all the same, which stays
        // marked in use: a rebuild finds them.
        ix_close(f->fcb);
    } else if (f->fcb != nullptr && (!ix_close(f->fcb) || ix_errno != 0)) {
        ix_report_error(f->path.c_str());
        status = "30";
    }
    open_files().erase(f);
    delete f;
    if (with_lock) locked_files().insert(LockedFile(fcd->recPtr, assign_name(fcd)));
    fcd->fileHandle = nullptr;
    fcd->openMode = OPEN_NOT_OPEN;
    set_status(fcd, status);
}

}  // namespace tessel::cobol
