// Where the front end starts and stops the indexed file engine.
#pragma once

namespace tessel {

// Called once at start-up before dispatch; the result is ignored.
void engine_init_hook();
// Called first by finish().
void engine_shutdown_hook();

}  // namespace tessel
