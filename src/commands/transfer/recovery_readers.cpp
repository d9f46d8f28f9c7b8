// The record recovery readers.
#include "commands/transfer/recovery_readers.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

#include "engine/storage/errors.h"
#include "engine/index/compress.h"
#include "engine/index/position.h"
#include "engine/indexed_file.h"
#include "platform/os_file.h"
#include "support/byte_order.h"

namespace tessel {

namespace {

constexpr std::uint64_t kWindowAlign = 512;
constexpr int kLinkSize = 4;                   // v2/v3: the next data node's offset
constexpr std::uint8_t kV2StatusUncompressed = 126;
constexpr std::uint8_t kV2StatusDeleted = 127;
constexpr std::uint16_t kUncompressedBit = 0x8000;

// Copies up to n bytes at file offset `at` through the window. Returns the
// bytes copied (fewer at the end of the file), or -1 when a read failed.
long window_read(ChainWalk& w, std::uint64_t at, std::uint8_t* out, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        const std::uint64_t pos = at + done;
        if (pos < w.window_start || pos >= w.window_start + w.window_length) {
            w.window_start = pos - pos % kWindowAlign;
            const long got = os_pread(w.fd, w.window.data(), kWindowSize, static_cast<off_t>(w.window_start));
            w.window_length = got > 0 ? static_cast<std::size_t>(got) : 0;
            if (got < 0) {
                w.read_error = errno != 0 ? errno : EIO;
                return -1;
            }
            if (pos >= w.window_start + w.window_length) break;   // end of the file
        }
        const std::size_t offset = static_cast<std::size_t>(pos - w.window_start);
        const std::size_t take = std::min(n - done, w.window_length - offset);
        std::memcpy(out + done, w.window.data() + offset, take);
        done += take;
    }
    return static_cast<long>(done);
}

// Reads n bytes at position into out. Version 4: contiguous bytes. Versions
// 2 and 3: the bytes of a data node up to its link, then on in the linked
// node (version 3 past its type byte). Returns the position after the last
// byte, 0 when the node chain ends first, -1 on a failed or short read.
std::int64_t read_at(ChainWalk& w, std::uint64_t position, std::uint8_t* out, std::size_t n) {
    if (w.version == 4) {
        return window_read(w, position, out, n) == static_cast<long>(n)
                   ? static_cast<std::int64_t>(position + n) : -1;
    }
    const std::uint64_t node = static_cast<std::uint64_t>(w.node_size);
    bool moved_last_node = true;
    for (;;) {
        const std::uint64_t node_start = position - position % node;
        const std::int64_t room = static_cast<std::int64_t>(node) -
                                  static_cast<std::int64_t>(position % node) - kLinkSize;
        const std::size_t take = room > 0 ? std::min(n, static_cast<std::size_t>(room)) : 0;
        if (take > 0 && window_read(w, position, out, take) != static_cast<long>(take)) return -1;
        out += take;
        n -= take;
        position += take;
        if (n == 0) return static_cast<std::int64_t>(position);
        // A link that leads into a link area moves nothing: two in a row is
        // a loop, not a chain.
        if (take == 0 && !moved_last_node) return -1;
        moved_last_node = take > 0;
        std::uint8_t link[kLinkSize];
        if (window_read(w, node_start + node - kLinkSize, link, kLinkSize) != kLinkSize) return -1;
        const std::uint64_t next = w.version == 3 ? std::uint64_t{get_be32(link)} + 1 : get_le32(link);
        if (next <= 1) return 0;
        if (++w.links_followed > w.link_limit) return -1;
        position = next;
    }
}

}  // namespace

int read_key_record(FCB* fcb, std::uint8_t* record, bool forward, int max_record, int min_record) {
    ix_skip_unreadable = 1;
    const int n = forward ? read_next(fcb, record) : read_previous(fcb, record);
    ix_skip_unreadable = 0;
    if (n > 0) return n > max_record || n < min_record ? READ_BROKEN : n;
    if (ix_errno == IX_NOTFOUND) return READ_END;
    if (ix_errno == IX_BROKEN && ix_broken_code >= 80) return READ_BROKEN;
    return READ_FAILED;
}

void chain_start(ChainWalk& walk, int fd) {
    walk.fd = fd;
    walk.work.assign(static_cast<std::size_t>(std::max(walk.max_record, 0)) + kWorkSlack, 0);
    walk.window.assign(kWindowSize, 0);
    walk.window_start = 0;
    walk.window_length = 0;
    walk.read_error = 0;
    walk.links_followed = 0;
    // Offsets are 32 bits wide: no file holds more nodes than that reaches.
    const long long size = os_file_size(fd);
    const std::uint64_t bytes = size >= 0 ? static_cast<std::uint64_t>(size) : std::uint64_t{1} << 32;
    walk.link_limit = bytes / static_cast<std::uint64_t>(std::max(walk.node_size, 1)) + 1;
}

int read_chain_record(ChainWalk& w, std::uint8_t* record, std::uint32_t& position) {
    if (position == 0) return READ_END;
    const int h = w.header_size;
    if (h < 4 || h > 9) return READ_FAILED;
    if (w.version == 4 && std::uint64_t{position} + static_cast<std::uint64_t>(h) > w.segment_size)
        return READ_NEXT_SEGMENT;
    std::uint8_t header[9];
    const std::int64_t data_at = read_at(w, position, header, static_cast<std::size_t>(h));
    if (data_at <= 0) return w.read_error != 0 ? READ_FAILED : READ_END;

    std::uint32_t allocated, stored, sequence;
    bool uncompressed, deleted;
    if (w.version == 2) {
        allocated = get_le16(header);
        stored = get_le16(header + 2);
        sequence = get_le32(header + 4);
        uncompressed = header[h - 1] == kV2StatusUncompressed;
        deleted = header[h - 1] == kV2StatusDeleted;
    } else {
        allocated = get_be16(header);
        const std::uint16_t s = get_be16(header + 2);
        uncompressed = (s & kUncompressedBit) != 0;
        stored = s & ~kUncompressedBit;
        sequence = h > 4 ? get_be32(header + 4) : 0;
        deleted = stored == 0;
    }
    if (allocated == 0) return w.version == 4 && stored == 0 ? READ_NEXT_SEGMENT : READ_END;
    if (allocated > static_cast<std::uint32_t>(w.max_record)) return READ_FAILED;

    // allocated <= max_record: it fits the record buffer and the work buffer.
    const bool expand = w.compresses && !uncompressed;
    std::uint8_t* area = expand ? w.work.data() : record;
    const std::int64_t next = read_at(w, static_cast<std::uint64_t>(data_at), area, allocated);
    if (next <= 0 || next > 0xFFFFFFFF) return READ_FAILED;
    position = static_cast<std::uint32_t>(next);
    if (deleted) return READ_DELETED;
    if (stored < 1 || stored > static_cast<std::uint32_t>(w.max_record)) return READ_FAILED;
    // Stored bytes beyond the area read were never read: the record is
    // skipped, and the next one lies where its allocated size says.
    if (stored > allocated) return READ_BROKEN;
    if (w.scrambles) unscramble(area, stored, sequence);

    int length = static_cast<int>(stored);
    if (expand) {
        length = expand_bytes(w.version, std::span<const std::uint8_t>(area, stored), w.max_record,
                              w.expanded);
        if (length < 0 || length > w.max_record) return READ_FAILED;
        std::memcpy(record, w.expanded.data(), static_cast<std::size_t>(length));
    }
    return length >= w.min_record && length <= w.max_record ? length : READ_BROKEN;
}

}  // namespace tessel
