// What the handler keeps for one file between the calls of a program: the
// engine's FCB, the program's description and the state that the COBOL
// status codes depend on. The FCD's file handle points to it while the file
// is open.
#pragma once

#include <stddef.h>  // libcob.h uses size_t without including it
#include <stdio.h>

#include <libcob.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cobol/bulk_output.h"
#include "cobol/description.h"
#include "engine/indexed_file.h"

namespace tessel::cobol {

enum class Lock { kNone, kAutomatic, kManual, kExclusive };

struct OpenFile {
    FCB* fcb = nullptr;            // none for an OPTIONAL file missing at OPEN INPUT
    std::string path;              // the mapped name
    int mode = OPEN_INPUT;         // OPEN_INPUT, OPEN_OUTPUT, OPEN_IO, OPEN_EXTEND
    bool sequential = false;       // ACCESS MODE SEQUENTIAL
    Lock lock = Lock::kNone;
    Description description;
    std::vector<std::uint8_t> buffer;   // one record of the maximum size

    // The last statement on the file was a successful READ (REWRITE and
    // DELETE in sequential access need it: 43), of the record with this
    // prime key value (REWRITE may not change it: 21).
    bool read_done = false;
    std::vector<std::uint8_t> read_key;
    // No valid next record: the last READ or START failed (46).
    bool no_next = false;
    // Sequential WRITE: the prime key written last (ascending order: 21).
    bool written = false;
    std::vector<std::uint8_t> written_key;
    // LOCK MODE MANUAL in I-O: the file is opened with OM_MULTILOCK, so that
    // no other statement releases the lock that a READ WITH LOCK took; the
    // handler releases it when the program locks another record, rewrites
    // or deletes this one (its prime key value here), or closes the file.
    bool manual_locks = false;
    bool holds_lock = false;
    std::vector<std::uint8_t> locked_key;
    // OPEN OUTPUT while the trees are built at CLOSE (bulk_output.h).
    std::unique_ptr<ValueWatch> watch;
};

// Builds the trees of a file filled by OPEN OUTPUT and goes on with one
// insertion per WRITE. Returns false with ix_errno when the build failed.
bool end_bulk_build(OpenFile& f);

// The handle in the FCD, when it is one of the handler's open files.
OpenFile* open_file_of(FCD3* fcd);

// Sets the two status characters.
inline void set_status(FCD3* fcd, const char* status) {
    fcd->fileStatus[0] = static_cast<unsigned char>(status[0]);
    fcd->fileStatus[1] = static_cast<unsigned char>(status[1]);
}

// The statements. Each sets the status in the FCD.
void open_file(FCD3* fcd, int mode);
// CLOSE; with_lock (CLOSE WITH LOCK): the file's later OPENs in this run
// give 38.
void close_file(FCD3* fcd, bool with_lock);
void read_record(FCD3* fcd, int how, unsigned options);
void start_file(FCD3* fcd, int how);
void write_record_of(FCD3* fcd);
void rewrite_record_of(FCD3* fcd);
void delete_record_of(FCD3* fcd);
void unlock_file(FCD3* fcd);

// Closes every file the program left open (at process exit).
void close_all_files();

// The status of a failed engine call (ix_errno), for statements that do not
// tell their own; writes the engine's message for 30.
const char* failure_status(const OpenFile& f);

}  // namespace tessel::cobol
