// A bundle container (application, VPN plug-in or extension bundle) and the executable bundle that
// lives in it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "installhelper/container.h"

namespace svx::installhelper {

class PqiExecutableBundle;

class PqiBundleContainer : public PqiContainer {
  public:
    static std::shared_ptr<PqiBundleContainer> appBundleContainerWithIdentifier(const std::string& identifier,
                                                                                bool createIfNeeded,
                                                                                bool* created,
                                                                                platform::Error* error);
    static std::shared_ptr<PqiBundleContainer> vpnPluginBundleContainerWithIdentifier(
        const std::string& identifier, bool createIfNeeded, bool* created, platform::Error* error);
    static std::shared_ptr<PqiBundleContainer> zandrowPluginBundleContainerWithIdentifier(
        const std::string& identifier, bool createIfNeeded, bool* created, platform::Error* error);
    static std::shared_ptr<PqiBundleContainer> tempAppBundleContainerWithIdentifier(
        const std::string& identifier, platform::Error* error);
    static std::shared_ptr<PqiBundleContainer> tempVPNPluginBundleContainerWithIdentifier(
        const std::string& identifier, platform::Error* error);
    static std::shared_ptr<PqiBundleContainer> tempZandrowPluginBundleContainerWithIdentifier(
        const std::string& identifier, platform::Error* error);

    // A live application or VPN plug-in container also finds its bundle; one without a URL fails.
    bool initWithContainer(std::shared_ptr<containers::KqmContainer> container) override;
    bool makeContainerLiveReplacingContainer(const PqiContainer* existing,
                                             PqiContainerReplacementReason reason,
                                             platform::Error* error) override;

    const std::shared_ptr<PqiExecutableBundle>& bundle() const { return m_bundle; }
    // Moves the bundle's directory into the container and takes it as this container's bundle.
    bool captureBundleByMoving(const std::shared_ptr<PqiExecutableBundle>& bundle, platform::Error* error);
    std::uint32_t bundleMaxLinkedSDKVersion();

  private:
    std::shared_ptr<PqiExecutableBundle> m_bundle;
};

}  // namespace svx::installhelper
