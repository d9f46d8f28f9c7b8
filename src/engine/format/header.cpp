// Encoding and decoding of the header, key descriptors and segment header
// blocks. The layouts are drawn in header.h.
#include "engine/format/header.h"

#include <algorithm>
#include <cstring>

#include "support/byte_order.h"

namespace tessel {

// Tells the byte orders apart by where the version number's low byte lies: 2 then 0 is the
// little-endian version 2, 0 then 3 or 4 the big-endian later ones. With a leading 0 the second
// byte is returned whatever it is, so callers must still check the range.
int recognise_version(const std::uint8_t* block0) {
    if (block0[4] == 2 && block0[5] == 0) return 2;
    if (block0[4] == 0) return block0[5];
    return 0;
}

// The version has to be known first because it decides both the position and the byte order of the
// magic. Version 3 keeps it where version 4 does, which is why the v4 offset serves both.
std::uint32_t header_magic(int version, const std::uint8_t* block0) {
    return version == 2 ? get_le32(block0 + v2::kMagic) : get_be32(block0 + v4::kMagic);
}

// Returns the version of a plausible header, or 0. The range check must precede the reads below
// it, which pick their layout by version.
int check_header_block(const std::uint8_t* block0) {
    int version = recognise_version(block0);
    if (version < 2 || version > 4) return 0;
    std::uint32_t magic = header_magic(version, block0);
    if (magic != kMagicOld && magic != kMagicV4) return 0;
    // The newer magic is valid for version 4 alone, while the old one is accepted with all three
    // versions.
    if (magic == kMagicV4 && version < 4) return 0;
    // Version 2 stores this as a 32-bit number and the later versions as a single byte.
    std::uint32_t bpn = version == 2 ? get_le32(block0 + v2::kBlocksPerNode)
                                     : block0[v4::kBlocksPerNode];
    if (bpn != 1 && bpn != 2) return 0;
    return version;
}

// The result must agree with descriptor_offset: build_header_area sizes its buffer with this count
// and then writes descriptors at those offsets.
int header_blocks(int version, int keys, bool has_collating) {
    if (version == 2) return 1;
    int h = 1;
    if (version == 3 && keys > v3::kKeysInBlock0) h = 1 + (keys + 4) / 16;
    // Descriptors that do not fit block 0 go on in further blocks, and the division rounds up to
    // whole ones. Under the version 4 formula 13 keys need 2 blocks and 14 need 3.
    if (version == 4 && keys > v4::kKeysInBlock0) h = 1 + (keys + 2) / 8;
    // The collating table takes a whole block of its own, after the descriptors.
    return h + (has_collating ? 1 : 0);
}

// Turns a preallocation in nodes into blocks, at least enough for the header. With a header of 3
// blocks, 2 blocks per node and a preallocation of 1, the 2 blocks asked for are too few and the
// result is 4.
std::uint32_t preallocated_blocks(int version, int keys, bool has_collating, int blocks_per_node,
                                  int preallocation, std::uint32_t segment_size) {
    const std::uint32_t bpn = static_cast<std::uint32_t>(blocks_per_node < 1 ? 1 : blocks_per_node);
    const std::uint32_t h = static_cast<std::uint32_t>(header_blocks(version, keys, has_collating));
    std::uint32_t p = static_cast<std::uint32_t>(preallocation < 0 ? 0 : preallocation) * bpn;
    // The header is rounded up to whole nodes because the data area starts on a node boundary.
    if (p < h) p = (h + bpn - 1) / bpn * bpn;
    // The product is taken in 64 bits since it could wrap in 32 and slip under the limit. This cap
    // comes last, so it also overrides the minimum set above.
    if (version == 4 && static_cast<std::uint64_t>(p) * kBlockSize > segment_size) p = segment_size / kBlockSize;
    return p;
}

// Byte offset of the descriptor of key k, counted from 0, within the header area. Version 2 does
// not use it, as build_v2 keeps its keys in parallel arrays.
std::uint32_t descriptor_offset(int version, int k) {
    // Version 3 descriptors follow one another without regard to block boundaries.
    if (version == 3) return v3::kFirstDescriptor + v3::kDescriptorSize * static_cast<std::uint32_t>(k);
    if (k < v4::kKeysInBlock0) return v4::kFirstDescriptor + v4::kDescriptorSize * k;
    // Version 4 fills block 0 first and then starts at byte 0 of each further block. The first key
    // past block 0 has rest 0 and lands at the start of block 1.
    int rest = k - v4::kKeysInBlock0;
    return kBlockSize * (1 + rest / v4::kKeysPerBlock) + v4::kDescriptorSize * (rest % v4::kKeysPerBlock);
}

// Writes one descriptor for version 3 or 4; the whole slot is cleared first, so unused segment
// places hold zeros and no leftovers. decode_descriptor must mirror each field.
void encode_descriptor(int version, const KeyEntry& key, std::uint8_t* out) {
    if (version == 4) {
        std::memset(out, 0, v4::kDescriptorSize);
        put_address(out + v4::kdRoot, key.root);
        out[v4::kdHeight] = key.height;
        out[v4::kdSegments] = key.segment_count;
        out[v4::kdDuplicates] = key.duplicates;
        out[v4::kdLength] = key.length;
        // The second limit keeps the writes inside the descriptor even if the count is too large;
        // the count itself is stored unchanged.
        for (int i = 0; i < key.segment_count && i < v4::kMaxSegments; ++i) {
            out[v4::kdSegSize + v4::kdSegStride * i] = key.seg_size[i];
            put_be16(out + v4::kdSegOffset + v4::kdSegStride * i, key.seg_offset[i]);
        }
        return;
    }
    std::memset(out, 0, v3::kDescriptorSize);
    // Version 3 has no segment files, so only the offset of the root is stored.
    put_be32(out + v3::kdRoot, key.root.offset);
    out[v3::kdHeight] = key.height;
    out[v3::kdSegments] = key.segment_count;
    out[v3::kdDuplicates] = key.duplicates;
    out[v3::kdLength] = key.length;
    for (int i = 0; i < key.segment_count && i < v3::kMaxSegments; ++i) {
        out[v3::kdSegSize + v3::kdSegStride * i] = key.seg_size[i];
        put_be16(out + v3::kdSegOffset + v3::kdSegStride * i, key.seg_offset[i]);
    }
}

// The inverse of encode_descriptor. The segment count is handed back as read, even if it is beyond
// the limit, so code that loops over it needs its own check.
KeyEntry decode_descriptor(int version, const std::uint8_t* in) {
    KeyEntry key;
    if (version == 4) {
        key.root = get_address(in + v4::kdRoot);
        key.height = in[v4::kdHeight];
        key.segment_count = in[v4::kdSegments];
        key.duplicates = in[v4::kdDuplicates];
        key.length = in[v4::kdLength];
        // The count comes from the file and can be as high as 255; without the limit a bad one
        // would run past the descriptor and the entry's arrays.
        int n = std::min<int>(key.segment_count, v4::kMaxSegments);
        for (int i = 0; i < n; ++i) {
            key.seg_size[i] = in[v4::kdSegSize + v4::kdSegStride * i];
            key.seg_offset[i] = get_be16(in + v4::kdSegOffset + v4::kdSegStride * i);
        }
        return key;
    }
    // The address gets segment 0, as the file has no other.
    key.root = FileAddress{get_be32(in + v3::kdRoot), 0};
    key.height = in[v3::kdHeight];
    key.segment_count = in[v3::kdSegments];
    key.duplicates = in[v3::kdDuplicates];
    key.length = in[v3::kdLength];
    int n = std::min<int>(key.segment_count, v3::kMaxSegments);
    for (int i = 0; i < n; ++i) {
        key.seg_size[i] = in[v3::kdSegSize + v3::kdSegStride * i];
        key.seg_offset[i] = get_be16(in + v3::kdSegOffset + v3::kdSegStride * i);
    }
    return key;
}

// Versions other than 2 and 3 get the version 4 size.
int changing_size(int version) {
    if (version == 2) return v2::kChangingSize;
    if (version == 3) return v3::kChangingSize;
    return v4::kChangingSize;
}

namespace {

// Turns a plain 32-bit offset of versions 2 and 3 into the address form used in memory, with
// segment 0.
FileAddress offset_only(std::uint32_t offset) { return FileAddress{offset, 0}; }

}  // namespace

// p is the start of the header block, since the offsets count from there. This and encode_changing
// must list the same fields for each version: a field missing from one of them would be lost when
// the header is read and written back.
void decode_changing(int version, const std::uint8_t* p, HeaderFields& h) {
    // Resetting first gives fields that a version does not store their default values instead of
    // those of an earlier decode.
    h = HeaderFields{};
    if (version == 4) {
        h.data_end = get_address(p + v4::kDataEnd);
        h.data_next_free = get_address(p + v4::kDataNextFree);
        h.append_pos = get_address(p + v4::kAppend);
        h.first_record_pos = get_address(p + v4::kFirstRecord);
        h.deleted_head = get_address(p + v4::kDeletedHead);
        h.key_table_changes = get_be32(p + v4::kKeyChanges);
        h.free_node_head = get_address(p + v4::kFreeNodeHead);
        h.record_count = get_be32(p + v4::kRecordCount);
        h.deleted_count = get_be32(p + v4::kDeletedCount);
        h.dup_sequence = get_be32(p + v4::kDupSequence);
        h.update_counter = get_be32(p + v4::kUpdateCounter);
        h.index_bytes = get_be32(p + v4::kIndexBytes);
        h.reuse_attempts = p[v4::kReuse];
        h.user_count = get_be16(p + v4::kUserCount);
        h.index_nodes = get_be16(p + v4::kIndexNodes);
        h.free_index_nodes = get_be16(p + v4::kFreeNodes);
        h.broken_code = get_be16(p + v4::kBroken);
        h.update_in_progress = p[v4::kUpdateFlag];
        // Apart from this address, the segment numbers and the end positions below, version 3
        // stores the same fields.
        h.index_next_free = get_address(p + v4::kIndexNextFree);
        h.high_data_segment = get_be16(p + v4::kHighDataSeg);
        h.high_index_segment = get_be16(p + v4::kHighIndexSeg);
        h.data_seg0_end = get_be32(p + v4::kDataSeg0End);
        h.index_end = get_address(p + v4::kIndexEnd);
        return;
    }
    // Version 3 has the fields in big-endian order like version 4, but its addresses are bare
    // offsets.
    if (version == 3) {
        h.data_end = offset_only(get_be32(p + v3::kDataEnd));
        h.data_next_free = offset_only(get_be32(p + v3::kNextFree));
        h.append_pos = offset_only(get_be32(p + v3::kAppend));
        h.first_record_pos = offset_only(get_be32(p + v3::kFirstRecord));
        h.deleted_head = offset_only(get_be32(p + v3::kDeletedHead));
        h.key_table_changes = get_be32(p + v3::kKeyChanges);
        h.free_node_head = offset_only(get_be32(p + v3::kFreeNodeHead));
        h.record_count = get_be32(p + v3::kRecordCount);
        h.deleted_count = get_be32(p + v3::kDeletedCount);
        h.dup_sequence = get_be32(p + v3::kDupSequence);
        h.update_counter = get_be32(p + v3::kUpdateCounter);
        h.index_bytes = get_be32(p + v3::kIndexBytes);
        h.reuse_attempts = p[v3::kReuse];
        h.user_count = get_be16(p + v3::kUserCount);
        h.index_nodes = get_be16(p + v3::kIndexNodes);
        h.free_index_nodes = get_be16(p + v3::kFreeNodes);
        h.broken_code = get_be16(p + v3::kBroken);
        h.update_in_progress = p[v3::kUpdateFlag];
        return;
    }
    // Version 2 is little-endian throughout. It stores no key table changes, broken code or update
    // flag, so these keep their defaults.
    h.data_end = offset_only(get_le32(p + v2::kDataEnd));
    h.data_next_free = offset_only(get_le32(p + v2::kNextFree));
    h.append_pos = offset_only(get_le32(p + v2::kAppend));
    h.first_record_pos = offset_only(get_le32(p + v2::kFirstRecord));
    h.deleted_head = offset_only(get_le32(p + v2::kDeletedHead));
    // Root and height belong to these fields in version 2, once for the file; later versions keep
    // a pair in each key descriptor.
    h.v2_root = get_le32(p + v2::kRoot);
    h.free_node_head = offset_only(get_le32(p + v2::kFreeNodeHead));
    h.record_count = get_le32(p + v2::kRecordCount);
    h.deleted_count = get_le32(p + v2::kDeletedCount);
    h.dup_sequence = get_le32(p + v2::kDupSequence);
    h.update_counter = get_le32(p + v2::kUpdateCounter);
    // The file has 16 bits for this and the field in memory 8, so only the low byte is kept.
    h.reuse_attempts = static_cast<std::uint8_t>(get_le16(p + v2::kReuse));
    h.user_count = get_le16(p + v2::kUserCount);
    h.v2_height = get_le16(p + v2::kHeight);
    h.index_nodes = get_le16(p + v2::kIndexNodes);
    h.free_index_nodes = get_le16(p + v2::kFreeNodes);
    h.index_bytes = get_le32(p + v2::kIndexBytes);
}

// Touches nothing but the listed fields, so the rest of the block at p keeps its contents.
// build_header_area relies on this to fill one block in several steps.
void encode_changing(int version, const HeaderFields& h, std::uint8_t* p) {
    if (version == 4) {
        put_address(p + v4::kDataEnd, h.data_end);
        put_address(p + v4::kDataNextFree, h.data_next_free);
        put_address(p + v4::kAppend, h.append_pos);
        put_address(p + v4::kFirstRecord, h.first_record_pos);
        put_address(p + v4::kDeletedHead, h.deleted_head);
        put_be32(p + v4::kKeyChanges, h.key_table_changes);
        put_address(p + v4::kFreeNodeHead, h.free_node_head);
        put_be32(p + v4::kRecordCount, h.record_count);
        put_be32(p + v4::kDeletedCount, h.deleted_count);
        put_be32(p + v4::kDupSequence, h.dup_sequence);
        put_be32(p + v4::kUpdateCounter, h.update_counter);
        put_be32(p + v4::kIndexBytes, h.index_bytes);
        p[v4::kReuse] = h.reuse_attempts;
        put_be16(p + v4::kUserCount, h.user_count);
        put_be16(p + v4::kIndexNodes, h.index_nodes);
        put_be16(p + v4::kFreeNodes, h.free_index_nodes);
        put_be16(p + v4::kBroken, h.broken_code);
        p[v4::kUpdateFlag] = h.update_in_progress;
        put_address(p + v4::kIndexNextFree, h.index_next_free);
        put_be16(p + v4::kHighDataSeg, h.high_data_segment);
        put_be16(p + v4::kHighIndexSeg, h.high_index_segment);
        put_be32(p + v4::kDataSeg0End, h.data_seg0_end);
        put_address(p + v4::kIndexEnd, h.index_end);
        return;
    }
    if (version == 3) {
        // Only the offset part of an address goes into the file; a segment number other than 0
        // would be lost.
        put_be32(p + v3::kDataEnd, h.data_end.offset);
        put_be32(p + v3::kNextFree, h.data_next_free.offset);
        put_be32(p + v3::kAppend, h.append_pos.offset);
        put_be32(p + v3::kFirstRecord, h.first_record_pos.offset);
        put_be32(p + v3::kDeletedHead, h.deleted_head.offset);
        put_be32(p + v3::kKeyChanges, h.key_table_changes);
        put_be32(p + v3::kFreeNodeHead, h.free_node_head.offset);
        put_be32(p + v3::kRecordCount, h.record_count);
        put_be32(p + v3::kDeletedCount, h.deleted_count);
        put_be32(p + v3::kDupSequence, h.dup_sequence);
        put_be32(p + v3::kUpdateCounter, h.update_counter);
        put_be32(p + v3::kIndexBytes, h.index_bytes);
        p[v3::kReuse] = h.reuse_attempts;
        put_be16(p + v3::kUserCount, h.user_count);
        put_be16(p + v3::kIndexNodes, h.index_nodes);
        put_be16(p + v3::kFreeNodes, h.free_index_nodes);
        put_be16(p + v3::kBroken, h.broken_code);
        p[v3::kUpdateFlag] = h.update_in_progress;
        return;
    }
    put_le32(p + v2::kDataEnd, h.data_end.offset);
    put_le32(p + v2::kNextFree, h.data_next_free.offset);
    put_le32(p + v2::kAppend, h.append_pos.offset);
    put_le32(p + v2::kFirstRecord, h.first_record_pos.offset);
    put_le32(p + v2::kDeletedHead, h.deleted_head.offset);
    put_le32(p + v2::kRoot, h.v2_root);
    put_le32(p + v2::kFreeNodeHead, h.free_node_head.offset);
    put_le32(p + v2::kRecordCount, h.record_count);
    put_le32(p + v2::kDeletedCount, h.deleted_count);
    put_le32(p + v2::kDupSequence, h.dup_sequence);
    put_le32(p + v2::kUpdateCounter, h.update_counter);
    // Widened to the 16-bit field that decode_changing reads in version 2.
    put_le16(p + v2::kReuse, h.reuse_attempts);
    put_le16(p + v2::kUserCount, h.user_count);
    put_le16(p + v2::kHeight, h.v2_height);
    put_le16(p + v2::kIndexNodes, h.index_nodes);
    put_le16(p + v2::kFreeNodes, h.free_index_nodes);
    put_le32(p + v2::kIndexBytes, h.index_bytes);
}

namespace {

// A comment that fills its field has no terminating zero, so the scan is bounded by the field
// length as well.
std::string comment_at(const std::uint8_t* p) {
    std::size_t n = 0;
    while (n < kCommentLength && p[n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(p), n);
}

}  // namespace

// Fills the parts of the description that come from block 0. For version 2 that includes the
// complete keys; for versions 3 and 4 the key list only gets its length, and the entries still
// have to be read with decode_descriptor.
void decode_static(int version, const std::uint8_t* b, FileDescription& d) {
    d.version = version;
    if (version == 2) {
        d.blocks_per_node = static_cast<int>(get_le32(b + v2::kBlocksPerNode));
        // Version 2 stores neither value, so fixed ones stand in.
        d.preallocation = 0;
        d.extension = 1;
        std::uint32_t flags = get_le32(b + v2::kFlags);
        d.max_record = get_le16(b + v2::kMaxRecord);
        // The stored minimum counts only with the variable-length flag. build_v2 sets that flag
        // exactly when the minimum is below the maximum, so the sizes survive a round trip.
        d.min_record = (flags & v2::kFlagVariable) ? get_le16(b + v2::kMinRecord) : d.max_record;
        // One bit is all version 2 has, so a file created with compression 50 reads back as 1.
        d.compression = (flags & v2::kFlagCompressed) ? 1 : 0;
        d.scrambled = (flags & v2::kFlagScrambled) ? 1 : 0;
        d.record_header_size = 9;
        d.segment_size = 0;
        d.comment = comment_at(b + v2::kComment);
        d.has_collating = false;
        int keys = b[v2::kKeys];
        d.keys.clear();
        d.max_key_length = 0;
        d.duplicate_keys = 0;
        // The key count is a byte from the file, so the loop is also limited to the entries the
        // arrays can hold.
        for (int k = 0; k < keys && k < v2::kMaxKeys; ++k) {
            KeyEntry key;
            key.segment_count = 1;
            std::uint16_t size = get_le16(b + v2::kKeySize + 2 * k);
            // A size beyond a byte cannot be a key; 0 marks it for the open's check.
            key.seg_size[0] = static_cast<std::uint8_t>(size > 255 ? 0 : size);
            key.seg_offset[0] = get_le16(b + v2::kKeyOffset + 2 * k);
            key.duplicates = b[v2::kKeyDuplicates + k];
            key.length = key.seg_size[0];
            // Derived from the keys, as is the count of keys with duplicates; later versions store
            // both in the header.
            d.max_key_length = std::max<int>(d.max_key_length, key.length);
            if (key.duplicates) ++d.duplicate_keys;
            d.keys.push_back(key);
        }
        return;
    }
    const bool is4 = version == 4;
    // These three fields lie at the same place in versions 3 and 4, so the v4 offsets serve both.
    // From the record sizes on the layouts differ.
    d.blocks_per_node = b[v4::kBlocksPerNode];
    d.preallocation = get_be16(b + v4::kPrealloc);
    d.extension = get_be16(b + v4::kExtension);
    d.max_record = get_be16(b + (is4 ? v4::kMaxRecord : v3::kMaxRecord));
    d.min_record = get_be16(b + (is4 ? v4::kMinRecord : v3::kMinRecord));
    d.compression = b[is4 ? v4::kCompression : v3::kCompression];
    d.scrambled = b[is4 ? v4::kScrambling : v3::kScrambling];
    d.max_key_length = b[is4 ? v4::kMaxKeyLength : v3::kMaxKeyLength];
    d.record_header_size = b[is4 ? v4::kRecordHeader : v3::kRecordHeader];
    d.duplicate_keys = b[is4 ? v4::kDupKeys : v3::kDupKeys];
    // A segment size of 0 marks a format without segment files.
    d.segment_size = is4 ? get_be32(b + v4::kSegmentSize) : 0;
    d.comment = comment_at(b + (is4 ? v4::kComment : v3::kComment));
    // The field is the byte offset of the collating table. The table always comes after block 0,
    // which leaves 0 free to mean that there is none.
    d.has_collating = get_be32(b + (is4 ? v4::kCollating : v3::kCollating)) != 0;
    // Blank entries, one for each key the header counts; earlier contents of the list are dropped.
    d.keys.assign(b[is4 ? v4::kKeys : v3::kKeys], KeyEntry{});
}

// Builds the complete block in memory and writes nothing to disk; block must have room for
// kBlockSize bytes.
void encode_segment_header(std::uint8_t* block, int kind, int version, int number,
                           std::uint32_t end, std::uint32_t stamp) {
    std::memset(block, 0, kBlockSize);
    // A kind other than SEG_INDEX gets the data magic.
    put_be32(block + seghdr::kMagic, kind == SEG_INDEX ? kMagicIndexSeg : kMagicDataSeg);
    put_be16(block + seghdr::kVersion, static_cast<std::uint16_t>(version));
    put_be16(block + seghdr::kNumber, static_cast<std::uint16_t>(number));
    put_be32(block + seghdr::kEnd, end);
    put_be32(block + seghdr::kStamp, stamp);
}

namespace {

// Cuts a long comment to the field and adds no terminator or padding. The target must already be
// zeroed, or comment_at would read on into old bytes after a short comment.
void copy_comment(const std::string& comment, std::uint8_t* out) {
    std::size_t n = std::min<std::size_t>(comment.size(), kCommentLength);
    std::memcpy(out, comment.data(), n);
}

// The header is one block even when a node has two; the data then starts at the second node
// boundary, leaving a block between them that is not part of the returned area.
std::vector<std::uint8_t> build_v2(const FileDescription& d, std::uint32_t p_blocks) {
    std::vector<std::uint8_t> area(kBlockSize, 0);
    std::uint8_t* p = area.data();
    const std::uint32_t data_start =
        static_cast<std::uint32_t>(d.blocks_per_node) * kBlockSize;  // H = 1, rounded to a node
    put_le32(p + v2::kMagic, kMagicOld);
    put_le32(p + v2::kVersion, 2);
    // The data end is the end of the preallocated space, while the next free position set below is
    // the start of the data area.
    put_le32(p + v2::kDataEnd, p_blocks * kBlockSize);
    put_le32(p + v2::kBlocksPerNode, static_cast<std::uint32_t>(d.blocks_per_node));
    put_le32(p + v2::kNextFree, data_start);
    put_le16(p + v2::kOne, 1);
    put_le16(p + v2::kKeysCopy, static_cast<std::uint16_t>(d.keys.size()));
    p[v2::kDescMark] = 2;
    // Ten bytes are the nine characters and the terminating zero.
    std::memcpy(p + v2::kCollatingName, "<DEFAULT>", 10);
    put_le16(p + v2::kMaxRecord, static_cast<std::uint16_t>(d.max_record));
    put_le16(p + v2::kMinRecord, static_cast<std::uint16_t>(d.min_record));
    // Only the first segment of a key is stored; parse_make_params refuses version 2 keys with
    // more than one.
    for (std::size_t k = 0; k < d.keys.size() && k < v2::kMaxKeys; ++k) {
        put_le16(p + v2::kKeySize + 2 * k, d.keys[k].seg_size[0]);
        put_le16(p + v2::kKeyOffset + 2 * k, d.keys[k].seg_offset[0]);
        p[v2::kKeyDuplicates + k] = d.keys[k].duplicates;
    }
    p[v2::kKeys] = static_cast<std::uint8_t>(d.keys.size());
    std::uint32_t flags = 0;
    // The compression level shrinks to a single bit here.
    if (d.compression) flags |= v2::kFlagCompressed;
    if (d.min_record < d.max_record) flags |= v2::kFlagVariable;
    if (d.scrambled) flags |= v2::kFlagScrambled;
    put_le32(p + v2::kFlags, flags);
    copy_comment(d.comment, p + v2::kComment);
    return area;
}

}  // namespace

// Returns the header blocks of a new, empty file, with p_blocks as the preallocated length of the
// data file in blocks. d must be complete, as its values are narrowed to their fields without a
// check.
std::vector<std::uint8_t> build_header_area(const FileDescription& d, std::uint32_t p_blocks) {
    if (d.version == 2) return build_v2(d, p_blocks);
    const bool is4 = d.version == 4;
    const int keys = static_cast<int>(d.keys.size());
    const int h = header_blocks(d.version, keys, d.has_collating);
    const int bpn = d.blocks_per_node;
    // The first record position is rounded up to a node: a header of 3 blocks with 2 blocks per
    // node puts the data at block 4, one block beyond the returned area.
    const std::uint32_t data_start =
        static_cast<std::uint32_t>((h + bpn - 1) / bpn * bpn) * kBlockSize;
    std::vector<std::uint8_t> area(static_cast<std::size_t>(h) * kBlockSize, 0);
    std::uint8_t* p = area.data();

    // Version 3 is written through the v4 offsets for the fields in front, matching header_magic
    // and decode_static.
    put_be32(p + v4::kMagic, is4 ? kMagicV4 : kMagicOld);
    put_be16(p + v4::kVersion, static_cast<std::uint16_t>(d.version));
    p[v4::kBlocksPerNode] = static_cast<std::uint8_t>(bpn);
    put_be16(p + v4::kPrealloc, static_cast<std::uint16_t>(d.preallocation));
    put_be16(p + v4::kExtension, static_cast<std::uint16_t>(d.extension));
    // The table takes the last header block, the one header_blocks added for it.
    const std::uint32_t collating_offset =
        d.has_collating ? static_cast<std::uint32_t>(h - 1) * kBlockSize : 0;

    // A new file has no records, nodes or deleted entries, so what is not set here goes out with
    // its default value.
    HeaderFields f;
    f.data_end = FileAddress{p_blocks * kBlockSize, 0};
    f.data_next_free = FileAddress{data_start, 0};
    if (is4) {
        // The index of a new version 4 file is empty: its next free position and its end both lie
        // one block in.
        f.index_next_free = FileAddress{kBlockSize, 0};
        f.index_end = FileAddress{kBlockSize, 0};
        // Segment 0 is the only data segment so far, so its end equals the data end.
        f.data_seg0_end = p_blocks * kBlockSize;
    }
    encode_changing(d.version, f, p);

    // Versions 3 and 4 store the same values here at different offsets, except for the segment
    // size, which version 4 alone has. A field added to one branch needs its counterpart in
    // decode_static.
    if (is4) {
        put_be32(p + v4::kCollating, collating_offset);
        p[v4::kRecordHeader] = static_cast<std::uint8_t>(d.record_header_size);
        p[v4::kDupKeys] = static_cast<std::uint8_t>(d.duplicate_keys);
        put_be32(p + v4::kSegmentSize, d.segment_size);
        put_be16(p + v4::kMaxRecord, static_cast<std::uint16_t>(d.max_record));
        put_be16(p + v4::kMinRecord, static_cast<std::uint16_t>(d.min_record));
        p[v4::kKeys] = static_cast<std::uint8_t>(keys);
        p[v4::kCompression] = static_cast<std::uint8_t>(d.compression);
        p[v4::kScrambling] = static_cast<std::uint8_t>(d.scrambled);
        p[v4::kMaxKeyLength] = static_cast<std::uint8_t>(d.max_key_length);
        copy_comment(d.comment, p + v4::kComment);
    } else {
        put_be32(p + v3::kCollating, collating_offset);
        p[v3::kRecordHeader] = static_cast<std::uint8_t>(d.record_header_size);
        p[v3::kDupKeys] = static_cast<std::uint8_t>(d.duplicate_keys);
        put_be16(p + v3::kMaxRecord, static_cast<std::uint16_t>(d.max_record));
        put_be16(p + v3::kMinRecord, static_cast<std::uint16_t>(d.min_record));
        p[v3::kKeys] = static_cast<std::uint8_t>(keys);
        p[v3::kCompression] = static_cast<std::uint8_t>(d.compression);
        p[v3::kScrambling] = static_cast<std::uint8_t>(d.scrambled);
        p[v3::kMaxKeyLength] = static_cast<std::uint8_t>(d.max_key_length);
        copy_comment(d.comment, p + v3::kComment);
    }
    // The writes stay inside the area because header_blocks counted the blocks for this number of
    // keys.
    for (int k = 0; k < keys; ++k)
        encode_descriptor(d.version, d.keys[k], p + descriptor_offset(d.version, k));
    if (d.has_collating) {
        std::uint8_t* block = p + collating_offset;
        // Version 3 marks the block in its first byte; in version 4 that byte stays 0.
        if (!is4) block[0] = v3::kCollatingMark;
        std::memcpy(block + kCollatingTable, d.collating.data(), d.collating.size());
    }
    return area;
}

}  // namespace tessel
