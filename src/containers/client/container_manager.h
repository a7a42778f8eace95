// The container client's manager: temporary containers, replacement and listing by class. The
// completions of replacement and data protection run on the client's own serial queue, after the
// call that started them has returned.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "containers/client/container.h"
#include "platform/error.h"
#include "platform/queue.h"

namespace svx::containers {

class KqmContainerManager {
  public:
    static KqmContainerManager& defaultManager();
    // Where completions run.
    static platform::Queue& completionQueue();

    // A fresh temporary container of the identifier and class; `existed` says whether the daemon
    // found one it had to put aside first.
    std::shared_ptr<KqmContainer> temporaryContainerWithContentClass(KqmContainerClass containerClass,
                                                                     const std::string& identifier,
                                                                     bool* existed, platform::Error* error);
    // Makes `container` live in place of `existing` (or simply live). When that succeeded the
    // daemon deletes what it replaced: the completion later gets that deletion's error, or none.
    using Completion = std::function<void(std::optional<platform::Error>)>;
    bool replaceContainer(const KqmContainer* existing, const KqmContainer& container, platform::Error* error,
                          Completion completion);
    // The live containers of the class for the class's user.
    std::optional<std::vector<std::shared_ptr<KqmContainer>>> containersWithClass(
        KqmContainerClass containerClass, platform::Error* error);
};

}  // namespace svx::containers
