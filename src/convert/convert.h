// The convert command's shared pieces: file type detection, the conversion
// description a foreign reader fills, the reader interface and the making of
// the new indexed file.
//
// Converting one file: detect its type, let the type's reader open the
// source and fill a description, make a new indexed file from the
// description under a temporary name, copy every record the reader delivers
// into it with write_record, and give it its final name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace tessel {

constexpr int kMaxConvertKeys = 120;
constexpr int kMaxConvertSegments = 16;
constexpr int kMaxConvertKeyLength = 250;

enum class ForeignType { unknown, rm85, cisam, micro_focus };

// Recognises the foreign file `name` from its first bytes: an RM/COBOL-85
// file by its own first block; otherwise, when `name`.idx exists, writes
// "Header word : %lx\n" (its first four bytes, big-endian) to standard
// output and recognises a C-ISAM or Micro Focus index by its first byte(s).
ForeignType detect_file_type(const char* name);

// What a reader tells about the source: enough to make the new file.
struct ConversionDescription {
    struct Segment {
        int size = 0;
        int offset = 0;
    };
    struct Key {
        int segment_count = 0;
        bool duplicates = false;
        Segment segments[kMaxConvertSegments];
    };

    std::string comment;           // the new file's comment (30 characters are kept)
    int record_size = 0;           // every record's size, or the minimum with a maximum set
    int max_record_size = 0;       // 0: fixed-length records
    bool source_compressed = false;
    int key_count = 0;             // 1 to 120
    Key keys[kMaxConvertKeys];
};

enum class ReadResult { record, end, error };

// A reader of one foreign format. The source files it opens are closed by
// close() or, at the latest, by its destructor; it never writes to them.
class ForeignReader {
public:
    virtual ~ForeignReader() = default;

    // Opens the source files of `name` and fills `description`. Returns
    // false after the reason was written (the files are closed again).
    virtual bool open(const char* name, ConversionDescription& description) = 0;

    // Writes the start message with the name, without a line end.
    virtual void announce(const char* name) const = 0;

    // The next record: record points to its bytes, length is what
    // write_record takes (0 for the fixed record size). ReadResult::error
    // when the source could not be read (see report_read_error).
    virtual ReadResult next(const std::uint8_t*& record, int& length) = 0;

    // Reports on standard error why next() gave ReadResult::error.
    virtual void report_read_error() const = 0;

    // Further report lines after a complete copy of `count` records.
    virtual void after_copy(long count) const { (void)count; }

    // Whether a copy of `count` records took everything the source holds.
    // When not, the new file keeps its temporary name and the source stays.
    virtual bool complete(long count) const { (void)count; return true; }

    // The name the finished file takes.
    virtual std::string output_name(const char* name) const = 0;

    // Closes the source files.
    virtual void close() = 0;
};

// The reader of a detected type, or nullptr when the type has none (yet).
std::unique_ptr<ForeignReader> make_foreign_reader(ForeignType type);

// Makes an empty indexed file `name` from the description: one block per
// node, preallocation and extension of one node, no scrambling, and the
// compression value when `compression` is positive. Returns ix_make's result
// (ix_errno set on failure).
int make_converted_file(const char* name, const ConversionDescription& description,
                        int compression);

}  // namespace tessel
