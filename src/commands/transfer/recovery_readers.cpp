// The record recovery readers.
#include "commands/transfer/recovery_readers.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

#include "engine/indexed_file.h"
#include "engine/records/compress.h"
#include "engine/storage/errors.h"
#include "engine/tree/node.h"
#include "engine/tree/position.h"
#include "platform/os_file.h"
#include "support/byte_order.h"

namespace tessel {

namespace {

constexpr std::uint64_t kWindowAlign = 512;
constexpr int kLinkSize = 4;                   // v2/v3: the next data node's offset
constexpr std::uint8_t kV2StatusNormal = 0;
constexpr std::uint8_t kV2StatusUncompressed = 126;
constexpr std::uint8_t kV2StatusDeleted = 127;
constexpr std::uint16_t kUncompressedBit = 0x8000;
constexpr std::uint8_t kV3DataNode = 2;        // type byte of a version-3 data node
constexpr std::uint64_t kMaxPosition = 0xFFFFFFFF;

// Copies up to n bytes at file offset `at` through the window. Returns the
// bytes copied (fewer at the end of the file), or -1 when a read failed.
long window_read(ChainWalk& w, std::uint64_t at, std::uint8_t* out, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        const std::uint64_t pos = at + done;
        if (pos < w.window_start || pos >= w.window_start + w.window_length) {
            // A read that goes on where the window ended doubles the next
            // one (the walk moves forward through the records); any other
            // starts small again (a jump along a chain or to a resync).
            const bool onward = w.window_length > 0 && pos == w.window_start + w.window_length;
            w.window_want = onward ? std::min(w.window_want * 2, w.window.size()) : kWindowSize;
            w.window_start = pos - pos % kWindowAlign;
            const long got = os_pread(w.fd, w.window.data(), w.window_want, static_cast<off_t>(w.window_start));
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

// Version 4: the first offset at or after `from` and below `end` whose byte
// is not 0, or `end`. -1 when a read failed.
std::int64_t next_nonzero(ChainWalk& w, std::uint64_t from, std::uint64_t end) {
    std::uint64_t pos = from;
    while (pos < end) {
        std::uint8_t b;
        if (window_read(w, pos, &b, 1) != 1) return w.read_error != 0 ? -1 : static_cast<std::int64_t>(end);
        // The window now holds pos: look through the rest of it at once.
        const std::size_t offset = static_cast<std::size_t>(pos - w.window_start);
        const std::size_t room = static_cast<std::size_t>(
            std::min<std::uint64_t>(w.window_length - offset, end - pos));
        const std::uint8_t* at = w.window.data() + offset;
        const std::uint8_t* hit = std::find_if(at, at + room, [](std::uint8_t c) { return c != 0; });
        if (hit != at + room) return static_cast<std::int64_t>(pos + static_cast<std::uint64_t>(hit - at));
        pos += room;
    }
    return static_cast<std::int64_t>(end);
}

// Results of reading bytes at a position: the position after them, or
constexpr std::int64_t kChainEnd = 0;    // the chain of data nodes ended first
constexpr std::int64_t kShort = -1;      // the file ended first, or a read failed (read_error)
constexpr std::int64_t kBadLink = -2;    // v2/v3: a link that leads nowhere a data node can be

// Reads n bytes at position into out. Version 4: contiguous bytes. Versions
// 2 and 3: the bytes of a data node up to its link, then on in the linked
// node (version 3 past its type byte); each node entered is noted in
// w.crossed. A link must lead to the start of a node within the file, in
// version 3 to a data node. With no `out` the bytes are passed over unread
// (the links still are read).
std::int64_t read_at(ChainWalk& w, std::uint64_t position, std::uint8_t* out, std::size_t n) {
    if (w.version == 4) {
        if (out == nullptr) return position + n <= w.file_size ? static_cast<std::int64_t>(position + n) : kShort;
        return window_read(w, position, out, n) == static_cast<long>(n)
                   ? static_cast<std::int64_t>(position + n) : kShort;
    }
    const std::uint64_t node = static_cast<std::uint64_t>(w.node_size);
    bool moved_last_node = true;
    for (;;) {
        const std::uint64_t node_start = position - position % node;
        const std::int64_t room = static_cast<std::int64_t>(node) -
                                  static_cast<std::int64_t>(position % node) - kLinkSize;
        const std::size_t take = room > 0 ? std::min(n, static_cast<std::size_t>(room)) : 0;
        if (out == nullptr) {
            if (take > 0 && position + take > w.file_size) return kShort;
        } else {
            if (take > 0 && window_read(w, position, out, take) != static_cast<long>(take)) return kShort;
            out += take;
        }
        n -= take;
        position += take;
        if (n == 0) return static_cast<std::int64_t>(position);
        // A link that leads into a link area moves nothing: two in a row is
        // a loop, not a chain.
        if (take == 0 && !moved_last_node) return kBadLink;
        moved_last_node = take > 0;
        std::uint8_t link[kLinkSize];
        if (window_read(w, node_start + node - kLinkSize, link, kLinkSize) != kLinkSize) return kShort;
        const std::uint64_t next = w.version == 3 ? get_be32(link) : get_le32(link);
        if (next <= 1) return kChainEnd;
        // The linked node may be the last, cut short: its bytes up to the
        // end of the file still count.
        if (next % node != 0 || next >= w.file_size) return kBadLink;
        if (w.version == 3) {
            std::uint8_t type = 0;
            if (window_read(w, next, &type, 1) != 1) return kShort;
            if (type != kV3DataNode) return kBadLink;
        }
        w.crossed.push_back(static_cast<std::uint32_t>(next / node));
        position = w.version == 3 ? next + 1 : next;
    }
}

// Versions 2 and 3: the nodes that the last read entered join the walk; a
// node walked before means that the chain runs round. False then.
bool enter_crossed(ChainWalk& w) {
    if (w.version == 4) return true;
    for (std::uint32_t n : w.crossed) {
        const std::size_t byte = n / 8;
        const std::uint8_t bit = static_cast<std::uint8_t>(1u << (n % 8));
        if (byte >= w.walked.size() || (w.walked[byte] & bit) != 0) return false;
        w.walked[byte] |= bit;
    }
    w.crossed.clear();
    return true;
}

void enter_node_of(ChainWalk& w, std::uint64_t position) {
    if (w.version == 4) return;
    const std::uint64_t n = position / static_cast<std::uint64_t>(w.node_size);
    if (n / 8 < w.walked.size()) w.walked[n / 8] |= static_cast<std::uint8_t>(1u << (n % 8));
}

// Compressed bytes as the compressor writes them: runs of 4 to 127 copies
// (never of 0xFE in version 2), fill runs of 3 to 127, escapes only of the
// bytes that need one.
bool items_as_written(int version, const std::uint8_t* s, std::size_t size) {
    std::size_t i = 0;
    while (i < size) {
        const std::uint8_t b = s[i];
        if (b == kItemRun) {
            if (i + 3 > size || s[i + 2] < 4 || s[i + 2] > kMaxRun) return false;
            if (version == 2 && s[i + 1] == kItemRun) return false;
            i += 3;
        } else if (version >= 3 && b >= kItemEscape) {
            if (b == 0xFF) {
                ++i;
                continue;
            }
            if (i + 2 > size) return false;
            const std::uint8_t arg = s[i + 1];
            if (b == kItemEscape ? arg < kItemEscape || arg == 0xFF : arg < 3 || arg > kMaxRun)
                return false;
            i += 2;
        } else {
            ++i;
        }
    }
    return true;
}

// What lies at a position of the walk.
enum class Kind {
    record,      // a live record (length in the place)
    deleted,     // a deleted record
    zero,        // zero bytes where a header would start: formatted space
    end,         // no more data: the end of the file (v4) or of the chain (v2, v3)
    bad,         // a header whose allocated size is possible, with contents that
                 // cannot be the record it says (next = where the next would be)
    impossible,  // no record can begin here
    chain,       // v2, v3: the chain of data nodes is broken here
    failed,      // a read of the file failed (read_error)
};

struct Place {
    Kind kind = Kind::impossible;
    std::uint64_t next = 0;   // position of the record after it (record, deleted, bad)
    int length = 0;           // record
    bool past_eof = false;    // v4: the allocated size reaches past the end of the file
    bool last = false;        // the file ends within the record's slack (after its
                              // stored bytes): no record follows it
    int partial = 0;          // bad: the bytes of a record whose stored length is past
                              // its allocated size, read into `out` (plain records only)
};

// A record header, decoded.
struct Head {
    std::uint64_t data_at = 0;   // position of the data area
    std::uint32_t allocated = 0, stored = 0, sequence = 0;
    bool uncompressed = false, deleted = false;
};

// Reads and decodes the record header at `position`. Kind::record here only
// means that the header leaves a record possible (deleted ones included);
// the kinds zero, end, impossible, chain and failed are final. With `strict`
// the header must also pass the tests of a plausible place that need no
// more than the header.
Place read_head(ChainWalk& w, std::uint64_t position, bool strict, Head& head) {
    Place p;
    const int h = w.header_size;
    if (h < 4 || h > 9) return p;
    if (w.version == 4 && position + static_cast<std::uint64_t>(h) > w.file_size) {
        // Fewer bytes than a header: the end, unless they hold something.
        if (position >= w.file_size) {
            p.kind = Kind::end;
            return p;
        }
        const std::int64_t z = next_nonzero(w, position, w.file_size);
        p.kind = z < 0 ? Kind::failed : static_cast<std::uint64_t>(z) >= w.file_size ? Kind::end : Kind::impossible;
        p.past_eof = p.kind == Kind::impossible;
        return p;
    }
    std::uint8_t header[9];
    const std::int64_t data_at = read_at(w, position, header, static_cast<std::size_t>(h));
    if (data_at <= 0) {
        p.kind = w.read_error != 0 ? Kind::failed
                 : data_at == kChainEnd ? Kind::end
                 : data_at == kBadLink ? Kind::chain
                 : w.version == 4 ? Kind::end : Kind::chain;
        return p;
    }
    head.data_at = static_cast<std::uint64_t>(data_at);
    if (w.version == 2) {
        head.allocated = get_le16(header);
        head.stored = get_le16(header + 2);
        head.sequence = get_le32(header + 4);
        const std::uint8_t status = header[h - 1];
        if (status != kV2StatusNormal && status != kV2StatusUncompressed && status != kV2StatusDeleted)
            return p;
        head.uncompressed = status == kV2StatusUncompressed;
        head.deleted = status == kV2StatusDeleted;
    } else {
        head.allocated = get_be16(header);
        const std::uint16_t s = get_be16(header + 2);
        head.uncompressed = (s & kUncompressedBit) != 0;
        head.stored = s & ~kUncompressedBit;
        head.sequence = h > 4 ? get_be32(header + 4) : 0;
        head.deleted = head.stored == 0;
        if (strict && head.uncompressed && !w.compresses) return p;
    }
    if (head.allocated == 0) {
        if (head.stored == 0 && !head.uncompressed) p.kind = Kind::zero;
        return p;
    }
    const std::uint32_t least = !strict ? 1 : w.version == 4 ? 6 : w.version == 3 ? 4 : 1;
    if (head.allocated > static_cast<std::uint32_t>(w.max_record) || head.allocated < least) return p;
    // A record whose slack passes the end of the file is still whole: only
    // its stored bytes must lie within it.
    if (w.version == 4 && head.data_at + (head.deleted ? 0 : std::min(head.stored, head.allocated)) > w.file_size) {
        p.past_eof = true;
        return p;
    }
    if (strict && !head.deleted) {
        const std::uint32_t s = head.stored;
        if (s < 1 || s > head.allocated) return p;
        if (w.compresses && !head.uncompressed) {
            if (s >= static_cast<std::uint32_t>(w.max_record)) return p;   // expands to more
        } else if (s < static_cast<std::uint32_t>(std::max(w.min_record, w.key_end)) ||
                   s > static_cast<std::uint32_t>(w.max_record)) {
            return p;
        }
    }
    p.kind = Kind::record;
    return p;
}

// Decodes the record at `position` into `out` (room for max_record bytes).
// `strict` applies every test of a plausible place (recovery_readers.h);
// without it only what the record layout itself requires.
Place decode(ChainWalk& w, std::uint64_t position, std::uint8_t* out, bool strict) {
    w.crossed.clear();
    Head head;
    Place p = read_head(w, position, strict, head);
    if (p.kind != Kind::record) return p;
    p.kind = Kind::impossible;
    const std::uint32_t allocated = head.allocated, stored = head.stored;

    // allocated <= max_record: it fits the record buffer and the work buffer.
    // The stored bytes are read, then the slack is passed over; a file that
    // ends in the slack ends the data after this record.
    const bool expand = w.compresses && !head.uncompressed;
    std::uint8_t* area = expand ? w.work.data() : out;
    const std::uint32_t wanted = head.deleted ? 0 : std::min(stored, allocated);
    const std::int64_t after_stored = wanted == 0 ? static_cast<std::int64_t>(head.data_at)
                                                  : read_at(w, head.data_at, area, wanted);
    std::int64_t next = after_stored;
    if (after_stored > 0 && allocated > wanted)
        next = read_at(w, static_cast<std::uint64_t>(after_stored), nullptr, allocated - wanted);
    // The same when the slack would cross a link that leads nowhere: the
    // record is whole, the chain ends after it.
    if (next <= 0 && after_stored > 0 && w.read_error == 0 && wanted > 0) {
        p.last = true;
        next = w.version == 4 ? static_cast<std::int64_t>(w.file_size) : after_stored;
    }
    if (next <= 0) {
        p.kind = w.read_error != 0 ? Kind::failed : w.version == 4 ? Kind::impossible : Kind::chain;
        return p;
    }
    if (static_cast<std::uint64_t>(next) > kMaxPosition) return p;
    p.next = static_cast<std::uint64_t>(next);
    if (head.deleted) {
        p.kind = Kind::deleted;
        return p;
    }
    p.kind = Kind::bad;
    // Stored bytes beyond the area read were never read.
    if (stored > allocated && !expand && !w.scrambles) p.partial = static_cast<int>(wanted);
    if (stored < 1 || stored > static_cast<std::uint32_t>(w.max_record) || stored > allocated) return p;
    if (w.scrambles) unscramble(area, stored, head.sequence);

    int length = static_cast<int>(stored);
    if (expand) {
        if (strict && !items_as_written(w.version, area, stored)) return p;
        length = expand_bytes(w.version, std::span<const std::uint8_t>(area, stored), w.max_record,
                              w.expanded);
        if (length < 0 || length > w.max_record) return p;
        if (strict && length <= static_cast<int>(stored)) return p;
        std::memcpy(out, w.expanded.data(), static_cast<std::size_t>(length));
    }
    if (length < w.min_record || length > w.max_record) return p;
    if (strict && length < w.key_end) return p;
    p.kind = Kind::record;
    p.length = length;
    return p;
}

// The headers alone of the place at `position` and the kConfirm records
// after it pass the tests (or the data ends after the first): the cheap
// test before the records are read. With `bridge` a header after the first
// that fails leaves the decision to the full test.
bool heads_plausible(ChainWalk& w, std::uint64_t position, bool after_record, int depth = kConfirm,
                     bool bridge = false) {
    for (int i = 0; i <= depth; ++i) {
        Head head;
        const Place p = read_head(w, position, true, head);
        if (p.kind == Kind::zero || p.kind == Kind::end) return i > 0 || after_record;
        if (p.kind != Kind::record || (i == 0 && !after_record && head.deleted)) return bridge && i > 0;
        const std::int64_t next = read_at(w, head.data_at, nullptr, head.allocated);
        // A file that ends within a record's slack ends the data there.
        if (next == kShort && w.read_error == 0) return true;
        if (next <= 0 || static_cast<std::uint64_t>(next) > kMaxPosition) return bridge && i > 0;
        position = static_cast<std::uint64_t>(next);
    }
    return true;
}

bool plausible(ChainWalk& w, std::uint64_t position, bool after_record = false, bool bridge = true);

// Whether a plausible place (without bridging) begins within one record's
// length from `position` along the walk, or the data ends there: the place
// at `position` is damaged, but the records after it still follow the
// layout, so the records before it are not to be doubted for it.
bool bridged(ChainWalk& w, std::uint64_t position) {
    const std::uint64_t steps = static_cast<std::uint64_t>(w.header_size) + static_cast<std::uint64_t>(w.max_record);
    std::uint64_t at = position;
    for (std::uint64_t i = 0; i < steps; ++i) {
        std::uint8_t byte;
        w.crossed.clear();
        const std::int64_t after = read_at(w, at, w.version == 4 ? nullptr : &byte, 1);
        // The data ending there (the chain too, even broken) leaves the
        // records before the damaged place as plausible as a record at
        // the end of the data.
        if (after <= 0) return w.read_error == 0;
        at = static_cast<std::uint64_t>(after);
        if (w.version == 4 && at >= w.file_size) return true;
        if (plausible(w, at, false, false)) return true;
        if (w.read_error != 0) return false;
    }
    return false;
}

// True when the place at `position` is plausible: a record (or a deleted
// one) that passes every test, followed by kConfirm more, or by the end of
// the data. With `after_record` the place follows a record, and the end of
// the data there is plausible too. With `bridge` a damaged place among the
// records that follow is passed over when plausible records follow it
// within one record's length (bridged): an intact record between two
// damaged ones is still plausible. Leaves w.crossed as it was.
bool plausible(ChainWalk& w, std::uint64_t position, bool after_record, bool bridge) {
    const std::vector<std::uint32_t> crossed = w.crossed;
    bool ok = heads_plausible(w, position, after_record, kConfirm, bridge);
    for (int i = 0; ok && i <= kConfirm; ++i) {
        const Place p = decode(w, position, w.scratch.data(), true);
        if (p.kind == Kind::zero || p.kind == Kind::end) {
            ok = i > 0 || after_record;
            break;
        }
        // A place where the walk picks up again holds a live record: a
        // deleted one proves little (its stored length is 0 and nothing
        // behind its header is tested; the length and sequence bytes of
        // records read two bytes late make one).
        if (p.kind != Kind::record && (p.kind != Kind::deleted || (i == 0 && !after_record))) {
            ok = bridge && i > 0 && bridged(w, position);
            break;
        }
        if (p.last) break;
        position = p.next;
    }
    w.crossed = crossed;
    return ok;
}

// The position after the byte at `position` along the walk, with that byte
// in `byte`: version 4 the next offset (the byte is not read); versions 2
// and 3 the next byte of the chain, past a node's link (the node entered
// joins the walk). Results as read_at.
std::int64_t step(ChainWalk& w, std::uint64_t position, std::uint8_t& byte) {
    byte = 0;
    if (w.version == 4) return static_cast<std::int64_t>(position + 1);
    w.crossed.clear();
    const std::int64_t next = read_at(w, position, &byte, 1);
    if (next > 0 && !enter_crossed(w)) return kBadLink;
    return next;
}

// Scans forward from the place at `position`, where no record can be read,
// for the next plausible place. `damaged`: the place itself holds bytes that
// are no record (not formatted space). Returns -2 with position at the
// plausible place, or at the end of the data when damaged bytes lie before
// it and nothing plausible follows; when only zero bytes followed, what the
// end of the data gives (0, or -5 in version 4); -4 when a read failed or
// the chain of data nodes broke.
int resynchronise(ChainWalk& w, std::uint32_t& position, bool damaged, bool past_eof) {
    const std::uint64_t from = position;
    const std::uint64_t h = static_cast<std::uint64_t>(w.header_size);
    std::uint64_t at = from;
    std::uint64_t passed = 0;   // v2, v3: bytes of the chain passed over
    bool chain_ends = true;
    for (;;) {
        std::uint8_t byte = 0;
        const std::int64_t next = step(w, at, byte);
        if (byte != 0) damaged = true;
        if (next <= 0) {
            if (w.read_error != 0) return READ_FAILED;
            chain_ends = next == kChainEnd;
            break;
        }
        ++passed;
        at = static_cast<std::uint64_t>(next);
        if (w.version == 4) {
            // A record begins with a non-zero allocated size (its first two
            // bytes): zero bytes are passed over at once.
            const std::int64_t z = next_nonzero(w, at, w.file_size);
            if (z < 0) return READ_FAILED;
            const std::uint64_t nonzero = static_cast<std::uint64_t>(z);
            if (nonzero >= w.file_size) break;
            damaged = true;
            if (nonzero > at) at = nonzero - 1;
            if (at + h > w.file_size) break;
        }
        if (plausible(w, at)) {
            w.skipped_bytes += w.version == 4 ? at - from : passed;
            ++w.damaged_places;
            position = static_cast<std::uint32_t>(at);
            return READ_BROKEN;
        }
        if (w.read_error != 0) return READ_FAILED;
    }
    if (w.version != 4 && !chain_ends) {
        w.chain_broken = true;
        return READ_FAILED;
    }
    if (!damaged) return w.version == 4 ? READ_NEXT_SEGMENT : READ_END;
    // Damaged bytes up to the end of the data: passed over, one broken place.
    ++w.damaged_places;
    if (w.version == 4) {
        w.skipped_bytes += w.file_size > from ? w.file_size - from : 0;
        w.cut_short = w.cut_short || past_eof;
        position = static_cast<std::uint32_t>(w.file_size);
    } else {
        w.skipped_bytes += passed;
        position = 0;
    }
    return READ_BROKEN;
}

// Whether the record at `position`, whose allocated size leads to `next`,
// is to be doubted: the header at `next` is no plausible one, and the record
// itself fails a test of a plausible place, or a plausible place begins
// within it (its allocated size was damaged). Leaves w.crossed as it was.
bool doubtful(ChainWalk& w, std::uint64_t position, std::uint64_t next) {
    const std::vector<std::uint32_t> crossed = w.crossed;
    bool doubt = false;
    if (!heads_plausible(w, next, true, 0)) {
        const Place strict = decode(w, position, w.scratch.data(), true);
        doubt = strict.kind != Kind::record && strict.kind != Kind::deleted;
        // The places within the record, along the walk, without entering
        // the nodes they lie in.
        std::uint64_t at = position;
        const std::uint64_t steps = static_cast<std::uint64_t>(w.header_size) + static_cast<std::uint64_t>(w.max_record);
        for (std::uint64_t i = 0; !doubt && i < steps; ++i) {
            std::uint8_t byte;
            w.crossed.clear();
            const std::int64_t after = read_at(w, at, w.version == 4 ? nullptr : &byte, 1);
            if (after <= 0 || static_cast<std::uint64_t>(after) == next) break;
            at = static_cast<std::uint64_t>(after);
            doubt = plausible(w, at);
        }
    }
    w.crossed = crossed;
    return doubt;
}

// ---- the sweep over data nodes outside the chain (versions 2, 3) ----------------

bool bit(const std::vector<std::uint8_t>& bits, std::uint64_t n) {
    return n / 8 < bits.size() && (bits[n / 8] & (1u << (n % 8))) != 0;
}

void set_bit(std::vector<std::uint8_t>& bits, std::uint64_t n) {
    if (n / 8 < bits.size()) bits[n / 8] |= static_cast<std::uint8_t>(1u << (n % 8));
}

// Version 2: whether the node bytes are those of an index node (its data
// nodes carry no type byte): a used byte count, entries (8-byte pointer and
// uniq, size, pre, size - 1 key bytes) that fill exactly that count, zero
// bytes up to the end of the node.
bool v2_index_node(const std::uint8_t* b, std::size_t size) {
    constexpr std::size_t kCount = 2, kPointer = 8;
    const std::size_t used = get_le16(b);
    if (used == 0 || kCount + used > size) return false;
    std::size_t at = kCount;
    while (at < kCount + used) {
        if (at + kPointer + 2 > kCount + used) return false;
        const std::size_t key_size = b[at + kPointer];
        if (key_size == 0) return false;
        at += kPointer + 1 + key_size;
    }
    if (at != kCount + used) return false;
    return std::all_of(b + at, b + size, [](std::uint8_t c) { return c == 0; });
}

// Whether node n may hold records: in version 3 a node of type 2, or one
// whose type byte is damaged (any but the index, free and claimed-ahead
// types); in version 2 any node that is no index node or free node. -1
// when a read failed.
int maybe_data_node(ChainWalk& w, std::uint64_t n) {
    const std::size_t node = static_cast<std::size_t>(w.node_size);
    if (w.version == 2) {
        std::vector<std::uint8_t> bytes(node, 0);
        const long got = window_read(w, n * node, bytes.data(), node);
        if (got < 0) return -1;
        if (got == 0) return 0;
        if (static_cast<std::size_t>(got) < node) return 1;   // the last node, cut short
        // A free node: marker 4, three zero bytes, the next free node's
        // offset (0, or a node within the file); record bytes may begin
        // with the marker too.
        const std::uint64_t next_free = get_le32(bytes.data() + 4);
        const bool free_node = bytes[0] == 4 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 0 &&
                               next_free % node == 0 && next_free < w.file_size;
        return free_node || v2_index_node(bytes.data(), node) ? 0 : 1;
    }
    std::uint8_t type = 0;
    const long got = window_read(w, n * static_cast<std::uint64_t>(node), &type, 1);
    if (got < 0) return -1;
    constexpr std::uint8_t kClaimedAhead = 5;
    return got == 1 && type != kIndexNodeKind && type != kFreeMarker && type != kClaimedAhead ? 1 : 0;
}

// Notes, for every data node outside the chain, the node its link leads
// to when that one is outside the chain too.
bool sweep_prepare(ChainWalk& w) {
    const std::uint64_t node = static_cast<std::uint64_t>(w.node_size);
    const std::uint64_t nodes = (w.file_size + node - 1) / node;
    w.linked.assign(w.walked.size(), 0);
    for (std::uint64_t n = w.first_data_node; n < nodes; ++n) {
        if (bit(w.walked, n)) continue;
        const int data = maybe_data_node(w, n);
        if (data < 0) return false;
        if (data == 0) continue;
        std::uint8_t link[kLinkSize];
        if (window_read(w, n * node + node - kLinkSize, link, kLinkSize) != kLinkSize) return w.read_error == 0;
        const std::uint64_t next = w.version == 3 ? get_be32(link) : get_le32(link);
        if (next % node != 0 || next >= w.file_size) continue;
        const std::uint64_t target = next / node;
        if (target != n && target >= w.first_data_node && !bit(w.walked, target)) set_bit(w.linked, target);
    }
    return true;
}

}  // namespace

bool chain_next_outside(ChainWalk& w, std::uint32_t& position) {
    if (w.version == 4 || w.node_size <= 0) return false;
    w.chain_broken = false;
    if (!w.sweeping) {
        w.sweeping = true;
        w.sweep_pass = 0;
        w.sweep_node = w.first_data_node;
        if (!sweep_prepare(w)) return false;
    }
    const std::uint64_t node = static_cast<std::uint64_t>(w.node_size);
    const std::uint64_t nodes = (w.file_size + node - 1) / node;
    for (; w.sweep_pass < 2; ++w.sweep_pass, w.sweep_node = w.first_data_node) {
        for (; w.sweep_node < nodes; ++w.sweep_node) {
            const std::uint64_t n = w.sweep_node;
            if (bit(w.walked, n) || (w.sweep_pass == 0 && bit(w.linked, n))) continue;
            const int data = maybe_data_node(w, n);
            if (data < 0) return false;
            if (data == 0) continue;
            const std::uint64_t from = n * node + (w.version == 3 ? 1 : 0);
            const std::uint64_t to = std::min(n * node + node - kLinkSize, w.file_size);
            for (std::uint64_t at = from; at < to; ++at) {
                if (plausible(w, at)) {
                    position = static_cast<std::uint32_t>(at);
                    return true;
                }
                if (w.read_error != 0) return false;
            }
            set_bit(w.walked, n);   // nothing in it begins a record
        }
    }
    return false;
}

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
    const std::size_t room = static_cast<std::size_t>(std::max(walk.max_record, 0)) + kWorkSlack;
    walk.work.assign(room, 0);
    walk.scratch.assign(room, 0);
    walk.window.assign(kLargestWindow, 0);
    walk.window_want = kWindowSize;
    walk.window_start = 0;
    walk.window_length = 0;
    walk.read_error = 0;
    walk.chain_broken = false;
    walk.cut_short = false;
    walk.crossed.clear();
    const long long size = os_file_size(fd);
    walk.file_size = size > 0 ? std::min<std::uint64_t>(static_cast<std::uint64_t>(size), kMaxPosition) : 0;
    walk.walked.clear();
    walk.linked.clear();
    walk.sweeping = false;
    walk.sweep_pass = 0;
    walk.sweep_node = 0;
    if (walk.version != 4 && walk.node_size > 0)
        walk.walked.assign(walk.file_size / static_cast<std::uint64_t>(walk.node_size) / 8 + 1, 0);
}

namespace {
int read_chain_at(ChainWalk& w, std::uint8_t* record, std::uint32_t& position);
}  // namespace

int read_chain_record(ChainWalk& w, std::uint8_t* record, std::uint32_t& position) {
    const int result = read_chain_at(w, record, position);
    if (w.sweeping && result == READ_FAILED && w.read_error == 0) {
        // Outside the chain a walk that joins nodes walked before, or
        // follows a link that leads nowhere, has simply ended.
        w.chain_broken = false;
        return READ_END;
    }
    return result;
}

namespace {
int read_chain_at(ChainWalk& w, std::uint8_t* record, std::uint32_t& position) {
    w.left_out = 0;
    if (position == 0) return READ_END;
    enter_node_of(w, position);
    const Place p = decode(w, position, record, false);
    switch (p.kind) {
    case Kind::record:
    case Kind::deleted:
        // A record whose next header is no plausible one may have a damaged
        // allocated size itself: it is kept only when nothing says so.
        if (!p.last && doubtful(w, position, p.next)) {
            if (w.read_error != 0) return READ_FAILED;
            return resynchronise(w, position, true, false);
        }
        if (!enter_crossed(w)) {
            w.chain_broken = true;
            return READ_FAILED;
        }
        if (p.kind == Kind::record) w.record_at = position;
        // The file ends within this record's slack: versions 2 and 3 end
        // the chain here; version 4 is at the end of the segment file.
        position = p.last && w.version != 4 ? 0 : static_cast<std::uint32_t>(p.next);
        return p.kind == Kind::record ? p.length : READ_DELETED;
    case Kind::end:
        return w.version == 4 ? READ_NEXT_SEGMENT : READ_END;
    case Kind::failed:
        return READ_FAILED;
    case Kind::chain:
        w.chain_broken = true;
        return READ_FAILED;
    case Kind::bad:
        // The allocated size still tells where the next record lies when
        // the records from there on are plausible: this one is skipped.
        if (plausible(w, p.next, true) && enter_crossed(w)) {
            position = static_cast<std::uint32_t>(p.next);
            w.left_out = p.partial;
            return READ_BROKEN;
        }
        if (w.read_error != 0) return READ_FAILED;
        return resynchronise(w, position, true, false);
    case Kind::zero:
        return resynchronise(w, position, false, false);
    case Kind::impossible:
        break;
    }
    // Version 4: a plain record whose stored bytes run past the end of the
    // segment file. When nothing plausible follows its header, the bytes
    // the file still holds of it are what is left of it (w.left_out).
    int cut = 0;
    if (p.past_eof && w.version == 4 && !w.scrambles) {
        Head head;
        read_head(w, position, false, head);
        const std::uint64_t have = w.file_size > head.data_at ? w.file_size - head.data_at : 0;
        if (head.data_at > 0 && !head.deleted && (head.uncompressed || !w.compresses) && have > 0 &&
            have < std::min<std::uint64_t>(head.stored, static_cast<std::uint64_t>(w.max_record)) &&
            read_at(w, head.data_at, record, static_cast<std::size_t>(have)) > 0)
            cut = static_cast<int>(have);
    }
    const int result = resynchronise(w, position, true, p.past_eof);
    if (cut > 0 && result == READ_BROKEN && w.cut_short && position >= w.file_size) w.left_out = cut;
    return result;
}
}  // namespace

void chain_use(ChainWalk& walk, int fd) {
    walk.fd = fd;
    walk.window_want = kWindowSize;
    walk.window_start = 0;
    walk.window_length = 0;
    walk.read_error = 0;
    walk.crossed.clear();
    const long long size = os_file_size(fd);
    walk.file_size = size > 0 ? std::min<std::uint64_t>(static_cast<std::uint64_t>(size), kMaxPosition) : 0;
}

int read_record_at(ChainWalk& w, std::uint8_t* record, std::uint32_t position) {
    if (position == 0) return READ_BROKEN;
    const Place p = decode(w, position, record, false);
    w.crossed.clear();
    switch (p.kind) {
    case Kind::record: return p.length;
    case Kind::deleted: return READ_DELETED;
    case Kind::failed: return READ_FAILED;
    case Kind::zero:
    case Kind::end: return READ_END;
    default: return p.past_eof ? READ_END : READ_BROKEN;
    }
}

void index_scan_start(IndexScan& scan, int fd) {
    scan.fd = fd;
    scan.at = scan.first;
    scan.chunk.assign(std::max<std::size_t>(64u << 10, static_cast<std::size_t>(scan.node_size)), 0);
    scan.chunk_start = 0;
    scan.chunk_length = 0;
    scan.node.assign(static_cast<std::size_t>(scan.node_size), 0);
    scan.entry = 0;
    scan.used_end = 0;
    scan.read_error = 0;
}

namespace {

// Whether scan.node is an index node of the key; sets the first entry.
bool index_node_of_key(IndexScan& scan) {
    const NodeFormat f = node_format(scan.version, scan.duplicates, scan.node_size);
    const std::uint8_t* b = scan.node.data();
    const std::size_t size = scan.node.size();
    if (b[0] != kIndexNodeKind) return false;
    const std::size_t used = get_be16(b + 1);
    const std::size_t header = static_cast<std::size_t>(f.header);
    const std::size_t width = static_cast<std::size_t>(f.width);
    if (used == 0 || header + used > size) return false;
    std::size_t at = header;
    bool first = true;
    while (at < header + used) {
        if (at + width + 2 > header + used) return false;
        const std::size_t key_size = b[at + width];
        if (key_size == 0 || at + width + 1 + key_size > header + used) return false;
        if (first) {
            // The first entry shares nothing and names the key (or is the
            // high key).
            if (b[at + width + 1] != 0 || key_size < 2) return false;
            const std::uint8_t key = b[at + width + 2];
            if (key != scan.key && !(key == kHighKeyByte && key_size == 2)) return false;
            first = false;
        }
        at += width + 1 + key_size;
    }
    if (at != header + used) return false;
    scan.entry = header;
    scan.used_end = header + used;
    scan.key_string[0] = 0;
    return true;
}

}  // namespace

bool index_scan_next(IndexScan& scan, FileAddress& record, std::uint8_t* key_string) {
    const NodeFormat f = node_format(scan.version, scan.duplicates, scan.node_size);
    const std::size_t node = static_cast<std::size_t>(scan.node_size);
    const std::size_t width = static_cast<std::size_t>(f.width);
    for (;;) {
        while (scan.entry != 0 && scan.entry < scan.used_end) {
            const std::uint8_t* e = scan.node.data() + scan.entry;
            scan.entry += width + 1 + e[width];
            const std::size_t pre = e[width + 1];
            const std::size_t stored = static_cast<std::size_t>(e[width]) - 1;
            if (pre > scan.key_string[0] || pre + stored > 251) {
                scan.entry = 0;   // entries that do not follow on: the rest is passed over
                break;
            }
            std::memcpy(scan.key_string + 1 + pre, e + width + 2, stored);
            scan.key_string[0] = static_cast<std::uint8_t>(pre + stored);
            const EntryPointer pointer = decode_pointer(f, e);
            if (pointer.is_child() || (pointer.offset == 0 && pointer.segment == 0)) continue;
            if (scan.key_string[0] < 1 || scan.key_string[1] != scan.key) continue;
            record = pointer.record();
            std::memcpy(key_string, scan.key_string, static_cast<std::size_t>(scan.key_string[0]) + 1);
            return true;
        }
        scan.entry = 0;
        // The next node.
        if (scan.at < scan.chunk_start || scan.at + node > scan.chunk_start + scan.chunk_length) {
            const long got = os_pread(scan.fd, scan.chunk.data(), scan.chunk.size(), static_cast<off_t>(scan.at));
            if (got < 0) {
                scan.read_error = errno != 0 ? errno : EIO;
                return false;
            }
            scan.chunk_start = scan.at;
            scan.chunk_length = static_cast<std::size_t>(got);
            if (scan.chunk_length < node) return false;
        }
        std::memcpy(scan.node.data(), scan.chunk.data() + (scan.at - scan.chunk_start), node);
        scan.at += node;
        index_node_of_key(scan);
    }
}

bool chain_plausible_at(ChainWalk& walk, std::uint32_t position) {
    return position != 0 && plausible(walk, position);
}

}  // namespace tessel
