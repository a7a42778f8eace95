#include "media_analysis/sabbic_backend.h"

namespace svx::media_analysis {

PxqSabbicBackend& PxqSabbicBackend::sharedBackend() {
    static PxqSabbicBackend backend;
    return backend;
}

}  // namespace svx::media_analysis
