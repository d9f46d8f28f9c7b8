/*
 * Maps option letters to a record format, then reads or writes a stdio stream one record at a time
 * in that format. The reader pulls its source through one chunk buffer: fill() loads it, take()
 * copies stretches out of it for fixed and prefixed records, and next_line() scans it byte by
 * byte. Both paths reuse a single record buffer, so a record must be used before the next call to
 * next(). The writer carries nothing over from one record to the next.
 */
#include "commands/transfer/sequential.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "commands/options.h"
#include "support/byte_order.h"

namespace tessel {

namespace {

constexpr std::size_t kChunkSize = 64 * 1024;
constexpr std::uint8_t kLineFeed = 10;
constexpr std::uint8_t kCarriageReturn = 13;

}  // namespace

bool parse_transfer_options(int count, char** args, std::string_view allowed,
                            TransferOptions& options) {
    int i = 0;
    // A lone "-" among the last two arguments is a file name (a standard
    // stream); before them it is an empty option group.
    auto is_option = [&](int at) {
        // With the arguments "-n - out", the "-" at index 1 has two arguments left, so scanning
        // stops there and first_name becomes 1.
        return args[at][0] == '-' && !(args[at][1] == '\0' && count - at <= 2);
    };
    for (; i < count && is_option(i); ++i) {
        for (const char* p = args[i] + 1; *p != '\0'; ++p) {
            char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
            if (allowed.find(letter) == std::string_view::npos) {
                // Keeps the letter as typed, not its lower-case form; options set by earlier
                // letters stay set.
                options.unknown = *p;
                return false;
            }
            switch (letter) {
            case 'b': options.b = true; break;
            case 'd': options.d = true; break;
            case 'j': options.j = true; break;
            case 'l': options.l = true; break;
            case 'n': options.n = true; break;
            case 'r': options.r = true; break;
            case 't': options.t = true; break;
            case 'v': options.v = true; break;
            default: return false;
            }
        }
    }
    options.first_name = i;
    return true;
}

bool names_standard_stream(const char* name, int fd) {
    if (std::strcmp(name, "-") == 0) return true;
    struct stat named, open_file;
    if (::stat(name, &named) != 0 || ::fstat(fd, &open_file) != 0) return false;
    // Device and inode together identify a file, so a different path or a symbolic link to the
    // open file also matches.
    return named.st_dev == open_file.st_dev && named.st_ino == open_file.st_ino;
}

std::FILE* open_standard_stream(int fd, const char* mode) {
    // The duplicate shares its file offset and append flag with fd, so output continues where fd
    // stands.
    const int copy = ::dup(fd);
    if (copy < 0) return nullptr;
    std::FILE* stream = ::fdopen(copy, mode);
    if (stream == nullptr) ::close(copy);
    return stream;
}

SeqFormat seq_format(const TransferOptions& options) {
    if (options.t) return SeqFormat::text;
    if (options.v) return options.b ? SeqFormat::prefix2 : SeqFormat::prefix4;
    return SeqFormat::fixed;
}

// ---------------------------------------------------------------- reader

SeqReader::SeqReader(std::FILE* in, SeqFormat format, std::size_t record_size)
    : in_(in),
      format_(format),
      record_size_(record_size),
      record_(std::max<std::size_t>(record_size, 1), 0),
      chunk_(std::max(kChunkSize, record_size + 1)) {}

SeqRead SeqReader::next() {
    return format_ == SeqFormat::text ? next_line() : next_image();
}

void SeqReader::set_length(std::size_t n) {
    // Only a shrinking record needs clearing: going from 80 to 50 bytes zeroes bytes 50 to 79.
    if (length_ > n) std::memset(record_.data() + n, 0, length_ - n);
    length_ = n;
}

bool SeqReader::fill() {
    if (failed_) return false;
    chunk_pos_ = 0;
    if (interruptible_) {
        InterruptibleReads reads;
        chunk_end_ = std::fread(chunk_.data(), 1, chunk_.size(), in_);
    } else {
        chunk_end_ = std::fread(chunk_.data(), 1, chunk_.size(), in_);
    }
    // An error counts only when no bytes came with it, so bytes that arrived before it are still
    // handed out. Once set, failed_ stops further reads.
    if (chunk_end_ == 0 && std::ferror(in_)) failed_ = true;
    filled_ += chunk_end_;
    return chunk_end_ > 0;
}

std::size_t SeqReader::take(std::uint8_t* dest, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        if (chunk_pos_ == chunk_end_ && !fill()) break;
        std::size_t piece = std::min(n - done, chunk_end_ - chunk_pos_);
        std::memcpy(dest + done, chunk_.data() + chunk_pos_, piece);
        chunk_pos_ += piece;
        done += piece;
    }
    return done;
}

SeqRead SeqReader::next_image() {
    std::size_t want = record_size_;
    if (format_ == SeqFormat::prefix4 || format_ == SeqFormat::prefix2) {
        std::uint8_t prefix[4];
        std::size_t width = format_ == SeqFormat::prefix4 ? 4 : 2;
        if (take(prefix, width) < width) return failed_ ? SeqRead::error : SeqRead::end;
        if (format_ == SeqFormat::prefix4) {
            std::uint32_t host;
            std::memcpy(&host, prefix, sizeof host);   // host byte order
            declared_ = host;
        } else {
            declared_ = get_be16(prefix);
        }
        // Checked before any record byte is copied, so a damaged length cannot overrun record_.
        // The prefix is already consumed by then.
        if (declared_ > record_size_) return SeqRead::oversize;
        want = declared_;
    } else if (record_size_ == 0) {
        return SeqRead::end;   // no record can be cut from the stream
    }
    // The buffer is written over from byte 0: past the new length it must
    // read as zero again, as after allocation.
    std::size_t got = take(record_.data(), want);
    std::size_t old = length_;
    // Covers both the old record and the new bytes, so set_length() clears all that is stale.
    // After 80 bytes, a 50-byte record has length_ at 80 here, and bytes 50 to 79 are then zeroed.
    length_ = std::max(old, got);
    if (got < want) return failed_ ? SeqRead::error : SeqRead::end;
    set_length(want);
    return SeqRead::record;
}

SeqRead SeqReader::next_line() {
    set_length(0);
    bool reported = false;
    auto append = [&](std::uint8_t byte) {
        // Excess bytes are dropped but the scan goes on to the line feed, so the next call starts
        // on a fresh line. With R = 5, "abcdefg" gives "abcde" and one hook call.
        if (length_ < record_size_) {
            record_[length_++] = byte;
        } else if (!reported) {
            reported = true;
            if (hook_ != nullptr) hook_(line_, hook_context_);
        }
    };
    for (;;) {
        if (chunk_pos_ == chunk_end_ && !fill()) break;
        std::uint8_t byte = chunk_[chunk_pos_++];
        if (byte == kLineFeed) {
            ++line_;
            return SeqRead::record;
        }
        if (byte == kCarriageReturn) {
            // The byte after a carriage return may lie in the next chunk, so the chunk is refilled
            // before looking ahead.
            if (chunk_pos_ == chunk_end_ && !fill()) {
                append(byte);
                break;
            }
            if (chunk_[chunk_pos_] == kLineFeed) continue;   // CR LF ends the line
        }
        append(byte);
    }
    // Bytes after the last line feed are not a line.
    return failed_ ? SeqRead::error : SeqRead::end;
}

// ---------------------------------------------------------------- writer

SeqWriter::SeqWriter(std::FILE* out, SeqFormat format, std::size_t record_size)
    : out_(out), format_(format), record_size_(record_size) {
    if (format_ == SeqFormat::fixed) zeros_.assign(record_size, 0);
}

bool SeqWriter::put(const std::uint8_t* record, std::size_t n) {
    switch (format_) {
    case SeqFormat::fixed: {
        // Every fixed record takes exactly R bytes: with R = 80, 100 bytes are cut to 80, and 50
        // bytes get 30 zeros.
        if (n > record_size_) n = record_size_;
        if (std::fwrite(record, 1, n, out_) != n) return false;
        std::size_t pad = record_size_ - n;
        return std::fwrite(zeros_.data(), 1, pad, out_) == pad;
    }
    case SeqFormat::prefix4: {
        std::uint8_t prefix[4];
        std::uint32_t host = static_cast<std::uint32_t>(n);
        std::memcpy(prefix, &host, sizeof host);   // host byte order
        if (std::fwrite(prefix, 1, 4, out_) != 4) return false;
        return std::fwrite(record, 1, n, out_) == n;
    }
    case SeqFormat::prefix2: {
        // A longer record does not fit the 2-byte prefix and is refused before anything is
        // written, which leaves the output aligned.
        if (n > 0xFFFF) return false;
        std::uint8_t prefix[2];
        put_be16(prefix, static_cast<std::uint16_t>(n));
        if (std::fwrite(prefix, 1, 2, out_) != 2) return false;
        return std::fwrite(record, 1, n, out_) == n;
    }
    case SeqFormat::text: {
        if (std::fwrite(record, 1, n, out_) != n) return false;
        return std::fputc(kLineFeed, out_) != EOF;
    }
    }
    return false;
}

}  // namespace tessel
