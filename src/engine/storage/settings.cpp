/*
 * Defines the single settings object that other code reaches through its extern declaration.
 */
#include "engine/storage/settings.h"

namespace tessel {

EngineSettings engine_settings;

}  // namespace tessel
