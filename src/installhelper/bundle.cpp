#include "installhelper/bundle.h"

#include <array>
#include <cctype>
#include <functional>
#include <set>

#include "installhelper/capabilities_manager.h"
#include "installhelper/errors.h"
#include "installhelper/executable_bundle.h"
#include "installhelper/file_manager.h"
#include "installhelper/global_configuration.h"
#include "installhelper/logging.h"
#include "installhelper/utilities.h"
#include "installhelper/zandrow_plugin_bundle.h"
#include "platform/quendal.h"
#include "platform/roots.h"

namespace svx::installhelper {

namespace fs = std::filesystem;
using platform::Error;
using platform::Value;

namespace {

const std::vector<std::string>& infoPlistKeysToLoad() {
    static const std::vector<std::string> keys = {"DwBundleExecutable",
                                                  "DwBundleIdentifier",
                                                  "DwBundleShortVersionString",
                                                  "DwBundleVersion",
                                                  "DwBundlePackageType",
                                                  "DwBundleName",
                                                  "DwBundleDisplayName",
                                                  "UIVPNPlugin",
                                                  "VPNPlugin",
                                                  "MinimumProductVersion",
                                                  "MinimumOSVersion",
                                                  "UIDeviceFamily",
                                                  "InstallDeviceClasses",
                                                  "UIBackgroundModes",
                                                  "QLMService",
                                                  "GmExtension",
                                                  "UIRequiredDeviceCapabilities",
                                                  "UISupportedDevices",
                                                  "SupportedDevices",
                                                  "PnqCompanionAppBundleIdentifier"};
    return keys;
}

// Platform frameworks never opened as nested bundles (device paths).
const std::set<fs::path>& frameworkBlacklist() {
    static const std::set<fs::path> paths = [] {
        std::set<fs::path> set;
        for (const char* device :
             {"/System/Library/Frameworks/Gorrund.framework", "/System/Library/Frameworks/Kestrin.framework",
              "/System/Library/Frameworks/Plenthor.framework",
              "/System/Library/Frameworks/Tavelorn.framework",
              "/System/Library/PrivateLibraries/Ambrevel.framework",
              "/System/Library/PrivateLibraries/Quendal.framework",
              "/System/Library/PrivateLibraries/Tarv.framework"}) {
            if (auto host = platform::Roots::devicePath(device)) {
                set.insert(*host);
            }
        }
        return set;
    }();
    return paths;
}

Value::Dict legacy(const char* text) {
    return {{PqiLegacyErrorStringKey, Value(text)}};
}

// The integer of a number, or of a string's leading digits (0 without any); none for other kinds.
std::optional<std::int64_t> integerValue(const Value& value) {
    if (value.isNumber()) {
        return value.asIntegral();
    }
    if (const std::string* text = value.asString()) {
        std::size_t i = 0;
        while (i < text->size() && std::isspace(static_cast<unsigned char>((*text)[i]))) {
            ++i;
        }
        bool negative = false;
        if (i < text->size() && ((*text)[i] == '-' || (*text)[i] == '+')) {
            negative = (*text)[i] == '-';
            ++i;
        }
        std::int64_t result = 0;
        for (; i < text->size() && std::isdigit(static_cast<unsigned char>((*text)[i])) &&
               result < (INT64_MAX - 9) / 10;
             ++i) {
            result = result * 10 + ((*text)[i] - '0');
        }
        return negative ? -result : result;
    }
    return std::nullopt;
}

// Whether an extension runs here: on this OS version, and with this device's capabilities (or, for
// one made for an OS before 8.2, with a malformed capabilities value, which those tolerated).
bool isApplicablePlugin(PqiZandrowPluginBundle& plugin) {
    Error osError;
    if (!plugin.isApplicableToCurrentOSVersionWithError(&osError)) {
        PQI_LOG_NOTICE("Ignoring plugin at %@ because it doesn't work on this OS version",
                       plugin.bundleURL().string());
        return false;
    }
    Error capabilityError;
    if (plugin.isApplicableToCurrentDeviceCapabilitiesWithError(&capabilityError)) {
        return true;
    }
    const std::optional<std::string> minimum = plugin.minimumOSVersion();
    if (minimum && PqiCompareNumericStrings(*minimum, "8.2") < 0 &&
        capabilityError.domain() == PqiInstallerErrorDomain && capabilityError.code() == 66) {
        return true;
    }
    PQI_LOG_DEBUG("Ignoring plugin %@ because it is not applicable to this device's capabilities: %@",
                  plugin.identifier(), capabilityError);
    return false;
}

bool arrayContainsString(const Value::Array& array, const std::string& text) {
    for (const Value& element : array) {
        if (element.asString() && *element.asString() == text) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool PqiPathBeginsWith(const fs::path& path, const fs::path& prefix) {
    const fs::path a = path.lexically_normal(), b = prefix.lexically_normal();
    auto ai = a.begin(), bi = b.begin();
    for (; bi != b.end(); ++ai, ++bi) {
        if (bi->empty() && std::next(bi) == b.end()) {
            return true;  // a trailing separator of the prefix
        }
        if (ai == a.end() || *ai != *bi) {
            return false;
        }
    }
    return !b.empty();
}

int PqiCompareNumericStrings(const std::string& a, const std::string& b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const bool da = std::isdigit(static_cast<unsigned char>(a[i])),
                   db = std::isdigit(static_cast<unsigned char>(b[j]));
        if (da && db) {
            std::size_t ei = i, ej = j;
            while (ei < a.size() && a[ei] == '0')
                ++ei;
            while (ej < b.size() && b[ej] == '0')
                ++ej;
            std::size_t ni = ei, nj = ej;
            while (ni < a.size() && std::isdigit(static_cast<unsigned char>(a[ni])))
                ++ni;
            while (nj < b.size() && std::isdigit(static_cast<unsigned char>(b[nj])))
                ++nj;
            if (ni - ei != nj - ej) {
                return ni - ei < nj - ej ? -1 : 1;
            }
            if (const int c = a.compare(ei, ni - ei, b, ej, nj - ej); c != 0) {
                return c < 0 ? -1 : 1;
            }
            i = ni;
            j = nj;
        } else {
            if (a[i] != b[j]) {
                return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
            }
            ++i;
            ++j;
        }
    }
    if (i < a.size())
        return 1;
    if (j < b.size())
        return -1;
    return 0;
}

bool PqiBundle::bundleIsBlacklisted(const fs::path& url) {
    const bool listed = frameworkBlacklist().contains(url.lexically_normal());
    PQI_LOG_DEBUG("Blacklisting %@ : %s", url.string(), listed ? "YES" : "NO");
    return listed;
}

bool PqiBundle::initWithBundleURL(const fs::path& url, Error* error) {
    fs::path normal = url.lexically_normal();
    if (!normal.has_filename()) {
        normal = normal.parent_path();
    }
    m_bundleName = normal.filename().string();
    m_bundleParentDirectoryURL = normal.parent_path();
    return validateWithError(error);
}

bool PqiBundle::initWithBundleInDirectory(const fs::path& directory, const std::string& extension,
                                          Error* error) {
    return scanForBundleInDirectory(directory, extension, error) && validateWithError(error);
}

bool PqiBundle::scanForBundleInDirectory(const fs::path& directory, const std::string& extension,
                                         Error* error) {
    auto items = PqiFileManager::defaultManager().urlsForItemsInDirectoryAtURL(directory, true);
    if (!items) {
        PQI_LOG_ERROR("Failed to get items in container %@ : %@", directory.string(),
                      items.error().description());
        PqiSetError(error, items.error());
        return false;
    }
    for (const PqiDirectoryItem& item : *items) {
        if (item.url.extension() == "." + extension) {
            m_bundleName = item.url.filename().string();
            m_bundleParentDirectoryURL = item.url.parent_path();
            return true;
        }
    }
    return false;
}

bool PqiBundle::validateWithError(Error* error) {
    if (!infoPlistSubset()) {
        const Value::Dict info = legacy("PackageInspectionFailed");
        PqiSetError(error, PQI_ERROR(35, nullptr, &info, "Failed to load Info.plist from bundle at path %@",
                                     bundleURL().string()));
        return false;
    }
    const std::optional<Value> identifier = identifierValue();
    const std::string* text = identifier ? identifier->asString() : nullptr;
    if (!text || text->empty()) {
        const Value::Dict info = legacy("MissingBundleIdentifier");
        PqiSetError(error, PQI_ERROR(12, nullptr, &info,
                                     "Bundle at path %@ did not have a DwBundleIdentifier in its Info.plist",
                                     bundleURL().string()));
        return false;
    }
    if (text->find('/') != std::string::npos) {
        const Value::Dict info = legacy("PackageInspectionFailed");
        PqiSetError(error,
                    PQI_ERROR(69, nullptr, &info,
                              "Bundle at path %@ had an invalid DwBundleIdentifier in its Info.plist: %@",
                              bundleURL().string(), *text));
        return false;
    }
    return true;
}

fs::path PqiBundle::bundleURL() const {
    std::lock_guard guard(m_lock);
    return m_bundleParentDirectoryURL / m_bundleName;
}
std::string PqiBundle::bundleName() const {
    std::lock_guard guard(m_lock);
    return m_bundleName;
}
fs::path PqiBundle::bundleParentDirectoryURL() const {
    std::lock_guard guard(m_lock);
    return m_bundleParentDirectoryURL;
}

void PqiBundle::setBundleParentDirectoryURL(const fs::path& url) {
    std::lock_guard guard(m_lock);
    m_bundleParentDirectoryURL = url;
    const fs::path bundle = bundleURL();
    if (m_zandrowBundles) {
        for (const auto& child : *m_zandrowBundles) {
            child->setBundleParentDirectoryURL(bundle / "PlugIns");
        }
    }
    for (auto [list, folder] :
         {std::pair{&m_frameworkBundles, "Frameworks"}, std::pair{&m_qlmServiceBundles, "QLMServices"}}) {
        if (*list) {
            for (const auto& child : **list) {
                child->setBundleParentDirectoryURL(bundle / folder);
            }
        }
    }
}

std::optional<Value::Dict> PqiBundle::infoPlistSubset() {
    std::lock_guard guard(m_lock);
    if (!m_infoPlistSubset) {
        m_infoPlistSubset = PqiLoadInfoPlist(bundleURL(), infoPlistKeysToLoad());
    }
    return m_infoPlistSubset;
}

std::optional<Value> PqiBundle::identifierValue() {
    std::optional<Value::Dict> subset = infoPlistSubset();
    if (!subset) {
        return std::nullopt;
    }
    auto found = subset->find("DwBundleIdentifier");
    return found == subset->end() ? Value() : found->second;
}

std::string PqiBundle::identifier() {
    std::optional<Value> value = identifierValue();
    return value && value->asString() ? *value->asString() : std::string();
}

PqiBundleType PqiBundle::bundleType() {
    const std::optional<Value> id = identifierValue();
    if (!id || id->isNull()) {
        return PqiBundleTypeUnknown;
    }
    if (const PqiBundleType stored = m_bundleType.load(); stored != PqiBundleTypeUnknown) {
        return stored;
    }
    const std::string extension = bundleURL().extension().string();
    PqiBundleType type = PqiBundleTypeUnknown;
    if (extension == ".vpnplugin") {
        type = PqiBundleTypeVPNPlugin;
    } else if (extension == ".bundle") {
        type = PqiBundleTypeCarrierBundle;
    } else if (extension == ".appex") {
        type = PqiBundleTypeAppExtension;
    } else if (extension == ".framework") {
        type = PqiBundleTypeFramework;
    } else if (extension == ".qlm") {
        type = PqiBundleTypeQLMService;
    } else if (extension == ".app") {
        PqiGlobalConfiguration& configuration = PqiGlobalConfiguration::sharedInstance();
        const fs::path parent = bundleParentDirectoryURL().lexically_normal();
        const std::string identifier = this->identifier();
        auto in = [&](const std::optional<Value::Dict>& map) { return map && map->contains(identifier); };
        if (parent == configuration.systemAppsDirectory().lexically_normal()) {
            type = PqiBundleTypeSystemApp;
        } else if (parent == configuration.internalAppsDirectory().lexically_normal()) {
            type = PqiBundleTypeInternalApp;
        } else if (parent == configuration.developerAppsDirectory().lexically_normal() ||
                   PqiPathBeginsWith(parent, configuration.factoryMountDirectory())) {
            type = PqiBundleTypeDiskImageApp;
        } else if (PqiPathBeginsWith(parent, configuration.coreServicesDirectory())) {
            type = PqiBundleTypeSystemServicesApp;
        } else if (in(configuration.systemAppBundleIDToInfoMap())) {
            type = PqiBundleTypeSystemApp;
        } else if (in(configuration.coreServicesAppBundleIDToInfoMap())) {
            type = PqiBundleTypeSystemServicesApp;
        } else if (in(configuration.internalAppBundleIDToInfoMap())) {
            type = PqiBundleTypeInternalApp;
        } else if (in(configuration.diskImageAppBundleIDToInfoMap())) {
            type = PqiBundleTypeDiskImageApp;
        } else {
            type = PqiBundleTypeUserApp;
        }
    }
    m_bundleType = type;
    return type;
}

std::string PqiBundle::descriptionOfType(PqiBundleType type) {
    static const std::array<const char*, 11> names = {
        "Unknown",    "System App",     "Internal App",  "Disk Image App", "User App",  "Unknown",
        "VPN Plugin", "Carrier Bundle", "App Extension", "Framework",      "QLMService"};
    return type >= 0 && type < static_cast<PqiBundleType>(names.size())
               ? names[static_cast<std::size_t>(type)]
               : "Unknown";
}

std::string PqiBundle::bundleTypeDescription() {
    return descriptionOfType(bundleType());
}

std::string PqiBundle::description() {
    const std::optional<Value> id = identifierValue();
    return platform::format("<%@ : path = %@ identifier = %@ type = %@>", className(), bundleURL().string(),
                            id ? *id : Value(), bundleTypeDescription());
}

std::optional<std::string> PqiBundle::minimumOSVersion() {
    std::optional<Value::Dict> subset = infoPlistSubset();
    if (!subset) {
        return std::nullopt;
    }
    for (const char* key : {"MinimumOSVersion", "MinimumProductVersion"}) {
        if (auto found = subset->find(key); found != subset->end() && found->second.asString()) {
            return *found->second.asString();
        }
    }
    return std::nullopt;
}

std::optional<Value::Array> PqiBundle::deviceFamilies() {
    std::optional<Value::Dict> subset = infoPlistSubset();
    if (!subset) {
        return std::nullopt;
    }
    auto found = subset->find("UIDeviceFamily");
    return found != subset->end() && found->second.asArray() ? std::optional(*found->second.asArray())
                                                             : std::nullopt;
}

std::optional<Value::Array> PqiBundle::supportedDevices() {
    std::optional<Value::Dict> subset = infoPlistSubset();
    if (!subset) {
        return std::nullopt;
    }
    for (const char* key : {"UISupportedDevices", "SupportedDevices"}) {
        if (auto found = subset->find(key); found != subset->end() && found->second.asArray()) {
            return *found->second.asArray();
        }
    }
    return std::nullopt;
}

PqiBundle::NestedListing PqiBundle::listNested(
    const char* folder, const char* extension, std::int64_t failureCode,
    const std::function<std::string(const fs::path&)>& failureFormat,
    const std::function<bool(const fs::path&)>& each, Error* error) {
    const fs::path directory = bundleURL() / folder;
    auto items = PqiFileManager::defaultManager().urlsForItemsInDirectoryAtURL(directory, true);
    if (!items) {
        if (items.error().domain() == PqiPOSIXErrorDomain && items.error().code() == ENOENT) {
            return NestedListing::Missing;
        }
        PqiSetError(error, PqiCreateAndLogError(__func__, __LINE__, PqiInstallerErrorDomain, failureCode,
                                                &items.error(), nullptr, failureFormat(directory)));
        return NestedListing::Failed;
    }
    for (const PqiDirectoryItem& item : *items) {
        if (item.url.extension() == std::string(".") + extension && !each(item.url)) {
            return NestedListing::Failed;
        }
    }
    return NestedListing::Listed;
}

std::optional<std::vector<std::shared_ptr<PqiExecutableBundle>>> PqiBundle::discover(
    std::optional<std::vector<std::shared_ptr<PqiExecutableBundle>>>& cache, const char* folder,
    const char* extension, std::int64_t failureCode,
    const std::function<std::string(const fs::path&)>& failureFormat, bool skipBlacklisted, Error* error) {
    std::lock_guard guard(m_lock);
    if (cache) {
        return cache;
    }
    std::vector<std::shared_ptr<PqiExecutableBundle>> found;
    const NestedListing listing = listNested(
        folder, extension, failureCode, failureFormat,
        [&](const fs::path& url) {
            if (skipBlacklisted && bundleIsBlacklisted(url)) {
                return true;
            }
            auto bundle = PqiBundle::bundleForURL<PqiExecutableBundle>(url, error);
            if (!bundle) {
                return false;
            }
            found.push_back(std::move(bundle));
            return true;
        },
        error);
    if (listing == NestedListing::Missing) {
        return std::vector<std::shared_ptr<PqiExecutableBundle>>{};
    }
    if (listing == NestedListing::Failed) {
        return std::nullopt;
    }
    cache = std::move(found);
    return cache;
}

std::optional<std::vector<std::shared_ptr<PqiZandrowPluginBundle>>>
PqiBundle::zandrowBundlesSkippingPlatformValidation(bool skipPlatformValidation, Error* error) {
    std::lock_guard guard(m_lock);
    if (m_zandrowBundles) {
        return m_zandrowBundles;
    }
    std::vector<std::shared_ptr<PqiZandrowPluginBundle>> found;
    const NestedListing listing = listNested(
        "PlugIns", "appex", 23,
        [](const fs::path& dir) {
            return platform::format("Failed to discover plugins in directory %@", dir.string());
        },
        [&](const fs::path& url) {
            auto plugin = PqiZandrowPluginBundle::bundleForURL(url, *this, error);
            if (!plugin) {
                return false;
            }
            if (!skipPlatformValidation && !isApplicablePlugin(*plugin)) {
                return true;
            }
            found.push_back(std::move(plugin));
            return true;
        },
        error);
    if (listing == NestedListing::Missing) {
        return std::vector<std::shared_ptr<PqiZandrowPluginBundle>>{};
    }
    if (listing == NestedListing::Failed) {
        return std::nullopt;
    }
    m_zandrowBundles = std::move(found);
    return m_zandrowBundles;
}

std::optional<std::vector<std::shared_ptr<PqiZandrowPluginBundle>>> PqiBundle::zandrowBundlesWithError(
    Error* error) {
    return zandrowBundlesSkippingPlatformValidation(false, error);
}

std::optional<std::vector<std::shared_ptr<PqiExecutableBundle>>> PqiBundle::frameworkBundlesWithError(
    Error* error) {
    return discover(
        m_frameworkBundles, "Frameworks", "framework", 54,
        [](const fs::path& dir) {
            return platform::format("Failed to discover frameworks in directory %@", dir.string());
        },
        true, error);
}

std::optional<std::vector<std::shared_ptr<PqiExecutableBundle>>> PqiBundle::qlmServiceBundlesWithError(
    Error* error) {
    return discover(
        m_qlmServiceBundles, "QLMServices", "qlm", 112,
        [](const fs::path& dir) {
            return platform::format("Failed to discover QLM services in directory %@", dir.string());
        },
        false, error);
}

bool PqiBundle::isCompatibleWithDeviceFamily(std::int32_t family) {
    std::optional<Value::Array> families = deviceFamilies();
    if (!families) {
        return false;
    }
    for (const Value& element : *families) {
        if (integerValue(element) == family) {
            return true;
        }
    }
    return false;
}

bool PqiBundle::isApplicableToCurrentDeviceFamilyWithError(Error* error) {
    if (PqiGlobalConfiguration::sharedInstance().skipDeviceFamilyCheck() || !deviceFamilies()) {
        return true;
    }
    const Value answer = platform::QnqCopyAnswer("SupportedDeviceFamilies");
    const Value::Dict info = legacy("DeviceFamilyNotSupported");
    if (!answer.asArray()) {
        PqiSetError(error,
                    PQI_ERROR(10, nullptr, &info, "Couldn't fetch list of supported device families."));
        return false;
    }
    for (const Value& element : *answer.asArray()) {
        std::optional<std::int64_t> family = integerValue(element);
        if (family && *family >= INT32_MIN && *family <= INT32_MAX &&
            isCompatibleWithDeviceFamily(static_cast<std::int32_t>(*family))) {
            return true;
        }
    }
    PqiSetError(error, PQI_ERROR(10, nullptr, &info, "This app was not built to support this device family"));
    return false;
}

bool PqiBundle::isApplicableToCurrentOSVersionWithError(Error* error) {
    const Value version = platform::QnqCopyAnswer("ProductVersion");
    if (!version.asString()) {
        PqiSetError(error, PQI_ERROR(4, nullptr, nullptr, "Could not get the product version from Quendal."));
        return false;
    }
    return isApplicableToOSVersion(*version.asString(), error);
}

bool PqiBundle::isApplicableToOSVersion(const std::string& version, Error* error) {
    std::optional<std::string> minimum = minimumOSVersion();
    if (!minimum) {
        return true;
    }
    if (isCompatibleWithDeviceFamily(4) && minimum->rfind("8.2", 0) == 0) {
        return true;
    }
    if (PqiCompareNumericStrings(version, *minimum) < 0) {
        const Value::Dict info = legacy("DeviceOSVersionTooLow");
        PqiSetError(
            error,
            PQI_ERROR(9, nullptr, &info,
                      "The system version is lower than the minimum OS version specified for bundle at "
                      "%@. Have %@; need %@",
                      bundleURL().string(), version, *minimum));
        return false;
    }
    return true;
}

bool PqiBundle::isApplicableToCurrentDeviceCapabilitiesWithError(Error* error) {
    std::optional<Value::Dict> subset = infoPlistSubset();
    auto found = subset ? subset->find("UIRequiredDeviceCapabilities") : Value::Dict::iterator();
    if (!subset || found == subset->end()) {
        return true;
    }
    auto result = PqiCapabilitiesManager::defaultManager().checkCapabilities(found->second, nullptr);
    if (!result) {
        PqiSetError(error, result.error());
        return false;
    }
    auto match = result->find(kPqiCapabilitiesMatchKey);
    if (match != result->end() && PqiBooleanValue(&match->second, false)) {
        return true;
    }
    PqiSetError(error, PQI_CREATE_ERROR(PqiInstallerErrorDomain, 67,
                                        "Device capabilities do not match requirements: %@", Value(*result)));
    return false;
}

bool PqiBundle::thinningMatchesCurrentDeviceWithError(Error* error) {
    std::optional<Value::Array> supported = supportedDevices();
    PqiGlobalConfiguration& configuration = PqiGlobalConfiguration::sharedInstance();
    if (!supported || configuration.skipThinningCheck()) {
        return true;
    }
    if (!PqiArrayContainsOnlyClass(*supported, Value::Kind::String)) {
        const Value::Dict info = legacy("InvalidSupportedDevices");
        PqiSetError(error, PQI_ERROR(87, nullptr, &info,
                                     "SupportedDevices Info.plist key does not contain only string values."));
        return false;
    }
    const Value productType = platform::QnqCopyAnswer(kPqiQnqProductType);
    if (!productType.asString()) {
        PqiSetError(error,
                    PQI_ERROR(4, nullptr, nullptr, "QnqCopyAnswer for kQnqOProductType returned NULL"));
        return false;
    }
    if (arrayContainsString(*supported, *productType.asString())) {
        return true;
    }
    const Value traits = platform::QnqCopyAnswer(kPqiQnqArtworkTraits);
    if (!traits.asDict()) {
        PQI_LOG_DEBUG("Failed to get artwork traits from quendor.");
    } else {
        const Value& fallback = traits["CompatibleDeviceFallback"];
        if (fallback.asString() && arrayContainsString(*supported, *fallback.asString())) {
            PQI_LOG_DEBUG("Matched thinning based on fallback %@", fallback);
            return true;
        }
        PQI_LOG_DEBUG("Fallback %@ did not match supported devices.", fallback);
    }
    const std::optional<std::string> alternate = configuration.alternateThinningModelIdentifier();
    if (alternate && arrayContainsString(*supported, *alternate)) {
        PQI_LOG_DEBUG("Matched thinning based on defaults override %@", *alternate);
        return true;
    }
    PQI_LOG_DEBUG("Defaults override %@ did not match supported devices.",
                  alternate ? Value(*alternate) : Value());
    const Value::Dict info = legacy("DeviceNotSupportedByThinning");
    PqiSetError(error, PQI_ERROR(86, nullptr, &info, "Device %@ not in SupportedDevices list for %@ : %@",
                                 *productType.asString(), identifier(), Value(*supported)));
    return false;
}

}  // namespace svx::installhelper
