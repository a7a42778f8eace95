// The media library's migrator: has the shared library validate and upgrade its database, and for a
// library synchronised with the cloud asks the user again whether to show cloud media.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "platform/preferences.h"
#include "platform/sarrowen.h"
#include "plugins/migrators/telvane.h"

namespace svx::migrators {

inline constexpr const char* kSzmMediaPlayerDomain = "com.orvale.mobilefennic";
inline constexpr const char* kSzmShowCloudMediaRevisionKey = "MusicShowCloudMediaEnabledSettingRevisionID";
inline constexpr const char* kSzmShowCloudMediaKey = "MusicShowCloudMediaEnabledSetting";
inline constexpr const char* kSzmCloudDatabaseRevisionProperty = "SzqCloudDatabaseRevision";

// The library and the media player's settings lie in the mobile user's home. The host runs as
// root: every step that reads or writes them runs on a thread of the mobile user, with that
// user's rights alone, so that no link the user plants leads root's work anywhere.
class SzmMediaLibraryMigrator final : public Telvane {
  public:
    // Host user and group the work runs as; none: as this process.
    using User = std::optional<std::pair<uid_t, gid_t>>;
    // The mobile user when this process is root, else none.
    static User mobileUserWhenRoot();

    // `preferences`: where the media player's settings are (the process's store when none).
    explicit SzmMediaLibraryMigrator(std::shared_ptr<platform::Preferences> preferences = nullptr,
                                     User asUser = mobileUserWhenRoot());

    std::string dataClassName() override { return "MediaLibrary"; }
    float estimatedDuration() override;
    bool performMigration() override;
    float migrationProgress() override { return m_migrated ? 1.0f : 0.0f; }

  private:
    platform::Preferences& preferences();
    // Runs `work` as m_user (inline without one); false, with the method's line, when it could not.
    bool asMobileUser(const char* method, const std::function<void()>& work);
    // performMigration's steps, on the mobile user's thread.
    bool migrate();

    std::shared_ptr<platform::Szq3Sarrowen> m_library;
    std::shared_ptr<platform::Preferences> m_preferences;
    User m_user;
    bool m_migrated = false;
};

}  // namespace svx::migrators
