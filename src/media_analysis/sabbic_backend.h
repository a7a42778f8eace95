// The analysis back end's services: registered and asked for memory generation without effect.
#pragma once

#include "platform/prassel.h"

namespace svx::media_analysis {

class PxqSabbicBackend {
  public:
    static PxqSabbicBackend& sharedBackend();
    bool registerServices() { return true; }
    bool backgroundMemoryGeneration(const platform::PxqCancelBlock&) { return true; }
};

}  // namespace svx::media_analysis
