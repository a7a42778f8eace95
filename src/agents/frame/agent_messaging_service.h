// What an agent asks of the client framework's messaging service to talk to its twin on the paired
// device: the service's devices, a send to the default paired device, and the service's reports
// (incoming data, send results, a switch of the active paired device) on the main queue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/value.h"

namespace svx::agents {

// The destination that stands for the default paired device.
inline constexpr const char* SVXDefaultPairedDevice = "SVXDefaultPairedDevice";
// Send options.
inline constexpr const char* SVXSendMessageOptionLocalDeliveryKey = "SVXSendMessageOptionLocalDeliveryKey";
inline constexpr const char* SVXSendMessageOptionEnforceRemoteTimeoutsKey =
    "SVXSendMessageOptionEnforceRemoteTimeoutsKey";
inline constexpr const char* SVXSendMessageOptionTimeoutKey = "SVXSendMessageOptionTimeoutKey";
// The message's identifier, to be used as given.
inline constexpr const char* SVXSendMessageOptionUUIDKey = "SVXSendMessageOptionUUIDKey";
inline constexpr const char* SVXSendMessageOptionQueueOneIdentifierKey =
    "SVXSendMessageOptionQueueOneIdentifierKey";

struct SVXAgentDevice {
    std::string uniqueID;
    // Every ID under which the service names this device as a sender (its unique ID among them).
    std::vector<std::string> identifiers;
    bool isDefaultPairedDevice = false;
    bool isActive = false;
    bool isNearby = false;
};

class SVXAgentMessagingServiceDelegate {
  public:
    virtual ~SVXAgentMessagingServiceDelegate() = default;
    virtual void incomingData(const platform::Value::Data& data, const std::string& fromID,
                              const platform::Value::Dict& context) = 0;
    virtual void didSendWithSuccess(const std::string& identifier, bool success,
                                    const std::optional<platform::Error>& error) = 0;
    // The acknowledgement is called once the delegate has dealt with the switch.
    virtual void didSwitchActivePairedDevice(const std::string& deviceID,
                                             std::function<void()> acknowledgement) = 0;
    // The service's accounts changed; `hasAccounts` is whether it has any now.
    virtual void activeAccountsChanged(bool hasAccounts) { (void)hasAccounts; }
};

class SVXAgentMessagingService {
  public:
    virtual ~SVXAgentMessagingService() = default;

    // The process's link to the daemon's messaging service `serviceName`.
    static std::shared_ptr<SVXAgentMessagingService> create(const std::string& serviceName);

    // The messaging service the agent talks over.
    virtual const std::string& serviceName() const = 0;
    // The service's devices, in the service's order.
    virtual std::vector<SVXAgentDevice> devices() const = 0;
    // Sends `data` to `destinations` with a priority (100, 200, 300) and options; the message's
    // identifier, or none when it could not be sent.
    virtual std::optional<std::string> sendData(const platform::Value::Data& data,
                                                const std::vector<std::string>& destinations,
                                                std::int64_t priority,
                                                const platform::Value::Dict& options) = 0;
    // Whether the service has any account: without one, nothing can be sent.
    virtual bool hasAccounts() const { return true; }
    // Held weakly; the reports arrive on the main queue. Null removes it.
    virtual void setDelegate(std::weak_ptr<SVXAgentMessagingServiceDelegate> delegate) = 0;

    // Whether `fromID` names the default paired device or a device active on the service: the only
    // senders an agent takes a message from.
    bool isTrustedSender(const std::string& fromID) const;
};

}  // namespace svx::agents
