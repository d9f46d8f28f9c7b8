// Sequential files of the load and unload commands: option letters, and the
// reader and writer of the four record formats.
//
// Formats (R is the maximum record size of the indexed file):
//
//   fixed     every record is exactly R bytes; unload pads a shorter record
//             with zero bytes up to R
//   prefix4   OFFSET 0  SIZE 4  record length L, host byte order
//                    4       L  the record's bytes
//   prefix2   OFFSET 0  SIZE 2  record length L, big-endian
//                    2       L  the record's bytes
//   text      the record's bytes, then a line feed (10); when reading, a
//             carriage return (13) right before the line feed is not part
//             of the line
//
// A source that ends in the middle of a record or of a length prefix ends
// after the last whole record, without an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

namespace tessel {

enum class SeqFormat { fixed, prefix4, prefix2, text };

// Option letters of load and unload, case-insensitive.
struct TransferOptions {
    bool b = false, d = false, j = false, l = false, n = false, r = false, t = false, v = false;
    int first_name = 0;   // index of the first argument that is not an option group
    char unknown = 0;     // the letter that parse_transfer_options did not know
};

// Scans the option groups at the front of args. Returns false when a group
// holds a letter outside `allowed` (lower case).
bool parse_transfer_options(int count, char** args, std::string_view allowed,
                            TransferOptions& options);

// Whether a file name of load or unload stands for the standard stream fd
// (0 input, 1 output): "-", or a name for the very file that fd has open
// (/dev/stdin, /dev/stdout, /proc/self/fd/1, or the file that the shell
// redirected it to). Such a stream is used through fd itself, never opened
// again by its name (which would start a regular file over at its first
// byte, or lose an appending redirection), and carries only records: every
// report of the command goes to standard error.
bool names_standard_stream(const char* name, int fd);

// A stdio stream on a copy of fd (closing it leaves fd open), or nullptr
// with errno set.
std::FILE* open_standard_stream(int fd, const char* mode);

// The format selected by the letters: -t text (-v ignored), -v prefix4,
// -b -v prefix2, anything else fixed.
SeqFormat seq_format(const TransferOptions& options);

enum class SeqRead {
    record,     // a record is in data()/length()
    end,        // end of input (a partial last record is dropped)
    oversize,   // a length prefix announced more than R bytes (declared_length())
    error,      // the source could not be read; errno says why
};

class SeqReader {
public:
    // Called once per text line that is longer than R, with its line number.
    using TruncateHook = void (*)(unsigned long line, void* context);

    SeqReader(std::FILE* in, SeqFormat format, std::size_t record_size);

    SeqRead next();

    // The record just read; the buffer holds R bytes and every byte past
    // length() is zero.
    const std::uint8_t* data() const { return record_.data(); }
    std::size_t length() const { return length_; }
    std::uint32_t declared_length() const { return declared_; }
    // Bytes of the source taken so far (for the progress line).
    std::uint64_t consumed() const { return filled_ - (chunk_end_ - chunk_pos_); }

    void on_truncate(TruncateHook hook, void* context) {
        hook_ = hook;
        hook_context_ = context;
    }
    // With on, a caught SIGINT, SIGTERM or SIGHUP ends a read of the source
    // that waits (a pipe whose writer is idle, a terminal): next() then gives
    // what it holds, or error with errno EINTR.
    void interruptible_reads(bool on) { interruptible_ = on; }

private:
    SeqRead next_image();
    SeqRead next_line();
    // Copies up to n bytes from the source to dest; returns the count copied
    // (short only at end of input or on error).
    std::size_t take(std::uint8_t* dest, std::size_t n);
    bool fill();   // refills the chunk; false at end of input or error
    void set_length(std::size_t n);

    std::FILE* in_;
    SeqFormat format_;
    std::size_t record_size_;
    std::vector<std::uint8_t> record_;
    std::size_t length_ = 0;
    std::uint32_t declared_ = 0;
    std::vector<std::uint8_t> chunk_;
    std::size_t chunk_pos_ = 0;
    std::size_t chunk_end_ = 0;
    std::uint64_t filled_ = 0;
    bool failed_ = false;
    bool interruptible_ = false;
    unsigned long line_ = 1;
    TruncateHook hook_ = nullptr;
    void* hook_context_ = nullptr;
};

class SeqWriter {
public:
    SeqWriter(std::FILE* out, SeqFormat format, std::size_t record_size);

    // Writes one record of n bytes (n at most R). false when the output took
    // fewer bytes than asked.
    bool put(const std::uint8_t* record, std::size_t n);

private:
    std::FILE* out_;
    SeqFormat format_;
    std::size_t record_size_;
    std::vector<std::uint8_t> zeros_;
};

}  // namespace tessel
