#include <cstdio>
#include <cstdlib>
#include <cctype>

#include "cli/frontend.h"
#include "commands/commands.h"

namespace tessel {

int exit_status = 0;
volatile int interrupt_state = -1;
const char* program_path = "";

void finish(int code) {
    std::fflush(stdout);
    std::exit(code);
}

void usage() {
    std::fputs("tessu -info    [-kpx] [files]\n", stderr);
    finish(255);
}

void out_of_memory() {
    std::fputs("*** Out of Memory! ***\n", stderr);
    finish(255);
}

void print_version() { std::printf("QUORVANE file utility version %s\n", "3.2.0"); }

int tessu_main(int argc, char** argv) {
    program_path = argv[0];
    if (argc < 2 || argv[1][0] != '-' || argv[1][1] == '\0') usage();
    switch (std::tolower(static_cast<unsigned char>(argv[1][1]))) {
    case 'v': print_version(); break;
    case 'i': cmd_info(argc - 2, argv + 2); break;
    default: usage();
    }
    finish(exit_status);
}

}  // namespace tessel
