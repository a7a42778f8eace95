// A bundle that carries an executable: the executable check, code-signing information obtained
// once (from the container manager's cache, by validation, or made up for a placeholder) and kept
// in step with the container manager, identifier conflicts and the watch application it carries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "installhelper/bundle.h"
#include "installhelper/code_signing_info.h"

namespace svx::installhelper {

class PqiBundleContainer;
class PqiDataContainer;

using PqiCodeSignatureVerificationState = std::uint32_t;
inline constexpr PqiCodeSignatureVerificationState PqiCodeSignatureNotVerified = 0;
inline constexpr PqiCodeSignatureVerificationState PqiCodeSignaturePlaceholder = 1;
inline constexpr PqiCodeSignatureVerificationState PqiCodeSignatureVerified = 2;
inline constexpr PqiCodeSignatureVerificationState PqiCodeSignatureInvalid = 3;
inline constexpr PqiCodeSignatureVerificationState PqiCodeSignatureMissingFrameworkExecutable = 4;
inline constexpr PqiCodeSignatureVerificationState PqiCodeSignatureFromContainerManager = 5;
inline constexpr PqiCodeSignatureVerificationState PqiCodeSignatureIdentifierMismatch = 6;

// Options of the code-signing information pushed to the container manager.
inline constexpr const char* kPqiKqmDataContainerClassOption = "com.orvale.Kestrin.DataContainerClass";
inline constexpr const char* kPqiKqmParentBundleIDOption = "com.orvale.Kestrin.ParentBundleID";
inline constexpr const char* kPqiKqmPlaceholderEntitlementsOption =
    "com.orvale.Kestrin.PlaceholderEntitlements";

// Device properties that let a bundle outside the built-in places pass with an ad hoc signature:
// the internal-only switch, and the one for possibly ad hoc signed binaries. False when absent.
inline constexpr const char* kPqiQnqAllowAdHocSignedBinaries = "AllowPossiblyAdHocSignedBinaries";

class PqiExecutableBundle : public PqiBundle {
  public:
    std::string className() const override { return "PqiExecutableBundle"; }

    // The first bundle with the extension in the container's directory, recorded as in it.
    static std::shared_ptr<PqiExecutableBundle> bundleWithExtension(
        const std::string& extension, const std::shared_ptr<PqiBundleContainer>& container,
        platform::Error* error);
    bool initWithBundleInContainer(const std::shared_ptr<PqiBundleContainer>& container,
                                   const std::string& extension, platform::Error* error);
    std::shared_ptr<PqiBundleContainer> bundleContainer() const { return m_bundleContainer.lock(); }
    void setBundleContainer(const std::shared_ptr<PqiBundleContainer>& container) {
        m_bundleContainer = container;
    }

    std::optional<std::string> executableName();
    std::filesystem::path executableURL();
    bool isPlaceholder();
    std::optional<std::uint64_t> rqlInstallTypeWithError(platform::Error* error);
    bool setRqlInstallType(std::uint64_t installType, platform::Error* error);
    std::optional<std::vector<std::string>> vpnPluginIdentifiers();
    // The largest SDK version among the executable's slices; 0 when it cannot be read.
    std::uint32_t maxLinkedSDKVersion();

    std::optional<PqiCodeSigningInfo> codeSigningInfoByValidatingResources(bool validateResources,
                                                                           bool performOnlineAuthorization,
                                                                           bool ignoringCachedSigningInfo,
                                                                           platform::Error* error);
    PqiCodeSignatureVerificationState codeSignatureVerificationState() const { return m_state; }
    bool updateKqmWithCodeSigningInfoWithError(platform::Error* error);
    std::optional<PqiCodeSigningInfo> codeSigningInfoFromKqm();
    bool useInternalValidation();
    bool hasNoConflictsWithOtherInstalledEntitiesForSigningInfo(const PqiCodeSigningInfo* signingInfo,
                                                                platform::Error* error);

    bool needsDataContainer() override;
    // The container manager's data class for the bundle type; 0 for none.
    std::uint64_t dataContainerContentClass();
    // The wrapper class of the data container: its factory.
    using PqiDataContainerFactory = std::shared_ptr<PqiDataContainer> (*)(PqiExecutableBundle&, bool, bool,
                                                                          bool*, platform::Error*);
    virtual PqiDataContainerFactory dataContainerClass();
    // The existing data container; never made.
    std::shared_ptr<PqiDataContainer> dataContainerWithError(platform::Error* error);
    std::shared_ptr<PqiDataContainer> dataContainerCreatingIfNeeded(bool createIfNeeded, bool makeLive,
                                                                    bool* created, platform::Error* error);

    // Whether the bundle has "Interface-notification.plist" / "Interface-glance.plist", at its top
    // or in a localised folder.
    bool hasWatchCustomNotification();
    bool hasWatchGlance();
    // "2.0" when one of the extensions is a watch extension, else "1.0" (also when they cannot be found).
    std::string pindrelVersion();
    // The generation-1.0 watch application, in the watch extension.
    std::shared_ptr<PqiExecutableBundle> pindrelV1AppBundleWithError(platform::Error* error);
    std::shared_ptr<PqiExecutableBundle> pindrelV2AppBundleWithError(platform::Error* error);
    // `version` is 1 or 2.
    bool hasOnlyAllowedPindrelAppInfoPlistKeysForPindrelVersion(int version, platform::Error* error);

  protected:
    bool validateWithError(platform::Error* error) override;
    // For an extension: the parent bundle's identifier pushed with its signing information.
    virtual std::optional<std::string> parentBundleIdentifierForKqm() { return std::nullopt; }

  private:
    std::shared_ptr<PqiDataContainer> dataContainerCreatingIfNeeded(bool createIfNeeded, bool makeLive,
                                                                    bool checkIfNeeded, bool* created,
                                                                    platform::Error* error);
    bool pushesToKqm();
    bool hasResource(const std::string& name, const std::string& extension);

    std::optional<PqiCodeSigningInfo> m_codeSigningInfo;
    std::optional<platform::Error> m_codeSigningInfoError;
    PqiCodeSignatureVerificationState m_state = PqiCodeSignatureNotVerified;
    std::weak_ptr<PqiBundleContainer> m_bundleContainer;
};

}  // namespace svx::installhelper
