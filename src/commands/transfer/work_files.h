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
//   tessu replacement 1
//   rename <absolute path of a piece of the new file>
//   to <absolute path it takes>                 (one pair per piece)
//   remove <absolute path of an old piece>      (zero or more)
//   end <FNV-1a 32 of every byte before this line, 8 hex digits>
//
// The record is written under "<record>.new", committed, renamed into place
// and its directory committed, so it exists only when complete. Then the
// renames and removals run, their directories are committed and the record is
// deleted. Replaying a record is idempotent: a rename whose source is gone has
// been done, a removal of a missing file has been done. finish_replacement
// replays a record that an interrupted run left behind.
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
// included). Without a terminal: print_errno("CON:") and finish(1).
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

// Gives the finished indexed file `temp_name` (closed) the name of
// `target_name`: each segment file becomes the corresponding segment file of
// the target's base name in the temporary file's directory, and segment
// files of a version-4 file previously there that the new file does not
// have are removed. With remove_target the file `target_name` in its own
// directory is removed as well, in the same recorded step, unless it is the
// destination itself. Returns 1 when the new file is complete under its new
// name; 0 after a reported failure, the old file then still whole, or the
// pending replacement recorded for finish_replacement.
int replace_file(const char* temp_name, const char* target_name, bool remove_target = false);

// Completes a replacement of `target_name` that an interrupted run recorded
// (the record lies where replace_file would write it, given the current work
// directory). Returns -1 when none is pending, 1 when it is now complete, 0
// after a reported failure (the record is kept for the next attempt).
int finish_replacement(const char* target_name);

}  // namespace tessel
