/*
 * Walks the index tree of the first key depth first and fetches one data record for each leaf
 * entry it meets. open() reads the sizes, the keys and the root offset that the walk depends on,
 * so it must succeed before next() is called. next() holds the current way down the tree in path_,
 * push_node() adds a checked node to it, and read_record() turns a leaf's offset into bytes of the
 * read-ahead window. Damage found on the way sets lost_ while the walk goes on, and complete()
 * passes that on at the end.
 */
#include "convert/mf_reader.h"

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

using namespace mf;

namespace {

// Must stay above the largest single read, 2 header bytes plus 4095 record bytes, because
// read_record() reads a lone record into the same buffer.
constexpr std::size_t kWindowSize = 64 * 1024;

}  // namespace

MfReader::~MfReader() { close(); }

// Failures after the index file is open go through close(), so no descriptor stays open when false
// is returned. The state of the walk is reset only at the end, once the header and the keys are
// accepted.
bool MfReader::open(const char* name, ConversionDescription& description) {
    index_name_ = std::string(name) + ".idx";
    index_fd_ = os_open(index_name_.c_str(), O_RDONLY);
    if (index_fd_ < 0) {
        print_errno(index_name_.c_str());
        return false;
    }
    // The plain name is tried before the one with .dat. When both fail, the message names the .dat
    // file, since data_name_ holds the last name tried.
    data_name_ = name;
    data_fd_ = os_open(name, O_RDONLY);
    if (data_fd_ < 0) {
        data_name_ = std::string(name) + ".dat";
        data_fd_ = os_open(data_name_.c_str(), O_RDONLY);
    }
    if (data_fd_ < 0) {
        print_errno(data_name_.c_str());
        close();
        return false;
    }

    std::uint8_t header[kHeaderSize];
    if (os_pread(index_fd_, header, sizeof header, 0) != static_cast<long>(sizeof header)) {
        std::fputs("Couldn't read headers\n", stdout);
        close();
        return false;
    }
    record_size_ = get_be16(header + kRecordSizeOffset);
    max_record_size_ = get_be16(header + kMaxRecordSizeOffset);
    // Every record holds at least its keys: a record size of 0 is no header
    // of a file that has records.
    if (record_size_ == 0) {
        std::fputs("Couldn't read headers\n", stdout);
        close();
        return false;
    }
    // Data records say their length in 12 bits: larger records cannot be
    // read from this layout.
    if (record_size_ > kLargestRecord || max_record_size_ > kLargestRecord) {
        msg_eprintf(489, "%s: record or block size too large\n", name);
        close();
        return false;
    }
    // A maximum below the record size (0 for fixed-length records) is the
    // record size; the description says what the records delivered can be.
    if (max_record_size_ < record_size_) max_record_size_ = record_size_;
    description.record_size = record_size_;
    description.max_record_size = max_record_size_;
    description.source_compressed = header[kCompressionOffset] != 0;
    // read_keys() has already written the reason and closed the files when it fails.
    if (!read_keys(header, description)) return false;
    description.comment = msg(507, 0, "Converted MicroFocus file");

    // Taken once here; read_record() holds every record offset against this size.
    data_size_ = os_file_size(data_fd_);
    window_.assign(kWindowSize, 0);
    window_start_ = 0;
    window_end_ = 0;
    // -1 means no record was delivered yet, so the first read fetches a single record and not a
    // whole window.
    last_end_ = -1;
    path_.clear();
    seen_.clear();
    started_ = false;
    lost_ = false;
    return true;
}

// Reads the key-information records: key k of the new file is the first
// description of the k-th record. Returns false after the reason was written
// (files closed).
bool MfReader::read_keys(const std::uint8_t* header, ConversionDescription& description) {
    const int key_count = get_be16(header + kKeyCountOffset);
    node_size_ = get_be16(header + kIndexRecordLengthOffset);
    // Checked before the loop because found, which stays below key_count, indexes the 120 entries
    // of description.keys.
    if (key_count > kMaxConvertKeys) {
        msg_eprintf(490, "%s: too many keys (%d max)\n", data_name_.c_str(), kMaxConvertKeys);
        close();
        return false;
    }
    // 6 + 7 + 5 = 18 bytes is the least that holds one description with one segment; below that
    // the fixed fields read from info would lie outside it.
    if (node_size_ < kKeyDescriptionOffset + kDescriptionHeaderSize + kSegmentSize)
        return couldnt_read_keys();
    const int max_segments = ix_version == 4 ? kMaxConvertSegments : 6;

    std::vector<std::uint8_t> info(node_size_);
    int found = 0;
    // The chain ends at offset 0 or after key_count records, so a chain that leads back to itself
    // ends too. A chain shorter than key_count is accepted with the keys it has.
    for (std::uint32_t at = get_be32(header + kKeyInfoOffset); at != 0 && found < key_count;
         at = get_be32(info.data() + kNextKeyInfoOffset)) {
        if (os_pread(index_fd_, info.data(), node_size_, at) != static_cast<long>(node_size_))
            return couldnt_read_keys();
        const std::uint8_t* d = info.data() + kKeyDescriptionOffset;
        const std::size_t length = get_be16(d);
        // These bounds keep the segment loop inside info, and the remainder test refuses a length
        // that ends within a segment.
        if (length < kDescriptionHeaderSize + kSegmentSize ||
            length > node_size_ - kKeyDescriptionOffset ||
            (length - kDescriptionHeaderSize) % kSegmentSize != 0)
            return couldnt_read_keys();
        if (d[kDescriptionFlagsOffset] != 0) {
            std::fputs("Key compression not supported yet.\n", stdout);
            return couldnt_read_keys();
        }
        // A length of 17 gives (17 - 7) / 5 = 2 segments.
        const int segments = static_cast<int>((length - kDescriptionHeaderSize) / kSegmentSize);
        if (segments > max_segments) {
            msg_eprintf(500, "%s: too many segments (%d max)\n", data_name_.c_str(), max_segments);
            close();
            return false;
        }
        ConversionDescription::Key& key = description.keys[found];
        key.segment_count = segments;
        int key_length = 0;
        for (int s = 0; s < segments; ++s) {
            const std::uint8_t* segment = d + kDescriptionHeaderSize + s * kSegmentSize;
            const std::uint16_t word = get_be16(segment);
            // The word 0x800A means 10 bytes with duplicates allowed. The bit counts for the whole
            // key and is taken from the first segment only; the mask removes it from the others'
            // lengths as well.
            key.segments[s] = {word & kSegmentLengthMask, get_le16(segment + 2)};
            if (s == 0) key.duplicates = (word & kDuplicatesBit) != 0;
            key_length += key.segments[s].size;
        }
        if (key_length > kMaxConvertKeyLength) {
            msg_eprintf(491, "%s: key too large (%d bytes max)\n", data_name_.c_str(),
                        kMaxConvertKeyLength);
            close();
            return false;
        }
        // Only the first key's tree is walked, so only its root and entry layout are kept. A
        // 10-byte first segment with duplicates makes entries of 10 + 2 + 4 = 16 bytes.
        if (found == 0) {
            root_ = get_be32(d + kDescriptionRootOffset);
            key_size_ = static_cast<std::size_t>(key.segments[0].size);
            entry_size_ = key_size_ + (key.duplicates ? kDuplicateCounterSize : 0) + kEntryOffsetSize;
        }
        ++found;
    }
    if (found == 0) return couldnt_read_keys();
    description.key_count = found;
    return true;
}

// Returns false so that read_keys() can leave with its result in one statement.
bool MfReader::couldnt_read_keys() {
    std::fputs("Couldn't read keys\n", stdout);
    close();
    return false;
}

void MfReader::announce(const char* name) const {
    msg_printf(stdout, 506, "Converting MicroFocus file %s...", name);
}

// Reads the node at `offset` below a node of `parent_level` (-1 for the
// root) and makes it the deepest node of the path. A node that cannot be
// read or is not a sound part of the tree is reported and left out.
void MfReader::push_node(std::uint32_t offset, int parent_level) {
    // The offset is noted before the read, so a node that turns out unreadable or damaged also
    // counts as seen.
    if (!seen_.insert(offset).second) {
        msg_eprintf(534, "%s: index node at %lu is reached twice; its entries are skipped\n",
                    index_name_.c_str(), static_cast<unsigned long>(offset));
        lost_ = true;
        return;
    }
    Node node{offset, std::vector<std::uint8_t>(node_size_), 0, 0, kFirstEntryOffset};
    // A short read need not set errno; clearing it keeps an older error out of the message.
    errno = 0;
    if (os_pread(index_fd_, node.bytes.data(), node_size_, offset) != static_cast<long>(node_size_)) {
        std::fprintf(stderr, "Error (%d): %s\n", errno, "(ReadKey) couldn't read file");
        lost_ = true;
        return;
    }
    node.used = get_be16(node.bytes.data()) & kUsedLengthMask;
    node.level = node.bytes[node_size_ - 1] & kLevelMask;
    // The used length must end before the last byte, which holds the level. The root has no parent
    // to compare with and may have any level.
    if (node.used >= node_size_ || (parent_level >= 0 && node.level >= parent_level)) {
        msg_eprintf(535, "%s: index node at %lu is damaged; its entries are skipped\n",
                    index_name_.c_str(), static_cast<unsigned long>(offset));
        lost_ = true;
        return;
    }
    path_.push_back(std::move(node));
}

// The record pointer leads into window_ and holds until the next call, which may refill the
// window. Damage does not give ReadResult::error here: the entry or node is passed over and the
// walk ends with ReadResult::end.
ReadResult MfReader::next(const std::uint8_t*& record, int& length) {
    // The root is read on the first call. If that fails, path_ stays empty and the loop below ends
    // at once, with lost_ set.
    if (!started_) {
        started_ = true;
        push_node(root_, -1);
    }
    while (!path_.empty()) {
        Node& node = path_.back();
        // A finished node gives way to its parent, which goes on at its own next entry. A used
        // length of 2 or less is a node without entries.
        if (node.position >= node.used) {
            path_.pop_back();
            continue;
        }
        // With 16-byte entries and a used length of 40, entries start at 2, 18 and 34; the last
        // has only 6 bytes left, so the node is dropped after two.
        if (entry_size_ > node.used - node.position) {
            msg_eprintf(535, "%s: index node at %lu is damaged; its entries are skipped\n",
                        index_name_.c_str(), static_cast<unsigned long>(node.offset));
            lost_ = true;
            path_.pop_back();
            continue;
        }
        const std::uint32_t target =
            get_be32(node.bytes.data() + node.position + entry_size_ - kEntryOffsetSize);
        // Moved on before descending or reading, so that coming back to this node, or skipping a
        // damaged record, continues with the following entry.
        node.position += entry_size_;
        if (node.level != 0) {
            push_node(target, node.level);   // may reallocate path_: node is not used again
            continue;
        }
        if (read_record(target, record, length)) return ReadResult::record;
    }
    return ReadResult::end;
}

// Reads the data record at `offset` through the read-ahead window. Returns
// false after reporting a record that does not fit the file or the sizes.
bool MfReader::read_record(std::uint32_t offset, const std::uint8_t*& record, int& length) {
    // Widened to 64 bits so that adding sizes to a 32-bit offset cannot wrap.
    const long long start = offset;
    const bool inside = start >= 0 && start + static_cast<long long>(kRecordHeaderSize) <= data_size_;
    std::size_t size = 0;
    if (inside) {
        // The record's length is not known yet, so the largest possible one is asked for, cut at
        // the end of the file: with a maximum of 100 and 50 bytes left, want is 50.
        const std::size_t want = std::min<long long>(
            static_cast<long long>(kRecordHeaderSize) + max_record_size_, data_size_ - start);
        if (start < window_start_ || start + static_cast<long long>(want) >
                                         window_start_ + static_cast<long long>(window_end_)) {
            // Records that follow one another in the data file are read a
            // window at a time; a jump reads just the one record.
            const bool follows = last_end_ >= 0 && start >= last_end_ && start - last_end_ < 64;
            // A gap below 64 bytes after the last record still counts as following it.
            const std::size_t read = follows ? window_.size() : want;
            const long got = os_pread(data_fd_, window_.data(), read, start);
            window_start_ = start;
            // A failed read leaves an empty window, and the record is then reported below like a
            // damaged one.
            window_end_ = got > 0 ? static_cast<std::size_t>(got) : 0;
        }
        const std::size_t at = static_cast<std::size_t>(start - window_start_);
        if (window_end_ >= at + kRecordHeaderSize) {
            // Only the low 12 bits count: a header of 0x4064 gives 0x064, a length of 100.
            size = get_be16(window_.data() + at) & kRecordLengthMask;
            if (size >= static_cast<std::size_t>(std::max(record_size_, 1)) &&
                size <= static_cast<std::size_t>(max_record_size_) &&
                at + kRecordHeaderSize + size <= window_end_) {
                record = window_.data() + at + kRecordHeaderSize;
                length = static_cast<int>(size);
                last_end_ = start + static_cast<long long>(kRecordHeaderSize + size);
                return true;
            }
        }
    }
    msg_eprintf(536, "%s: the record at %lu is damaged; skipped\n", data_name_.c_str(),
                static_cast<unsigned long>(offset));
    lost_ = true;
    return false;
}

void MfReader::report_read_error() const { print_errno(data_name_.c_str()); }

// The count is not needed, because the walk itself notes each loss. close() leaves lost_ alone, so
// the answer stays the same after it.
bool MfReader::complete(long) const { return !lost_; }

std::string MfReader::output_name(const char* name) const { return std::string(name) + ".tes"; }

// Setting the descriptors to -1 lets this run again, as it does when the destructor follows an
// explicit close().
void MfReader::close() {
    if (index_fd_ >= 0) os_close(index_fd_);
    if (data_fd_ >= 0) os_close(data_fd_);
    index_fd_ = data_fd_ = -1;
    path_.clear();
    path_.shrink_to_fit();
    seen_.clear();
}

}  // namespace tessel
