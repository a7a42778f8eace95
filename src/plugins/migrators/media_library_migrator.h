// The media library's migrator: has the shared library validate and upgrade its database, and for a
// library synchronised with the cloud asks the user again whether to show cloud media.
#pragma once

#include <memory>

#include "platform/preferences.h"
#include "platform/sarrowen.h"
#include "plugins/migrators/telvane.h"

namespace svx::migrators {

inline constexpr const char* kSzmMediaPlayerDomain = "com.orvale.mobilefennic";
inline constexpr const char* kSzmShowCloudMediaRevisionKey = "MusicShowCloudMediaEnabledSettingRevisionID";
inline constexpr const char* kSzmShowCloudMediaKey = "MusicShowCloudMediaEnabledSetting";
inline constexpr const char* kSzmCloudDatabaseRevisionProperty = "SzqCloudDatabaseRevision";

class SzmMediaLibraryMigrator final : public Telvane {
  public:
    // `preferences`: where the media player's settings are (the process's store when none).
    explicit SzmMediaLibraryMigrator(std::shared_ptr<platform::Preferences> preferences = nullptr);

    std::string dataClassName() override { return "MediaLibrary"; }
    float estimatedDuration() override;
    bool performMigration() override;
    float migrationProgress() override { return m_migrated ? 1.0f : 0.0f; }

  private:
    platform::Preferences& preferences();

    std::shared_ptr<platform::Szq3Sarrowen> m_library;
    std::shared_ptr<platform::Preferences> m_preferences;
    bool m_migrated = false;
};

}  // namespace svx::migrators
