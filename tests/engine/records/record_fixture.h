// A data area to store and read records in, without the file level: a file
// of zero bytes whose first node stands for the header area, an FCB that
// describes it, and helpers to look at and damage its bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/storage/fcb.h"
#include "harness/temp_dir.h"

namespace tessel::testing {

struct AreaOptions {
    int version = 4;
    int node_size = 512;
    int header_size = 8;      // record header size of versions 3 and 4
    int compression = 0;
    int scrambled = 0;
    int max_record = 200;
    int min_record = 1;
    int extension = 1;
    std::uint32_t segment_size = 0;  // version 4; 0 = the largest
    std::uint16_t open_mode = OM_IO;
};

class DataArea {
public:
    explicit DataArea(const AreaOptions& o);
    ~DataArea();

    FCB fcb;
    std::string path;

    // Raw bytes of the data file (or of data segment n) as they are on disk.
    std::vector<std::uint8_t> bytes(int segment = 0) const;
    void poke(std::uint32_t offset, std::vector<std::uint8_t> b, int segment = 0);

private:
    testing_support::TempDir dir_;
};

}  // namespace tessel::testing
