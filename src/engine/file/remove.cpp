// Removal of an indexed file with every segment file that belongs to it.
#include <string>

#include "engine/format/segments.h"
#include "engine/indexed_file.h"
#include "engine/storage/errors.h"
#include "engine/storage/phys.h"

namespace tessel {

int ix_remove(const char* name) {
    ix_errno = 0;
    FCB* f = ix_open(name, OM_INPUT);
    if (!f) return 0;
    const int version = f->version;
    // The header's counts: a file opened without its index still owns them.
    const int data_high = f->hdr.high_data_segment;
    const int index_high = f->hdr.high_index_segment;
    ix_close(f);
    ix_errno = 0;

    std::string path(ix_segment_name(name, SEG_DATA, 0));
    ix_trace_line("removing data segment (#0): %s\n", path.c_str());
    if (!phys_remove(path.c_str())) return 0;
    if (version != 4) return 1;
    for (int n = 1; n <= data_high; ++n) {
        path = ix_segment_name(name, SEG_DATA, n);
        ix_trace_line("removing data segment (#%ld): %s\n", static_cast<long>(n), path.c_str());
        if (!phys_remove(path.c_str())) return 0;
    }
    for (int n = 0; n <= index_high; ++n) {
        path = ix_segment_name(name, SEG_INDEX, n);
        ix_trace_line("removing index segment (#%ld): %s\n", static_cast<long>(n), path.c_str());
        if (!phys_remove(path.c_str())) return 0;
    }
    return 1;
}

}  // namespace tessel
