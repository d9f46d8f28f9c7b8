#include "cli/frontend.h"
#include "commands/commands.h"

namespace tessel {

// Not built yet: the command word selects nothing.
void cmd_unload(int, char**) { usage(); }

}  // namespace tessel
