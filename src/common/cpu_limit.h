#pragma once
// Limits the processors that run the server's threads: an affinity mask of
// the first n processors the process was allowed at start, applied to every
// thread of the process; threads started later inherit it.

namespace vel {

// n < 1 leaves the limit unchanged; n above the processors available uses
// all of them. Returns the number of processors now in the mask.
int SetProcessorLimit(int n);

}  // namespace vel
