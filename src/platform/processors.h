#pragma once
// How many logical processors the program's threads may run on at once.
#include "platform/error.h"

namespace velmora::processors {

// Confines every thread of the process (and, through inheritance, every thread started
// later) to the first `count` processors of the set the process was started with; a count
// below 1, or at least the size of that set, gives the whole set back. The starting set is
// taken at the first call, which must come before any narrowing of our own.
[[nodiscard]] Error SetLimit(int count);

// The number of processors the calling thread may run on.
int Allowed();

}  // namespace velmora::processors
