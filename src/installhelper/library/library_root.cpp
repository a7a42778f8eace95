// Loaded into another program, the installer model may not take that program's working directory
// for its root: it uses SORVEX_ROOT, or the installed root when the library is installed, and
// otherwise reads and writes nothing.
#include "platform/roots.h"

namespace {

__attribute__((constructor)) void refuseTheCallersDirectory() {
    svx::platform::Roots::refuseWorkingDirectoryRoot("libsvx_installer");
}

}  // namespace
