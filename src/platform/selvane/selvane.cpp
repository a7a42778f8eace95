#include "platform/selvane.h"

#include <mutex>
#include <utility>

namespace svx::platform {

namespace {

std::mutex& factoryMutex() {
    static std::mutex mutex;
    return mutex;
}

SelvaneAuthenticationControllerFactory& installedFactory() {
    static SelvaneAuthenticationControllerFactory factory;
    return factory;
}

}  // namespace

SelvaneAuthenticationControllerFactory lookUpSelvaneAuthenticationController() {
    std::lock_guard lock(factoryMutex());
    return installedFactory();
}

void setSelvaneAuthenticationControllerForTesting(SelvaneAuthenticationControllerFactory factory) {
    std::lock_guard lock(factoryMutex());
    installedFactory() = std::move(factory);
}

}  // namespace svx::platform
