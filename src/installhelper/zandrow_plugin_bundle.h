// An application extension: an executable bundle inside its parent application's "PlugIns" that
// names an extension point, whose SDK defaults fill the gaps of its Info.plist (the overlaid
// Info.plist). Its metadata check gives one error code per rule; a watch extension carries the
// generation-1.0 watch application.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "installhelper/executable_bundle.h"

namespace svx::installhelper {

inline constexpr const char* kPqiPindrelExtensionPointIdentifier = "com.orvale.pindrel";

class PqiZandrowPluginBundle : public PqiExecutableBundle {
  public:
    std::string className() const override { return "PqiZandrowPluginBundle"; }

    // Opens and validates the extension at `url` as an executable bundle and records the parent's
    // identifier; the metadata check is not part of it.
    static std::shared_ptr<PqiZandrowPluginBundle> bundleForURL(const std::filesystem::path& url,
                                                                PqiBundle& parentBundle,
                                                                platform::Error* error);
    bool initWithBundleURL(const std::filesystem::path& url, PqiBundle& parentBundle, platform::Error* error);

    const std::string& parentBundleID() const { return m_parentBundleID; }
    // Read from the bundle's own "GmExtension" (not the overlaid one), kept once found.
    std::optional<std::string> extensionPointIdentifier();
    std::optional<platform::Value::Dict> extensionAttributes();
    bool isPindrelExtension();
    std::shared_ptr<PqiExecutableBundle> pindrelAppBundleWithError(platform::Error* error);

    // Built once, under the bundle's lock; a failed build is tried again next time.
    std::optional<platform::Value::Dict> overlaidInfoPlistWithError(platform::Error* error);
    // `base` with the gaps filled from `defaults`, at every depth of nested maps.
    static platform::Value::Dict overlayDictionary(const platform::Value::Dict& defaults,
                                                   const platform::Value::Dict& base);
    bool validateBundleMetadataWithError(platform::Error* error);
    PqiDataContainerFactory dataContainerClass() override;

  protected:
    std::optional<std::string> parentBundleIdentifierForKqm() override { return m_parentBundleID; }

  private:
    bool validateQLMServiceWithOverlaidDictionary(const platform::Value::Dict& overlaid,
                                                  platform::Error* error);
    bool validateGmExtensionWithOverlaidDictionary(const platform::Value::Dict& overlaid,
                                                   platform::Error* error);
    // The subset's "GmExtension" map, none when it is not one.
    std::optional<platform::Value::Dict> extensionDictionary();

    std::optional<platform::Value::Dict> m_overlaidInfoPlist;
    std::optional<std::string> m_extensionPointIdentifier;
    std::optional<platform::Value::Dict> m_extensionAttributes;
    std::string m_parentBundleID;
};

}  // namespace svx::installhelper
