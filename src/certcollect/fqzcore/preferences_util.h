// The daemon framework's per-user preferences: what a device user (by name, "mobile") keeps in a
// preferences domain, read by a daemon of another user. Read only: the user's own programs write
// these domains.
#pragma once

#include <optional>
#include <string_view>

#include "platform/value.h"

namespace svx::certcollect {

class FqzPreferencesUtil {
  public:
    // The value, or null when the user is not a device user with a home, the domain name is bad,
    // the file cannot be read or the key is absent.
    static platform::Value objectForKey(std::string_view key, std::string_view domain, std::string_view user);
    // False unless the value is a boolean true (or a non-zero number).
    static bool boolForKey(std::string_view key, std::string_view domain, std::string_view user);
    // Drops what this process read of the domain, so that the next read sees the file as it is now.
    static void synchronizeDomain(std::string_view domain, std::string_view user);
};

}  // namespace svx::certcollect
