// A handle on the system's configuration, for processes that react when it changes. Linux keeps
// the one setting our callers watch, the device name, in the device-name file
// (DeviceSupport::deviceNamePath()); the handle watches that file with inotify and reports every
// change as a commit and apply of the configuration, on the queue it is given.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/error.h"
#include "platform/queue.h"

namespace svx::platform {

inline constexpr const char* kSystemConfigurationPreferencesErrorDomain = "SVXSystemConfigurationErrorDomain";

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

    virtual ~SystemConfigurationPreferences() = default;
    SystemConfigurationPreferences(const SystemConfigurationPreferences&) = delete;
    SystemConfigurationPreferences& operator=(const SystemConfigurationPreferences&) = delete;

    virtual const std::string& name() const = 0;
    // Changes are reported once both a callback and a queue are set; setting either again
    // replaces it. The queue must outlive the handle. Several changes that arrive before the
    // callback runs are reported once.
    virtual void setCallback(Callback callback) = 0;
    virtual void setDispatchQueue(Queue& queue) = 0;
    // Makes the next reads see the configuration as it is now. Reads are never cached here, so
    // there is nothing to drop; kept so that callers follow one protocol.
    virtual bool synchronize() = 0;

  protected:
    SystemConfigurationPreferences() = default;
};

}  // namespace svx::platform
