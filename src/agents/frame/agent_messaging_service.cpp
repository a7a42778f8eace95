#include "agents/frame/agent_messaging_service.h"

#include <algorithm>

#include "platform/log.h"

namespace svx::agents {

namespace {

// The least link: no client of the daemon's services is built into the agents yet, so the paired
// device is never reachable. Loads go direct; sends fail and say so.
class UnconnectedMessagingService : public SVXAgentMessagingService {
  public:
    explicit UnconnectedMessagingService(std::string serviceName) : m_serviceName(std::move(serviceName)) {
        SVX_LOG_DEFAULT("AgentMessaging",
                        "No client of the daemon's services for %@: the paired device is not reachable",
                        m_serviceName);
    }
    const std::string& serviceName() const override { return m_serviceName; }
    std::vector<SVXAgentDevice> devices() const override { return {}; }
    std::optional<std::string> sendData(const platform::Value::Data&, const std::vector<std::string>&,
                                        std::int64_t, const platform::Value::Dict&) override {
        return std::nullopt;
    }
    void setDelegate(std::weak_ptr<SVXAgentMessagingServiceDelegate>) override {}

  private:
    const std::string m_serviceName;
};

}  // namespace

std::shared_ptr<SVXAgentMessagingService> SVXAgentMessagingService::create(const std::string& serviceName) {
    return std::make_shared<UnconnectedMessagingService>(serviceName);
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
