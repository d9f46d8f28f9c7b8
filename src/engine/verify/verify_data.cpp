// Verification, data side: the deleted-record chain, then one walk of the
// records in the order they lie (version 4: the data segments front to
// back; versions 2 and 3: along the chain of data nodes), every live record
// read as a read by key reads it and the key string of every key built from
// its bytes (invariants (2), (3), (5) and (6) of verify.h).
#include <algorithm>
#include <cstring>

#include "engine/records/record_internal.h"
#include "engine/records/record_store.h"
#include "engine/storage/bio.h"
#include "engine/storage/errors.h"
#include "engine/tree/node.h"
#include "engine/verify/verify.h"

namespace tessel {

namespace {

bool fatal_error() { return ix_errno != IX_BROKEN; }

// Ends the scan window of the segment being walked, however the walk ends.
struct ScanWindow {
    ~ScanWindow() { bio_scan_window(-1); }
};

// Larger allocated sizes than this are no record's.
std::uint32_t largest_area(const FCB& f) { return static_cast<std::uint32_t>(std::max(f.max_record, 6)); }

bool has_sequence(const FCB& f) { return f.version == 2 || f.record_header_size >= 8; }

// Version 2 names a record that opens the linked node by the link area of
// the node before; the walk meets it at the linked node.
bool resolve_link_area(FCB& f, FileAddress& at) {
    if (f.version != 2 || at.offset < link_area(f, at.offset)) return true;
    if (at.offset != link_area(f, at.offset)) return false;
    const std::uint32_t next = read_node_link(f, at.offset, 83);
    if (next == 0) return false;
    at = FileAddress{node_data_begin(f, next), 0};
    return true;
}

class RecordWalk {
public:
    explicit RecordWalk(VerifyRun& run) : run_(run), f_(run.f), hsize_(record_header_bytes(run.f)) {
        std::size_t room = static_cast<std::size_t>(f_.max_record);
        key_end_.assign(static_cast<std::size_t>(f_.key_count), 0);
        for (int k = 0; k < f_.key_count; ++k) {
            const KeyEntry& e = f_.keys[static_cast<std::size_t>(k)];
            int end = 0;
            for (int s = 0; s < e.segment_count && s < kMaxKeySegments; ++s)
                end = std::max(end, e.seg_offset[static_cast<std::size_t>(s)] + e.seg_size[static_cast<std::size_t>(s)]);
            key_end_[static_cast<std::size_t>(k)] = end;
            room = std::max(room, static_cast<std::size_t>(end));
            duplicates_ = duplicates_ || e.duplicates != 0;
        }
        record_.assign(room + 1, 0);
    }

    bool run() {
        ScanWindow window;
        return f_.version >= 4 ? walk_segments() : walk_chain();
    }

private:
    // The records of the data segments, front to back.
    bool walk_segments() {
        const std::uint32_t segment_size = max_segment_size(f_);
        const FileAddress end = f_.hdr.data_end;
        FileAddress at = f_.hdr.first_record_pos;
        if (at.none()) return ends_at(at);
        if (at.offset < kSegmentHeaderSize) return stop(at, VC_HEADER);
        FileAddress records_end = at;
        int open_segment = -1;
        while (address_before(at, end)) {
            if (at.segment != open_segment) {
                const int d = seg_desc(f_, SEG_DATA, at.segment);
                if (d < 0) return stop(at, VC_HEADER);
                bio_scan_window(d);
                open_segment = at.segment;
            }
            std::uint8_t raw[kRecordHeaderV2];
            // The last segment is written up to the data end: a position
            // closer to it than a record header is where its records end
            // (the file grows when the next record is added).
            const std::uint64_t header_end = std::uint64_t{at.offset} + static_cast<std::uint64_t>(hsize_);
            const bool header_fits =
                header_end <= segment_size && (at.segment < end.segment || header_end <= end.offset);
            RecordHeader h;
            if (header_fits) {
                if (!read_address(f_, SEG_DATA, at, raw, static_cast<std::uint32_t>(hsize_))) {
                    if (fatal_error()) return false;
                    return stop(at, VC_HEADER);
                }
                h = decode_record_header(f_.version, f_.record_header_size, raw);
            }
            if (!header_fits || h.allocated == 0) {
                // The records of this segment end here; the next segment's
                // begin after its header block.
                if (at.segment >= end.segment) break;
                at = FileAddress{kSegmentHeaderSize, static_cast<std::uint16_t>(at.segment + 1)};
                continue;
            }
            const std::uint64_t next = std::uint64_t{at.offset} + static_cast<std::uint64_t>(hsize_) + h.allocated;
            if (h.allocated > largest_area(f_) || next > segment_size) return stop(at, VC_HEADER);
            if (!take(at, h)) return false;
            at.offset = static_cast<std::uint32_t>(next);
            records_end = at;
        }
        return ends_at(records_end);
    }

    // The records along the chain of data nodes, from the first record
    // position to the append position.
    bool walk_chain() {
        const FileAddress first = f_.hdr.first_record_pos;
        const FileAddress append = f_.hdr.append_pos;
        if (first.none()) return ends_at(first);
        bio_scan_window(f_.data_fd);
        pos_ = first.offset;
        if (!enter(FileAddress{node_start(f_, pos_), 0}, first)) return !fatal_;
        for (;;) {
            if (pos_ == append.offset && append.segment == 0) return ends_at(FileAddress{pos_, 0});
            if (pos_ >= link_area(f_, pos_) && !follow_link()) return !fatal_;
            // Past the append position within its node: the records do not
            // end where the header says.
            if (node_start(f_, pos_) == node_start(f_, append.offset) && pos_ > append.offset)
                return ends_at(FileAddress{pos_, 0});
            const FileAddress at{pos_, 0};
            std::uint8_t raw[kRecordHeaderV2];
            if (!advance(raw, static_cast<std::uint32_t>(hsize_))) return !fatal_;
            const RecordHeader h = decode_record_header(f_.version, f_.record_header_size, raw);
            if (h.allocated == 0 || h.allocated > largest_area(f_)) return stop(at, VC_HEADER);
            if (!advance(nullptr, h.allocated)) return !fatal_;
            if (!take(at, h)) return false;
        }
    }

    // Moves the chain position n bytes on, reading them into out (may be
    // null), across node links.
    bool advance(std::uint8_t* out, std::uint32_t n) {
        while (n > 0) {
            const std::uint32_t link = link_area(f_, pos_);
            if (pos_ >= link) {
                if (!follow_link()) return false;
                continue;
            }
            const std::uint32_t chunk = std::min(n, link - pos_);
            if (out != nullptr) {
                if (!read_address(f_, SEG_DATA, FileAddress{pos_, 0}, out, chunk)) {
                    if (fatal_error()) fatal_ = true;
                    else broken(FileAddress{pos_, 0}, VC_HEADER);
                    return false;
                }
                out += chunk;
            }
            pos_ += chunk;
            n -= chunk;
        }
        return true;
    }

    // Follows the link of the node holding the position.
    bool follow_link() {
        const std::uint32_t link = link_area(f_, pos_);
        const std::uint32_t next = read_node_link(f_, link, 84);
        if (next == 0) {
            if (fatal_error()) fatal_ = true;
            else broken(FileAddress{link, 0}, VC_LINK);
            return false;
        }
        if (!enter(FileAddress{next, 0}, FileAddress{link, 0})) return false;
        pos_ = node_data_begin(f_, next);
        return true;
    }

    // A node the chain of data nodes enters: claimed, no index or free
    // node, not met before, and in version 3 marked as a data node.
    bool enter(FileAddress node, FileAddress from) {
        if (!run_.nodes.inside(node)) return broken(from, VC_LINK);
        if (!run_.nodes.mark(node)) return broken(from, VC_NODE);
        if (f_.version == 3) {
            std::uint8_t type = 0;
            if (!read_address(f_, SEG_DATA, node, &type, 1)) {
                if (fatal_error()) fatal_ = true;
                else broken(from, VC_LINK);
                return false;
            }
            if (type != kNodeTypeData) return broken(node, VC_NODE);
        }
        return true;
    }

    // One record of the walk: a deleted one is counted and met on the
    // deleted chain; a live one is read and its pairs summed.
    bool take(FileAddress at, const RecordHeader& h) {
        if (!h.live) {
            ++run_.deleted;
            const auto it = std::lower_bound(run_.deleted_chain.begin(), run_.deleted_chain.end(), at, address_before);
            if (it != run_.deleted_chain.end() && *it == at)
                run_.chain_met[static_cast<std::size_t>(it - run_.deleted_chain.begin())] = true;
            return true;
        }
        ++run_.live;
        run_.stepped();
        if (h.stored > h.allocated) {
            run_.find(VF_RECORD_LENGTH, -1, SEG_DATA, at);
            faulty_ = true;
            return true;
        }
        const int length = read_record(f_, record_.data(), at, nullptr, nullptr, 0);
        if (length <= 0) {
            if (fatal_error()) return false;
            run_.find(VF_RECORD_UNREADABLE, -1, SEG_DATA, at, 0, 0, ix_broken_code);
            faulty_ = true;
            return true;
        }
        // Key bytes past the end of a shorter record count as zero, as the
        // load command writes them.
        std::memset(record_.data() + length, 0, record_.size() - static_cast<std::size_t>(length));
        const std::uint32_t sequence = has_sequence(f_) ? h.sequence : 0;
        // The record itself reads: its pairs still count.
        if (duplicates_ && has_sequence(f_) && sequence >= f_.hdr.dup_sequence)
            run_.find(VF_SEQUENCE, -1, SEG_DATA, at, f_.hdr.dup_sequence, sequence);
        KeyString key{};
        for (int k = 0; k < f_.key_count; ++k) {
            if (!run_.wants(k)) continue;
            const std::size_t i = static_cast<std::size_t>(k);
            const std::uint32_t uniq = f_.keys[i].duplicates ? sequence : 0;
            build_key(f_, k, record_.data(), key.data());
            run_.data[i].add(at, key.data(), uniq);
            if (run_.reaches_past[i]) {
                run_.data_weak[i].add(at, nullptr, uniq);
                if (length < key_end_[i]) run_.short_record[i] = true;
            }
        }
        return true;
    }

    // The walk ended where the records end: that must be the append
    // position.
    bool ends_at(FileAddress records_end) {
        if (!(records_end == f_.hdr.append_pos)) {
            run_.find(VF_APPEND, -1, SEG_DATA, records_end);
            return true;
        }
        run_.data_whole = !faulty_;
        return true;
    }

    // The walk cannot go on at `at`: recorded; false, to end the step that
    // met it, and stop() true, to end the walk as a finding.
    bool broken(FileAddress at, int code) {
        run_.find(VF_DATA_BROKEN, -1, SEG_DATA, at, 0, 0, code);
        return false;
    }
    bool stop(FileAddress at, int code) {
        broken(at, code);
        return true;
    }

    VerifyRun& run_;
    FCB& f_;
    int hsize_;
    std::vector<int> key_end_;
    std::vector<std::uint8_t> record_;
    bool duplicates_ = false;
    bool faulty_ = false;
    bool fatal_ = false;
    std::uint32_t pos_ = 0;   // versions 2 and 3: the position on the chain
};

}  // namespace

bool walk_deleted_chain(VerifyRun& run) {
    FCB& f = run.f;
    const int hsize = record_header_bytes(f);
    const int want = f.version == 2 ? hsize : hsize + (f.version >= 4 ? 6 : 4);
    // A chain that comes back to itself is caught within twice its length
    // (the marker moves on at every power of two); one that does not holds
    // each record once, so the list of its members is bounded by the data.
    FileAddress marker = f.hdr.deleted_head;
    std::uint64_t power = 1, since = 0;
    for (FileAddress at = f.hdr.deleted_head; !at.none();) {
        FileAddress start = at;
        if (!record_address_ok(f, at) || !resolve_link_area(f, start)) {
            if (fatal_error()) return false;
            run.find(VF_DELETED_CHAIN, -1, SEG_DATA, at, 0, 0, VC_OUTSIDE);
            break;
        }
        std::uint8_t raw[kRecordHeaderV2 + 6];
        RecordCursor cursor{start};
        if (!read_record_bytes(f, raw, want, cursor)) {
            if (fatal_error()) return false;
            run.find(VF_DELETED_CHAIN, -1, SEG_DATA, at, 0, 0, VC_OUTSIDE);
            break;
        }
        const RecordHeader h = decode_record_header(f.version, f.record_header_size, raw);
        if (h.live) {
            run.find(VF_DELETED_CHAIN, -1, SEG_DATA, at, 0, 0, VC_NOT_DELETED);
            break;
        }
        run.deleted_chain.push_back(start);
        if (f.version == 2) at = FileAddress{h.sequence, 0};
        else if (f.version == 3) at = FileAddress{get_be32(raw + hsize), 0};
        else at = get_address(raw + hsize);
        if (at == marker) {
            run.find(VF_DELETED_CHAIN, -1, SEG_DATA, at, 0, 0, VC_LOOP);
            break;
        }
        if (++since == power) {
            marker = at;
            power *= 2;
            since = 0;
        }
    }
    std::sort(run.deleted_chain.begin(), run.deleted_chain.end(), address_before);
    run.chain_met.assign(run.deleted_chain.size(), false);
    return true;
}

bool walk_records(VerifyRun& run) { return RecordWalk(run).run(); }

}  // namespace tessel
