// The legacy entitlements file an older system kept in the daemon's library directory: one
// dictionary of every identifier's entitlements, beside three dictionaries (keyed by identifier)
// of child identifiers, placeholder marks and caller-registered flags. Read once, by the migration
// that moves it into the code-signing map.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/value.h"

namespace svx::containers {

inline constexpr const char* kKqmLegacyEntitlementsFileName = "kqm_entitlements.plist";
inline constexpr const char* kKqmLegacyChildPluginBundleIDsKey = "com.orvale.Kestrin.ChildPluginBundleIDs";
inline constexpr const char* kKqmLegacyPlaceholderEntitlementsKey =
    "com.orvale.Kestrin.PlaceholderEntitlements";
inline constexpr const char* kKqmLegacyEntitlementsRegisteredByCallerKey =
    "com.orvale.Kestrin.EntitlementsRegisteredByCaller";

class KqmLegacyEntitlementsFile {
  public:
    struct Entry {
        std::string identifier;
        platform::Value::Dict entitlements;
        std::optional<std::vector<std::string>> childBundleIdentifiers;
        bool placeholder = false;
        bool registeredByCaller = false;
    };

    // The file's entries, in identifier order. A value of the wrong kind is left out (a child list
    // keeps only its strings; only a true boolean registers by caller), never taken for another.
    static KqmLegacyEntitlementsFile initWithDictionary(platform::Value::Dict file);
    // The file at `url` (a dictionary of at most the code-signing map's size), or the read error.
    static platform::Result<KqmLegacyEntitlementsFile> readAtURL(const std::filesystem::path& url);

    const std::vector<Entry>& entries() const { return m_entries; }

  private:
    std::vector<Entry> m_entries;
};

}  // namespace svx::containers
