// Work files: the commands that build a complete new indexed file under a
// temporary name (rebuild, convert) and then give it the name of the file it
// replaces share the work directory, the temporary names and the replacement.
//
// Replacement never leaves the records only where nobody will look. Before
// anything of the old file is replaced or removed, every segment file of the
// new file and its directory are committed to disk. A replacement that is a
// single rename of one file over another is atomic by itself. Any other (a
// version-4 file with several segment files, leftover segments of the old
// file, or the removal of the original after a rebuild into a work directory)
// is first written down as a replacement record beside the destination:
//
//   <destination directory>/<target base name>.replacing    (text)
//
//   tessu replacement 2
//   target <absolute path of the file replaced>
//   rename <absolute path of a piece of the new file>
//   as <state of that piece>
//   to <absolute path it takes>
//   as <state of the file there before, or "none">   (these four per piece)
//   remove <absolute path of an old piece>
//   as <state of that piece>                        (zero or more pairs)
//   end <FNV-1a 32 of every byte before this line, 8 hex digits>
//
// A state is "<device> <inode> <size> <modification time in ns> <counter>",
// counter being the header's update counter of an indexed file's data file
// (-1 for any other file).
//
// The record is written under "<record>.new", committed, renamed into place
// and its directory committed, so it exists only when complete. Then the
// renames run in order (stopping at the first that fails), the removals
// follow, their directories are committed and the record is deleted.
//
// finish_replacement settles a record that an interrupted run left behind,
// for the file it was made for only. While the first piece of the new file
// still waits under its temporary name nothing is replaced yet: the record
// is carried out only when every piece is still in its recorded state, and
// otherwise discarded (the file was written since; the new copy stays where
// it is, named). Once the first rename is done the rest follows; a removal
// is done only while that piece is in its recorded state. Records of the
// first layout ("tessu replacement 1", no target, no states) are carried out
// only when begun.
#pragma once

#include <cstddef>
#include <string>

namespace tessel {

constexpr std::size_t kWorkDirMax = 255;      // characters of the work directory
constexpr std::size_t kTemplateMax = 255;     // characters of the name template
constexpr const char* kDefaultTemplate = "TXXXXXX";
constexpr const char* kReplacementSuffix = ".replacing";

// Asks on the terminal (/dev/tty, not standard input) whether to go on, after
// messages 352 and 353 and the question 354 on standard error. Returns 1 when
// the first character of the word typed is 'y' or 'Y', else 0 (end of input
// included). Without a terminal: message 1707, which says to give -a, and
// finish(1).
int confirm_destroy();

// Makes `directory` (one trailing '/' or '\' removed) the directory of new
// temporary files, after checking that a file can be created there (test
// file "<directory>/AXXXA", deleted again; an existing file of that name is
// left alone). Returns only on success; otherwise message 355 and finish(1).
void set_work_dir(const char* directory);
// The work directory, empty when none is set.
const std::string& work_dir();
// Forgets the work directory (temporary files go beside their targets again).
void clear_work_dir();

// Sets the template of temporary names (at most 255 characters; its trailing
// X characters, at most six, are replaced by unique ones). Returns false,
// changing nothing, when the name is empty or too long.
bool set_temp_template(const char* name);

// Forms in `temp_name` a name for a new file that will replace `file_name`:
// the work directory and '/', or else the directory part of file_name, then
// the template with six unique characters in place of its trailing X's. No
// file of that name exists, nor its first index or second data segment file.
// Returns false with errno EEXIST when no such name could be found.
bool make_temp_name(std::string& temp_name, const char* file_name);

// Renames `from` to the base name of `to` within the directory of `from`,
// replacing a file of that name atomically. Returns 1, or 0 after
// print_errno(new name).
int rename_into(const char* from, const char* to);

// Gives every segment file of the indexed file `new_name` that exists the
// owner and group of the data file `old_name` and mode 0600 (nothing to do
// when old_name does not exist): a copy that will take its place is
// readable by nobody else while it is made, and one that could not get the
// owner is refused before any record is copied. replace_file then gives it
// the old file's mode. False after message 1300, naming `name`, when the
// owner cannot be given (not allowed to this user).
bool claim_for_copy(const char* new_name, const char* old_name, const char* name);

// Gives the finished indexed file `temp_name` (closed) the name of
// `target_name`: each segment file becomes the corresponding segment file of
// the target's base name in the temporary file's directory, and segment
// files of a version-4 file previously there that the new file does not
// have are removed. With remove_target the file `target_name` in its own
// directory is removed as well, in the same recorded step, unless it is the
// destination itself. Every piece first takes the owner, group and mode of
// the file it replaces (of the data file replaced, for a piece new under
// its name; with remove_target and no file at the destination, of
// `target_name`); when they cannot be kept nothing is replaced. Returns 1 when the new file is complete under its new
// name; 0 after a reported failure, the old file then still whole, or the
// pending replacement recorded for finish_replacement. A record of another
// replacement pending at the destination is never written over (0).
//
// No other process can open the new file until all its pieces have their
// new names: they are held against every other open meanwhile (refused
// with "File locked" while any piece is open elsewhere). With keep_held the
// holds outlast a successful replacement, so that this process's next open
// of the file takes them over and nobody comes in between (the spool's
// refill opens the re-created file exclusively); os_share_release_holds
// ends any not taken over.
int replace_file(const char* temp_name, const char* target_name, bool remove_target = false,
                 bool keep_held = false);

// Results of finish_replacement.
constexpr int kNoReplacement = -1;          // nothing pending
constexpr int kReplacementFailed = 0;       // reported; the record is kept
constexpr int kReplacementCompleted = 1;
constexpr int kReplacementDiscarded = 2;    // reported: stale, nothing replaced
constexpr int kReplacementOfOther = 3;      // reported: pending for another file; kept

// Settles a replacement of `target_name` that an interrupted run recorded
// (the record lies where replace_file would write it, given the current work
// directory); see above.
int finish_replacement(const char* target_name);

// True when a replacement record of `target_name` lies where replace_file
// would write it (given the current work directory).
bool replacement_pending(const char* target_name);

// Reports on standard error a replacement recorded beside the file `name`
// that is not finished. Returns true when there is one.
bool report_pending_replacement(const char* name);

// Reads the header's update counter of the indexed file `name` without
// taking part in the share modes (this process may hold the file): counter
// -1 when the file has no header of an indexed file. Returns false with
// errno when the file could not be read.
bool read_update_counter(const char* name, long long& counter);

// The format version and highest segment numbers that the header of the
// indexed file `name` records.
struct PiecesHeader {
    int version = 0;   // 0: no indexed file
    int high_data = 0, high_index = 0;
};

// Reads the header of `name` raw (this process may hold the file against
// writers or exclusively). Returns 1 (version 0 when there is no file or no
// indexed file), or 0 with errno when it could not be read.
int read_pieces_header(const std::string& name, PiecesHeader& h);

// Removes the indexed file `name` that a failed run made under a temporary
// name, with its segment files; when it does not open, whatever segment
// files of that name exist.
void discard_new_file(const char* name);

}  // namespace tessel
