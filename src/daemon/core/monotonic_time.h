// The daemon's clock for intervals on hot paths (links, local delivery): seconds as a double.
#pragma once

namespace svx {

// Seconds since an arbitrary fixed point; never goes backwards. After the first call it is one
// tick read and one multiplication. Gives 0.0 for good when the platform cannot tell the length of
// a tick. Any thread.
double SVXMonotonicTime();

}  // namespace svx
