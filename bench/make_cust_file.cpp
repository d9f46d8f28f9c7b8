// Makes the empty indexed file that the benchmark loads: 120-byte records of
// the customer layout with three keys.
//
//   make_cust_file NAME [BLOCKS_PER_NODE [VERSION]]
//
//   key 0  customer id, 10 bytes at 0, unique
//   key 1  city, 20 bytes at 40, duplicates
//   key 2  name then id, 30 bytes at 10 and 10 bytes at 0, unique
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/format/engine_switches.h"
#include "engine/indexed_file.h"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 4) {
        std::fprintf(stderr, "usage: make_cust_file NAME [BLOCKS_PER_NODE [VERSION]]\n");
        return 2;
    }
    std::string physical = std::string(argc > 2 ? argv[2] : "2") + ",1,1,0,0";
    if (argc > 3) tessel::ix_version = static_cast<std::int16_t>(std::atoi(argv[3]));
    if (!tessel::ix_make(argv[1], "benchmark customers", physical.c_str(), "120,0,3",
                         "1,0,10,0,1,1,20,40,2,0,30,10,10,0", nullptr)) {
        tessel::ix_report_error(argv[1]);
        return 1;
    }
    return 0;
}
