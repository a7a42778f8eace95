// A session on the system's configuration: for processes that react when it changes, and for
// those that edit its network sets and services.
//
// Linux keeps the one setting our watchers care about, the device name, in the device-name file
// (DeviceSupport::deviceNamePath()); the session watches that file with inotify and reports every
// change as a commit and apply of the configuration, on the queue it is given.
//
// The network configuration is one binary property list under the root (storePath()), written by
// root. A session reads it once, keeps its changes in memory and writes them with commit(), which
// needs the session's lock: an exclusive flock on a file beside the store, so writers in several
// processes take turns. A lock fails as stale when another writer committed since this session
// read the store; synchronize() drops the session's view (and its unwritten changes) so that it can
// lock again. apply() makes what was committed the configuration in effect: it records the
// committed generation in appliedPath(), which whoever acts on the configuration watches.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/queue.h"
#include "platform/value.h"

namespace svx::platform {

inline constexpr const char* kSystemConfigurationPreferencesErrorDomain = "SVXSystemConfigurationErrorDomain";
// Codes of the network configuration's errors.
enum : std::int64_t {
    kSystemConfigurationErrorFailed = 1001,           // a creation or an operation failed
    kSystemConfigurationErrorInvalidArgument = 1002,  // no such set or service, or a bad name
    kSystemConfigurationErrorAccess = 1003,           // the store cannot be read or written
    kSystemConfigurationErrorLocked = 1004,           // another session holds the lock
    kSystemConfigurationErrorNeedLock = 1005,         // a commit or unlock without the lock
    kSystemConfigurationErrorStale = 1006,            // another session committed since this one read
    kSystemConfigurationErrorDamaged = 1007,          // the store is not one this system wrote
};

// Primary ranks of a service: which of the services up is the one the system routes through by
// default. A service of rank Never is used only for the addresses of its own network.
enum class NetworkServicePrimaryRank : std::int64_t { Default = 0, First = 1, Last = 2, Never = 3 };

// The configuration's view of a kernel network interface.
struct NetworkInterfaceConfiguration {
    std::string name;  // the kernel's interface name
    std::string type;  // "Ethernet", "IEEE80211", "Other"
    std::string hardwareAddress;
    friend bool operator==(const NetworkInterfaceConfiguration&,
                           const NetworkInterfaceConfiguration&) = default;
};

// The stored network configuration.
struct NetworkConfiguration {
    struct Service {
        NetworkInterfaceConfiguration interface;
        NetworkServicePrimaryRank primaryRank = NetworkServicePrimaryRank::Default;
        bool configured = false;  // its default configuration was established
    };
    struct Set {
        std::string name;
        std::vector<std::string> serviceIDs;
    };
    std::int64_t generation = 0;  // counts the commits
    std::string currentSetID;     // empty: none
    std::map<std::string, Set> sets;
    std::map<std::string, Service> services;

    // Limits a store must keep.
    static constexpr std::size_t kMaxFileSize = 4 * 1024 * 1024;
    static constexpr std::size_t kMaxEntries = 4096;
    static constexpr std::size_t kMaxStringLength = 256;

    // The store's bytes, checked in every field: kinds, sizes, references between sets and
    // services. kSystemConfigurationErrorDamaged saying what is wrong otherwise.
    static Result<NetworkConfiguration> decode(std::span<const std::uint8_t> bytes);
    Result<Value::Data> encode() const;
};

class SystemConfigurationPreferences {
  public:
    // Bits of the notification a callback receives.
    enum Notification : std::uint32_t {
        kNotificationCommit = 1,  // the configuration was written
        kNotificationApply = 2,   // the written configuration is now in effect
    };
    using Callback =
        std::function<void(SystemConfigurationPreferences& preferences, std::uint32_t notification)>;

    // A handle named `name` (for log lines). Fails when the directory of the device-name file
    // cannot be made or watched; the error says why.
    static Result<std::unique_ptr<SystemConfigurationPreferences>> create(std::string name);
    // The same for another file of the device's settings: its writes, renames and removal are
    // reported, and its directory is made when missing.
    static Result<std::unique_ptr<SystemConfigurationPreferences>> createForFile(
        std::string name, const std::filesystem::path& file);

    virtual ~SystemConfigurationPreferences();
    SystemConfigurationPreferences(const SystemConfigurationPreferences&) = delete;
    SystemConfigurationPreferences& operator=(const SystemConfigurationPreferences&) = delete;

    // A session named `name` on the network configuration, watching nothing.
    static std::unique_ptr<SystemConfigurationPreferences> createForNetworkConfiguration(std::string name);

    // Where the network configuration and the record of what is applied live.
    static std::filesystem::path storePath();
    static std::filesystem::path appliedPath();
    // The text of an error code of the configuration.
    static std::string errorString(std::int64_t code);

    virtual const std::string& name() const = 0;
    // Changes are reported once both a callback and a queue are set; setting either again
    // replaces it. The queue must outlive the handle. Several changes that arrive before the
    // callback runs are reported once.
    virtual void setCallback(Callback callback) = 0;
    virtual void setDispatchQueue(Queue& queue) = 0;
    // Makes the next reads see the configuration as it is now: drops the session's view of the
    // network configuration with its unwritten changes. False while the session holds its lock.
    bool synchronize();

    // The lock: `wait` waits for another session's turn to end, else that gives Locked.
    Result<void> lock(bool wait);
    Result<void> unlock();
    // Writes the session's configuration (generation + 1) atomically; needs the lock.
    Result<void> commit();
    // Records the committed generation as the one in effect; needs the lock.
    Result<void> apply();

    // Sets. IDs are the store's; a new set has no name and no services.
    Result<std::vector<std::string>> copyAllSets();
    Result<std::string> createSet();
    Result<void> setCurrentSet(const std::string& setID);
    Result<std::string> currentSet();
    Result<void> setSetName(const std::string& setID, const std::string& setName);
    Result<std::string> setName(const std::string& setID);
    Result<std::vector<std::string>> servicesOfSet(const std::string& setID);
    // False (not an error) when the set holds the service already.
    Result<bool> addServiceToSet(const std::string& setID, const std::string& serviceID);

    // Services.
    Result<std::vector<std::string>> copyAllServices();
    Result<std::string> createService(const NetworkInterfaceConfiguration& interface);
    Result<NetworkInterfaceConfiguration> serviceInterface(const std::string& serviceID);
    Result<void> establishDefaultConfiguration(const std::string& serviceID);
    Result<void> setPrimaryRank(const std::string& serviceID, NetworkServicePrimaryRank rank);
    Result<NetworkServicePrimaryRank> primaryRank(const std::string& serviceID);

  protected:
    SystemConfigurationPreferences();

  private:
    // The session's configuration, read on first use.
    Result<NetworkConfiguration*> configuration();
    // The configuration's set or service of that ID; an invalid-argument error naming it when none.
    Result<NetworkConfiguration::Set*> findSet(const std::string& setID);
    Result<NetworkConfiguration::Service*> findService(const std::string& serviceID);

    std::optional<NetworkConfiguration> m_configuration;
    int m_lockFd = -1;
};

}  // namespace svx::platform
