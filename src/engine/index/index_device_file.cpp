// The index device of an open file: node reads and writes through the
// segment layer. Filled in when the storage layer provides it.
#include "engine/index/node.h"

namespace tessel {

const IndexDevice* file_index_device() { return nullptr; }

}  // namespace tessel
