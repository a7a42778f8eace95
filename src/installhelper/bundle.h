// The installer's model of one bundle directory: a fixed subset of its Info.plist loaded once,
// its identifier checked on open, its type by extension and location, its nested frameworks and
// services, and whether it can run on this device.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/value.h"

namespace svx::installhelper {

class PqiExecutableBundle;
class PqiZandrowPluginBundle;

using PqiBundleType = std::int32_t;
inline constexpr PqiBundleType PqiBundleTypeUnknown = 0;
inline constexpr PqiBundleType PqiBundleTypeSystemApp = 1;
inline constexpr PqiBundleType PqiBundleTypeInternalApp = 2;
inline constexpr PqiBundleType PqiBundleTypeDiskImageApp = 3;
inline constexpr PqiBundleType PqiBundleTypeUserApp = 4;
inline constexpr PqiBundleType PqiBundleTypeSystemServicesApp = 5;
inline constexpr PqiBundleType PqiBundleTypeVPNPlugin = 6;
inline constexpr PqiBundleType PqiBundleTypeCarrierBundle = 7;
inline constexpr PqiBundleType PqiBundleTypeAppExtension = 8;
inline constexpr PqiBundleType PqiBundleTypeFramework = 9;
inline constexpr PqiBundleType PqiBundleTypeQLMService = 10;

// Device properties asked for thinning: the model identifier and the artwork traits (a map with
// "CompatibleDeviceFallback").
inline constexpr const char* kPqiQnqProductType = "ProductType";
inline constexpr const char* kPqiQnqArtworkTraits = "ArtworkTraits";

// Whether `path` is `prefix` or lies below it, compared by whole components ("/a/bc" is not below
// "/a/b").
bool PqiPathBeginsWith(const std::filesystem::path& path, const std::filesystem::path& prefix);
// Compares version strings with runs of digits by their value: negative, 0 or positive.
int PqiCompareNumericStrings(const std::string& a, const std::string& b);

class PqiBundle {
  public:
    // Opens and validates the bundle at `url` as an object of `T` (the receiving class).
    template <class T = PqiBundle>
    static std::shared_ptr<T> bundleForURL(const std::filesystem::path& url, platform::Error* error) {
        auto bundle = std::make_shared<T>();
        return bundle->initWithBundleURL(url, error) ? bundle : nullptr;
    }
    // The first entry of `directory` with the extension, opened and validated; none without an
    // error when there is no such entry.
    template <class T = PqiBundle>
    static std::shared_ptr<T> bundleWithExtension(const std::string& extension,
                                                  const std::filesystem::path& directory,
                                                  platform::Error* error) {
        auto bundle = std::make_shared<T>();
        return bundle->initWithBundleInDirectory(directory, extension, error) ? bundle : nullptr;
    }
    // Whether the path is one of the platform frameworks that are never opened as nested bundles.
    static bool bundleIsBlacklisted(const std::filesystem::path& url);

    PqiBundle() = default;  // unopened: use the factories
    virtual ~PqiBundle() = default;
    PqiBundle(const PqiBundle&) = delete;
    PqiBundle& operator=(const PqiBundle&) = delete;

    std::filesystem::path bundleURL() const;
    std::string bundleName() const;
    std::filesystem::path bundleParentDirectoryURL() const;
    // Moves the bundle, and the cached nested bundles with it.
    void setBundleParentDirectoryURL(const std::filesystem::path& url);

    std::optional<platform::Value::Dict> infoPlistSubset();
    // The "DwBundleIdentifier" value as stored (not type-checked), or none without a subset.
    std::optional<platform::Value> identifierValue();
    // The identifier as a string (validation made sure of it).
    std::string identifier();
    PqiBundleType bundleType();
    std::string bundleTypeDescription();
    static std::string descriptionOfType(PqiBundleType type);
    std::optional<std::string> minimumOSVersion();
    std::optional<platform::Value::Array> deviceFamilies();
    std::optional<platform::Value::Array> supportedDevices();
    virtual bool needsDataContainer() { return false; }
    virtual std::string className() const { return "PqiBundle"; }
    std::string description();

    // The extensions in "PlugIns"; without the skip flag only those this device and OS version can
    // run. Found once, then the same list whatever the flag.
    std::optional<std::vector<std::shared_ptr<PqiZandrowPluginBundle>>>
    zandrowBundlesSkippingPlatformValidation(bool skipPlatformValidation, platform::Error* error);
    std::optional<std::vector<std::shared_ptr<PqiZandrowPluginBundle>>> zandrowBundlesWithError(
        platform::Error* error);
    std::optional<std::vector<std::shared_ptr<PqiExecutableBundle>>> frameworkBundlesWithError(
        platform::Error* error);
    std::optional<std::vector<std::shared_ptr<PqiExecutableBundle>>> qlmServiceBundlesWithError(
        platform::Error* error);

    bool isCompatibleWithDeviceFamily(std::int32_t family);
    bool isApplicableToCurrentDeviceFamilyWithError(platform::Error* error);
    bool isApplicableToCurrentOSVersionWithError(platform::Error* error);
    bool isApplicableToOSVersion(const std::string& version, platform::Error* error);
    bool isApplicableToCurrentDeviceCapabilitiesWithError(platform::Error* error);
    bool thinningMatchesCurrentDeviceWithError(platform::Error* error);

    bool initWithBundleURL(const std::filesystem::path& url, platform::Error* error);
    bool initWithBundleInDirectory(const std::filesystem::path& directory, const std::string& extension,
                                   platform::Error* error);

  protected:
    // Each override runs its base class's validation first.
    virtual bool validateWithError(platform::Error* error);
    std::recursive_mutex& lock() const { return m_lock; }

  private:
    bool scanForBundleInDirectory(const std::filesystem::path& directory, const std::string& extension,
                                  platform::Error* error);
    // Hands each entry of `folder` with the extension to `each` (false stops the listing as failed).
    // A missing folder is no failure; another listing failure is `failureCode`.
    enum class NestedListing { Missing, Listed, Failed };
    NestedListing listNested(const char* folder, const char* extension, std::int64_t failureCode,
                             const std::function<std::string(const std::filesystem::path&)>& failureFormat,
                             const std::function<bool(const std::filesystem::path&)>& each,
                             platform::Error* error);
    std::optional<std::vector<std::shared_ptr<PqiExecutableBundle>>> discover(
        std::optional<std::vector<std::shared_ptr<PqiExecutableBundle>>>& cache, const char* folder,
        const char* extension, std::int64_t failureCode,
        const std::function<std::string(const std::filesystem::path&)>& failureFormat, bool skipBlacklisted,
        platform::Error* error);

    mutable std::recursive_mutex m_lock;
    std::optional<platform::Value::Dict> m_infoPlistSubset;
    // Computed without the lock: two threads may compute the same value.
    std::atomic<PqiBundleType> m_bundleType = PqiBundleTypeUnknown;
    std::optional<std::vector<std::shared_ptr<PqiZandrowPluginBundle>>> m_zandrowBundles;
    std::optional<std::vector<std::shared_ptr<PqiExecutableBundle>>> m_frameworkBundles;
    std::optional<std::vector<std::shared_ptr<PqiExecutableBundle>>> m_qlmServiceBundles;
    std::filesystem::path m_bundleParentDirectoryURL;
    std::string m_bundleName;
};

}  // namespace svx::installhelper
