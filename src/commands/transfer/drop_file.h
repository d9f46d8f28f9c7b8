// The drop file of rebuild and load (-w FILE): a sequential file that takes
// every record the command read but could not place in the indexed file (a
// duplicate of a key that allows none, a record the file refused), in a form
// that load reads back once the cause is fixed.
//
// The file is made only when the first record is dropped, by an exclusive
// create: it never replaces or extends a file that exists, and a run that
// drops nothing leaves none. check_name refuses up front a name that exists
// or that names a file of the indexed file. Before a rebuild lets its new
// file take the old one's place (the only other copy of the records dropped),
// commit() puts the drop file on disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "commands/transfer/sequential.h"

namespace tessel {

class DropFile {
public:
    DropFile() = default;
    DropFile(const DropFile&) = delete;
    DropFile& operator=(const DropFile&) = delete;
    ~DropFile();

    // No drop file when name is empty.
    void set(std::string name, SeqFormat format, std::size_t record_size);
    bool wanted() const { return !name_.empty(); }
    const std::string& name() const { return name_; }
    std::uint64_t count() const { return count_; }

    // Whether the drop file may be made for the indexed file `indexed`:
    // false, after the message, when a file of that name exists or it is
    // one of the files of the indexed file.
    static bool check_name(const std::string& name, const char* indexed);

    // Writes one record. False, after the message, when the file could not
    // be made or written (the record then has no trace but the original).
    bool put(const std::uint8_t* record, std::size_t length);

    // Flushes and syncs what was written. False, after the message, when
    // that failed.
    bool commit();

    // commit(), then closes the file. False as commit().
    bool close();

    // The report line "N records written to FILE", when any were.
    void report() const;

private:
    std::string name_;
    SeqFormat format_ = SeqFormat::fixed;
    std::size_t record_size_ = 0;
    std::FILE* out_ = nullptr;
    SeqWriter* writer_ = nullptr;
    std::uint64_t count_ = 0;
    bool failed_ = false;
};

}  // namespace tessel
