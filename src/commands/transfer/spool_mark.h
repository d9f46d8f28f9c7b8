// The spool mark: while the records of an indexed file are only safe in a
// spool (spool.h), a small text file beside it says so and names the spool.
//
//   <file>.spooling
//
//   tessu spool mark 1
//   state spooled                      (or: state filling)
//   file <absolute name of the indexed file>
//   spool <absolute name of the spool>
//   identity <spool identity, 8 hex digits>
//   source <device> <inode> <size> <update counter>   (decimal, as the
//                                      spool's origin: the file spooled)
//   end <FNV-1a 32 of every byte before this line, 8 hex digits>
//
// The mark lives beside the file rather than in the spool because the spool
// may be several volumes on removable media: the volume at the spool name
// when a later run starts can be any of them, while the mark is always where
// the file is, and is read before anything is changed.
//
// Life of a mark (rebuild -s):
//   (1) The first pass writes it, state "spooled", only once the end mark
//       and every volume of the spool are on disk; the file is untouched.
//       A mark in this state is the only proof that the spool is complete:
//       without it a restart (-r) is refused.
//   (2) The second pass rewrites it, state "filling", before the empty
//       re-created file takes the file's place.
//   (3) It is removed once the file, filled from the whole spool, is on
//       disk. A second pass that stops early keeps it.
// While a mark says "filling", the file lacks records that only the spool
// holds: no first pass may read the file into a spool, and no first pass of
// any file may write over a volume of that spool.
//
// The mark is written under "<mark>.new", committed, renamed into place and
// its directory committed, so it exists only whole.
#pragma once

#include <cstdint>
#include <string>

#include "commands/transfer/spool.h"

namespace tessel {

constexpr const char* kSpoolMarkSuffix = ".spooling";

struct SpoolMark {
    bool filling = false;      // state "filling"; else "spooled"
    std::string file;          // absolute
    std::string spool;         // absolute
    std::uint32_t identity = 0;
    SpoolOrigin source;        // the file as it was spooled
};

// `path` with its directory resolved (absolute, free of links); unchanged
// when the directory cannot be resolved.
std::string spool_absolute(const std::string& path);

// The name of the mark of the indexed file `file`.
std::string spool_mark_name(const char* file);

// Reads the mark of `file`: 1 read, -1 there is none, 0 it exists but is not
// a complete mark (nothing reported).
int spool_mark_read(const char* file, SpoolMark& mark);

// Writes the mark of `file`, committed. False after print_errno.
bool spool_mark_write(const char* file, const SpoolMark& mark);

// Removes the mark of `file` and commits its directory. False after
// print_errno.
bool spool_mark_remove(const char* file);

// The origin of the indexed file `file` as it is now: its absolute name,
// the device, inode and size of its data file and the header's update
// counter. False with errno (or ix_errno 13 for no indexed file) otherwise.
// Leaves the process-wide header summary as it was.
bool spool_origin_of(const char* file, SpoolOrigin& origin);

// True when the file of `origin` is being filled from the spool `identity`
// (its mark says "filling" for that spool); then `mark` is that mark.
bool spool_fill_pending(const SpoolOrigin& origin, std::uint32_t identity, SpoolMark& mark);

// Commits every segment file of the closed indexed file `file` to disk.
// False after print_errno.
bool spool_sync_file(const char* file);

// Refusals (exit status 255): message 883, the spool `spool` holds the
// records of the file `origin_name` (empty: of a file it does not name);
// message 886, `file` changed since it was spooled into `spool`.
void spool_refuse_foreign(const char* file, const char* spool, const std::string& origin_name);
void spool_refuse_changed(const char* file, const char* spool);

// How a rebuild of `file` may go on, decided before anything is changed.
enum class SpoolStart {
    go,        // as asked: a first pass (or no spool at all)
    fill,      // fill the file from `spool`, the spool `identity`
    refused,   // reported, exit status 255: nothing is to be done
};

// Applies the rules of the spool mark to a rebuild of `file` with the spool
// `spool` (empty: none) and the restart option:
//   - a file being filled: refused, unless `spool` is that spool; then the
//     fill is done again (the same command after a crash, or -r);
//   - -r: only from the spool of a finished first pass of this file (its
//     mark), and only while the file is as it was spooled;
//   - a spool that holds the records of another file is refused for this one.
SpoolStart spool_check_rebuild(const char* file, const std::string& spool, bool restart,
                               std::uint32_t* identity);

}  // namespace tessel
