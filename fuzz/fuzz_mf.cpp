// Fuzz target: the Micro Focus reader of convert. The input is the index
// file and the data file (see write_pair); every record delivered must lie
// between the record size and the maximum record size, and no more records
// than the data file has bytes may come (each is delivered once).
#include <cstdint>

#include "convert/mf_reader.h"
#include "foreign_pair.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::setup();
    fuzz::write_pair(data, size, "M.idx", "M");
    tessel::MfReader reader;
    fuzz::read_through(reader, "M", fuzz::file_size("M") + 1);
    return 0;
}
