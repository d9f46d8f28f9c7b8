#include "cli/engine_hooks.h"

#include "engine/file/engine.h"

namespace tessel {

// The result is ignored: ix_open and ix_make initialise the engine again
// when this failed.
void engine_init_hook() { ix_init(); }
void engine_shutdown_hook() { ix_shutdown(); }

}  // namespace tessel
