// A data container (application, extension or VPN plug-in data) with its cached data-protection
// class, kept in the container's info for the container manager to read too.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "installhelper/container.h"

namespace svx::installhelper {

class PqiExecutableBundle;

class PqiDataContainer : public PqiContainer {
  public:
    // The data container of the bundle's class, as a `T`; with `temporary` a fresh temporary one.
    template <class T = PqiDataContainer>
    static std::shared_ptr<PqiDataContainer> dataContainerForExecutableBundle(PqiExecutableBundle& bundle,
                                                                              bool createIfNeeded,
                                                                              bool temporary, bool* created,
                                                                              platform::Error* error) {
        const KqmContainerClass contentClass = dataContentClassForBundle(bundle, error);
        if (contentClass == 0) {
            return nullptr;
        }
        const std::string identifier = bundleIdentifier(bundle);
        if (!temporary) {
            return containerWithIdentifier<T>(identifier, contentClass, createIfNeeded, created, error);
        }
        std::shared_ptr<T> container = tempContainerWithIdentifier<T>(identifier, contentClass, error);
        if (container && created) {
            *created = true;
        }
        return container;
    }

    // 3 while the info holds none.
    std::int32_t contentProtectionClass();
    void setContentProtectionClass(std::int32_t protectionClass);

  protected:
    std::mutex& lock() { return m_lock; }

  private:
    // 0 (the failure set) when the bundle has no data container.
    static KqmContainerClass dataContentClassForBundle(PqiExecutableBundle& bundle, platform::Error* error);
    static std::string bundleIdentifier(PqiExecutableBundle& bundle);

    std::mutex m_lock;
    std::int32_t m_contentProtectionClass = 0;
};

}  // namespace svx::installhelper
