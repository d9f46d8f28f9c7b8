// Creation of new, empty indexed files.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/file/params.h"
#include "engine/format/engine.h"
#include "engine/format/engine_switches.h"
#include "engine/format/header.h"
#include "engine/format/segments.h"
#include "engine/indexed_file.h"
#include "engine/storage/bio.h"
#include "engine/storage/errors.h"
#include "engine/storage/lock.h"

namespace tessel {

namespace {

// Builds the files of an empty indexed file. The short forms rewrite their arguments as the long
// parameter strings and end in ix_make, which parses them into one FileDescription that the later
// steps read. Blocks are zeroed first and the header area is written over them. In version 4 an
// index segment with its own header block is made beside the data segment. Once a file is created,
// each way out of ix_make passes through finish_files, which drops the header locks.
constexpr std::uint32_t kChunkBlocks = 64;

// Writes p_blocks blocks of zeros from offset 0; in version 3 byte 0 of every
// node is the unused-node mark.
int preallocate(int d, std::uint32_t p_blocks, int version, int bpn) {
    std::vector<std::uint8_t> chunk(kChunkBlocks * kBlockSize, 0);
    for (std::uint32_t block = 0; block < p_blocks; block += kChunkBlocks) {
        // The last chunk may be shorter: 100 blocks are written as 64 and then 36.
        const std::uint32_t n = std::min(kChunkBlocks, p_blocks - block);
        if (version == 3) {
            // The marks of the previous chunk must go, since they move when the node size does not
            // divide 64. With 3 blocks per node the second chunk starts at block 64 and its first
            // mark is at i = 2, block 66.
            std::fill(chunk.begin(), chunk.end(), 0);
            for (std::uint32_t i = 0; i < n; ++i)
                if ((block + i) % static_cast<std::uint32_t>(bpn) == 0) chunk[i * kBlockSize] = v3::kUnusedNode;
        }
        if (!write_at(d, chunk.data(), block * kBlockSize, n * kBlockSize)) return 0;
    }
    return 1;
}

// Creates one file of the new indexed file, exclusively, holding its header
// lock. Returns the descriptor or -1.
int create_file(const char* path, bool uncached) {
    const int d = bio_open(path, OM_OUTPUT | OM_EXCLUSIVE);
    if (d < 0) return -1;
    if (lock_file_header(d, 1) < 0) {
        bio_close(d);
        return -1;
    }
    if (uncached) bio_set_cached(d, 0);
    return d;
}

// Unlocks and closes the descriptors of a make; a failing close is a disk
// full unless an earlier failure is being reported.
int finish_files(int data, int index, int ok) {
    const std::int16_t code = ix_errno;
    for (int d : {index, data}) {
        if (d < 0) continue;
        unlock_file_header(d);
        if (!bio_close(d) && ok) {
            ok = ix_fail(IX_DISKFULL);
        }
    }
    // The cleanup above may have set its own code, so the one that made the caller give up is put
    // back.
    if (!ok && code != 0) ix_errno = code;
    return ok;
}

}  // namespace

// The parameters are parsed before ix_remove runs, so a bad description returns 0 with an existing
// file of that name still in place.
int ix_make(const char* name, const char* comment, const char* physical, const char* logical,
            const char* keys, const std::uint8_t* collating) {
    ix_errno = 0;
    if (!ix_initialised && !ix_init()) return 0;
    if (!name) return ix_fail(IX_BADPARAM);
    const int version = version_for_file(name, ix_version);
    FileDescription d;
    if (!parse_make_params(version, physical, logical, keys, d)) return 0;
    // The global is changed only after the parameters have parsed; a refused description leaves it
    // as it was.
    ix_version = static_cast<std::int16_t>(version);
    d.comment = comment ? std::string(comment).substr(0, kCommentLength) : std::string();
    if (collating && version != 2) {
        d.has_collating = true;
        std::memcpy(d.collating.data(), collating, d.collating.size());
    }

    const int bpn = d.blocks_per_node;
    if (version == 4) d.segment_size = new_segment_size(ix_seg_size, bpn * kBlockSize);
    const std::uint32_t p = preallocated_blocks(version, static_cast<int>(d.keys.size()), d.has_collating,
                                                bpn, d.preallocation, d.segment_size);

    ix_remove(name);
    // The result of the removal is not examined, and its code must not show up as the result of
    // the make.
    ix_errno = 0;

    const std::string data_path(ix_segment_name(name, SEG_DATA, 0));
    const int data = create_file(data_path.c_str(), version == 4);
    if (data < 0) return 0;
    if (!preallocate(data, p, version, bpn)) return finish_files(data, -1, 0);
    int index = -1;
    if (version == 4) {
        const std::string index_path(ix_segment_name(name, SEG_INDEX, 0));
        index = create_file(index_path.c_str(), false);
        if (index < 0) return finish_files(data, -1, 0);
        if (!preallocate(index, p, 4, bpn)) return finish_files(data, index, 0);
    }
    // This has to follow preallocate, whose zeros start at offset 0 and would wipe the header.
    const std::vector<std::uint8_t> area = build_header_area(d, p);
    if (!write_at(data, area.data(), 0, static_cast<std::uint32_t>(area.size())))
        return finish_files(data, index, 0);
    if (version == 4) {
        std::uint8_t block[kBlockSize];
        // The recorded end is that of the p blocks just preallocated in the index segment.
        encode_segment_header(block, SEG_INDEX, 4, 0, p * kBlockSize, 0);
        if (!write_at(index, block, 0, kBlockSize)) return finish_files(data, index, 0);
    }
    if (!finish_files(data, index, 1)) return 0;
    ix_errno = 0;
    return 1;
}

int ix_make_short(const char* name, const char* first, const char* description) {
    ix_errno = 0;
    std::string physical, logical, keys, comment;
    if (!expand_short_description(first, description, physical, logical, keys, comment)) return 0;
    return ix_make(name, comment.empty() ? nullptr : comment.c_str(), physical.c_str(),
                   logical.c_str(), keys.c_str(), nullptr);
}

// Reorders the leading numbers for ix_make_short: "10,0,2,REST" becomes the first argument "2,10",
// and the second number is dropped.
int ix_make_short_old(const char* name, const char* description, const char* comment) {
    ix_errno = 0;
    if (!description) return ix_fail(IX_BADPARAM);
    int prealloc = 0, unused = 0, bpn = 0;
    // As long as the whole description, so the unbounded %s below cannot overrun it.
    std::vector<char> rest(std::strlen(description) + 1, '\0');
    if (std::sscanf(description, "%d,%d,%d,%s", &prealloc, &unused, &bpn, rest.data()) != 4)
        return ix_fail(IX_BADPARAM);
    const std::string first = std::to_string(bpn) + "," + std::to_string(prealloc);
    const std::string text = std::string(rest.data()) + ",N,N,N," + (comment ? comment : "");
    return ix_make_short(name, first.c_str(), text.c_str());
}

}  // namespace tessel
