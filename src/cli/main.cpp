/*
 * Hands control to tessu_main, which ends the process through finish.
 */
#include "cli/entry.h"

int main(int argc, char** argv) { return tessel::tessu_main(argc, argv); }
