// TESSELFH: the external file handler that GnuCOBOL calls for every file
// statement of a program compiled with -fcallfh=TESSELFH (tessel-cobc does
// that). ORGANIZATION INDEXED files become Tessel files; calls for every
// other file go on unchanged to libcob's own handler EXTFH.
//
// The status of each call is left in the FCD's file status field; libcob
// then sets the program's FILE STATUS and takes its INVALID KEY, AT END or
// declarative paths. No C++ exception leaves the handler.
#include <stddef.h>  // libcob.h uses size_t without including it
#include <stdio.h>

#include <libcob.h>

#include "cobol/held_signals.h"
#include "cobol/open_file.h"
#include "support/util.h"

namespace tessel::cobol {
namespace {

void run(unsigned op, FCD3* fcd) {
    const unsigned options = LDCOMPX4(reinterpret_cast<const unsigned char*>(fcd->opt));
    switch (op) {
    case OP_OPEN_INPUT:
    case OP_OPEN_INPUT_NOREWIND:
    case OP_OPEN_INPUT_REVERSED: open_file(fcd, OPEN_INPUT); return;
    case OP_OPEN_OUTPUT:
    case OP_OPEN_OUTPUT_NOREWIND: open_file(fcd, OPEN_OUTPUT); return;
    case OP_OPEN_IO: open_file(fcd, OPEN_IO); return;
    case OP_OPEN_EXTEND: open_file(fcd, OPEN_EXTEND); return;
    // libcob 3.1.2 gives CLOSE WITH LOCK as OP_CLOSE with option 1.
    case OP_CLOSE: close_file(fcd, options == COB_CLOSE_LOCK); return;
    case OP_CLOSE_LOCK: close_file(fcd, true); return;
    case OP_CLOSE_NO_REWIND:
    case OP_CLOSE_REEL:
    case OP_CLOSE_REMOVE:
    case OP_CLOSE_NOREWIND: close_file(fcd, false); return;
    case OP_READ_SEQ: read_record(fcd, 1, options); return;
    case OP_READ_SEQ_LOCK:
    case OP_READ_SEQ_KEPT_LOCK: read_record(fcd, 1, options | COB_READ_LOCK); return;
    case OP_READ_SEQ_NO_LOCK: read_record(fcd, 1, options | COB_READ_NO_LOCK); return;
    case OP_READ_PREV: read_record(fcd, -1, options); return;
    case OP_READ_PREV_LOCK:
    case OP_READ_PREV_KEPT_LOCK: read_record(fcd, -1, options | COB_READ_LOCK); return;
    case OP_READ_PREV_NO_LOCK: read_record(fcd, -1, options | COB_READ_NO_LOCK); return;
    case OP_READ_RAN: read_record(fcd, 0, options); return;
    case OP_READ_RAN_LOCK:
    case OP_READ_RAN_KEPT_LOCK: read_record(fcd, 0, options | COB_READ_LOCK); return;
    case OP_READ_RAN_NO_LOCK: read_record(fcd, 0, options | COB_READ_NO_LOCK); return;
    case OP_WRITE: write_record_of(fcd); return;
    case OP_REWRITE: rewrite_record_of(fcd); return;
    case OP_DELETE: delete_record_of(fcd); return;
    case OP_START_EQ:
    case OP_START_EQ_ANY:
    case OP_START_GT:
    case OP_START_GE:
    case OP_START_LT:
    case OP_START_LE:
    case OP_START_FI:
    case OP_START_LA: start_file(fcd, static_cast<int>(op)); return;
    case OP_UNLOCK:
    case OP_UNLOCK_REC: unlock_file(fcd); return;
    case OP_COMMIT:
    case OP_ROLLBACK: set_status(fcd, "00"); return;   // no transactions: every change is made at once
    default:
        eprintf("TESSELFH: operation %04X is not supported for indexed files\n", op);
        set_status(fcd, "30");
        return;
    }
}

}  // namespace
}  // namespace tessel::cobol

extern "C" __attribute__((visibility("default"))) int TESSELFH(unsigned char* opcode, FCD3* fcd) {
    if (opcode == nullptr || fcd == nullptr) return 0;
    if (fcd->fileOrg != ORG_INDEXED) return EXTFH(opcode, fcd);
    const unsigned op = (static_cast<unsigned>(opcode[0]) << 8) | opcode[1];
    // A signal that would end the program waits until the statement is done.
    tessel::cobol::StatementInProgress statement;
    try {
        tessel::cobol::run(op, fcd);
    } catch (...) {   // out of memory in the handler's own bookkeeping
        tessel::cobol::set_status(fcd, "30");
    }
    return 0;
}
