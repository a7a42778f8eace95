#include "agents/frame/agent_wake_service.h"

#include "platform/log.h"
#include "platform/service_definitions.h"

namespace svx::agents {

namespace {
constexpr const char* kLogCategory = "AgentWake";
// The service definition keys read here.
constexpr const char* kIdentifierKey = "Identifier";
constexpr const char* kLaunchNamedServiceKey = "LaunchNamedServiceNotification";
}  // namespace

std::vector<std::string> SVXAgentWakeService::wakeServiceNamesForService(
    const std::string& serviceIdentifier) {
    std::vector<std::string> names;
    for (const platform::Value::Dict& definition : platform::SVXServiceDictionaries()) {
        const platform::Value value(definition);
        const std::string* identifier = value[kIdentifierKey].asString();
        const std::string* wake = value[kLaunchNamedServiceKey].asString();
        if (identifier && *identifier == serviceIdentifier && wake && !wake->empty())
            names.push_back(*wake);
    }
    return names;
}

SVXAgentWakeService::SVXAgentWakeService(const std::vector<std::string>& names)
    : m_queue(platform::Queue::createSerial("AgentWake", platform::QoS::Utility)) {
    for (const std::string& name : names) {
        auto listener = platform::qlm::Listener::create(name, *m_queue,
                                                        [](std::shared_ptr<platform::qlm::Connection> peer) {
                                                            // The wake has done its work by starting us:
                                                            // nothing it sends is read.
                                                            peer->cancel();
                                                        });
        if (!listener) {
            SVX_LOG_ERROR(kLogCategory, "Cannot open the wake service %@: %@", name, listener.error());
            continue;
        }
        m_listeners.push_back(std::move(*listener));
    }
}

SVXAgentWakeService::~SVXAgentWakeService() {
    for (const auto& listener : m_listeners)
        listener->cancel();
}

}  // namespace svx::agents
