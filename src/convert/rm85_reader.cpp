/*
 * Reads the file block by block in the order the blocks lie in it and delivers the records of the
 * data blocks, without following an index. open() checks the header and takes the layout and keys
 * from it; next() then moves position_ towards used_end_ within block_ and has next_data_block()
 * load another block when they meet. Each record is built in record_, through rm85_expand() when
 * the file is compressed. A damaged block ends the copy, while a record that does not expand is
 * only skipped; either one makes complete() false.
 */
#include "convert/rm85_reader.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/os_file.h"
#include "support/byte_order.h"
#include "support/messages.h"

namespace tessel {

using namespace rm85;

// Expands a run-coded record: each code byte gives a count and says whether literal bytes or a
// fill follow. The bytes 03 41 42 43 84 give the three literals, then 0x84 - 126 = 6 times
// first_fill, 9 bytes in all. Returns false when a run would overrun the record or the stored
// bytes end too early. Output shorter than the record is accepted and its rest left untouched, so
// the caller must preset it.
bool rm85_expand(const std::uint8_t* stored, std::size_t stored_size, std::uint8_t* record,
                 std::size_t record_size, std::uint8_t first_fill, std::uint8_t second_fill) {
    std::size_t in = 0;
    std::size_t out = 0;
    while (in < stored_size) {
        const std::uint8_t code = stored[in++];
        std::size_t count;
        int fill;   // -1: literal bytes
        if (code < 0x80) {
            count = code;
            fill = -1;
        } else if (code < 0xC0) {
            // Counts 2 (0x80) to 65 (0xBF).
            count = code - 126u;
            fill = first_fill;
        } else if (code < 0xD4) {
            // Counts 2 (0xC0) to 21 (0xD3).
            count = code - 190u;
            fill = second_fill;
        } else if (code < 0xE8) {
            // Counts 2 (0xD4) to 21 (0xE7), filled with zero bytes.
            count = code - 210u;
            fill = 0;
        } else {
            // This code needs a further byte, the fill itself; its counts run from 3 (0xE8) to 26
            // (0xFF).
            if (in == stored_size) return false;
            count = code - 229u;
            fill = stored[in++];
        }
        // out never passes record_size, so the subtraction cannot wrap; the same holds for in and
        // stored_size below.
        if (count > record_size - out) return false;
        if (fill < 0) {
            if (count > stored_size - in) return false;
            std::memcpy(record + out, stored + in, count);
            in += count;
        } else {
            std::memset(record + out, fill, count);
        }
        out += count;
    }
    return true;
}

Rm85Reader::~Rm85Reader() { close(); }

bool Rm85Reader::open(const char* name, ConversionDescription& description) {
    name_ = name;
    fd_ = os_open(name, O_RDONLY);
    if (fd_ < 0) {
        print_errno(name);
        return false;
    }
    // Only a negative result is an error here. After a short read the missing bytes stay zero and
    // face the checks below like any others.
    std::uint8_t header[kHeaderSize] = {};
    if (os_pread(fd_, header, sizeof header, 0) < 0) {
        print_errno(name);
        close();
        return false;
    }
    if (get_be16(header + kFirstWordOffset) != 1 || std::memcmp(header + kMagicOffset, "RMKF", 4) != 0)
        return refuse(486, "%s: not an RM/COBOL-85 indexed file\n");
    if (header[kStateOffset] & kIncompleteBit) return refuse(487, "%s: incomplete indexed file\n");
    const auto accepted = [](std::uint8_t v) { return v == 0 || v == 2; };
    if (!accepted(header[kCodeSetOffset]) || get_be16(header + kReservedOffset) != 0 ||
        !accepted(header[kCollatingOffset]))
        return refuse(488, "%s: non-ASCII code-set or collating sequence\n");
    const int record_size = get_be16(header + kRecordSizeOffset);
    const int block_length = get_be16(header + kBlockLengthOffset);
    if (record_size > kMaxSize || block_length > kMaxSize)
        return refuse(489, "%s: record or block size too large\n");
    // A one-byte field can say up to 255, more than description.keys has room for.
    const int key_count = header[kKeyCountOffset];
    if (key_count > kMaxConvertKeys) {
        msg_eprintf(490, "%s: too many keys (%d max)\n", name, kMaxConvertKeys);
        close();
        return false;
    }

    record_size_ = static_cast<std::size_t>(record_size);
    block_length_ = static_cast<std::size_t>(block_length);
    // The spacing is the distance from one block's start to the next; block_length_ is how many
    // bytes of each are read.
    block_spacing_ = get_be16(header + kBlockSpacingOffset);
    compressed_ = (header[kCompressionOffset] & kCompressedBit) != 0;
    first_fill_ = header[kFirstFillOffset];
    second_fill_ = header[kSecondFillOffset];
    block_count_ = get_be32(header + kBlockCountOffset);
    expected_records_ = static_cast<long>(get_be32(header + kRecordCountOffset));
    // Must be zero before read_keys(), which counts into it; next() derives the size of each
    // record's prefix from it.
    duplicate_keys_ = 0;
    // A layout that could not hold a key descriptor in a continuation block,
    // or blocks that do not advance, describe no file.
    if (record_size_ == 0 || key_count == 0 || block_spacing_ == 0 ||
        block_length_ < kContinuedDescriptors + kKeyDescriptorSize)
        return refuse(533, "%s: damaged RM/COBOL-85 file\n");

    description.record_size = record_size;
    description.max_record_size = 0;
    description.source_compressed = compressed_;
    description.key_count = key_count;
    if (!read_keys(header, description)) return false;
    description.comment = msg(492, 0, "Converted RM/COBOL-85 file");

    block_.assign(block_length_, 0);
    record_.assign(record_size_, ' ');
    block_number_ = 0;
    // Equal positions mean an empty block, so the first next() loads one.
    position_ = used_end_ = 0;
    stopped_ = false;
    skipped_ = 0;
    return true;
}

// Reads the key descriptors into the description. Returns false after a
// refusal (file closed).
bool Rm85Reader::read_keys(const std::uint8_t* header, ConversionDescription& description) {
    off_t base = 0;
    std::size_t position = kHeaderSize;
    for (int k = 0; k < header[kKeyCountOffset]; ++k) {
        // A descriptor is not split between blocks: one that would cross the block's end is taken
        // from the start of the next block's descriptor area. open() made sure that at least one
        // fits there.
        if (position + kKeyDescriptorSize > block_length_) {
            base += static_cast<off_t>(block_spacing_);
            position = kContinuedDescriptors;
        }
        std::uint8_t descriptor[kKeyDescriptorSize];
        if (os_pread(fd_, descriptor, sizeof descriptor, base + static_cast<off_t>(position)) !=
            static_cast<long>(sizeof descriptor))
            return refuse(533, "%s: damaged RM/COBOL-85 file\n");
        position += kKeyDescriptorSize;

        const int offset = get_be16(descriptor + kKeyOffsetField);
        const int size = get_be16(descriptor + kKeySizeField);
        ConversionDescription::Key& key = description.keys[k];
        key.segment_count = 1;
        key.segments[0] = {size, offset};
        key.duplicates = descriptor[kKeyDuplicatesField] != 0;
        // Each such key lengthens the prefix in front of every stored record.
        if (key.duplicates) ++duplicate_keys_;
        if (size > kMaxConvertKeyLength) {
            msg_eprintf(491, "%s: key too large (%d bytes max)\n", name_.c_str(), kMaxConvertKeyLength);
            close();
            return false;
        }
        // The key must lie inside the record: offset 95 with size 10 ends at 105 and is refused
        // for a record size of 100.
        if (size == 0 || static_cast<std::size_t>(offset + size) > record_size_)
            return refuse(533, "%s: damaged RM/COBOL-85 file\n");
    }
    return true;
}

// Writes message `number` with the file's name, closes the file and fails.
bool Rm85Reader::refuse(int number, const char* format) {
    // format must take exactly one string, the file's name; a message with more arguments is
    // written by its caller instead.
    msg_eprintf(number, format, name_.c_str());
    close();
    return false;
}

void Rm85Reader::announce(const char* name) const {
    msg_printf(stdout, 493, "Converting RM-85 file %s...", name);
}

// The record pointer leads to record_, which the next call overwrites. Unreadable blocks end in
// ReadResult::end with stopped_ set, not in ReadResult::error.
ReadResult Rm85Reader::next(const std::uint8_t*& record, int& length) {
    for (;;) {
        if (stopped_) return ReadResult::end;
        while (position_ >= used_end_)
            if (!next_data_block()) return ReadResult::end;

        // The prefix is passed over unread; with two keys that allow duplicates it is
        // kRecordPrefix plus twice kDuplicatesPrefix.
        const std::size_t prefix = kRecordPrefix + kDuplicatesPrefix * duplicate_keys_;
        // Needs room for the prefix and the 2-byte stored size. The loop above left position_
        // below used_end_, so the subtraction cannot wrap.
        if (used_end_ - position_ < prefix + 2) {
            stop_on_damage();
            continue;
        }
        const std::size_t stored_size = get_be16(block_.data() + position_ + prefix);
        const std::size_t start = position_ + prefix + 2;
        // The first test also bounds the memcpy into record_ below; the second keeps the stored
        // bytes within the used part of the block.
        if (stored_size > record_size_ || stored_size > used_end_ - start) {
            stop_on_damage();
            continue;
        }
        // Moved on before expanding, so a record that fails to expand is skipped and the next one
        // is tried.
        position_ = start + stored_size;

        // Blanks pad a record stored shorter than the record size and clear what the previous one
        // left.
        std::memset(record_.data(), ' ', record_size_);
        if (!compressed_) {
            std::memcpy(record_.data(), block_.data() + start, stored_size);
        } else if (!rm85_expand(block_.data() + start, stored_size, record_.data(), record_size_,
                                first_fill_, second_fill_)) {
            msg_eprintf(532, "%s: a record in block %lu does not expand to the record size; skipped\n",
                        name_.c_str(), static_cast<unsigned long>(block_number_ - 1));
            ++skipped_;
            continue;
        }
        record = record_.data();
        length = 0;
        return ReadResult::record;
    }
}

// Reads blocks from block_number_ on until one of records is found. Returns
// false at the end of the blocks (or after damage that stops the copy).
// Every block read moves block_number_ past it exactly once, so that a data
// block without records (used part ending at offset 8) leads to the block
// right after it.
bool Rm85Reader::next_data_block() {
    while (block_number_ < block_count_) {
        // Widened before multiplying; block 3 with a spacing of 1024 starts at 3072.
        const off_t at = static_cast<off_t>(block_number_) * static_cast<off_t>(block_spacing_);
        ++block_number_;
        // A short read would otherwise leave bytes of the previous block behind the new ones.
        std::memset(block_.data(), 0, block_length_);
        const long got = os_pread(fd_, block_.data(), block_length_, at);
        if (got < 0) {
            print_errno(name_.c_str());
            stop_on_damage();
            return false;
        }
        // The file ends before block_count_ blocks. No damage is reported; complete() still
        // compares the count of records.
        if (got == 0) return false;
        const std::uint16_t type = get_be16(block_.data() + kBlockTypeOffset);
        if (type != kDataBlock && type != kOtherDataBlock) continue;
        const std::size_t end = get_be16(block_.data() + kUsedEndOffset);
        // The used part must end within the bytes really read, which keeps next() from taking
        // records out of the zeroed rest.
        if (end < kFirstRecordOffset || end > static_cast<std::size_t>(got)) {
            stop_on_damage();
            return false;
        }
        position_ = kFirstRecordOffset;
        used_end_ = end;
        if (position_ < used_end_) return true;
    }
    return false;
}

// The current block (block_number_ - 1) cannot be read on: the copy stops.
void Rm85Reader::stop_on_damage() {
    // The message appears once, for the first damage only.
    if (!stopped_)
        msg_eprintf(531, "%s: block %lu is damaged; the copy stops there\n", name_.c_str(),
                    static_cast<unsigned long>(block_number_ - 1));
    stopped_ = true;
    // Drops what is left of the block, so none of its remaining records are delivered.
    position_ = used_end_ = 0;
}

void Rm85Reader::report_read_error() const { print_errno(name_.c_str()); }

// Warns on any difference, while complete() minds only a shortfall: with 100 expected, 103 copied
// records give the warning but can still be complete.
void Rm85Reader::after_copy(long count) const {
    if (count != expected_records_)
        msg_printf(stdout, 495, "Warning: expected to find %ld records\n", expected_records_);
}

bool Rm85Reader::complete(long count) const {
    return !stopped_ && skipped_ == 0 && count >= expected_records_;
}

// The finished file takes the source's own name.
std::string Rm85Reader::output_name(const char* name) const { return name; }

// May be called again, since fd_ is -1 afterwards; the destructor relies on that.
void Rm85Reader::close() {
    if (fd_ >= 0) os_close(fd_);
    fd_ = -1;
}

}  // namespace tessel
