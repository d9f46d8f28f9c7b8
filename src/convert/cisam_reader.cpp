/*
 * Turns an index and data file pair into a conversion description and then a stream of live
 * records. The caller runs open first: it takes sizes and key count from the dictionary, lets
 * read_keys walk the chain of key nodes, and sizes the buffer that next slides over the data file.
 * A refusal during open is reported and leaves neither descriptor open. A failed read in next only
 * saves its errno, which report_read_error turns into a message later.
 */
#include "convert/cisam_reader.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/format/engine_switches.h"
#include "platform/os_file.h"
#include "support/byte_order.h"
#include "support/messages.h"

namespace tessel {

using namespace cisam;

namespace {

constexpr std::size_t kReadAhead = 64 * 1024;

// A key part as stored in a key description.
struct Part {
    int size;
    int offset;
    bool duplicates;   // meaningful in a key's first part only
    int type;
};

// The first two bytes mix length and flags: 0x8005 gives size 5 with duplicates set, and the mask
// caps a size at 127. The cast through int8_t makes type bytes from 0x80 up negative, so they pass
// the unknown-type warning in read_keys.
Part decode_part(const std::uint8_t* p) {
    const std::uint16_t length = get_be16(p);
    return Part{length & kPartLengthMask, get_be16(p + 2), (length & kDuplicatesBit) != 0,
                static_cast<std::int8_t>(p[4])};
}

}  // namespace

// Closing again after an explicit close is harmless, since close leaves both descriptors at -1.
CisamReader::~CisamReader() { close(); }

bool CisamReader::open(const char* name, ConversionDescription& description) {
    index_name_ = std::string(name) + ".idx";
    index_fd_ = os_open(index_name_.c_str(), O_RDONLY);
    if (index_fd_ < 0) {
        print_errno(index_name_.c_str());
        return false;
    }
    data_name_ = std::string(name) + ".dat";
    data_fd_ = os_open(data_name_.c_str(), O_RDONLY);
    if (data_fd_ < 0) {
        // The name is replaced along with the descriptor so that a later read error names the file
        // really being read.
        data_name_ = name;
        data_fd_ = os_open(name, O_RDONLY);
    }
    if (data_fd_ < 0) {
        print_errno(name);
        close();
        return false;
    }

    // Zero filling lets a short index file pass this read: fields beyond its end become 0, and a
    // zero record size or key count is refused below.
    std::uint8_t dictionary[kDictionarySize] = {};
    if (os_pread(index_fd_, dictionary, sizeof dictionary, 0) < 0) {
        print_errno(index_name_.c_str());
        close();
        return false;
    }
    description.record_size = get_be16(dictionary + kRecordSizeOffset);
    description.max_record_size = 0;
    description.source_compressed = false;
    // The stored node size is one less than the real one, hence the + 1: a stored 1023 means nodes
    // of 1024 bytes.
    if (description.record_size > kMaxSize || get_be16(dictionary + kNodeSizeOffset) + 1 > kMaxSize) {
        msg_eprintf(489, "%s: record or block size too large\n", name);
        close();
        return false;
    }
    if (get_be16(dictionary + kKeyCountOffset) > kMaxConvertKeys) {
        msg_eprintf(490, "%s: too many keys (%d max)\n", name, kMaxConvertKeys);
        close();
        return false;
    }
    // A file without a record size or without a key cannot be described.
    if (description.record_size == 0 || get_be16(dictionary + kKeyCountOffset) == 0)
        return refuse_damaged();
    if (!read_keys(name, dictionary, description)) return false;
    description.comment = msg(504, 0, "Converted CISAM file");

    slot_size_ = static_cast<std::size_t>(description.record_size) + 1;
    // Rounds the read-ahead down to whole slots: a record size of 100 gives slots of 101 bytes,
    // 648 of them, 65448 bytes in all. next relies on room for at least one full slot.
    buffer_.assign(std::max(kReadAhead / slot_size_, std::size_t{1}) * slot_size_, 0);
    begin_ = end_ = 0;
    return true;
}

// Reads the key descriptions along the chain of key-description nodes into
// the description. Returns false after a refusal (files closed).
bool CisamReader::read_keys(const char* name, const std::uint8_t* dictionary,
                            ConversionDescription& description) {
    const std::size_t node_size = std::size_t{get_be16(dictionary + kNodeSizeOffset)} + 1;
    if (node_size < kNodeHeaderSize) return refuse_damaged();
    const int max_parts = ix_version == 4 ? kMaxConvertSegments : 6;
    const int key_count = get_be16(dictionary + kKeyCountOffset);
    const int record_size = description.record_size;

    std::vector<std::uint8_t> node(node_size);
    std::vector<std::uint32_t> visited;
    int found = 0;
    for (std::uint32_t number = get_be32(dictionary + kKeyNodeOffset); number != 0;
         number = get_be32(node.data() + kNextNodeOffset)) {
        // Tested before the node is read, so a link back to an earlier node ends in a refusal
        // instead of an endless loop. The cap also keeps this linear search short.
        if (visited.size() == kMaxChainNodes ||
            std::find(visited.begin(), visited.end(), number) != visited.end())
            return refuse_damaged();
        visited.push_back(number);
        // Node 3 of 1024-byte nodes starts at 2048. Unlike the dictionary, a node read short
        // counts as damage, which catches links past the end of the file.
        const off_t position = static_cast<off_t>(number - 1) * static_cast<off_t>(node_size);
        if (os_pread(index_fd_, node.data(), node_size, position) != static_cast<long>(node_size))
            return refuse_damaged();
        const std::size_t used_end = get_be16(node.data() + kUsedEndOffset);
        if (used_end < kNodeHeaderSize || used_end > node_size) return refuse_damaged();

        for (std::size_t at = kNodeHeaderSize; at < used_end;) {
            if (used_end - at < 2) return refuse_damaged();
            const std::size_t length = get_be16(node.data() + at);
            // The lower bound comes first because the subtraction is unsigned and would wrap. It
            // also guarantees that the loop advances. A length of 17 gives two parts; 18 is
            // refused.
            if (length < kDescriptionHeaderSize || length > used_end - at ||
                (length - kDescriptionHeaderSize) % kPartSize != 0)
                return refuse_damaged();
            const int parts = static_cast<int>((length - kDescriptionHeaderSize) / kPartSize);

            ConversionDescription::Key key;
            int key_length = 0;
            bool outside = false;
            for (int i = 0; i < parts; ++i) {
                const Part part = decode_part(node.data() + at + kDescriptionHeaderSize + i * kPartSize);
                if (part.type > kHighestKnownType)
                    msg_eprintf(496, "Warning: Unsupported data type detected in key, (type = %d)\n",
                                part.type);
                if (i == 0) key.duplicates = part.duplicates;
                // Parts beyond the array are not stored but still counted and measured, so the
                // limit checks after the loop see the true totals.
                if (i < kMaxConvertSegments) key.segments[i] = {part.size, part.offset};
                key_length += part.size;
                // Only noted here, so that the more specific refusals below are reported first. A
                // part of 10 bytes at offset 95 ends at 105 and lies outside a record of 100.
                outside = outside || part.offset + part.size > record_size;
            }
            key.segment_count = parts;
            if (parts > max_parts) {
                msg_eprintf(500, "%s: too many segments (%d max)\n", name, max_parts);
                close();
                return false;
            }
            // The first description in the chain is the primary key, which must be unique.
            if (found == 0 && key.duplicates) {
                msg_eprintf(501, "Primary key allows duplicates!\n");
                close();
                return false;
            }
            if (key_length > kMaxConvertKeyLength) {
                msg_eprintf(491, "%s: key too large (%d bytes max)\n", name, kMaxConvertKeyLength);
                close();
                return false;
            }
            if (outside) return refuse_damaged();
            // Counting goes on past the array's capacity so that the mismatch message can show the
            // real number. As open has limited key_count, a matching count means that every key
            // was stored.
            if (found < kMaxConvertKeys) description.keys[found] = key;
            ++found;
            at += length;
        }
    }
    if (found != key_count) {
        const std::string found_text = std::to_string(found);
        const std::string count_text = std::to_string(key_count);
        msg_eprint(msg(503, 0, "%1: Key mismatch.  Found %2, should have %3\n"), name,
                   found_text.c_str(), count_text.c_str());
        close();
        return false;
    }
    description.key_count = key_count;
    return true;
}

// The index file cannot describe a file: refuses it by name.
bool CisamReader::refuse_damaged() {
    msg_eprintf(518, "%s: damaged CISAM index file\n", index_name_.c_str());
    close();
    return false;
}

void CisamReader::announce(const char* name) const {
    msg_printf(stdout, 505, "Converting CISAM file %s...", name);
}

// The record handed out points into buffer_ and holds only until the next call, which may move or
// overwrite those bytes. Deleted slots are passed over inside the loop.
ReadResult CisamReader::next(const std::uint8_t*& record, int& length) {
    for (;;) {
        // Refills only when less than one slot is left. The remainder is therefore shorter than
        // the buffer, and there is always room to read into.
        if (end_ - begin_ < slot_size_) {
            // Move the partial slot to the front and fill the rest.
            std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
            const long got = os_read(data_fd_, buffer_.data() + end_, buffer_.size() - end_);
            if (got < 0) {
                // Saved at once, because the caller prints and flushes before it asks for the
                // report, and that may change errno.
                read_error_ = errno;
                return ReadResult::error;
            }
            end_ += static_cast<std::size_t>(got);
            if (end_ < slot_size_) return ReadResult::end;   // a partial slot is no record
        }
        const std::uint8_t* slot = buffer_.data() + begin_;
        begin_ += slot_size_;
        // begin_ has already moved past this slot, so skipping it cannot loop on the same record.
        if (slot[slot_size_ - 1] == 0) continue;   // deleted
        record = slot;
        length = 0;
        return ReadResult::record;
    }
}

void CisamReader::report_read_error() const {
    errno = read_error_;
    print_errno(data_name_.c_str());
}

// The suffix is appended, not exchanged: cust becomes cust.tes and cust.dat becomes cust.dat.tes.
std::string CisamReader::output_name(const char* name) const { return std::string(name) + ".tes"; }

void CisamReader::close() {
    if (index_fd_ >= 0) os_close(index_fd_);
    if (data_fd_ >= 0) os_close(data_fd_);
    // Resetting both makes repeated calls safe and keeps a descriptor number reused elsewhere from
    // being closed by mistake.
    index_fd_ = data_fd_ = -1;
}

}  // namespace tessel
