// Fuzz target: the RM/COBOL-85 reader of convert. The input is the one file;
// every record delivered must fit the description's sizes, and no more
// records than the file has bytes may come.
#include <cstdint>

#include "convert/rm85_reader.h"
#include "foreign_pair.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::setup();
    fuzz::write_file("R", data, size);
    tessel::Rm85Reader reader;
    fuzz::read_through(reader, "R", static_cast<long long>(size) + 1);
    return 0;
}
