// An application-group container: made live as soon as it is found or made.
#pragma once

#include <memory>
#include <string>

#include "installhelper/container.h"

namespace svx::installhelper {

class PqiGroupContainer : public PqiContainer {
  public:
    // A container found is live already and only gets its default structure re-created; one just
    // made is put in place. None when making it live failed.
    static std::shared_ptr<PqiGroupContainer> groupContainerWithIdentifier(const std::string& identifier,
                                                                           bool createIfNeeded,
                                                                           platform::Error* error);
};

}  // namespace svx::installhelper
