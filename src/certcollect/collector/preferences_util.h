// brevand's preference files: one property-list map per domain in one of two containers, the
// daemon's own (type 0: attempt counter, fire date, endpoint overrides; its user's alone) and the
// shared system group container (type 1: status and receipt, which other processes read but no
// other user may rewrite). Any other type names no container: reads give none, writes do nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/value.h"

namespace svx::certcollect {

inline constexpr int kBrvInternalContainer = 0;
inline constexpr int kBrvSharedContainer = 1;
inline constexpr const char* kBrvInternalContainerPath = "/var/db/brevand";
inline constexpr const char* kBrvGroupContainerIdentifier = "systemgroup.com.orvale.nubra.brevand";
inline constexpr const char* kBrvSharedContainersPath = "/var/containers/Shared/SystemGroup";

class BrvPreferencesUtil {
  public:
    static std::optional<platform::Value::Dict> dictionaryInDomain(std::string_view domain,
                                                                   int containerType);
    static platform::Value objectForKey(std::string_view key, std::string_view domain, int containerType);
    static std::optional<platform::Date> dateForKey(std::string_view key, std::string_view domain,
                                                    int containerType);
    static std::int64_t integerForKey(std::string_view key, std::string_view domain, int containerType);

    static void setObject(const platform::Value& value, std::string_view key, std::string_view domain,
                          int containerType);
    static void setDate(platform::Date date, std::string_view key, std::string_view domain,
                        int containerType);
    static void setInteger(std::int64_t value, std::string_view key, std::string_view domain,
                           int containerType);
    static void removeKey(std::string_view key, std::string_view domain, int containerType);

    // Drops what this process cached of the domain; a store not backed up gets the attribute
    // that keeps it out of backups.
    static void synchronizeDomain(std::string_view domain, int containerType, bool backedUp);
    static void synchronizeDomain(std::string_view, int) {}

    static std::optional<std::filesystem::path> containerPathForType(int containerType);
    static std::filesystem::path internalContainerURL();
    static std::filesystem::path groupContainerURL();
    // The system group container of that identifier (other services' too).
    static std::filesystem::path systemGroupContainerURL(std::string_view identifier);
    // The domain's file in the container; none for a type that names no container or a bad domain.
    static std::optional<std::filesystem::path> preferencesPathURLForDomain(std::string_view domain,
                                                                            int containerType);

    static bool addSkipBackupAttributeToItemAtPath(const std::filesystem::path& path);
};

}  // namespace svx::certcollect
