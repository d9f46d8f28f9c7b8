// Fuzz target: the C-ISAM pair reader of convert. The input is the index
// file and the data file (see write_pair); every record delivered must have
// the description's record size, and no more records than the data file has
// bytes may come.
#include <cstdint>

#include "convert/cisam_reader.h"
#include "foreign_pair.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::setup();
    fuzz::write_pair(data, size, "C.idx", "C.dat");
    tessel::CisamReader reader;
    fuzz::read_through(reader, "C", fuzz::file_size("C.dat") + 1);
    return 0;
}
