// Which process may do what: entitlements read from a root-owned registry, keyed by executable.
//
// The device's registry directory is /etc/sorvex/entitlements (under the root, see Roots). Each
// "*.plist" file in it (XML or binary) describes one executable:
//     {"executable": "/absolute/path/of/the/program", "entitlements": {name: value, ...}}
// A file (or the directory) that is not owned by root or is writable by group or others is
// ignored with a log line, as are malformed files and a second file for the same executable.
// A process whose executable has no file holds no entitlement.
//
// Tokens: every connection enters its peer's audit token in a process-wide table of live peers
// (token -> executable read from the kernel at connect or accept time) and removes it when it
// closes. A lookup by token answers only for tokens in that table, so a token that was never seen
// on a connection, or whose connections are all closed, holds nothing.
#pragma once

#include <sys/types.h>

#include <ctime>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/qlm_peer_identity.h"
#include "platform/value.h"

namespace svx::platform::qlm {

inline constexpr const char* kEntitlementRegistryDevicePath = "/etc/sorvex/entitlements";

class EntitlementRegistry {
  public:
    // The device's registry. It follows the current root (a test root included) and reads the
    // directory again whenever the directory changed since the last lookup.
    static EntitlementRegistry& sharedInstance();
    // A registry of one directory, read again when it changes.
    explicit EntitlementRegistry(std::filesystem::path directory);

    EntitlementRegistry(const EntitlementRegistry&) = delete;
    EntitlementRegistry& operator=(const EntitlementRegistry&) = delete;

    // The values of those of `names` that the token's process holds; absent ones are omitted.
    // Empty for a token not on a live connection.
    Value::Dict copyValuesForEntitlements(const AuditToken& token, const std::vector<std::string>& names);
    // The value of one entitlement for a connection's peer, or null. The peer must still be on a
    // live connection with that executable.
    Value copyValueForEntitlement(const PeerIdentity& peer, std::string_view name);
    // Every entitlement of an executable, without the live-peer check (for diagnostics and tools).
    Value::Dict entitlementsForExecutable(const std::string& executablePath);

    // Forgets what was read; the next lookup reads the directory again.
    void reload();

  private:
    struct FollowRoots {};
    explicit EntitlementRegistry(FollowRoots);

    std::optional<std::filesystem::path> currentDirectory() const;
    void refreshLocked();
    void loadLocked(const std::filesystem::path& directory);

    std::mutex m_mutex;
    std::optional<std::filesystem::path> m_fixedDirectory;  // none: follow Roots
    std::filesystem::path m_loadedDirectory;
    bool m_loaded = false;
    struct timespec m_loadedMtime {};
    ino_t m_loadedInode = 0;
    std::map<std::string, Value::Dict, std::less<>> m_byExecutable;
};

}  // namespace svx::platform::qlm
