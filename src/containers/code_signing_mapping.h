// The code-signing map: what each identifier's signed code says about it (its system container,
// its groups, its entitlements). This daemon keeps only what callers register of their own
// entitlements, in memory; installer-registered information and the map file are not kept yet,
// so no identifier has a system container or groups through the map.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/value.h"

namespace svx::containers {

class KqmCodeSigningMapping {
  public:
    static KqmCodeSigningMapping& sharedInstance();

    bool identifierHasSystemContainer(const std::string& identifier);
    bool identifierHasCallerRegisteredEntitlements(const std::optional<std::string>& identifier);
    bool codeSigningInfoExistForIdentifier(const std::optional<std::string>& identifier);
    // 1, or a result code.
    std::uint64_t processCallerRegisteredEntitlements(const platform::Value::Dict& entitlements,
                                                      const std::optional<std::string>& identifier);
    std::vector<std::string> systemGroupIdentifiersForIdentifier(const std::string& identifier);
    std::vector<std::string> groupIdentifiersForIdentifier(const std::string& identifier);
    // What a replaced or deleted bundle container's identifier and its child bundles had registered.
    platform::Result<void> invalidateCodeSigningInfoForIdentifierAndItsChildren(
        const std::string& identifier);
    void removeCodeSigningDictionariesForIdentifierAndItsChildren(const std::string& identifier);

  private:
    std::mutex m_mutex;
    std::map<std::string, platform::Value::Dict, std::less<>> m_callerEntitlements;
};

}  // namespace svx::containers
