#include "platform/process.h"

#include <cstdio>
#include <cstdlib>

namespace svx::platform {

void exitProcess(int status) {
    // The log writes straight to the descriptor; this covers anything printed through stdio.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

}  // namespace svx::platform
