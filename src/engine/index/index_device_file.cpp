// The index device of an open file: index nodes live in the index segment
// files (version 4) or in the single file (versions 2 and 3).
#include "engine/index/node.h"
#include "engine/index/record_store.h"
#include "engine/storage/bio.h"

namespace tessel {

namespace {

int file_read(FCB& fcb, FileAddress at, std::uint8_t* buffer, int count) {
    return read_address(fcb, SEG_INDEX, at, buffer, static_cast<std::uint32_t>(count));
}

int file_write(FCB& fcb, FileAddress at, const std::uint8_t* buffer, int count) {
    return write_address(fcb, SEG_INDEX, at, buffer, static_cast<std::uint32_t>(count));
}

FileAddress file_claim(FCB& fcb) { return claim_node(fcb, SEG_INDEX); }

int file_header_write(FCB& fcb, std::uint32_t offset, const std::uint8_t* buffer, int count) {
    return write_at(fcb.data_fd, buffer, offset, static_cast<std::uint32_t>(count));
}

const IndexDevice kFileDevice{file_read, file_write, file_claim, file_header_write};

}  // namespace

const IndexDevice* file_index_device() { return &kFileDevice; }

}  // namespace tessel
