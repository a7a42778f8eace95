#include "installhelper/group_container.h"

namespace svx::installhelper {

std::shared_ptr<PqiGroupContainer> PqiGroupContainer::groupContainerWithIdentifier(
    const std::string& identifier, bool createIfNeeded, platform::Error* error) {
    auto container =
        containerWithIdentifier<PqiGroupContainer>(identifier, 7, createIfNeeded, nullptr, error);
    if (!container || !container->makeContainerLiveWithError(error)) {
        return nullptr;
    }
    return container;
}

}  // namespace svx::installhelper
