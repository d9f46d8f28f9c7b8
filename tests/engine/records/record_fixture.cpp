/*
 * Builds by hand the state that storing and reading records needs: a file of one zeroed node, an
 * FCB filled from the options and an open data handle. Tests then pass fcb to the record
 * functions, look at the result with bytes(), which reads the file by name, and change it with
 * poke(), which writes through the same FCB.
 */
#include "record_fixture.h"

#include <fstream>
#include <iterator>

#include "engine/format/engine.h"
#include "engine/storage/bio.h"

namespace tessel::testing {

DataArea::DataArea(const AreaOptions& o) {
    ix_init();
    path = dir_.file("records.dat");
    const std::uint32_t start = static_cast<std::uint32_t>(o.node_size);
    testing_support::write_file(path, std::string(start, '\0'));
    fcb.name = path;
    fcb.version = o.version;
    fcb.node_size = o.node_size;
    fcb.blocks_per_node = o.node_size / kBlockSize;
    fcb.extension = o.extension;
    fcb.max_record = o.max_record;
    fcb.min_record = o.min_record;
    fcb.compression = o.compression;
    fcb.scrambled = o.scrambled;
    fcb.record_header_size = o.header_size;
    fcb.segment_size = o.segment_size;
    fcb.open_mode = o.open_mode;
    fcb.access = o.open_mode & OM_ACCESS;
    fcb.lock_mode = o.open_mode & OM_LOCKMODE;
    // Both positions start right behind the first node, at 512 by default, which is also the
    // length of the file just written.
    fcb.hdr.data_end = FileAddress{start, 0};
    fcb.hdr.data_next_free = FileAddress{start, 0};
    fcb.data_fd = bio_open(path.c_str(), OM_IO);
    if (o.version >= 4) {
        bio_set_cached(fcb.data_fd, 0);
        fcb.data_segments = {fcb.data_fd};
        fcb.data_seg_end = {start};
    }
}

DataArea::~DataArea() {
    // Entry 0 is the same handle as data_fd, so the loop starts at 1 to avoid closing it twice.
    for (std::size_t i = 1; i < fcb.data_segments.size(); ++i)
        if (fcb.data_segments[i] >= 0) bio_close(fcb.data_segments[i]);
    if (fcb.data_fd >= 0) bio_close(fcb.data_fd);
}

std::vector<std::uint8_t> DataArea::bytes(int segment) const {
    std::string name = path;
    if (segment > 0) {
        char ext[16];
        std::snprintf(ext, sizeof ext, ".d%02x", segment);
        // Replaces the four characters of ".dat"; the number is hexadecimal, so segment 10 is
        // records.d0a.
        name = path.substr(0, path.size() - 4) + ext;
    }
    std::string s = testing_support::read_file(name);
    return std::vector<std::uint8_t>(s.begin(), s.end());
}

void DataArea::poke(std::uint32_t offset, std::vector<std::uint8_t> b, int segment) {
    write_address(fcb, SEG_DATA, FileAddress{offset, static_cast<std::uint16_t>(segment)}, b.data(),
                  static_cast<std::uint32_t>(b.size()));
}

}  // namespace tessel::testing
