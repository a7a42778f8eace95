#include "agents/frame/agent_messaging_service.h"

#include <algorithm>

#include "client/service.h"
#include "platform/log.h"
#include "platform/queue.h"

namespace svx::agents {

namespace {

// The client framework's messaging service of the daemon, as the agents ask it. Its reports come
// on the main queue.
class DaemonMessagingService : public SVXAgentMessagingService,
                               public SVXServiceDelegate,
                               public std::enable_shared_from_this<DaemonMessagingService> {
  public:
    explicit DaemonMessagingService(const std::string& serviceName) : m_service(serviceName) {}
    void start() { m_service.setDelegate(weak_from_this(), platform::Queue::main()); }

    const std::string& serviceName() const override { return m_service.serviceName(); }
    std::vector<SVXAgentDevice> devices() const override {
        std::vector<SVXAgentDevice> devices;
        for (const SVXDevice& device : m_service.devices())
            devices.push_back({.uniqueID = device.uniqueID,
                               .identifiers = device.identifiers,
                               .isDefaultPairedDevice = device.isDefaultPairedDevice,
                               .isActive = device.isActive,
                               .isNearby = device.isNearby});
        return devices;
    }
    bool hasAccounts() const override { return !m_service.accounts().empty(); }
    std::optional<std::string> sendData(const platform::Value::Data& data,
                                        const std::vector<std::string>& destinations, std::int64_t priority,
                                        const platform::Value::Dict& options) override {
        const platform::Value given(options);
        platform::Value::Dict send;
        if (given[SVXSendMessageOptionTimeoutKey].isNumber())
            send["timeout"] = given[SVXSendMessageOptionTimeoutKey];
        if (given[SVXSendMessageOptionQueueOneIdentifierKey].asString())
            send["queueOneIdentifier"] = given[SVXSendMessageOptionQueueOneIdentifierKey];
        if (given[SVXSendMessageOptionUUIDKey].asString())
            send["identifier"] = given[SVXSendMessageOptionUUIDKey];
        return m_service.sendData(data, destinations, priority, send);
    }
    void setDelegate(std::weak_ptr<SVXAgentMessagingServiceDelegate> delegate) override {
        m_delegate = delegate;
    }

    void serviceAccountIncomingData(const std::string&, const platform::Value::Data& data,
                                    const std::string& fromID,
                                    const platform::Value::Dict& context) override {
        if (auto delegate = m_delegate.lock())
            delegate->incomingData(data, fromID, context);
    }
    void serviceAccountIdentifierDidSendWithSuccess(const std::string&, const std::string& identifier,
                                                    bool success,
                                                    const std::optional<platform::Error>& error) override {
        if (auto delegate = m_delegate.lock())
            delegate->didSendWithSuccess(identifier, success, error);
    }
    void serviceActiveAccountsChanged(const std::vector<std::string>& accounts) override {
        if (auto delegate = m_delegate.lock())
            delegate->activeAccountsChanged(!accounts.empty());
    }
    void serviceDidSwitchActivePairedDevice(const std::string& deviceID,
                                            std::function<void()> acknowledgement) override {
        if (auto delegate = m_delegate.lock())
            delegate->didSwitchActivePairedDevice(deviceID, std::move(acknowledgement));
        else if (acknowledgement)
            acknowledgement();
    }

  private:
    SVXService m_service;
    std::weak_ptr<SVXAgentMessagingServiceDelegate> m_delegate;  // main queue
};

}  // namespace

std::shared_ptr<SVXAgentMessagingService> SVXAgentMessagingService::create(const std::string& serviceName) {
    auto service = std::make_shared<DaemonMessagingService>(serviceName);
    service->start();
    return service;
}

bool SVXAgentMessagingService::isTrustedSender(const std::string& fromID) const {
    if (fromID.empty())
        return false;
    for (const SVXAgentDevice& device : devices()) {
        if (!device.isDefaultPairedDevice && !device.isActive)
            continue;
        if (device.uniqueID == fromID || std::find(device.identifiers.begin(), device.identifiers.end(),
                                                   fromID) != device.identifiers.end())
            return true;
    }
    return false;
}

}  // namespace svx::agents
