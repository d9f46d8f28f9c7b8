/*
 * Stands in for index storage by routing the engine's device calls to byte vectors owned by one
 * MemoryIndex. The callbacks get no pointer to it, so they reach it through a file-wide pointer
 * that install sets and uninstall clears; they must not run outside that span. Claiming a node
 * reserves zeroed space, which reads and writes then address by segment and offset. make_fcb
 * supplies the matching open-file record without touching the device.
 */
#include "engine/tree/memory_index.h"

#include <cstring>

#include "engine/storage/errors.h"

namespace testing_support {

namespace {

MemoryIndex* current = nullptr;

std::vector<std::uint8_t>& segment(int s) { return current->segments[s]; }

int mem_read(tessel::FCB&, tessel::FileAddress at, std::uint8_t* buffer, int count) {
    // A refused read is not counted, so once the limit is reached every later read fails too: with
    // a limit of 2, two reads go through and the third onwards fail.
    if (current->fail_reads_after >= 0 && current->reads >= current->fail_reads_after) {
        return tessel::ix_fail(tessel::IX_IO);
    }
    ++current->reads;
    // Looking up an unknown segment creates it empty, so a read there fails the bounds check
    // below.
    auto& bytes = segment(at.segment);
    if (at.offset + static_cast<std::size_t>(count) > bytes.size()) return tessel::ix_broken(9);
    std::memcpy(buffer, bytes.data() + at.offset, static_cast<std::size_t>(count));
    return 1;
}

int mem_write(tessel::FCB&, tessel::FileAddress at, const std::uint8_t* buffer, int count) {
    auto& bytes = segment(at.segment);
    if (at.offset + static_cast<std::size_t>(count) > bytes.size()) {
        bytes.resize(at.offset + static_cast<std::size_t>(count), 0);
    }
    std::memcpy(bytes.data() + at.offset, buffer, static_cast<std::size_t>(count));
    return 1;
}

tessel::FileAddress mem_claim(tessel::FCB& fcb) {
    tessel::FileAddress at = current->next_free;
    // A node never straddles segments, though it may end exactly at the limit. With 512-byte nodes
    // and a segment size of 1536, nodes land at 512 and 1024, and the third at 512 in the next
    // segment.
    if (current->segment_size != 0 &&
        at.offset + static_cast<std::uint32_t>(fcb.node_size) > current->segment_size) {
        at = tessel::FileAddress{512, static_cast<std::uint16_t>(at.segment + 1)};
    }
    auto& bytes = segment(at.segment);
    if (bytes.size() < at.offset + static_cast<std::size_t>(fcb.node_size)) {
        bytes.resize(at.offset + static_cast<std::size_t>(fcb.node_size), 0);
    }
    current->next_free = tessel::FileAddress{at.offset + static_cast<std::uint32_t>(fcb.node_size),
                                             at.segment};
    return at;
}

int mem_header(tessel::FCB&, std::uint32_t offset, const std::uint8_t* buffer, int count) {
    auto& h = current->header_area;
    if (offset + static_cast<std::size_t>(count) > h.size()) h.resize(offset + count, 0);
    std::memcpy(h.data() + offset, buffer, static_cast<std::size_t>(count));
    return 1;
}

const tessel::IndexDevice kMemoryDevice{mem_read, mem_write, mem_claim, mem_header};

}  // namespace

// Keeps a bare pointer, so this object must stay alive and in place until uninstall or another
// install.
void MemoryIndex::install() {
    current = this;
    tessel::set_index_device(&kMemoryDevice);
}

void MemoryIndex::uninstall() {
    current = nullptr;
    tessel::set_index_device(nullptr);
}

tessel::FCB make_fcb(int version, int node_size, const std::vector<KeySpec>& keys,
                     int max_record) {
    tessel::FCB fcb;
    fcb.version = version;
    fcb.node_size = node_size;
    fcb.blocks_per_node = node_size / 512;
    fcb.max_record = max_record;
    fcb.min_record = max_record;
    fcb.key_count = static_cast<int>(keys.size());
    bool dups = false;
    for (const KeySpec& wanted : keys) {
        tessel::KeyEntry k;
        k.segment_count = static_cast<std::uint8_t>(wanted.segments.size());
        k.duplicates = wanted.duplicates ? 1 : 0;
        int length = 0;
        for (std::size_t i = 0; i < wanted.segments.size(); ++i) {
            k.seg_offset[i] = static_cast<std::uint16_t>(wanted.segments[i].first);
            k.seg_size[i] = static_cast<std::uint8_t>(wanted.segments[i].second);
            length += wanted.segments[i].second;
        }
        k.length = static_cast<std::uint8_t>(length);
        if (length > fcb.max_key_length) fcb.max_key_length = length;
        dups = dups || wanted.duplicates;
        fcb.keys.push_back(k);
    }
    // Outside version 2, one key with duplicates is enough to widen the header of every record
    // from 4 to 8 bytes.
    fcb.record_header_size = version == 2 ? 9 : dups ? 8 : 4;
    return fcb;
}

}  // namespace testing_support
