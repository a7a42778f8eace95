#include "installhelper/bundle_container.h"

#include "installhelper/errors.h"
#include "installhelper/executable_bundle.h"
#include "installhelper/file_manager.h"
#include "installhelper/logging.h"

namespace svx::installhelper {

namespace fs = std::filesystem;
using platform::Error;
using platform::Value;

std::shared_ptr<PqiBundleContainer> PqiBundleContainer::appBundleContainerWithIdentifier(
    const std::string& identifier, bool createIfNeeded, bool* created, Error* error) {
    return containerWithIdentifier<PqiBundleContainer>(identifier, 1, createIfNeeded, created, error);
}
std::shared_ptr<PqiBundleContainer> PqiBundleContainer::vpnPluginBundleContainerWithIdentifier(
    const std::string& identifier, bool createIfNeeded, bool* created, Error* error) {
    return containerWithIdentifier<PqiBundleContainer>(identifier, 5, createIfNeeded, created, error);
}
std::shared_ptr<PqiBundleContainer> PqiBundleContainer::zandrowPluginBundleContainerWithIdentifier(
    const std::string& identifier, bool createIfNeeded, bool* created, Error* error) {
    return containerWithIdentifier<PqiBundleContainer>(identifier, 3, createIfNeeded, created, error);
}
std::shared_ptr<PqiBundleContainer> PqiBundleContainer::tempAppBundleContainerWithIdentifier(
    const std::string& identifier, Error* error) {
    return tempContainerWithIdentifier<PqiBundleContainer>(identifier, 1, error);
}
std::shared_ptr<PqiBundleContainer> PqiBundleContainer::tempVPNPluginBundleContainerWithIdentifier(
    const std::string& identifier, Error* error) {
    return tempContainerWithIdentifier<PqiBundleContainer>(identifier, 5, error);
}
std::shared_ptr<PqiBundleContainer> PqiBundleContainer::tempZandrowPluginBundleContainerWithIdentifier(
    const std::string& identifier, Error* error) {
    return tempContainerWithIdentifier<PqiBundleContainer>(identifier, 3, error);
}

bool PqiBundleContainer::initWithContainer(std::shared_ptr<containers::KqmContainer> container) {
    if (!PqiContainer::initWithContainer(std::move(container))) {
        return false;
    }
    const KqmContainerClass contentClass = this->contentClass();
    if (status() != PqiContainerStatusLive || (contentClass != 1 && contentClass != 5)) {
        return true;
    }
    if (containerURL().empty()) {
        PQI_LOG_ERROR("Failed to get URL for container");
        return false;
    }
    Error error;
    m_bundle = PqiExecutableBundle::bundleWithExtension(
        contentClass == 1 ? "app" : "vpnplugin",
        std::static_pointer_cast<PqiBundleContainer>(shared_from_this()), &error);
    if (!m_bundle) {
        PQI_LOG_ERROR("Failed to find executable bundle in container %@ : %@", description(), error);
    }
    return true;
}

bool PqiBundleContainer::makeContainerLiveReplacingContainer(const PqiContainer* existing,
                                                             PqiContainerReplacementReason reason,
                                                             Error* error) {
    if (!PqiContainer::makeContainerLiveReplacingContainer(existing, reason, error)) {
        return false;
    }
    const fs::path url = containerURL();
    if (url.empty()) {
        PqiSetError(error,
                    PQI_ERROR(4, nullptr, nullptr, "Failed to get container URL from %@", description()));
        return false;
    }
    if (m_bundle) {
        m_bundle->setBundleParentDirectoryURL(url);
    }
    return true;
}

bool PqiBundleContainer::captureBundleByMoving(const std::shared_ptr<PqiExecutableBundle>& bundle,
                                               Error* error) {
    const Value::Dict legacy{{PqiLegacyErrorStringKey, Value("ApplicationMoveFailed")}};
    const fs::path url = containerURL();
    if (url.empty()) {
        PqiSetError(error, PQI_ERROR(20, nullptr, &legacy, "Failed get container URL"));
        return false;
    }
    const fs::path destination = url / bundle->bundleName();
    if (platform::Result<void> moved =
            PqiFileManager::defaultManager().moveItemAtURL(bundle->bundleURL(), destination);
        !moved) {
        PqiSetError(error, PQI_ERROR(20, &moved.error(), &legacy,
                                     "Failed to move application at %@ into container path %@",
                                     bundle->bundleURL().native(), destination.native()));
        return false;
    }
    m_bundle = bundle;
    m_bundle->setBundleParentDirectoryURL(url);
    m_bundle->setBundleContainer(std::static_pointer_cast<PqiBundleContainer>(shared_from_this()));
    return true;
}

std::uint32_t PqiBundleContainer::bundleMaxLinkedSDKVersion() {
    const Value::Dict& info = container()->infoValues();
    if (auto found = info.find(kPqiBundleMaxLinkedSDKVersionKey); found != info.end()) {
        if (std::optional<std::uint64_t> version = found->second.asUInt()) {
            return static_cast<std::uint32_t>(*version);
        }
    }
    const std::uint32_t version = m_bundle ? m_bundle->maxLinkedSDKVersion() : 0;
    if (version != 0) {
        Error failure;
        if (!container()->setInfoValue(Value(static_cast<unsigned long long>(version)),
                                       kPqiBundleMaxLinkedSDKVersionKey, &failure)) {
            PQI_LOG_ERROR("Failed to set SDK version in cache on %@ : %@", description(), failure);
        }
    }
    return version;
}

}  // namespace svx::installhelper
