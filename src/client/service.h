// A client's messaging service of the daemon: the service's accounts and paired devices as the
// daemon describes them, sends of data to them, and what the daemon reports (data that arrived,
// the outcome of a send, account and paired-device changes) on the delegate's queue.
//
// The daemon takes a send only from a client granted messaging on the service. Incoming data is
// acknowledged once the delegate has been handed it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/daemon_connection.h"
#include "platform/error.h"
#include "platform/queue.h"
#include "platform/value.h"

namespace svx {

// The destination that stands for the default paired device.
inline constexpr const char* kSVXDefaultPairedDeviceDestination = "SVXDefaultPairedDevice";

struct SVXDevice {
    std::string uniqueID;
    // The IDs the daemon names this device by as a sender.
    std::vector<std::string> identifiers;
    bool isDefaultPairedDevice = false;
    bool isActive = false;
    // Whether the daemon's link to it says it is near: the state the daemon publishes for the
    // device, read when the list is made.
    bool isNearby = false;
};

class SVXServiceDelegate {
  public:
    virtual ~SVXServiceDelegate() = default;
    // service:account:incomingData:fromID:context:
    virtual void serviceAccountIncomingData(const std::string& accountUniqueID,
                                            const platform::Value::Data& data, const std::string& fromID,
                                            const platform::Value::Dict& context) = 0;
    // service:account:identifier:didSendWithSuccess:error:
    virtual void serviceAccountIdentifierDidSendWithSuccess(const std::string& accountUniqueID,
                                                            const std::string& identifier, bool success,
                                                            const std::optional<platform::Error>& error) = 0;
    // service:activeAccountsChanged:
    virtual void serviceActiveAccountsChanged(const std::vector<std::string>& accounts) = 0;
    // service:didSwitchActivePairedDevice:acknowledgementBlock:
    virtual void serviceDidSwitchActivePairedDevice(const std::string& deviceID,
                                                    std::function<void()> acknowledgement) = 0;
};

class SVXService {
  public:
    // On a daemon connection of its own that listens on `serviceName`.
    explicit SVXService(std::string serviceName);
    ~SVXService();
    SVXService(const SVXService&) = delete;
    SVXService& operator=(const SVXService&) = delete;

    const std::string& serviceName() const { return m_serviceName; }
    // The enabled accounts' unique IDs, following the daemon's account changes.
    std::vector<std::string> accounts() const;
    // The paired device the daemon names (none before it has said, or when there is none), with
    // its state as the daemon publishes it now.
    std::vector<SVXDevice> devices() const;

    // Sends `data` to `destinations` from the service's first account; the message's identifier,
    // or none when the service has no account. `options` may name a time-out ("timeout", seconds),
    // a queue-one identifier ("queueOneIdentifier") and the identifier to use ("identifier").
    std::optional<std::string> sendData(const platform::Value::Data& data,
                                        const std::vector<std::string>& destinations, std::int64_t priority,
                                        const platform::Value::Dict& options);

    // Held weakly; its calls run on `queue`. Null removes it.
    void setDelegate(std::weak_ptr<SVXServiceDelegate> delegate, platform::Queue& queue);

  private:
    void received(const platform::qlm::Invocation& callback);
    void readSetupInfo(const platform::Value::Dict& info);
    // Takes the service's enabled accounts from the process's accounts; tells the delegate of a change.
    void accountsMayHaveChanged();
    void notify(std::function<void(SVXServiceDelegate&)> call);
    // The device's nearby bit of the state the daemon publishes for it (under m_mutex).
    bool deviceIsNearby(const std::string& uniqueID) const;

    const std::string m_serviceName;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_accounts;
    std::optional<std::string> m_activeDevice;
    mutable std::map<std::string, int> m_stateTokens;  // a device's state notification, by unique ID
    std::weak_ptr<SVXServiceDelegate> m_delegate;
    platform::Queue* m_delegateQueue = nullptr;
    // Last: its callbacks reach the members above.
    std::unique_ptr<SVXDaemonConnection> m_connection;
};

}  // namespace svx
