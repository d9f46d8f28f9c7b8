#include "cli/engine_hooks.h"

namespace tessel {

// The engine initialises itself on its first open or make; until its
// start-up and shutdown entry points exist there is nothing to call here.
void engine_init_hook() {}
void engine_shutdown_hook() {}

}  // namespace tessel
