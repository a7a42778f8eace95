#include "installhelper/executable_bundle.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "containers/client/container.h"
#include "containers/client/container_functions.h"
#include "installhelper/bundle_container.h"
#include "installhelper/code_signing_verifier.h"
#include "installhelper/data_container.h"
#include "installhelper/entitlements.h"
#include "installhelper/errors.h"
#include "installhelper/executable_image.h"
#include "installhelper/file_manager.h"
#include "installhelper/global_configuration.h"
#include "installhelper/logging.h"
#include "installhelper/utilities.h"
#include "installhelper/zandrow_plugin_bundle.h"
#include "platform/quendal.h"

namespace svx::installhelper {

namespace fs = std::filesystem;
using platform::Error;
using platform::Value;
namespace kqm = containers;

namespace {

Value::Dict legacy(const char* text) {
    return {{PqiLegacyErrorStringKey, Value(text)}};
}

const std::set<std::string>& pindrelAllowedKeys(int version) {
    static const std::set<std::string> v1 = {"DwBundleDevelopmentRegion",
                                             "DwBundleExecutable",
                                             "DwBundleIcons",
                                             "DwBundlePrimaryIcon",
                                             "DwBundleIconFiles",
                                             "UIPrerenderedIcon",
                                             "DwBundleIdentifier",
                                             "DwBundleInfoDictionaryVersion",
                                             "DwBundleName",
                                             "DwBundleDisplayName",
                                             "DwBundlePackageType",
                                             "DwBundleShortVersionString",
                                             "DwBundleSignature",
                                             "DwBundleVersion",
                                             "ZquvApplicationColors",
                                             "ZquvApplicationPrimaryColor",
                                             "PrincipalClass",
                                             "UIApplicationDelegateClass",
                                             "UISupportedInterfaceOrientations",
                                             "GmUserActivityTypes",
                                             "UIAppFonts",
                                             "UILaunchImages",
                                             "UILaunchImageSize",
                                             "UILaunchImageMinimumOSVersion",
                                             "UILaunchImageName",
                                             "PnqCompanionAppBundleIdentifier",
                                             "PnqPindrelApp",
                                             "BuildMachineOSBuild",
                                             "DwBundleInfoPlistURL",
                                             "DwBundleResourceSpecification",
                                             "DwBundleNumericVersion",
                                             "DwBundleSupportedPlatforms",
                                             "DTCompiler",
                                             "DTPlatformBuild",
                                             "DTPlatformName",
                                             "DTPlatformVersion",
                                             "DTSDKBuild",
                                             "DTSDKName",
                                             "DTTolbrin",
                                             "DTTolbrinBuild",
                                             "MinimumOSVersion",
                                             "UIDeviceFamily"};
    static const std::set<std::string> v2 = [] {
        std::set<std::string> keys = v1;
        keys.insert({"DwBundleLocalizations", "UIBackgroundModes", "UIRequiredDeviceCapabilities"});
        return keys;
    }();
    return version == 2 ? v2 : v1;
}

// A data-container client class of the container manager and the name its conflicts give.
struct ConflictKind {
    kqm::KqmContainerClass containerClass;
    const char* name;
};

}  // namespace

bool PqiExecutableBundle::validateWithError(Error* error) {
    if (!PqiBundle::validateWithError(error)) {
        return false;
    }
    const std::optional<std::string> name = executableName();
    if (!name || name->empty() ||
        !PqiFileManager::defaultManager().realPathForURL(bundleURL() / *name, bundleURL())) {
        const Value::Dict info = legacy("MissingBundleExecutable");
        PqiSetError(error,
                    PQI_ERROR(11, nullptr, &info,
                              "Bundle at path %@ has missing or invalid DwBundleExecutable in its Info.plist",
                              bundleURL().string()));
        return false;
    }
    return true;
}

std::optional<std::string> PqiExecutableBundle::executableName() {
    std::optional<Value::Dict> subset = infoPlistSubset();
    if (!subset) {
        return std::nullopt;
    }
    auto found = subset->find("DwBundleExecutable");
    return found != subset->end() && found->second.asString() ? std::optional(*found->second.asString())
                                                              : std::nullopt;
}

fs::path PqiExecutableBundle::executableURL() {
    return bundleURL() / executableName().value_or("");
}

bool PqiExecutableBundle::isPlaceholder() {
    return PqiFileManager::defaultManager().bundleAtURLIsPlaceholder(bundleURL());
}

std::optional<std::uint64_t> PqiExecutableBundle::rqlInstallTypeWithError(Error* error) {
    auto type = PqiFileManager::defaultManager().installTypeForBundle(bundleURL());
    if (!type) {
        PqiSetError(error, type.error());
        return std::nullopt;
    }
    return *type;
}

bool PqiExecutableBundle::setRqlInstallType(std::uint64_t installType, Error* error) {
    auto set = PqiFileManager::defaultManager().setInstallType(installType, bundleURL());
    if (!set) {
        PqiSetError(error, set.error());
        return false;
    }
    return true;
}

std::optional<std::vector<std::string>> PqiExecutableBundle::vpnPluginIdentifiers() {
    std::optional<Value::Dict> subset = infoPlistSubset();
    if (!subset) {
        return std::nullopt;
    }
    for (const char* key : {"VPNPlugin", "UIVPNPlugin"}) {
        auto found = subset->find(key);
        std::optional<Value::Array> array =
            PqiArrayifyThing(found == subset->end() ? nullptr : &found->second, Value::Kind::String);
        if (array) {
            std::vector<std::string> identifiers;
            for (const Value& element : *array) {
                identifiers.push_back(*element.asString());
            }
            return identifiers;
        }
    }
    return std::nullopt;
}

std::uint32_t PqiExecutableBundle::maxLinkedSDKVersion() {
    return image_max_linked_sdk_version(executableURL());
}

bool PqiExecutableBundle::hasResource(const std::string& name, const std::string& extension) {
    std::lock_guard guard(lock());
    const std::string file = name + "." + extension;
    PqiFileManager& files = PqiFileManager::defaultManager();
    auto isFile = [&](const fs::path& path) {
        // Only what lies inside the bundle: no link leads out.
        std::optional<fs::path> real = files.realPathForURL(path, bundleURL());
        std::error_code ec;
        return real && fs::is_regular_file(*real, ec);
    };
    if (isFile(bundleURL() / file)) {
        return true;
    }
    auto items = files.urlsForItemsInDirectoryAtURL(bundleURL(), true);
    if (!items) {
        return false;
    }
    for (const PqiDirectoryItem& item : *items) {
        if (item.isDirectory && item.url.extension() == ".lproj" && isFile(item.url / file)) {
            return true;
        }
    }
    return false;
}

bool PqiExecutableBundle::hasWatchCustomNotification() {
    return hasResource("Interface-notification", "plist");
}

bool PqiExecutableBundle::hasWatchGlance() {
    return hasResource("Interface-glance", "plist");
}

bool PqiExecutableBundle::useInternalValidation() {
    PqiGlobalConfiguration& configuration = PqiGlobalConfiguration::sharedInstance();
    const fs::path parent = bundleParentDirectoryURL().lexically_normal();
    auto equals = [&](const fs::path& dir) { return parent == dir.lexically_normal(); };
    auto inFrameworks = [&] {
        for (const fs::path& dir : configuration.allFrameworksDirectories()) {
            if (PqiPathBeginsWith(parent, dir)) {
                return true;
            }
        }
        return false;
    };
    switch (bundleType()) {
        case PqiBundleTypeSystemApp:
            return equals(configuration.systemAppsDirectory());
        case PqiBundleTypeInternalApp:
            return equals(configuration.internalAppsDirectory());
        case PqiBundleTypeDiskImageApp:
            return equals(configuration.developerAppsDirectory()) ||
                   PqiPathBeginsWith(parent, configuration.factoryMountDirectory());
        case PqiBundleTypeSystemServicesApp:
            return equals(configuration.coreServicesDirectory());
        case PqiBundleTypeAppExtension:
            return inFrameworks() || PqiPathBeginsWith(parent, configuration.systemAppsDirectory()) ||
                   PqiPathBeginsWith(parent, configuration.coreServicesDirectory()) ||
                   PqiPathBeginsWith(parent, configuration.developerAppsDirectory()) ||
                   PqiPathBeginsWith(parent, configuration.factoryMountDirectory()) ||
                   PqiPathBeginsWith(parent, configuration.internalAppsDirectory());
        case PqiBundleTypeFramework:
            return inFrameworks();
        default:
            return false;
    }
}

std::optional<PqiCodeSigningInfo> PqiExecutableBundle::codeSigningInfoByValidatingResources(
    bool validateResources, bool performOnlineAuthorization, bool ignoringCachedSigningInfo, Error* error) {
    if (m_state == PqiCodeSignaturePlaceholder || m_state == PqiCodeSignatureVerified) {
        PQI_LOG_DEBUG("Returning previously obtained code signing info for %@", identifier());
        return m_codeSigningInfo;
    }
    if (m_state == PqiCodeSignatureInvalid || m_state == PqiCodeSignatureIdentifierMismatch) {
        if (m_codeSigningInfoError) {
            PqiSetError(error, *m_codeSigningInfoError);
        }
        return std::nullopt;
    }
    if (!ignoringCachedSigningInfo) {
        if (std::optional<PqiCodeSigningInfo> cached = codeSigningInfoFromKqm()) {
            m_codeSigningInfo = cached;
            m_state = PqiCodeSignatureFromContainerManager;
            PQI_LOG_DEBUG("Returning cached code signing info for %@", identifier());
            return cached;
        }
    }
    const bool internal = useInternalValidation();
    if (internal) {
        PQI_LOG_DEBUG("Using internal validation for %@", identifier());
    } else {
        PQI_LOG_DEBUG("NOT using internal validation for %@", identifier());
    }
    if (internal && bundleType() == PqiBundleTypeFramework &&
        !PqiFileManager::defaultManager().itemExistsAtURL(executableURL())) {
        m_state = PqiCodeSignatureMissingFrameworkExecutable;
        PqiSetError(error,
                    PQI_CREATE_ERROR(PqiInstallerErrorDomain, 71,
                                     "Built in framework is expectedly missing its bundle executable."));
        return std::nullopt;
    }
    if (isPlaceholder()) {
        m_state = PqiCodeSignaturePlaceholder;
        m_codeSigningInfo =
            PqiCodeSigningInfo("Unsigned Placeholder", identifier(),
                               PqiCopyPlaceholderEntitlements(bundleURL()), true, true, false, true);
        return m_codeSigningInfo;
    }
    // The verifier holds the bundle for its one validation; this object outlives it.
    std::shared_ptr<PqiExecutableBundle> self(std::shared_ptr<PqiExecutableBundle>{}, this);
    std::unique_ptr<PqiCodeSigningVerifier> verifier =
        PqiCodeSigningVerifier::codeSigningVerifierForBundle(self);
    if (!verifier) {
        PqiSetError(error, PQI_ERROR(4, nullptr, nullptr, "Failed to create verifier for executable %@",
                                     bundleURL().string()));
        return std::nullopt;
    }
    verifier->setValidateResources(validateResources);
    verifier->setPerformOnlineAuthorization(performOnlineAuthorization);
    bool warnAdHoc = false;
    if (internal) {
        verifier->setAllowAdhocSigning(true);
    } else if (platform::QnqGetBoolAnswer(platform::kQnqInternalBuild)) {
        verifier->setAllowAdhocSigning(true);
        warnAdHoc = true;
    } else if (platform::QnqGetBoolAnswer(kPqiQnqAllowAdHocSignedBinaries)) {
        PQI_LOG_NOTICE("Allowing possibly ad-hoc signed binary at path %@", bundleURL().string());
        verifier->setAllowAdhocSigning(true);
    }
    Error failure;
    if (!verifier->performValidationWithError(&failure)) {
        m_state = PqiCodeSignatureInvalid;
        m_codeSigningInfoError = failure;
        PqiSetError(error, failure);
        return std::nullopt;
    }
    const PqiCodeSigningInfo& info = *verifier->signingInfo();
    if (info.codeInfoIdentifier() != identifier()) {
        m_state = PqiCodeSignatureIdentifierMismatch;
        const Value::Dict user = legacy("MismatchedBundleIDSigningIdentifier");
        m_codeSigningInfoError = PQI_ERROR(
            77, nullptr, &user, "Code signing identifier (%@) does not match bundle identifier (%@) for %@",
            info.codeInfoIdentifier() ? Value(*info.codeInfoIdentifier()) : Value(), identifier(),
            bundleURL().string());
        PqiSetError(error, *m_codeSigningInfoError);
        // Never runnable: the executable itself loses its execute bits, a link is left alone.
        const fs::path executable = executableURL();
        if (::fchmodat(AT_FDCWD, executable.c_str(), 0644, AT_SYMLINK_NOFOLLOW) != 0) {
            PQI_LOG_ERROR("Failed to remove execute permissions from bundle executable at %s : %s",
                          executable.string(), std::strerror(errno));
        }
        return std::nullopt;
    }
    m_state = PqiCodeSignatureVerified;
    m_codeSigningInfo = info;
    if (warnAdHoc && info.isAdHocSigned()) {
        PQI_LOG_NOTICE(
            "INTERNAL-ONLY BEHAVIOR: allowing bundle at %@ despite its ad-hoc signature. You must have "
            "proper boot-args set for this to be runnable.",
            bundleURL().string());
    }
    return m_codeSigningInfo;
}

bool PqiExecutableBundle::pushesToKqm() {
    const PqiBundleType type = bundleType();
    return (type >= PqiBundleTypeSystemApp && type <= PqiBundleTypeVPNPlugin) ||
           type == PqiBundleTypeAppExtension;
}

bool PqiExecutableBundle::updateKqmWithCodeSigningInfoWithError(Error* error) {
    if (m_state != PqiCodeSignaturePlaceholder && m_state != PqiCodeSignatureVerified) {
        PQI_LOG_ERROR("Not pushing signing info to Kqm because state was %lu",
                      static_cast<unsigned long>(m_state));
        return true;
    }
    if (!pushesToKqm()) {
        return true;
    }
    Value::Dict options{{kPqiKqmDataContainerClassOption,
                         Value(static_cast<unsigned long long>(dataContainerContentClass()))}};
    if (std::optional<std::string> parent = parentBundleIdentifierForKqm()) {
        options.emplace(kPqiKqmParentBundleIDOption, Value(*parent));
    }
    const bool placeholder = isPlaceholder();
    if (placeholder) {
        options.emplace(kPqiKqmPlaceholderEntitlementsOption, Value(true));
    }
    const Value::Dict info = m_codeSigningInfo->dictionaryRepresentation();
    PQI_LOG_DEBUG("Updating Kqm with signing info for %@ : %@; options %@", identifier(), Value(info),
                  Value(options));
    const std::string id = identifier();
    const std::uint64_t result =
        kqm::container_set_code_signing_info_for_identifier(id.c_str(), info, options);
    if (result != 1) {
        const Error underlying(kqm::kKqmClientErrorDomain, static_cast<std::int64_t>(result));
        PqiSetError(error, PQI_ERROR(110, &underlying, nullptr,
                                     "Failed to set code signing info with Kqm for %@, isPlaceholder: %c", id,
                                     placeholder ? 'Y' : 'N'));
        return false;
    }
    return true;
}

std::optional<PqiCodeSigningInfo> PqiExecutableBundle::codeSigningInfoFromKqm() {
    if (!pushesToKqm()) {
        return std::nullopt;
    }
    std::uint64_t result = 1;
    const std::string id = identifier();
    std::optional<Value::Dict> answer =
        kqm::container_copy_code_signing_info_for_identifier(id.c_str(), &result);
    if (!answer) {
        if (result != kqm::kKqmClientErrorNotFound) {
            PQI_LOG_ERROR("Failed to get code signing info for %@: %llu", id,
                          static_cast<unsigned long long>(result));
        }
        return std::nullopt;
    }
    return PqiCodeSigningInfo::initWithDictionaryRepresentation(Value(std::move(*answer)));
}

bool PqiExecutableBundle::hasNoConflictsWithOtherInstalledEntitiesForSigningInfo(
    const PqiCodeSigningInfo* signingInfo, Error* error) {
    std::vector<ConflictKind> kinds;
    bool builtIn = false;
    switch (bundleType()) {
        case PqiBundleTypeSystemApp:
        case PqiBundleTypeInternalApp:
        case PqiBundleTypeDiskImageApp:
        case PqiBundleTypeUserApp:
            kinds = {{6, "VPN Plugin"}, {4, "App Extension"}};
            break;
        case PqiBundleTypeVPNPlugin:
            kinds = {{2, "App"}, {4, "App Extension"}};
            builtIn = true;
            break;
        case PqiBundleTypeAppExtension:
            kinds = {{2, "App"}, {6, "VPN plugin"}};
            builtIn = true;
            break;
        case PqiBundleTypeFramework:
        case PqiBundleTypeQLMService:
            return true;
        default:
            PqiSetError(error, PQI_ERROR(4, nullptr, nullptr,
                                         "Don't know how to check bundle %@ for conflicts.", description()));
            return false;
    }
    const std::string description = bundleTypeDescription();
    const Value::Dict conflict = legacy("BundleIDConflictWithOtherIdentifier");
    auto check = [&](const std::string& id) {
        for (const ConflictKind& kind : kinds) {
            Error lookup;
            if (kqm::KqmContainer::containerWithIdentifier(kind.containerClass, id, false, nullptr,
                                                           &lookup)) {
                PqiSetError(
                    error,
                    PQI_ERROR(81, nullptr, &conflict,
                              "%@ with identifier %@ is already installed, so we can't install %@ with that "
                              "same identifier.",
                              kind.name, id, description));
                return false;
            }
            if (lookup.domain() != kqm::kKqmClientErrorDomain || lookup.code() != 21) {
                PqiSetError(error,
                            PQI_ERROR(4, &lookup, nullptr,
                                      "Unable to check if %@ with bundle identifier %@ is already installed.",
                                      kind.name, id));
                return false;
            }
        }
        if (builtIn && PqiGlobalConfiguration::sharedInstance().builtInApplicationBundleIDs().contains(id)) {
            PqiSetError(
                error,
                PQI_ERROR(81, nullptr, &conflict,
                          "%@ with identifier %@ is already installed, so we can't install %@ with that "
                          "same identifier.",
                          "App", id, description));
            return false;
        }
        return true;
    };
    if (!check(identifier())) {
        return false;
    }
    if (signingInfo && signingInfo->codeInfoIdentifier()) {
        return check(*signingInfo->codeInfoIdentifier());
    }
    return true;
}

bool PqiExecutableBundle::needsDataContainer() {
    std::optional<PqiCodeSigningInfo> info =
        codeSigningInfoByValidatingResources(false, false, false, nullptr);
    const PqiBundleType type = bundleType();
    if (type == PqiBundleTypeFramework || type == PqiBundleTypeQLMService) {
        return false;
    }
    const PqiEntitlements* entitlements = info && info->entitlements() ? &*info->entitlements() : nullptr;
    if (PqiHasNoContainerEntitlement(entitlements)) {
        return false;
    }
    if (type == PqiBundleTypeVPNPlugin || type == PqiBundleTypeUserApp || type == PqiBundleTypeAppExtension) {
        return true;
    }
    if (!info) {
        PQI_LOG_ERROR(
            "Code signature not verifiable so we don't have entitlements for this non-user app, which means "
            "we can't determine if it needs a container.");
        return false;
    }
    if (type == PqiBundleTypeSystemApp || type == PqiBundleTypeInternalApp ||
        type == PqiBundleTypeSystemServicesApp) {
        return PqiHasContainerRequiredEntitlement(entitlements);
    }
    return false;
}

std::uint64_t PqiExecutableBundle::dataContainerContentClass() {
    const PqiBundleType type = bundleType();
    if (type >= PqiBundleTypeSystemApp && type <= PqiBundleTypeSystemServicesApp) {
        return 2;
    }
    if (type == PqiBundleTypeVPNPlugin) {
        return 6;
    }
    return type == PqiBundleTypeAppExtension ? 4 : 0;
}

PqiExecutableBundle::PqiDataContainerFactory PqiExecutableBundle::dataContainerClass() {
    return &PqiDataContainer::dataContainerForExecutableBundle<PqiDataContainer>;
}

std::shared_ptr<PqiDataContainer> PqiExecutableBundle::dataContainerWithError(Error* error) {
    return dataContainerCreatingIfNeeded(false, false, false, nullptr, error);
}

std::shared_ptr<PqiDataContainer> PqiExecutableBundle::dataContainerCreatingIfNeeded(bool createIfNeeded,
                                                                                     bool makeLive,
                                                                                     bool* created,
                                                                                     Error* error) {
    return dataContainerCreatingIfNeeded(createIfNeeded, makeLive, true, created, error);
}

std::shared_ptr<PqiDataContainer> PqiExecutableBundle::dataContainerCreatingIfNeeded(
    bool createIfNeeded, bool makeLive, bool checkIfNeeded, bool* created, Error* error) {
    if (checkIfNeeded && !needsDataContainer()) {
        Error failure = PQI_ERROR(4, nullptr, nullptr, "Asked for data container for %@ but none is needed.",
                                  bundleURL().native());
        if (error) {
            *error = std::move(failure);
        }
        return nullptr;
    }
    Error failure;
    std::shared_ptr<PqiDataContainer> container =
        dataContainerClass()(*this, createIfNeeded, false, created, &failure);
    if (!container) {
        const bool silent = !createIfNeeded && failure.domain() == containers::kKqmClientErrorDomain &&
                            failure.code() == static_cast<std::int64_t>(containers::kKqmClientErrorNotFound);
        if (!silent) {
            PQI_LOG_ERROR("Failed to get data container for identifier %@ : %@", identifier(), failure);
        }
        if (error) {
            *error = std::move(failure);
        }
        return nullptr;
    }
    if (createIfNeeded && makeLive) {
        Error live;
        if (!container->makeContainerLiveWithError(&live)) {
            PQI_LOG_ERROR("Failed to make new data container for app/vpnplugin %@ live: %@", identifier(),
                          live);
            container->container()->destroyContainerWithCompletion(
                [id = identifier()](std::optional<Error> destroyed) {
                    if (destroyed) {
                        PQI_LOG_ERROR_IN("dataContainerCreatingIfNeeded",
                                         "Failed to destroy aborted temp container for app/vpnplugin %@ : %@",
                                         id, *destroyed);
                    }
                });
            if (error) {
                *error = std::move(live);
            }
            return nullptr;
        }
    }
    return container;
}

std::shared_ptr<PqiExecutableBundle> PqiExecutableBundle::bundleWithExtension(
    const std::string& extension, const std::shared_ptr<PqiBundleContainer>& container, Error* error) {
    auto bundle = std::make_shared<PqiExecutableBundle>();
    return bundle->initWithBundleInContainer(container, extension, error) ? bundle : nullptr;
}

bool PqiExecutableBundle::initWithBundleInContainer(const std::shared_ptr<PqiBundleContainer>& container,
                                                    const std::string& extension, Error* error) {
    if (!container || !initWithBundleInDirectory(container->containerURL(), extension, error)) {
        return false;
    }
    m_bundleContainer = container;
    return true;
}

std::string PqiExecutableBundle::pindrelVersion() {
    if (auto plugins = zandrowBundlesWithError(nullptr)) {
        for (const auto& plugin : *plugins) {
            if (plugin->isPindrelExtension()) {
                return "2.0";
            }
        }
    }
    return "1.0";
}

std::shared_ptr<PqiExecutableBundle> PqiExecutableBundle::pindrelV1AppBundleWithError(Error* error) {
    auto plugins = zandrowBundlesWithError(error);
    if (!plugins) {
        return nullptr;
    }
    for (const auto& plugin : *plugins) {
        if (plugin->isPindrelExtension()) {
            return plugin->pindrelAppBundleWithError(error);
        }
    }
    PqiSetError(error, PQI_CREATE_ERROR(PqiInstallerErrorDomain, 85,
                                        "No Pindrel 1.0 app bundle found for app %@", identifier()));
    return nullptr;
}

std::shared_ptr<PqiExecutableBundle> PqiExecutableBundle::pindrelV2AppBundleWithError(Error* error) {
    const fs::path watch = bundleURL() / "Watch";
    auto items = PqiFileManager::defaultManager().urlsForItemsInDirectoryAtURL(watch, true);
    auto none = [&] {
        PqiSetError(error, PQI_CREATE_ERROR(PqiInstallerErrorDomain, 85,
                                            "No Pindrel 2.0 app bundle found for app %@", identifier()));
        return nullptr;
    };
    if (!items) {
        if (items.error().domain() == PqiPOSIXErrorDomain &&
            (items.error().code() == ENOENT || items.error().code() == ENOTDIR)) {
            return none();
        }
        const Value::Dict info = legacy("InvalidPindrelApp");
        PqiSetError(error, PQI_ERROR(92, &items.error(), &info, "Could not get contents of directory at %@",
                                     watch.string()));
        return nullptr;
    }
    std::shared_ptr<PqiExecutableBundle> found;
    for (const PqiDirectoryItem& item : *items) {
        if (item.url.extension() != ".app") {
            continue;
        }
        if (found) {
            const Value::Dict info = legacy("MultiplePindrelTwoApps");
            PqiSetError(error, PQI_ERROR(91, nullptr, &info,
                                         "Found Pindrel 2.0 app named %@ when we already found %@",
                                         item.url.filename().string(), found->bundleName()));
            return nullptr;
        }
        Error creation;
        found = PqiBundle::bundleForURL<PqiExecutableBundle>(item.url, &creation);
        if (!found) {
            const Value::Dict info = legacy("InvalidPindrelApp");
            PqiSetError(error, PQI_ERROR(92, &creation, &info,
                                         "Could not create bundle for pindrel app at %@", item.url.string()));
            return nullptr;
        }
    }
    return found ? found : none();
}

bool PqiExecutableBundle::hasOnlyAllowedPindrelAppInfoPlistKeysForPindrelVersion(int version, Error* error) {
    if (version != 1 && version != 2) {
        std::abort();
    }
    // Property-list keys are always strings here: the decoder refuses any other.
    std::optional<Value::Dict> plist = PqiLoadInfoPlist(bundleURL(), std::nullopt);
    if (!plist) {
        return true;
    }
    const std::set<std::string>& allowed = pindrelAllowedKeys(version);
    for (const auto& [key, value] : *plist) {
        if (!allowed.contains(key)) {
            const Value::Dict info = legacy("PindrelAppIllegalInfoPlistKey");
            PqiSetError(error, PQI_ERROR(99, nullptr, &info,
                                         "Pindrel v%d app has disallowed Info.plist key: %@", version, key));
            return false;
        }
    }
    return true;
}

}  // namespace svx::installhelper
