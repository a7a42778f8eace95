#include "installhelper/container.h"

#include <set>

#include "containers/client/container_functions.h"
#include "containers/client/container_manager.h"
#include "installhelper/bundle_container.h"
#include "installhelper/data_container.h"
#include "installhelper/errors.h"
#include "installhelper/executable_bundle.h"
#include "installhelper/file_manager.h"
#include "installhelper/global_configuration.h"
#include "installhelper/group_container.h"
#include "installhelper/logging.h"
#include "installhelper/zandrow_plugin_bundle.h"
#include "platform/distributed_notification_center.h"

namespace svx::installhelper {

namespace fs = std::filesystem;
using containers::KqmContainer;
using platform::Error;
using platform::Value;

namespace {

bool isNotFound(const Error& error) {
    return error.domain() == containers::kKqmClientErrorDomain &&
           error.code() == static_cast<std::int64_t>(containers::kKqmClientErrorNotFound);
}

bool hasSafeHarborInfo(const KqmContainer& container) {
    auto found = container.infoValues().find(kPqiSafeHarborInfoKey);
    return found != container.infoValues().end() && !found->second.isNull();
}

}  // namespace

PqiContainerStatus PqiContainer::decideStatus(const KqmContainer& container) {
    if (container.transient()) {
        return PqiContainerStatusTemporary;
    }
    return hasSafeHarborInfo(container) ? PqiContainerStatusSafeHarbor : PqiContainerStatusLive;
}

bool PqiContainer::initWithContainer(std::shared_ptr<KqmContainer> container) {
    if (!container) {
        return false;
    }
    m_status = decideStatus(*container);
    m_container = std::move(container);
    return true;
}

fs::path PqiContainer::containerURL() const {
    return m_container ? m_container->url() : fs::path();
}
KqmContainerClass PqiContainer::contentClass() const {
    return m_container ? m_container->containerClass() : 0;
}
std::string PqiContainer::identifier() const {
    return m_container ? m_container->identifier() : std::string();
}

std::string PqiContainer::description() const {
    const std::string inner = m_container
                                  ? platform::format("<KqmContainer class=%llu, identifier=%@, url=%@>",
                                                     static_cast<unsigned long long>(contentClass()),
                                                     identifier(), containerURL().native())
                                  : std::string("(null)");
    return platform::format("<PqiContainer status=%lu, container=%@>", static_cast<unsigned long>(m_status),
                            inner);
}

std::shared_ptr<KqmContainer> PqiContainer::lookUpClientContainer(const std::string& identifier,
                                                                  KqmContainerClass contentClass,
                                                                  bool createIfNeeded, bool* notFound,
                                                                  Error* error) {
    if (contentClass < 1 || contentClass > 8) {
        PQI_LOG_ERROR("Unknown KqmContainerContentClass: %lu", static_cast<unsigned long>(contentClass));
        return nullptr;
    }
    Error lookup;
    std::shared_ptr<KqmContainer> container =
        KqmContainer::containerWithIdentifier(contentClass, identifier, false, nullptr, &lookup);
    if (container) {
        return container;
    }
    *notFound = createIfNeeded && isNotFound(lookup);
    if (!*notFound) {
        PqiSetError(error, std::move(lookup));
    }
    return nullptr;
}

std::shared_ptr<KqmContainer> PqiContainer::freshTemporaryClientContainer(const std::string& identifier,
                                                                          KqmContainerClass contentClass,
                                                                          Error* error) {
    containers::KqmContainerManager& manager = containers::KqmContainerManager::defaultManager();
    bool existed = false;
    Error failure;
    std::shared_ptr<KqmContainer> container =
        manager.temporaryContainerWithContentClass(contentClass, identifier, &existed, &failure);
    if (container && existed) {
        container->destroyContainerWithCompletion([stale = container->url()](std::optional<Error> destroyed) {
            if (destroyed) {
                PQI_LOG_ERROR_IN("tempContainerWithIdentifier",
                                 "Failed to destroy already existing temp container %@ : %@", stale.native(),
                                 *destroyed);
            }
        });
        container = manager.temporaryContainerWithContentClass(contentClass, identifier, &existed, &failure);
        if (container && existed) {
            PqiSetError(
                error,
                PQI_ERROR(4, nullptr, nullptr,
                          "Unable to get a fresh temporary container with class %ld for identifier %@.",
                          static_cast<long>(contentClass), identifier));
            return nullptr;
        }
    }
    if (!container) {
        PqiSetError(error, std::move(failure));
    }
    return container;
}

void PqiContainer::failTemporaryWrap(const KqmContainer& container, Error* error) {
    PqiSetError(error, PQI_ERROR(4, nullptr, nullptr, "Failed to create PqiContainer instance for %@",
                                 container.url().native()));
}

std::optional<std::vector<std::shared_ptr<KqmContainer>>> PqiContainer::listClientContainers(
    KqmContainerClass contentClass, Error* error) {
    return containers::KqmContainerManager::defaultManager().containersWithClass(contentClass, error);
}

void PqiContainer::logUnwrapped(const KqmContainer& container) {
    PQI_LOG_ERROR("Failed to construct PqiContainer instance with container %@", container.url().native());
}

bool PqiContainer::makeContainerLiveWithError(Error* error) {
    return makeContainerLiveReplacingContainer(nullptr, PqiContainerReplacementReasonNewContainer, error);
}

bool PqiContainer::makeContainerLiveReplacingContainer(const PqiContainer* existing,
                                                       PqiContainerReplacementReason reason, Error* error) {
    if (!existing && reason != PqiContainerReplacementReasonNewContainer) {
        PqiSetError(
            error,
            PQI_ERROR(4, nullptr, nullptr,
                      "Existing container was nil but replacement reason was not NewContainer; given %ld",
                      static_cast<long>(reason)));
        return false;
    }
    switch (m_status) {
        case PqiContainerStatusLive: {
            Error failure;
            if (!m_container->recreateDefaultStructure(&failure)) {
                PQI_LOG_ERROR("Failed to re-create default container structure for container %@: %@",
                              description(), failure);
            }
            return true;
        }
        case PqiContainerStatusSafeHarbor: {
            Error failure;
            if (!m_container->setInfoValue(Value(), kPqiSafeHarborInfoKey, &failure)) {
                PqiSetError(error, PQI_ERROR(22, &failure, nullptr,
                                             "Failed to make safe harbor container live %@", description()));
                return false;
            }
            m_status = PqiContainerStatusLive;
            PQI_LOG_NOTICE("Removed safe harbor attribute for %@ at %@", identifier(),
                           containerURL().native());
            return true;
        }
        case PqiContainerStatusTemporary: {
            const std::string replacedIdentifier = identifier();
            const KqmContainerClass replacedClass = contentClass();
            Error failure;
            const bool replaced = containers::KqmContainerManager::defaultManager().replaceContainer(
                existing ? existing->container().get() : nullptr, *m_container, &failure,
                [replacedIdentifier, replacedClass, reason](std::optional<Error> deletion) {
                    if (deletion) {
                        PQI_LOG_ERROR_IN(
                            "makeContainerLiveReplacingContainer",
                            "An error occurred when deleting after replacing a container of class %ld with "
                            "identifier %@ : %@",
                            static_cast<long>(replacedClass), replacedIdentifier, *deletion);
                    }
                    if (reason == PqiContainerReplacementReasonDemotion && replacedClass == 1) {
                        const Value::Dict userInfo{
                            {"DwBundleIdentifier", Value(replacedIdentifier)},
                            {kPqiDemotionCompleteErrorOccurredKey, Value(deletion.has_value())}};
                        (void)platform::DistributedNotificationCenter::defaultCenter().postNotificationName(
                            kPqiDemotionCompleteNotificationName, userInfo);
                        PQI_LOG_DEBUG_IN("makeContainerLiveReplacingContainer",
                                         "Posted downgrade notification with userInfo %@", Value(userInfo));
                    }
                });
            if (!replaced || !m_container->refresh(&failure)) {
                PqiSetError(error, PQI_ERROR(22, &failure, nullptr, "Failed to make staged container live %@",
                                             description()));
                return false;
            }
            if (hasSafeHarborInfo(*m_container)) {
                m_status = PqiContainerStatusSafeHarbor;
                PQI_LOG_NOTICE("Made safe harbor container active for %@ at %@", identifier(),
                               containerURL().native());
            } else {
                m_status = PqiContainerStatusLive;
                PQI_LOG_NOTICE("Made container live for %@ at %@", identifier(), containerURL().native());
            }
            return true;
        }
        default:
            PqiSetError(error, PQI_ERROR(4, nullptr, nullptr, "Unknown container status: %lu",
                                         static_cast<unsigned long>(m_status)));
            return false;
    }
}

bool PqiContainer::purgeContentWithError(Error* error) {
    const KqmContainerClass contentClass = this->contentClass();
    const bool dataClass = contentClass == 2 || contentClass == 4 || contentClass == 6 || contentClass == 7;
    if (!dataClass) {
        PqiSetError(error, PQI_ERROR(4, nullptr, nullptr,
                                     "Container (%ld) for identifier %@ is not a data container.",
                                     static_cast<long>(contentClass), identifier()));
        return false;
    }
    Error failure;
    if (!m_container->wipeAllMyContainerContent(&failure)) {
        PqiSetError(error, PQI_ERROR(4, &failure, nullptr, "Failed to wipe container for identifier %@.",
                                     identifier()));
        return false;
    }
    return true;
}

std::uint64_t PqiContainer::diskUsage() {
    Error failure;
    std::optional<std::uint64_t> bytes = m_container->diskUsage(&failure);
    if (!bytes) {
        PQI_LOG_ERROR("Error getting disk usage for %@ (%ld): %@", identifier(),
                      static_cast<long>(contentClass()), failure);
    }
    return bytes.value_or(0);
}

bool PqiContainer::captureStoreDataFromDirectory(const fs::path& directory, bool doCopy, bool failureIsFatal,
                                                 Error* error) {
    const fs::path url = containerURL();
    if (url.empty()) {
        PqiSetError(error, PQI_ERROR(4, nullptr, nullptr, "Failed to get container URL"));
        return false;
    }
    platform::Result<void> captured = PqiFileManager::defaultManager().captureStoreDataFromDirectory(
        directory, url, doCopy, failureIsFatal);
    if (!captured) {
        PqiSetError(error, captured.error());
        return false;
    }
    return true;
}

std::shared_ptr<PqiBundleContainer> PqiContainer::bundleContainerForIdentifier(const std::string& identifier,
                                                                               Error* error) {
    Error failure;
    auto app = containerWithIdentifier<PqiBundleContainer>(identifier, 1, false, nullptr, &failure);
    if (app || !isNotFound(failure)) {
        if (!app) {
            PqiSetError(error, std::move(failure));
        }
        return app;
    }
    return containerWithIdentifier<PqiBundleContainer>(identifier, 5, false, nullptr, error);
}

std::optional<std::vector<std::string>> PqiContainer::groupContainerIdentifiersForBundleId(
    const std::string& identifier) {
    std::uint64_t code = 1;
    std::optional<Value> groups =
        containers::container_group_container_identifiers_for_current_user(identifier.c_str(), &code);
    if (!groups) {
        PQI_LOG_ERROR("Error fetching group container identifiers for %@ : %llu", identifier,
                      static_cast<unsigned long long>(code));
        return std::nullopt;
    }
    std::vector<std::string> identifiers;
    const Value::Array* array = groups->asArray();
    for (const Value& group : array ? *array : Value::Array{}) {
        if (!group.asString()) {
            array = nullptr;
            break;
        }
        identifiers.push_back(*group.asString());
    }
    if (!array) {
        PQI_LOG_ERROR("Got a non-array group container identifier list for %@ : %@", identifier, *groups);
        return std::nullopt;
    }
    return identifiers;
}

std::optional<std::vector<std::shared_ptr<PqiContainer>>> PqiContainer::allContainersForIdentifier(
    const std::string& identifier, std::uint64_t options, Error* error) {
    std::vector<std::shared_ptr<PqiContainer>> result;
    const bool bundles = options & PqiContainerOptionIncludeBundle;
    const bool data = options & PqiContainerOptionIncludeData;
    const bool groups = options & PqiContainerOptionIncludeGroups;
    if (!bundles && !data && !groups) {
        return result;
    }
    std::shared_ptr<PqiExecutableBundle> bundle;
    Error lookup;
    if (std::shared_ptr<PqiBundleContainer> container = bundleContainerForIdentifier(identifier, &lookup)) {
        if (bundles) {
            result.push_back(container);
        }
        bundle = container->bundle();
    } else if (!isNotFound(lookup)) {
        PqiSetError(error, std::move(lookup));
        return std::nullopt;
    } else if (options & PqiContainerOptionRequireBundle) {
        PqiSetError(error, PQI_ERROR(26, nullptr, nullptr, "No bundle container found for identifier %@",
                                     identifier));
        return std::nullopt;
    }
    if (!bundle && (data || groups)) {
        // A system application has no bundle container: its bundle is found through the maps.
        PqiGlobalConfiguration& configuration = PqiGlobalConfiguration::sharedInstance();
        std::optional<Value> entry;
        for (const std::optional<Value::Dict>& map :
             {configuration.systemAppBundleIDToInfoMap(), configuration.internalAppBundleIDToInfoMap(),
              std::optional<Value::Dict>(configuration.diskImageAppBundleIDToInfoMap())}) {
            if (map && map->contains(identifier)) {
                entry = map->at(identifier);
                break;
            }
        }
        if (!entry) {
            PQI_LOG_ERROR("Failed to find app with bundle ID %@", identifier);
            return result;
        }
        const Value::Dict* info = entry->asDict();
        const Value* url = info && info->contains(kPqiBundleURLKey) ? &info->at(kPqiBundleURLKey) : nullptr;
        if (!url || !url->asString()) {
            PQI_LOG_ERROR("Failed to get bundle URL for system app with id %@", identifier);
            return result;
        }
        bundle = PqiBundle::bundleForURL<PqiExecutableBundle>(*url->asString(), nullptr);
        if (!bundle) {
            PQI_LOG_ERROR("Failed to create bundle object for system app %@ at %@", identifier, *url);
            return result;
        }
    }
    if (!bundle) {
        return result;
    }
    std::set<std::string> groupIdentifiers;
    auto addGroupsOf = [&](const std::string& owner) {
        if (auto found = groupContainerIdentifiersForBundleId(owner)) {
            groupIdentifiers.insert(found->begin(), found->end());
        }
    };
    for (const std::string& vpn : bundle->vpnPluginIdentifiers().value_or(std::vector<std::string>{})) {
        Error failure;
        auto container = containerWithIdentifier<PqiBundleContainer>(vpn, 5, false, nullptr, &failure);
        if (!container) {
            PQI_LOG_ERROR("Failed to find VPN plugin bundle container with ID %@ : %@", vpn, failure);
            continue;
        }
        if (bundles) {
            result.push_back(container);
        }
        if ((data || groups) && container->bundle()) {
            if (auto dataContainer = container->bundle()->dataContainerWithError(&failure)) {
                if (data) {
                    result.push_back(dataContainer);
                }
                if (groups) {
                    addGroupsOf(vpn);
                }
            } else {
                PQI_LOG_ERROR("Failed to find VPN plugin data container with ID %@ : %@", vpn, failure);
            }
        }
    }
    if (data || groups) {
        if (auto own = bundle->dataContainerWithError(nullptr)) {
            if (data) {
                result.push_back(own);
            }
            if (groups) {
                addGroupsOf(bundle->identifier());
            }
        }
        if (auto extensions = bundle->zandrowBundlesWithError(nullptr)) {
            for (const std::shared_ptr<PqiZandrowPluginBundle>& extension : *extensions) {
                Error failure;
                auto extensionData = extension->dataContainerWithError(&failure);
                if (!extensionData) {
                    const Value::Dict legacy{{PqiLegacyErrorStringKey, Value("ContainerCreationFailed")}};
                    (void)PQI_ERROR(21, &failure, &legacy,
                                    "Failed to fetch plugin data container for plugin %@",
                                    extension->identifier());
                    continue;
                }
                if (data) {
                    result.push_back(extensionData);
                }
                if (groups) {
                    addGroupsOf(extension->identifier());
                }
            }
        } else {
            PQI_LOG_ERROR("Failed to get Zandrow bundles for app %@", bundle->identifier());
        }
    }
    for (const std::string& group : groupIdentifiers) {
        Error failure;
        if (auto container = PqiGroupContainer::groupContainerWithIdentifier(group, false, &failure)) {
            result.push_back(container);
        } else {
            PQI_LOG_ERROR("Failed to get group container with ID %@ : %@", group, failure);
        }
    }
    return result;
}

}  // namespace svx::installhelper
